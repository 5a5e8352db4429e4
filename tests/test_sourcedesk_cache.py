"""Keeping the cache current: delta updates after edits, and invalidation in
the scopes "file", "stale" and "all", with the vectors kept in step."""

import os

import pytest

from sourcedesk_support import (  # noqa: F401
    AGENT, PY_FILES, chunk, contexts, counting, desk, indexed, project, vectors)

TWINS = "def f():\n    return 1\n"


def hashes(desk, path, agent=AGENT):
    (record,) = [r for r in contexts(desk, agent) if r["file_path"] == path]
    return [c["hash_id"] for c in record["chunks"]]


# --- delta update -------------------------------------------------------------------


def test_delta_after_an_edit_embeds_only_new_chunks(counting, project):
    desk, client = counting
    desk.index_file(AGENT, "models.py")
    before = hashes(desk, "models.py")
    kept = vectors(desk)
    client.embedded.clear()

    text = (project / "models.py").read_text().replace("return key", "return default")
    (project / "models.py").write_text(text)
    result = desk.delta_update(AGENT, "./models.py")

    after = hashes(desk, "models.py")
    added, removed = set(after) - set(before), set(before) - set(after)
    assert result == {"status": "delta_applied", "file_path": "models.py", "chunks_added": len(added),
                      "chunks_removed": len(removed), "chunks_unchanged": len(set(before) & set(after)),
                      "total_chunks": 8}
    assert added and removed
    assert len(client.embedded) == len(added)
    now = vectors(desk)
    assert set(now) == set(after)
    assert all(now[h] == kept[h] for h in set(before) & set(after))
    assert desk._perf_tracker["indexing"]["count"] == 1  # the delta is not timed


def test_delta_of_an_unchanged_file_embeds_nothing(counting):
    desk, client = counting
    desk.index_file(AGENT, "views.py")
    client.embedded.clear()
    result = desk.delta_update(AGENT, "views.py")
    assert (result["chunks_added"], result["chunks_removed"], result["chunks_unchanged"]) == (0, 0, 3)
    assert client.embedded == []


@pytest.mark.parametrize("tool", ["index_file", "delta_update"])
def test_a_file_edited_while_its_chunks_are_embedded_is_not_fresh(counting, project, tool):
    # Embedding runs between the read the chunks come from and the store.
    desk, client = counting
    path = project / "models.py"
    edited = path.read_text() + "\n\ndef later():\n    return 2\n"
    embed_batch, edits = client.embed_batch, []

    def edit_then_embed(texts):
        if not edits:
            edits.append(path.write_text(edited))
        return embed_batch(texts)

    client.embed_batch = edit_then_embed

    def freshness_and_names():
        (row,) = desk.cache_stats(AGENT)["per_file"]
        (record,) = contexts(desk)
        return row["freshness"], "later" in [c["name"] for c in record["chunks"]]

    getattr(desk, tool)(AGENT, "models.py")
    assert edits and freshness_and_names() == ("stale", False)
    getattr(desk, tool)(AGENT, "models.py")  # the next pass picks the edit up
    assert freshness_and_names() == ("fresh", True)


def test_delta_of_a_file_never_indexed_adds_everything(desk):
    result = desk.delta_update(AGENT, "service.py")
    assert result == {"status": "delta_applied", "file_path": "service.py", "chunks_added": 3,
                      "chunks_removed": 0, "chunks_unchanged": 0, "total_chunks": 3}
    assert [r["file_path"] for r in contexts(desk)] == ["service.py"]


def test_equal_chunks_count_once_in_the_hash_counts(desk, project):
    (project / "dup.py").write_text(
        "class A:\n    def f(self):\n        return 1\n\n\nclass B:\n    def f(self):\n        return 1\n")
    result = desk.delta_update(AGENT, "dup.py")
    assert result["total_chunks"] == 6 and result["chunks_added"] == 4


def test_a_chunk_another_file_still_holds_keeps_its_vector(desk, project):
    for name in ("a.py", "b.py"):
        (project / name).write_text(TWINS)
        desk.index_file(AGENT, name)
    shared = hashes(desk, "a.py")
    (project / "a.py").write_text("def g():\n    return 2\n")
    result = desk.delta_update(AGENT, "a.py")
    assert result["chunks_removed"] == 2
    assert set(shared) <= set(vectors(desk))


def test_removed_chunks_lose_their_vectors_when_nothing_else_holds_them(desk, project):
    (project / "a.py").write_text(TWINS)
    desk.index_file(AGENT, "a.py")
    old = hashes(desk, "a.py")
    (project / "a.py").write_text("def g():\n    return 2\n")
    desk.delta_update(AGENT, "a.py")
    assert not set(old) & set(vectors(desk))


@pytest.mark.parametrize("path, shown", [("gone.py", "gone.py"), ("./x//gone.py", "x/gone.py"),
                                          ("models.py\x00x", "models.py\x00x")])
def test_delta_of_a_missing_file(desk, path, shown):
    assert desk.delta_update(AGENT, path) == {"status": "error", "message": "File not found: " + shown}


@pytest.mark.parametrize("make, message", [
    (lambda p: p.mkdir(), "Chunking failed: [Errno 21] Is a directory: 'thing'"),
    (lambda p: os.mkfifo(p), "Chunking failed: [Errno 22] Not a regular file: 'thing'"),
])
def test_delta_refuses_what_is_not_a_regular_file(desk, project, make, message):
    make(project / "thing")
    assert desk.delta_update(AGENT, "thing") == {"status": "error", "message": message}
    assert contexts(desk) == []


# --- invalidation -------------------------------------------------------------------


def test_invalidate_one_file(indexed):
    old = hashes(indexed, "views.py")
    result = indexed.invalidate_cache(AGENT, ".//views.py")
    assert result == {"status": "invalidated", "scope": "file", "file_path": ".//views.py",
                      "vectors_cleaned": len(old)}
    assert [r["file_path"] for r in contexts(indexed)] == ["models.py", "service.py", "README.md"]
    assert not set(old) & set(vectors(indexed))
    assert indexed.invalidate_cache(AGENT, "views.py", "file") == {
        "status": "not_found", "scope": "file", "file_path": "views.py", "vectors_cleaned": 0}


def test_invalidating_a_file_keeps_vectors_another_file_holds(desk, project):
    for name in ("a.py", "b.py"):
        (project / name).write_text(TWINS)
        desk.index_file(AGENT, name)
    assert desk.invalidate_cache(AGENT, "a.py")["vectors_cleaned"] == 2
    assert set(hashes(desk, "b.py")) <= set(vectors(desk))


def test_invalidate_stale_files(indexed, project):
    assert indexed.invalidate_cache(AGENT, scope="stale") == {
        "status": "invalidated", "scope": "stale", "invalidated": 0, "files": [], "vectors_cleaned": 0}
    gone = hashes(indexed, "models.py") + hashes(indexed, "views.py")
    (project / "models.py").unlink()
    (project / "views.py").write_text("x = 1\n")
    result = indexed.invalidate_cache(AGENT, "ignored.py", "stale")
    assert result == {"status": "invalidated", "scope": "stale", "invalidated": 2,
                      "files": ["models.py", "views.py"], "vectors_cleaned": len(gone)}
    assert [r["file_path"] for r in contexts(indexed)] == ["service.py", "README.md"]
    assert not set(gone) & set(vectors(indexed))


def test_invalidate_all_of_one_agent(indexed):
    indexed.index_file("other", "models.py")
    total = sum(len(hashes(indexed, p)) for p in PY_FILES + ["README.md"])
    result = indexed.invalidate_cache(AGENT, scope="all")
    assert result == {"status": "invalidated", "scope": "all", "invalidated": 4, "vectors_cleaned": total}
    assert contexts(indexed) == []
    assert vectors(indexed) == {}
    index = indexed.store._load_global_index()
    assert index and all(paths == ["models.py"] for paths in index.values())
    assert len(vectors(indexed, "other")) == len(hashes(indexed, "models.py", "other"))


def test_invalidate_all_counts_shared_hashes_per_record(desk, project):
    for name in ("a.py", "b.py"):
        (project / name).write_text(TWINS)
        desk.index_file(AGENT, name)
    assert desk.invalidate_cache(AGENT, scope="all")["vectors_cleaned"] == 4
    assert desk.invalidate_cache(AGENT, scope="all") == {
        "status": "invalidated", "scope": "all", "invalidated": 0, "vectors_cleaned": 0}


@pytest.mark.parametrize("file_path, scope, message", [
    (None, "file", "file_path is required for scope 'file'."),
    ("", "file", "file_path is required for scope 'file'."),
    ("a.py", "File", "Invalid scope 'File'. Use 'file', 'stale', or 'all'."),
    ("a.py", "ALL", "Invalid scope 'ALL'. Use 'file', 'stale', or 'all'."),
])
def test_invalidation_errors_change_nothing(indexed, file_path, scope, message):
    before = contexts(indexed)
    assert indexed.invalidate_cache(AGENT, file_path, scope) == {"status": "error", "message": message}
    assert contexts(indexed) == before
