"""Two processes sharing one root on a file system whose file times move once
a second. Each store is driven by two engine processes that write one agent
in turns, a call at a time, and after every call each record on disk (and
each record a call read) is compared with what the calls acknowledged so
far. The writes keep files at one size where they can (an access count
counted again, a record re-rendered with a text, number or time stamp of
the same length), so that another process's save leaves size, times and
inode as they were. And a program other than the engine edits a store file
in place, keeping its size, and puts its modification time back: the
engine's next save must still leave a whole JSON file."""

import dataclasses
import hashlib
import json
import os
import random
import time

import pytest

from coarse_clock_support import coarse_clock_folder, engines  # noqa: F401 (fixtures)

AGENT = "agent-1"
CALLS = 60
SEEDS = (1, 2)
# Past the length from which a store file's item text is kept only once the
# item has stayed unchanged through a save.
LONG = (1 << 20) + 4096


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def text_of(rng, length, tag):
    """A text of exactly `length` characters that differs from call to call."""
    head = f"{tag} {rng.randrange(10**8):08d} "
    return head + "x" * (length - len(head))


@dataclasses.dataclass
class Tally:
    calls: int = 0
    failed_calls: int = 0   # raised, or logged that a write failed
    differing: int = 0      # calls after which the files differ from what was acknowledged
    wrong_records: int = 0  # records that differ, summed over those calls
    lost_counts: int = 0    # access counts lost
    invalid_reads: int = 0  # reads of a store file that is not JSON
    stale_reads: int = 0    # calls that answered with something other than what was acknowledged
    examples: list = dataclasses.field(default_factory=list)

    def note(self, what):
        if len(self.examples) < 5:
            self.examples.append(what)

    def faults(self):
        return {name: value for name, value in dataclasses.asdict(self).items()
                if name not in ("calls", "examples") and value}


class Failed(Exception):
    """A call raised, or logged that it could not write: nothing acknowledged."""


class Turns:
    """A store's records as the calls acknowledged them (`model`, compared
    with `on_disk()`), and the calls that change and read them."""

    kind = ""

    def __init__(self, root, tally):
        self.root, self.tally, self.model = root, tally, {}

    def call(self, engine, method, *args, **kwargs):
        """The call's result; Failed (counted) when it raised or logged a failure."""
        self.tally.calls += 1
        reply = engine.call(method, *args, **kwargs)
        if "error" in reply or reply["logged"]:
            self.tally.failed_calls += 1
            self.tally.note(f"{method}: {reply.get('error') or reply['logged']}")
            raise Failed
        return reply["result"]

    def read(self, what, answered, acknowledged):
        if answered != acknowledged:
            self.tally.stale_reads += 1
            self.tally.note(f"read {what}: {answered!r}, acknowledged {acknowledged!r}")

    def agent_file(self, name):
        with open(self.root / "agents" / AGENT / name, encoding="utf-8") as f:
            return json.load(f)

    def lost(self, disk):
        return 0

    def check(self):
        """Compares the files with what was acknowledged; a difference is
        counted once and the acknowledged state follows the files from there."""
        try:
            disk = self.on_disk()
        except ValueError as exc:
            self.tally.invalid_reads += 1
            self.tally.differing += 1
            self.tally.note(f"not JSON: {exc}")
            return
        wrong = [key for key in self.model.keys() | disk.keys() if self.model.get(key) != disk.get(key)]
        if wrong:
            self.tally.differing += 1
            self.tally.wrong_records += len(wrong)
            self.tally.lost_counts += self.lost(disk)
            self.tally.note(", ".join(f"{key}: {disk.get(key)} on disk, {self.model.get(key)} acknowledged"
                                      for key in sorted(wrong, key=str)))
            self.model = disk


class CodingContexts(Turns):
    """The coding store's file contexts: per path the content's hash and the
    access count, which every store and every retrieval counts once more.
    One context is long enough for its item's text to be kept only once it
    stayed unchanged through a save."""

    kind = "coding"
    SHORT = [f"src/m{i}.py" for i in range(4)]
    LONG_PATH = "src/long.py"

    def start(self, first, second):
        for path in self.SHORT[:2] + [self.LONG_PATH] + self.SHORT[2:]:
            self.store(first, path, random.Random(path))

    def store(self, engine, path, rng):
        text = text_of(rng, LONG if path == self.LONG_PATH else 48, path)
        self.call(engine, "store_file_context", AGENT, path, text)
        _, count = self.model.get(path, (None, 0))
        self.model[path] = (digest(text), count + 1)

    def step(self, rng, engine):
        roll = rng.random()
        if roll < 0.03:
            self.store(engine, self.LONG_PATH, rng)
        elif roll < 0.45:
            self.store(engine, rng.choice(self.SHORT), rng)
        else:
            path = rng.choice(self.SHORT + [self.LONG_PATH])
            self.call(engine, "retrieve_file_context", AGENT, path)
            text, count = self.model.get(path, (None, 0))
            self.model[path] = (text, count + 1)

    def on_disk(self):
        return {r["file_path"]: (r["content_hash"][:12], r["access_count"]) for r in self.agent_file("file_contexts.json")}

    def lost(self, disk):
        return sum(max(0, count - disk.get(path, (None, 0))[1]) for path, (_, count) in self.model.items())


class Memories(Turns):
    """The memory store's memories: per id the content's hash and the
    importance (0.25 or 0.75: the same length). One memory is long."""

    kind = "memory"

    def start(self, first, second):
        rng = random.Random(0)
        self.add(first, rng)
        self.add(first, rng)
        self.long = self.add(first, rng, LONG)
        self.add(first, rng)

    def add(self, engine, rng, length=48):
        text = text_of(rng, length, "memory")
        entry = self.call(engine, "add_memory", AGENT, text, importance=0.25)
        self.model[entry] = (digest(text), 0.25)
        return entry

    def step(self, rng, engine):
        roll = rng.random()
        if roll < 0.1:
            self.add(engine, rng)
            return
        if roll < 0.45:
            entry = rng.choice([key for key in self.model if key != self.long])
            text = text_of(rng, 48, "memory")
            if self.call(engine, "update_memory", AGENT, entry, {"content": text}):
                self.model[entry] = (digest(text), self.model[entry][1])
            return
        entry = rng.choice(list(self.model))
        if roll < 0.8:
            importance = rng.choice((0.25, 0.75))
            if self.call(engine, "update_memory", AGENT, entry, {"importance": importance}):
                self.model[entry] = (self.model[entry][0], importance)
            return
        found = self.call(engine, "get_memory_by_id", AGENT, entry)
        self.read(entry, found and (digest(found["content"]), found["importance"]), self.model.get(entry))

    def on_disk(self):
        return {m["id"]: (digest(m["content"]), m["importance"]) for m in self.agent_file("memories.json")}


class CodeVectors(Turns):
    """The code vector store: per hash a vector of two numbers, each written
    with five characters, so a file with the same keys keeps its size."""

    kind = "code_vectors"
    KEYS = [f"h{i}" for i in range(6)]
    NUMBERS = (0.125, 0.375, 0.625, 0.875)

    def add(self, engine, key, vector):
        return self.call(engine, "add_vector_raw", AGENT, key, vector)

    def start(self, first, second):
        rng = random.Random(0)
        for key in self.KEYS:
            self.put(first, key, rng)

    def put(self, engine, key, rng):
        vector = [rng.choice(self.NUMBERS), rng.choice(self.NUMBERS)]
        self.add(engine, key, vector)
        self.model[key] = vector

    def step(self, rng, engine):
        roll, key = rng.random(), rng.choice(self.KEYS)
        if roll < 0.6:
            self.put(engine, key, rng)
        elif roll < 0.75:
            self.call(engine, "delete_vector", AGENT, key)
            self.model.pop(key, None)
        else:
            self.read(key, self.call(engine, "get_vector", AGENT, key), self.model.get(key))

    def on_disk(self):
        return self.agent_file("vectors.json")


class MemoryVectors(CodeVectors):
    """The memory vector store, its vectors embedded from texts that name them."""

    kind = "memory_vectors"

    def add(self, engine, key, vector):
        return self.call(engine, "add_vector", AGENT, key, " ".join(map(str, vector)))


class History(Turns):
    """The object store: every acknowledged commit is in the agent's chain,
    in the order the commits were made (each one's parent the one before)."""

    kind = "history"

    def start(self, first, second):
        from tarvoline_mcp.brisol.object_store import MemoryDAG

        for engine in (first, second):
            self.call(engine, "set_agent", AGENT)
        self.reader = MemoryDAG(str(self.root))
        self.reader.set_agent(AGENT)

    def step(self, rng, engine):
        note = f"note {rng.randrange(10**8):08d}"
        self.call(engine, "add", content=note)
        self.model[len(self.model)] = self.call(engine, "commit", message=note)

    def on_disk(self):
        chain = [commit["sha"] for commit in self.reader.log(limit=len(self.model) + 10)]
        return dict(enumerate(reversed(chain)))


FAMILIES = [CodingContexts, Memories, CodeVectors, MemoryVectors, History]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("family", FAMILIES, ids=lambda family: family.kind)
def test_two_processes_in_turns_keep_every_acknowledged_write(coarse_clock_folder, engines, family, seed):
    root = coarse_clock_folder / f"turns-{family.kind}-{seed}"
    tally = Tally()
    turns = family(root, tally)
    first, second = engines(family.kind, root)
    turns.start(first, second)
    turns.check()
    rng = random.Random(seed)
    for _ in range(CALLS):
        try:
            turns.step(rng, rng.choice((first, second)))
        except Failed:
            pass
        turns.check()
    assert not tally.faults(), f"{tally.faults()} in {tally.calls} calls; for example {tally.examples}"


# An outside program's edit: the short text loses its last SHIFT characters
# and the long one, written after it, gains as many, in place, so the file
# keeps its size while the long item moves by SHIFT bytes.
EDIT_TRIALS = 4
# More trials while the stat saw every edit so far (an edit that falls in the
# next second shows in the change time): one it missed is what is tested.
MAX_EDIT_TRIALS = 12
SHIFT = 10
SHORT_TEXT = "short " + "s" * 42
LONG_TEXT = "long " + "l" * LONG
EDITED_LONG_TEXT = LONG_TEXT[:64] + "l" * SHIFT + LONG_TEXT[64:]


class CodingEdit:
    kind = "coding"
    file = "file_contexts.json"

    def write_both(self, engine, agent):
        engine.call("store_file_context", agent, "short.py", SHORT_TEXT)
        engine.call("store_file_context", agent, "long.py", LONG_TEXT)

    def touch(self, engine, agent, turn):
        """A save that changes the short record only; what the file must show of it."""
        assert "error" not in engine.call("retrieve_file_context", agent, "short.py")
        return lambda records: records[0]["access_count"] == turn + 2

    @staticmethod
    def long_text(record):
        return record["chunks"][0]["content"]


class MemoryEdit:
    kind = "memory"
    file = "memories.json"

    def write_both(self, engine, agent):
        self.short = engine.call("add_memory", agent, SHORT_TEXT)["result"]
        engine.call("add_memory", agent, LONG_TEXT)

    def touch(self, engine, agent, turn):
        importance = (0.25, 0.75)[turn % 2]
        assert engine.call("update_memory", agent, self.short, {"importance": importance})["result"] is True
        return lambda records: records[0]["importance"] == importance

    @staticmethod
    def long_text(record):
        return record["content"]


def edit_in_place(path):
    """Makes the same-size edit and puts the modification time back; whether
    the file's size, times and inode still read as before."""
    before = os.stat(path)
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    edited = text.replace(SHORT_TEXT, SHORT_TEXT[:-SHIFT], 1).replace(LONG_TEXT[:64], EDITED_LONG_TEXT[:64 + SHIFT], 1)
    assert len(edited) == len(text)
    with open(path, "r+b") as f:
        f.write(edited.encode("utf-8"))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    seen = ("st_size", "st_mtime_ns", "st_ctime_ns", "st_ino")
    return all(getattr(before, name) == getattr(after, name) for name in seen)


def clear_of_a_second_boundary():
    """Near the end of a second, waits for the next one, so that a save and
    the edit after it fall in one."""
    if time.time() % 1.0 > 0.8:
        time.sleep(1.0 - time.time() % 1.0 + 0.01)


@pytest.mark.parametrize("store", [CodingEdit(), MemoryEdit()], ids=lambda store: store.kind)
def test_a_same_size_edit_in_place_with_the_time_put_back_never_tears_the_next_save(
        coarse_clock_folder, engines, store):
    root = coarse_clock_folder / f"edit-{store.kind}"
    (engine,) = engines(store.kind, root, 1)
    torn, unseen, trials = [], 0, 0
    while trials < EDIT_TRIALS or (not unseen and trials < MAX_EDIT_TRIALS):
        trial, trials = trials, trials + 1
        agent = f"edit-{trial}"
        path = root / "agents" / agent / store.file
        store.write_both(engine, agent)
        clear_of_a_second_boundary()
        store.touch(engine, agent, 0)
        unseen += edit_in_place(path)
        shows_touch = store.touch(engine, agent, 1)
        text = path.read_text(encoding="utf-8")
        try:
            records = json.loads(text)
        except ValueError as exc:
            torn.append(f"trial {trial}: {exc}")
            continue
        assert text == json.dumps(records, indent=2)
        assert shows_touch(records)
        # Not ordered with the engine's saves, the edit may be kept or undone, but whole.
        kept = store.long_text(records[1])
        assert kept[kept.index("long "):] in (LONG_TEXT, EDITED_LONG_TEXT)
    assert not torn, f"{len(torn)} of {trials} saves after the edit left a file that is not JSON " \
                     f"(the edit went unseen by its stat {unseen} times): {torn}"
    assert unseen, f"the stat saw each of {trials} edits: none tested a save after an edit it missed"
