"""Folder listings and snapshots through the facade's virtual file system."""

import pytest

from sourcedesk_support import AGENT, desk, indexed, project  # noqa: F401


@pytest.mark.parametrize("path, shown", [("", "/"), ("files", "files"), ("/stats/", "/stats/")])
def test_list_directory(indexed, path, shown):
    result = indexed.list_directory(AGENT, path)
    assert list(result) == ["status", "path", "items", "count"]
    assert result["status"] == "ok" and result["path"] == shown
    assert result["count"] == len(result["items"])
    assert result["items"] == indexed.folderatlas.list_dir(AGENT, path)


def test_root_listing_is_the_four_folders(indexed):
    names = [item["name"] for item in indexed.list_directory(AGENT)["items"]]
    assert names == ["files", "sessions", "snapshots", "stats"]


def test_snapshot_edit_snapshot_compare(indexed, project):
    first = indexed.create_snapshot(AGENT)
    assert first["status"] == "ok" and first["message"] == "Snapshot" and first["sha"]
    (project / "views.py").write_text("def only():\n    return 1\n")
    indexed.reindex_file(AGENT, "views.py")
    second = indexed.create_snapshot(AGENT, "after the edit")
    assert second["status"] == "ok" and second["message"] == "after the edit" and second["sha"] != first["sha"]
    compared = indexed.compare_snapshots(AGENT, first["sha"], second["sha"])
    assert list(compared) == ["status", "sha_a", "sha_b", "diff"] and compared["status"] == "ok"
    assert (compared["sha_a"], compared["sha_b"]) == (first["sha"], second["sha"])
    assert compared["diff"] == indexed.folderatlas.get_diff(AGENT, first["sha"], second["sha"])
    assert "views.py" in str(compared["diff"]) and "models.py" not in str(compared["diff"])
    assert indexed.create_snapshot(AGENT, "")["message"] == ""


def test_comparing_an_unknown_snapshot_is_an_error(indexed):
    sha = indexed.create_snapshot(AGENT)["sha"]
    assert indexed.compare_snapshots(AGENT, "nope", sha) == {
        "status": "error",
        "message": f"Could not compare snapshots nope vs {sha}. Check SHAs or .brisol availability."}
