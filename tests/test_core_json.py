"""The native JSON codec against the host's json module, value by value."""

import collections
import datetime
import enum
import json
import math
import random
import struct

import pytest

from tarvoline_mcp import _core


class Color(enum.IntEnum):
    RED = 5


class Text(str):
    def __str__(self):
        return "not this"


class Ratio(float):
    def __repr__(self):
        return "not this"


class ItemsDict(dict):
    def items(self):
        return [("z", 9)]


def moved_ordered_dict():
    d = collections.OrderedDict(a=1, b=2)
    d.move_to_end("a")
    return d


VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 2**63, -(10**40), 10**4300 - 1,
    0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 1e-05, 1e-4, 5e-324, 1.7976931348623157e308, 1 / 3, 123456789.123,
    math.nan, math.inf, -math.inf,
    "", "plain", "caf\u00e9", "\U0001f600", "\ud800", "\udfff\ud800", "\ud83d\ude00", "\x00\x1f\x7f\x80",
    "/\"\\\b\f\n\r\t", "\u2028\u2029\ufeff\uffff", "x" * 40 + "\n" + "y" * 17,
    [], {}, [[]], [{}], {"a": []}, (1, (2, 3)), [1, "a", None, [True, {"k": 2.5}]],
    {1: "int", 1.5: "float", True: "bool", None: "none", -0.0: "zero", math.inf: "inf", 10**30: "big"},
    {"1": "a", 1: "b"},
    {Color.RED: Color.RED, Text("k"): Text("v"), Ratio(1.5): Ratio(2.5)},
    moved_ordered_dict(), ItemsDict(a=1),
    {"outer": {"inner": [{"deep": [1, 2, {"deeper": None}]}]}},
]


def host_outcome(fn, *args, **kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except Exception as e:  # the exact host exception is what we compare
        return type(e), str(e)


@pytest.mark.parametrize("indent", [None, 0, 2, 4])
@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_dumps_matches_host(value, indent):
    assert _core.dumps(value, indent) == json.dumps(value, indent=indent)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_loads_reads_back_what_the_host_writes(value):
    text = json.dumps(value)
    ours, host = _core.loads(text), json.loads(text)
    assert repr(ours) == repr(host)  # same types: 1 vs 1.0, nan, key order


def circular_list():
    a = []
    a.append(a)
    return a


def circular_dict():
    d = {}
    d["self"] = {"back": d}
    return d


@pytest.mark.parametrize("value", [
    {(1, 2): 3},
    {datetime.date(2024, 1, 1): 1},
    [object()],
    {1: {2, 3}},
    b"bytes",
    [1, 2, datetime.datetime(2024, 5, 1)],
    circular_list(),
    circular_dict(),
    [10**5000],
    {10**5000: 1},
], ids=lambda v: type(v).__name__)
def test_dumps_errors_match_host(value):
    assert host_outcome(_core.dumps, value) == host_outcome(json.dumps, value)


def test_default_str_writes_the_text_form():
    value = {"when": datetime.datetime(2024, 5, 1, 10, 20, 30), "tags": {"x"}, "n": 1}
    assert _core.dumps(value, 2, default=str) == json.dumps(value, indent=2, default=str)
    with pytest.raises(TypeError):
        _core.dumps(1, default=repr)


def test_deep_values_raise_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        _core.dumps(deep)
    shallow = []
    for _ in range(500):
        shallow = [shallow]
    assert _core.dumps(shallow) == json.dumps(shallow)


LOAD_TEXTS = [
    "[1, 2.5, null, true, false, \"x\"]",
    " \t\n\r{\"a\": {\"b\": []}, \"c\": {}}\r\n",
    "\"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\ud800\\u0041\\uD83D\\uDE00\"",
    "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
    "[NaN, Infinity, -Infinity, -0.0, -0, 0e5, 1E400, -1e400, 1e-400, 1.5e+3, 2.5E-3]",
    "[9223372036854775807, -9223372036854775808, 9223372036854775808, 123456789012345678901234567890]",
    "[2.2250738585072011e-308, 4.9e-324, 2e-324, 9007199254740993, 9007199254740993.0, 0.1e1]",
    "{\"a\": 1, \"b\": 2, \"a\": 3, \"c\": {\"x\": 1, \"x\": [2]}}",
    "\"\x7f\u00e9/\u2028\"",
    "\"\ud800 raw surrogate\"",
    "{" + ", ".join(f"\"k{i % 70}\": {i}" for i in range(200)) + "}",
]


@pytest.mark.parametrize("text", LOAD_TEXTS)
def test_loads_matches_host(text):
    assert repr(_core.loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("text", LOAD_TEXTS)
def test_native_roundtrip_matches_host(text, indent):
    assert _core.native_roundtrip(text, indent) == json.dumps(json.loads(text), indent=indent)


BAD_TEXTS = [
    "", " ", "[", "[1", "[1,", "[1,]", "{", "{\"a\"", "{\"a\":", "{\"a\":1,", "{\"a\":1,}", "{1:2}",
    "\"abc", "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\u1234", "\"\\ud800\\u12\"",
    "\"\\ud800\\uzzzz\"", "\"\\ud800\\\"", "-", "-a", "01", "1.", "1e+", "tru", "NaNx", "-inf",
    "\ufeff[]", " \ufeff[]", "[1 2]", "{\"a\" 1}", "[\n1,\n\n x]", "\u00e9[", "\"\u00e9\x00\"",
    "[1]x", "\"\\", "[,]", "{\"a\":1,,}", "\"\n\"", "{\"a\":1\n,\n}", "\"\U0001f600\u00e9\" x",
]


def decode_error(fn, text):
    try:
        fn(text)
    except json.JSONDecodeError as e:
        return e.msg, e.doc, e.pos, e.lineno, e.colno, str(e)
    raise AssertionError(f"no error for {text!r}")


@pytest.mark.parametrize("text", BAD_TEXTS)
def test_syntax_errors_match_host(text):
    host = decode_error(json.loads, text)
    assert decode_error(_core.loads, text) == host
    assert decode_error(_core.native_roundtrip, text) == host
    encoded = text.encode("utf-8")
    if not encoded.startswith(b"\xef\xbb\xbf"):  # bytes with a BOM are read as utf-8-sig
        assert decode_error(_core.loads, encoded) == decode_error(json.loads, encoded)


@pytest.mark.parametrize("data", [
    b"[1]", b"\xef\xbb\xbf[1, 2]", bytearray(b"{\"a\": 1}"), "[1,\"\u00e9\"]".encode("utf-16"),
    "[1]".encode("utf-16-le"), "[1]".encode("utf-32-be"), b"\"\xed\xa0\x80\"",
    b"\"\xff\"", b"\"\xe2\x82\"", b"\"\xc0\x80\"", b"[1, \"\xf4\x90\x80\x80\"]", b"\"\xf0\x9f\x98",
    b"  \xef\xbb\xbf1",
])
def test_bytes_are_decoded_as_the_host_decodes_them(data):
    ours, host = host_outcome(_core.loads, data), host_outcome(json.loads, data)
    assert (ours[0], repr(ours[1])) == (host[0], repr(host[1]))


@pytest.mark.parametrize("arg", [1, 1.5, None, [], object])
def test_loads_argument_type_errors_match_host(arg):
    assert host_outcome(_core.loads, arg) == host_outcome(json.loads, arg)


@pytest.mark.parametrize("digits", [4300, 4301, 10000])
def test_integer_digit_limit_matches_host(digits):
    text = "[-" + "7" * digits + "]"
    assert host_outcome(lambda t: repr(_core.loads(t)), text) == host_outcome(lambda t: repr(json.loads(t)), text)


def test_deep_documents_raise_recursion_error_without_crashing():
    for kind in ("[", "{\"a\": "):
        text = kind * 1_000_000
        with pytest.raises(RecursionError):
            _core.loads(text)
        with pytest.raises(RecursionError):
            _core.native_roundtrip(text)
    text = "[" * 500 + "]" * 500
    assert _core.native_roundtrip(text, 2) == json.dumps(json.loads(text), indent=2)


def test_many_distinct_keys_and_long_keys():
    # More distinct keys than the key cache holds, some longer than it caches.
    records = [{f"key{i}": i, "k" * (60 + i % 10): [i], "shared": None} for i in range(6000)]
    text = json.dumps(records)
    assert _core.loads(text) == records
    assert _core.loads(text) == records  # again, now through the cached keys


def random_value(rng, depth=0):
    pick = rng.random()
    if depth > 3 or pick < 0.45:
        return rng.choice([
            None, True, False, rng.randint(-10**20, 10**20), rng.randint(-3, 3),
            struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0],
            rng.random() * 10 ** rng.randint(-30, 30),
            "".join(rng.choice("a\u00e9\U0001f600\ud800\"\\/\n\x00\x7f ") for _ in range(rng.randint(0, 20))),
        ])
    if pick < 0.7:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    keys = ["a", "\u00e9", "\ud800", 1, 2.5, True, None, ""]
    return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def test_random_values_match_host():
    rng = random.Random(20240501)
    for _ in range(2000):
        value = random_value(rng)
        for indent in (None, 2):
            text = json.dumps(value, indent=indent)
            assert _core.dumps(value, indent) == text
            assert _core.native_roundtrip(text, indent) == text
            assert repr(_core.loads(text)) == repr(json.loads(text))

