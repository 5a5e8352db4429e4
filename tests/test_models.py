"""The code chunk model layer: CodeChunk, FileLanguage, TOKENS_PER_CHAR_RATIO."""

import copy
import pickle

import pytest

from tarvoline_mcp.brisol_coding.models import TOKENS_PER_CHAR_RATIO, CodeChunk, FileLanguage

CORE = dict(
    hash_id="0" * 64, content="line:1 x = 1", type="assignment", name="block",
    start_line=1, end_line=1, language="python", token_count=3,
)


def make(**extra):
    return CodeChunk(**CORE, **extra)


def test_to_dict_keeps_construction_order_and_values():
    calls = [{"target": "f", "line": 1, "parameters_passed": ""}]
    chunk = CodeChunk(external_imports=["os"], **CORE, calls=calls)
    record = chunk.to_dict()
    assert list(record) == ["external_imports", *CORE, "calls"]
    assert record["calls"] is calls and record["start_line"] == 1


def test_to_dict_returns_a_new_dict_each_time():
    chunk = make()
    record = chunk.to_dict()
    record["summary"] = "changed"
    del record["name"]
    assert chunk.to_dict() == CORE
    assert chunk.to_dict() is not chunk.to_dict()


def test_fields_read_and_set_as_attributes():
    chunk = make(signature="def f()")
    assert (chunk.name, chunk.signature) == ("block", "def f()")
    chunk.summary = "Code unit: block"
    assert list(chunk.to_dict())[-1] == "summary"
    with pytest.raises(AttributeError, match="keywords"):
        chunk.keywords


@pytest.mark.parametrize("call", [
    lambda: CodeChunk(**{k: v for k, v in CORE.items() if k != "hash_id"}),
    lambda: CodeChunk(),
    lambda: CodeChunk("0" * 64),
])
def test_construction_needs_the_eight_fields_as_keywords(call):
    with pytest.raises(TypeError):
        call()


def test_equality_copy_and_pickle():
    chunk = make(parameters=[{"name": "a"}])
    assert chunk == make(parameters=[{"name": "a"}]) != make()
    for twin in (copy.copy(chunk), copy.deepcopy(chunk), pickle.loads(pickle.dumps(chunk))):
        assert twin == chunk and twin is not chunk


def test_language_names_and_ratio():
    assert FileLanguage.PYTHON == "python" and isinstance(FileLanguage.PYTHON, str)
    assert FileLanguage("markdown") is FileLanguage.MARKDOWN
    assert TOKENS_PER_CHAR_RATIO == 0.25
