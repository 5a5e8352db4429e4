"""Calls into a caller's code: a collaborator replaced by another thread
during a call stays alive for the call, a caller's store that answers the
wrong kind gets the host's TypeError, and an interruption or exit request
raised in caller's code whose ordinary failures are reported and passed
over still reaches the caller."""

import signal
import subprocess
import sys
import textwrap

import pytest

from tarvoline_mcp.brisol import recallbank, recallsteward
from tarvoline_mcp.brisol.blendfinder import Blendfinder
from tarvoline_mcp.brisol_coding import slicewright
from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

from seam_inventory import STEP_STORES, agent_steps
from sourcedesk_support import AGENT, desk, project  # noqa: F401

# --- a collaborator replaced while a call uses it -------------------------------------------


@pytest.mark.parametrize("call", [
    'st.get_memory_hints("a")',
    'st.get_agent_stats("a")',
    'st.import_memories("a", {"memories": [{"content": f"m{i}"}]}, "merge")',
])
def test_the_store_replaced_by_another_thread_lives_until_the_call_ends(call):
    code = textwrap.dedent(f"""
        import tempfile, threading
        from tarvoline_mcp.brisol import recallbank, recallsteward
        root = tempfile.mkdtemp()
        recallsteward.LocalRecallbank = lambda root_path: recallbank.LocalRecallbank(root_path, enable_vectors=False)
        st = recallsteward.Recallsteward(root)
        for i in range(20):
            st.store.add_memory("a", f"we deploy the staging server {{i}} " * 20)
        stop = False
        def swap():
            while not stop:
                st.store = recallbank.LocalRecallbank(root, enable_vectors=False)
        thread = threading.Thread(target=swap)
        thread.start()
        try:
            for i in range(150):
                {call}
        finally:
            stop = True
            thread.join()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (0, "")


# --- a caller's store answering the wrong kind ---------------------------------------------


class AnsweringStore:
    """A memory store whose listings and searches answer `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def list_memories(self, agent_id, limit=None):
        return self.answer

    def search_memory(self, agent_id, query, top_k=5, memory_type=None):
        return self.answer

    def count_memories(self, agent_id):
        return 0

    def _ensure_agent(self, agent_id):
        pass

    def _log_activity(self, *args):
        pass


@pytest.mark.parametrize("answer, kind", [(None, "NoneType"), ("text", "str"), ({}, "dict")])
@pytest.mark.parametrize("call", [
    lambda st: st.session_start("a"),
    lambda st: st.list_memories("a"),
    lambda st: st.memory_summary("a"),
    lambda st: st.what_do_i_know("a"),
    lambda st: st.get_context_answer("a", "what do we deploy"),
    lambda st: st.am_i_missing_something("we should deploy", "a"),
], ids=["session_start", "list_memories", "memory_summary", "what_do_i_know", "get_context_answer",
        "am_i_missing_something"])
def test_a_listing_that_is_no_list_is_the_hosts_type_error(steward, call, answer, kind):
    steward.store = AnsweringStore(answer)
    with pytest.raises(TypeError, match=f"^Expected list, got {kind}$"):
        call(steward)


def test_memory_hints_need_the_stats_as_a_dict(steward):
    class NoStats:
        def get_agent_stats(self, agent_id):
            return None

    steward.store = NoStats()
    assert steward.get_agent_stats("a") is None  # passed on as the store gives it
    with pytest.raises(TypeError, match="^Expected dict, got NoneType$"):
        steward.get_memory_hints("a")


# --- interruptions pass every "report and go on" path ---------------------------------------


def raising(stop):
    def raise_it(*args, **kwargs):
        raise stop
    return raise_it


class StoppingClient:
    """An embedding client that raises `stop` (vectors of our own client's size otherwise)."""

    def __init__(self, stop):
        self.stop = stop

    def embed(self, text):
        raise self.stop

    def embed_batch(self, texts):
        raise self.stop


def desk_reading_another_agent(desk, stop):
    desk.index_file(AGENT, "models.py")
    desk.index_file("other", "views.py")
    ours = desk.store._load_agent_data

    def load(agent_id, data_type):
        if agent_id != AGENT:
            raise stop
        return ours(agent_id, data_type)

    desk.store._load_agent_data = load
    return desk


class ScoringClient:
    """An embedding client whose vectors are fine and whose cosine_similarity raises `stop`."""

    def __init__(self, stop):
        self.stop = stop

    def embed(self, text):
        return [float(len(text) % 5 + i) for i in range(8)]

    def embed_batch(self, texts):
        return [self.embed(text) for text in texts]

    def cosine_similarity(self, a, b):
        raise self.stop


def store_with_failing_scores(root, stop):
    """A memory store whose vector store scores through a client that raises `stop`:
    its vector and hybrid searches fall back to the keyword search."""
    store = recallbank.LocalRecallbank(str(root), enable_vectors=False)
    store.add_memory("a", "we deploy on fridays")
    store.enable_vectors = True
    store._embedbank = LocalEmbedbank(str(root), embedding_client=ScoringClient(stop))
    store._blendfinder = Blendfinder(embedbank=store._embedbank)  # not the process-wide one
    return store


def steward_with_stopping_vectors(root, stop):
    store = recallbank.LocalRecallbank(str(root), enable_vectors=False)

    class Vectors:
        add_vector = delete_vector = staticmethod(raising(stop))

    store.enable_vectors = True
    store._embedbank = Vectors()
    return store


class Probed:
    """What a caller's code gives back, whose every attribute we look for raises `stop`."""

    def __init__(self, stop):
        self.stop = stop

    def __getattr__(self, name):
        raise self.stop

    def __call__(self, **fields):
        return fields


class ProbedVectorClient(StoppingClient):
    def embed(self, text):
        return Probed(self.stop)


def probed_file_content(stop, root):
    steward = recallsteward.Recallsteward(str(root))

    class Folders:
        def read_file(self, agent_id, path):
            return Probed(stop)

    steward.fs = Folders()
    return steward.read_file("a", "notes/x")


def chunk_model_probed(stop, monkeypatch):
    monkeypatch.setattr(slicewright, "CodeChunk", Probed(stop))
    return slicewright.Slicewright()


# Each case: (what reports an ordinary failure and goes on, the call that reaches it).
PASS_OVER_PATHS = {
    "sourcedesk reads another agent's list on invalidation":
        lambda stop, root, desk: desk_reading_another_agent(desk, stop).invalidate_cache(AGENT, "models.py"),
    "memory vector search embeds the query":
        lambda stop, root, desk: LocalEmbedbank(str(root), embedding_client=StoppingClient(stop)).semantic_search(
            "a", "query", [{"id": "m1", "content": "x"}]),
    "code search embeds the query":
        lambda stop, root, desk: Sourceblender(
            store=CodingContextStore(str(root)), embedbank=Sourceembedbank(root_path=str(root)),
            embedding_client=StoppingClient(stop)).search(AGENT, "handle request"),
    "memory store writes through its vector store":
        lambda stop, root, desk: steward_with_stopping_vectors(root, stop).add_memory("a", "we deploy on fridays"),
    "memory store's vector search falls back to keywords":
        lambda stop, root, desk: store_with_failing_scores(root, stop).semantic_search_memory("a", "deploy"),
    "memory store's hybrid search falls back to keywords":
        lambda stop, root, desk: store_with_failing_scores(root, stop).hybrid_search_memory("a", "deploy"),
    "memory vector search asks the query's vector for tolist":
        lambda stop, root, desk: LocalEmbedbank(str(root), embedding_client=ProbedVectorClient(stop)).semantic_search(
            "a", "query", [{"id": "m1", "content": "x"}]),
}

# Each case: a step that probes a caller's object for an attribute (hasattr,
# getattr with a default) and the call that reaches it.
PROBE_PATHS = {
    "a chunk model's name for a duplicate keyword":
        lambda stop, root, monkeypatch: chunk_model_probed(stop, monkeypatch)._create_chunk(
            "x = 1", "file", "n", 1, 1, "python", hash_id="h"),
    "a read file's content checked for keys":
        lambda stop, root, monkeypatch: probed_file_content(stop, root),
}


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("path", PASS_OVER_PATHS.values(), ids=PASS_OVER_PATHS.keys())
def test_an_interruption_in_callers_code_is_never_reported_and_passed_over(path, stop, tmp_path, desk):
    with pytest.raises(stop):
        path(stop, tmp_path / "root", desk)


def stopping_key(text, stop):
    """A dict key that hashes as `text` and whose comparison raises `stop`: a
    lookup of `text` in a dict that holds it meets it."""
    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            raise stop

    return Key(text)


class StoppingRecords:
    """A caller's coding store whose file context record holds a stopping key."""

    def __init__(self, stop):
        self.stop = stop

    def _load_agent_data(self, agent_id, data_type):
        return [{stopping_key("file_path", self.stop): "x.py", "chunks": []}]


# Each case: a lookup of a key in a caller's dict, and the call that reaches it.
DICT_LOOKUP_PATHS = {
    "a memory input read by the session manager": lambda stop, root: recallsteward.Recallsteward(str(root)).add_memory(
        "a", [{stopping_key("content", stop): "x"}]),
    "a chunk read for its hints": lambda stop, root: Sourceintake._generate_qa_hints({stopping_key("name", stop): "f"}),
    "a caller's file context read by code search": lambda stop, root: Sourceblender(
        store=StoppingRecords(stop), embedbank=Sourceembedbank(root_path=str(root))).search(AGENT, "handle request"),
}


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("path", DICT_LOOKUP_PATHS.values(), ids=DICT_LOOKUP_PATHS.keys())
def test_an_interruption_while_a_callers_dict_is_read_passes_on(path, stop, tmp_path):
    with pytest.raises(stop):
        path(stop, tmp_path / "root")


# Per memory store class: how it is made, and its calls that load and save an agent's data.
STEP_STORE_CALLS = {
    "LocalRecallbank": (lambda root: recallbank.LocalRecallbank(str(root), enable_vectors=False),
                        {"add_memory": lambda store: store.add_memory("a", "x"),
                         "delete_memory": lambda store: store.delete_memory("a", "m")}),
    "LocalEmbedbank": (lambda root: LocalEmbedbank(str(root)),
                       {"add_vector": lambda store: store.add_vector("a", "m", "x"),
                        "delete_vector": lambda store: store.delete_vector("a", "m")}),
}
STEP_CHECKS = [(cls.__name__, step, call) for cls in STEP_STORES for step in agent_steps(cls)
               for call in STEP_STORE_CALLS[cls.__name__][1]]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("name, step, call", STEP_CHECKS)
def test_an_interruption_while_a_store_asks_whether_a_step_is_replaced_passes_on(name, step, call, stop, tmp_path):
    """The store asks at each load or save; a key of the instance dict compared with the step's name raises."""
    make, calls = STEP_STORE_CALLS[name]
    store = make(tmp_path / "root")
    calls[call](store)  # the answer "not replaced" is made and kept
    store.__dict__[stopping_key(step, stop)] = None  # changes the dict: the store asks again
    with pytest.raises(stop):
        calls[call](store)


class DescribedAsSigintArrives(Exception):
    """An ordinary failure whose text is asked for just as a SIGINT arrives:
    the first str() delivers the signal, whose handler raises KeyboardInterrupt."""

    signalled = False

    def __str__(self):
        if not self.signalled:
            self.signalled = True
            signal.raise_signal(signal.SIGINT)
        return "refused"


@pytest.fixture
def sigint_interrupts():
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, saved)


@pytest.mark.parametrize("path", PASS_OVER_PATHS.values(), ids=PASS_OVER_PATHS.keys())
def test_a_sigint_while_a_failure_is_reported_and_passed_over_reaches_the_caller(
        path, tmp_path, desk, sigint_interrupts):
    failure = DescribedAsSigintArrives()
    with pytest.raises(KeyboardInterrupt):
        path(failure, tmp_path / "root", desk)
    assert failure.signalled


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("path", PROBE_PATHS.values(), ids=PROBE_PATHS.keys())
def test_an_interruption_while_an_attribute_is_probed_passes_on(path, stop, tmp_path, monkeypatch):
    with pytest.raises(stop):
        path(stop, tmp_path / "root", monkeypatch)


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_a_log_line_that_raises_an_interruption_passes_it_on(stop, tmp_path, monkeypatch):
    class Stopping:
        def write(self, text):
            raise stop

        def flush(self):
            pass

    store = steward_with_stopping_vectors(tmp_path / "root", ValueError("refused"))
    monkeypatch.setattr(sys, "stderr", Stopping())
    with pytest.raises(stop):
        store.add_memory("a", "we deploy on fridays")  # the refused vector is reported on stderr


class WipesWhenPrinted:
    """A record's field whose `__str__` empties its record and the listing it came in."""

    def __init__(self, record, records):
        self.record, self.records = record, records

    def __str__(self):
        self.record.clear()
        self.records.clear()
        return "wiped"


class WipingStore:
    """A caller's store whose records change while the folder view prints them."""

    def __init__(self, count):
        self.records = []
        for i in range(count):
            record = {"id": f"m{i}", "content": "x", "memory_type": "episodic", "created_at": "2026-01-01T00:00:00"}
            record["topic"] = WipesWhenPrinted(record, self.records)
            self.records.append(record)

    def list_memories(self, agent_id, memory_type=None, limit=None):
        return self.records

    def count_memories(self, agent_id, memory_type=None):
        return len(self.records)


def test_a_listing_whose_records_change_while_printed_is_read_as_it_was_given():
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    entries = LocalFolderatlas(WipingStore(30)).list_dir("a", "context/episodic")
    assert len(entries) == 30 and all(isinstance(entry, dict) for entry in entries)
