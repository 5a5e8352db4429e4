"""Folder listings and snapshots through the facade's virtual file system."""

import importlib.util

import pytest

from sourcedesk_support import AGENT, desk, indexed, project  # noqa: F401

ATLAS = "tarvoline_mcp.brisol_coding.sourceatlas"


@pytest.mark.skipif(importlib.util.find_spec(ATLAS) is not None, reason="the virtual file system is built")
def test_without_the_virtual_file_system_only_its_tools_fail(indexed):
    assert indexed.folderatlas is None
    for call in (lambda: indexed.list_directory(AGENT), lambda: indexed.create_snapshot(AGENT),
                 lambda: indexed.compare_snapshots(AGENT, "a", "b")):
        with pytest.raises(ModuleNotFoundError):
            call()
    assert indexed.list_indexed_files(AGENT)["total"] == 4


@pytest.fixture
def browsable(indexed):
    pytest.importorskip(ATLAS)
    return indexed


@pytest.mark.parametrize("path, shown", [("", "/"), ("files", "files"), ("/stats/", "/stats/")])
def test_list_directory(browsable, path, shown):
    result = browsable.list_directory(AGENT, path)
    assert list(result) == ["status", "path", "items", "count"]
    assert result["status"] == "ok" and result["path"] == shown
    assert result["count"] == len(result["items"])
    assert result["items"] == browsable.folderatlas.list_dir(AGENT, path)


def test_root_listing_is_the_four_folders(browsable):
    names = [item["name"] for item in browsable.list_directory(AGENT)["items"]]
    assert names == ["files", "sessions", "snapshots", "stats"]


def test_snapshot_edit_snapshot_compare(browsable, project):
    first = browsable.create_snapshot(AGENT)
    assert first["status"] == "ok" and first["message"] == "Snapshot" and first["sha"]
    (project / "views.py").write_text("def only():\n    return 1\n")
    browsable.reindex_file(AGENT, "views.py")
    second = browsable.create_snapshot(AGENT, "after the edit")
    assert second["status"] == "ok" and second["message"] == "after the edit" and second["sha"] != first["sha"]
    compared = browsable.compare_snapshots(AGENT, first["sha"], second["sha"])
    assert list(compared) == ["status", "sha_a", "sha_b", "diff"] and compared["status"] == "ok"
    assert (compared["sha_a"], compared["sha_b"]) == (first["sha"], second["sha"])
    assert compared["diff"] == browsable.folderatlas.get_diff(AGENT, first["sha"], second["sha"])
    assert "views.py" in str(compared["diff"]) and "models.py" not in str(compared["diff"])
    assert browsable.create_snapshot(AGENT, "")["message"] == ""


def test_comparing_an_unknown_snapshot_is_an_error(browsable):
    sha = browsable.create_snapshot(AGENT)["sha"]
    assert browsable.compare_snapshots(AGENT, "nope", sha) == {
        "status": "error",
        "message": f"Could not compare snapshots nope vs {sha}. Check SHAs or .brisol availability."}
