"""Shared fixtures for the Python tests."""

import pytest


@pytest.fixture
def root(tmp_path):
    """A store root folder that does not exist yet."""
    return tmp_path / "root"


@pytest.fixture
def bank(root):
    """A code chunk vector store on `root`."""
    from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank

    return Sourceembedbank(root_path=str(root))


@pytest.fixture
def memory_store(root, monkeypatch):
    """A memory store on `root` with vectors off, its history in a recording stand-in."""
    from recallbank_support import RecordingDAG
    from tarvoline_mcp.brisol import recallbank

    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    return recallbank.LocalRecallbank(str(root), enable_vectors=False)


@pytest.fixture
def steward(root, monkeypatch):
    """A session manager on `root` whose store keeps vectors off."""
    from tarvoline_mcp.brisol import recallbank, recallsteward

    monkeypatch.setattr(recallsteward, "LocalRecallbank",
                        lambda root_path: recallbank.LocalRecallbank(root_path, enable_vectors=False))
    return recallsteward.Recallsteward(str(root))
