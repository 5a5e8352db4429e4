"""Store files whose content cannot be read, whatever the damage, read as empty
and are moved aside, under one naming, before the store writes a new one."""

import json
import re

import pytest

from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank

from sourcedesk_support import AGENT, project  # noqa: F401

DAMAGE = {
    "null": b"null",
    "list": b"[]",
    "number": b"3.5",
    "string": b'"text"',
    # A document that would be fine for every store file, but in Latin-1.
    "not UTF-8": b'{"caf\xe9": []}',
    "truncated": b'{"k": [',
    "empty": b"",
}


class Desk:
    """A store file of the coding context store, met through the facade."""

    def __init__(self, rel, loaded):
        self.rel = rel
        self.loaded = loaded

    def prepare(self, root):
        Sourcedesk(str(root))

    def read(self, root):
        desk = Sourcedesk(str(root))  # opening reads the global symbol index
        assert self.loaded(desk.store) == {}
        return desk

    def write(self, desk, source):
        assert "message" in desk.index_file(AGENT, source)

    def written(self, path):
        content = json.loads(path.read_text())
        assert isinstance(content, dict) and content


class Vectors:
    """An agent's vectors file of a vector store."""

    rel = "agents/a/vectors.json"

    def __init__(self, make, null_is_empty):
        self.make = make
        self.null_is_empty = null_is_empty

    def prepare(self, root):
        (root / "agents" / "a").mkdir(parents=True)

    def read(self, root):
        bank = self.make(root)
        assert bank._load_vectors("a") == {}
        return bank

    def write(self, bank, source):
        if isinstance(bank, Sourceembedbank):
            bank.add_vector_raw("a", source, [0.5])
        else:
            bank.add_vector("a", source, "some memory text")

    def written(self, path):
        assert list(json.loads(path.read_text())) == ["models.py", "service.py"]


STORE_FILES = {
    "chunk registry": Desk("chunks.json", lambda store: store._load_chunks()),
    "global symbol index": Desk("index/global_index.json", lambda store: store._global_index),
    "code vectors": Vectors(lambda root: Sourceembedbank(root_path=str(root)), null_is_empty=True),
    "memory vectors": Vectors(lambda root: LocalEmbedbank(root_path=str(root)), null_is_empty=False),
}


def moved_aside(path):
    pattern = re.compile(re.escape(path.name) + r"\.corrupt-\d{8}_\d{6}(-\d+)?")
    return [p for p in path.parent.iterdir() if pattern.fullmatch(p.name)]


@pytest.mark.parametrize("damage", DAMAGE)
@pytest.mark.parametrize("store_file", STORE_FILES)
def test_unreadable_store_file_reads_as_empty_and_is_moved_aside_when_replaced(project, store_file, damage):
    case, content = STORE_FILES[store_file], DAMAGE[damage]
    root = project / ".cache"
    path = root / case.rel
    case.prepare(root)
    path.write_bytes(content)

    store = case.read(root)
    assert path.read_bytes() == content  # reading alone keeps it
    case.write(store, "models.py")

    aside = moved_aside(path)
    if damage == "null" and getattr(case, "null_is_empty", False):
        assert aside == []  # that store's format reads null as no vectors: nothing to keep
    else:
        assert [p.read_bytes() for p in aside] == [content]
    case.write(store, "service.py")  # the next write goes to the new file alone
    assert moved_aside(path) == aside
    case.written(path)
