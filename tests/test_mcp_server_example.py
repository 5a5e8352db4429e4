"""The README's MCP server (examples/mcp_server.py) serves both its tools to the
SDK's own stdio client, on a small project and a data root another process writes;
it refuses a missing project folder, and a restart indexes only what changed and takes
out of the index the project's files that are gone, and the gone files whose folder is
gone too. However the folder is spelled, it keeps one row per file, and takes out the rows
an earlier version kept under another spelling."""

import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mcp.client.stdio")

from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402

from tarvoline_mcp.brisol.recallsteward import Recallsteward  # noqa: E402
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk  # noqa: E402

SERVER = pathlib.Path(__file__).resolve().parent.parent / "examples" / "mcp_server.py"
AGENT = "assistant"  # the agent the example serves
PROJECT = {
    "app/store.py": "USERS = {'1': 'Ada'}\n\n\ndef load_user(uid):\n    return USERS.get(uid)\n",
    "app/routes.py": "from app.store import load_user\n\n\ndef show_user(uid):\n    return load_user(uid)\n",
}


@pytest.fixture
def workdir(tmp_path):
    for name, text in PROJECT.items():
        (tmp_path / "project" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "project" / name).write_text(text)
    Recallsteward(str(tmp_path / ".brisol_data")).add_memory(AGENT, [{"content": "The deploy runs on Fridays"}])
    return tmp_path


def indexed_as(workdir, name):
    """A project file's path as the server indexes it: under the resolved project folder."""
    return str(workdir.resolve() / "project" / name)


def serve(workdir, talk, folder="project"):
    """Starts the example in `workdir` on the folder, runs `talk(session)` through the SDK's client."""
    async def run():
        # The test's own environment: the SDK's default passes only a few variables,
        # and a sanitized run's server needs the preloaded runtime the test has.
        params = StdioServerParameters(command=sys.executable, args=[str(SERVER), folder], cwd=str(workdir),
                                       env=dict(os.environ))
        with open(workdir / "server.err", "w") as errlog:
            async with stdio_client(params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return await talk(session)
    try:
        return asyncio.run(asyncio.wait_for(run(), timeout=120))
    except BaseException:
        print((workdir / "server.err").read_text(), file=sys.stderr)
        raise


def test_both_tools_answer_through_the_sdk_client(workdir):
    async def talk(session):
        tools = {tool.name for tool in (await session.list_tools()).tools}
        code = await session.call_tool("search_code", {"query": "load a user by id", "top_k": 2})
        memory = await session.call_tool("search_memory", {"query": "when is the deploy"})
        # Another process writes to the data root while the server runs; the server's next search sees it.
        Recallsteward(str(workdir / ".brisol_data")).add_memory(AGENT, [{"content": "The release train leaves Monday"}])
        later = await session.call_tool("search_memory", {"query": "release train"})
        return tools, code, memory, later

    tools, code, memory, later = serve(workdir, talk)
    assert tools == {"search_code", "search_memory"}
    assert not code.isError and not memory.isError and not later.isError
    best = code.structuredContent["result"][0]
    assert (best["file"], best["name"], best["lines"]) == (indexed_as(workdir, "app/store.py"), "load_user", [4, 5])
    assert 0 < best["score"] <= 1
    assert [m["content"] for m in memory.structuredContent["result"]] == ["The deploy runs on Fridays"]
    assert [m["content"] for m in later.structuredContent["result"]] == ["The release train leaves Monday"]


def test_a_wrong_argument_is_a_tool_error_and_the_server_goes_on(workdir):
    async def talk(session):
        wrong = await session.call_tool("search_code", {"query": "load", "top_k": "many"})
        right = await session.call_tool("search_code", {"query": "load", "top_k": 1})
        return wrong, right

    wrong, right = serve(workdir, talk)
    assert wrong.isError and "top_k" in wrong.content[0].text
    assert not right.isError and len(right.structuredContent["result"]) == 1


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: folder"),
    (["elsewhere"], "error: elsewhere: no such folder"),
    (["project/app/store.py"], "error: project/app/store.py: not a folder"),
])
def test_a_start_without_a_project_folder_is_a_usage_error_that_makes_nothing(workdir, args, message):
    run = subprocess.run([sys.executable, str(SERVER), *args], cwd=workdir, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=120)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("usage: mcp_server.py") and message in run.stderr
    assert not (workdir / ".brisol_coding").exists()


def indexed_at(workdir):
    """{path: when it was last indexed} of the agent's index."""
    store = Sourcedesk(str(workdir / ".brisol_coding")).store
    return {record["file_path"]: record["file_modified_at"] for record in store._load_agent_data(AGENT, "file_contexts")}


def vectors_and_chunks(workdir):
    """The hash ids of the agent's code vectors, and of the chunks its index holds."""
    desk = Sourcedesk(str(workdir / ".brisol_coding"))
    held = {chunk["hash_id"] for record in desk.store._load_agent_data(AGENT, "file_contexts")
            for chunk in record["chunks"]}
    return set(desk.embedbank._load_vectors(AGENT)), held


def test_a_restart_indexes_only_the_files_that_changed(workdir):
    async def search(session):
        return await session.call_tool("search_code", {"query": "count the users", "top_k": 1})

    serve(workdir, search)
    first = indexed_at(workdir)
    routes, store = indexed_as(workdir, "app/routes.py"), indexed_as(workdir, "app/store.py")
    assert sorted(first) == [routes, store]
    serve(workdir, search)
    assert indexed_at(workdir) == first  # nothing changed: the start indexed nothing

    with open(store, "a") as file:
        file.write("\n\ndef count_users():\n    return len(USERS)\n")
    found = serve(workdir, search)
    again = indexed_at(workdir)
    assert again[routes] == first[routes]
    assert again[store] != first[store]
    best = found.structuredContent["result"][0]
    assert (best["file"], best["name"]) == (store, "count_users")


@pytest.mark.parametrize("change, indexed", [
    (lambda app: (app / "store.py").rename(app / "users.py"), ["app/routes.py", "app/users.py"]),
    (lambda app: (app / "store.py").unlink(), ["app/routes.py"]),
], ids=["renamed", "deleted"])
def test_a_restart_takes_the_projects_gone_files_out_of_the_index(workdir, monkeypatch, change, indexed):
    async def search(session):
        return await session.call_tool("search_code", {"query": "load a user by id", "top_k": 5})

    # A file indexed from outside the project, under a name that starts as the project's
    # does, is gone too, but its folder stays: it is not the server's to take out.
    monkeypatch.chdir(workdir)
    outside = pathlib.Path("project_old/store.py")
    outside.parent.mkdir()
    outside.write_text("def archived_users():\n    return []\n")
    Sourcedesk(".brisol_coding").index_file(AGENT, str(outside))
    outside.unlink()

    serve(workdir, search)
    change(workdir / "project/app")
    found = serve(workdir, search)
    indexed = [indexed_as(workdir, name) for name in indexed]
    assert sorted(indexed_at(workdir)) == sorted([str(outside), *indexed])
    assert {hit["file"] for hit in found.structuredContent["result"]} == {str(outside), *indexed}
    vectors, held = vectors_and_chunks(workdir)
    assert vectors == held  # none of the gone file's vectors is left


SPELLINGS = {  # the project folder named from the server's working folder, `workdir`
    "relative": lambda workdir: "project",
    "absolute": lambda workdir: str(workdir.resolve() / "project"),
    "symlink": lambda workdir: "link",
    "dotdot": lambda workdir: f"../{workdir.name}/project",
}


async def search_all(session):
    return await session.call_tool("search_code", {"query": "load a user by id", "top_k": 10})


@pytest.mark.parametrize("first, then", [
    ("relative", "absolute"), ("absolute", "symlink"), ("symlink", "dotdot"), ("dotdot", "relative"),
])
def test_every_spelling_of_the_folder_shares_one_index(workdir, first, then):
    (workdir / "link").symlink_to("project")
    starts = []
    for spelling in (first, then):
        found = serve(workdir, search_all, SPELLINGS[spelling](workdir))
        chunks = [((workdir / hit["file"]).resolve(), hit["name"], tuple(hit["lines"]))
                  for hit in found.structuredContent["result"]]
        assert len(set(chunks)) == len(chunks) > 0, spelling  # no chunk of a file twice among the hits
        starts.append(indexed_at(workdir))
    assert sorted(starts[0]) == sorted(indexed_as(workdir, name) for name in PROJECT)
    assert starts[1] == starts[0]  # the same rows, and the second start indexed nothing


def test_a_start_takes_out_the_rows_an_earlier_version_kept_under_another_spelling(workdir, monkeypatch):
    monkeypatch.chdir(workdir)
    (workdir / "link").symlink_to("project")
    # A link from outside to a project file is a file indexed from outside: it stays.
    pathlib.Path("notes").mkdir()
    pathlib.Path("notes/store.py").symlink_to("../project/app/store.py")
    # Earlier versions indexed the files as the folder was spelled; one changed since.
    earlier = Sourcedesk(".brisol_coding")
    for path in ("project/app/store.py", "project/app/routes.py", "link/app/routes.py", "notes/store.py"):
        earlier.index_file(AGENT, path)
    with open("project/app/routes.py", "a") as file:
        file.write("\n\ndef list_users():\n    return []\n")

    found = serve(workdir, search_all)
    kept = sorted([*(indexed_as(workdir, name) for name in PROJECT), "notes/store.py"])
    assert sorted(indexed_at(workdir)) == kept
    assert sorted({hit["file"] for hit in found.structuredContent["result"]}) == kept
    vectors, held = vectors_and_chunks(workdir)
    assert vectors == held  # the vectors the rows share stay, no others


def through_a_removed_link(workdir):
    """An earlier version indexed the project through `link/`, a link removed since."""
    (workdir / "link").symlink_to("project")
    earlier = Sourcedesk(".brisol_coding")
    for name in PROJECT:
        earlier.index_file(AGENT, f"link/{name}")
    (workdir / "link").unlink()


def from_a_folder_renamed_since(workdir):
    """A start indexed the project as `old/`, renamed `project` since."""
    (workdir / "project").rename(workdir / "old")
    serve(workdir, search_all, "old")
    (workdir / "old").rename(workdir / "project")


@pytest.mark.parametrize("earlier", [through_a_removed_link, from_a_folder_renamed_since],
                         ids=["removed-link", "renamed-folder"])
def test_a_start_takes_out_the_rows_whose_folder_is_gone(workdir, monkeypatch, earlier):
    # Their files are the project's under a spelling no folder answers to any more:
    # kept, each would repeat a file's hits under a path that opens nothing.
    monkeypatch.chdir(workdir)
    earlier(workdir)
    found = serve(workdir, search_all)
    indexed = sorted(indexed_as(workdir, name) for name in PROJECT)
    assert sorted(indexed_at(workdir)) == indexed
    assert sorted({hit["file"] for hit in found.structuredContent["result"]}) == indexed
    vectors, held = vectors_and_chunks(workdir)
    assert vectors == held  # none of the gone rows' vectors is left
