"""A short walk through what the engine does today, on a tiny project made on the spot."""

import json
import pathlib
import re
import tempfile

from tarvoline_mcp.brisol_coding.flowsketch import ContextTreeBuilder, retrieve_path
from tarvoline_mcp.brisol_coding.slicewright import Slicewright, detect_language
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

PROJECT = {
    "app/routes.py": '''import json
from app.store import load_user


@app.route("/users/<uid>")
def show_user(uid: str) -> str:
    """Return one user as JSON."""
    return json.dumps(load_user(uid))
''',
    "app/store.py": '''USERS = {"1": {"name": "Ada"}}


class UserStore:
    def get(self, uid):
        return USERS.get(uid)


def load_user(uid):
    return UserStore().get(uid)
''',
    "README.md": "# Demo project\n\nTwo modules and a readme.\n",
}

AGENT = "demo-agent"


def heading(text: str) -> None:
    print(f"\n== {text}")


def chunk(path: pathlib.Path) -> tuple[str, list[dict]]:
    language = detect_language(str(path))
    chunker = Slicewright.get_chunker(language)
    return language, [c.to_dict() for c in chunker.chunk_file(path.read_text(), str(path))]


def step_text(step: dict) -> str:
    """One step of a symbol path: its line, its kind and the first words of its code."""
    code = re.sub(r"line:\d+ ", "", step["content"])
    return f"line {step['line']:>2}  {step['type']:10}  {code[:60] + ('...' if len(code) > 60 else '')}"


def print_call_chain(chain: list[str]) -> None:
    """The call chain of a search: each hit with the calls it makes. A block chunk found right
    after its own definition makes the same calls: they are said once, not repeated."""
    hits: list[tuple[str, list[str]]] = []
    for line in chain:
        if line.startswith("  "):
            hits[-1][1].append(line.strip().removeprefix("→ "))
        else:
            hits.append((line, []))
    print("call chain (each hit, then the calls it makes):")
    for i, (hit, calls) in enumerate(hits):
        outer = hits[i - 1][0].split(" [")[0] if i else ""
        if outer and hit.startswith(outer + ".") and calls == hits[i - 1][1]:
            print(f"  {hit}: the same calls (it is the body of {outer})")
        else:
            print(f"  {hit} calls {', '.join(calls) if calls else 'nothing'}")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in PROJECT.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)

        heading("Chunking (slicewright)")
        indexed = {}
        for name in PROJECT:
            language, chunks = chunk(root / name)
            indexed[name] = (language, chunks)
            for c in chunks:
                print(f"{name:16} {language:9} {c['type']:10} {c['name']:22} lines {c['start_line']}-{c['end_line']}")

        heading("Code flow and symbol path (flowsketch)")
        _, route_chunks = indexed["app/routes.py"]
        for c in route_chunks:
            c["keywords"] = [c["name"]]
        flow = ContextTreeBuilder().build(route_chunks, "app/routes.py")
        print("symbols:", sorted(flow["index"]))
        for path in retrieve_path(flow["tree"], flow["index"], "show_user"):
            print("path to show_user, from the file down:")
            for step in path:
                print("  " + step_text(step))

        heading("Coding context store (sourcevault)")
        store = CodingContextStore(root_path=str(root / ".brisol_coding"))
        for name, (language, chunks) in indexed.items():
            print(store.store_file_chunks(AGENT, str(root / name), chunks, language))
        hit = store.retrieve_file_context(AGENT, str(root / "app/store.py"))
        print("lookup:", hit["status"], hit["freshness"])
        (root / "app/store.py").write_text(PROJECT["app/store.py"] + "\n# edited\n")
        print("after an edit:", store.retrieve_file_context(AGENT, str(root / "app/store.py"))["message"])
        print("importers of app.store:", [i["file_path"].removeprefix(str(root) + "/")
                                          for i in store.find_importers(AGENT, "app.store")])
        print("usage report:", json.dumps(store.get_usage_report(AGENT)["indexing_activity"]))
        print("stale clean-up:", store.invalidate_stale(AGENT)["invalidated"], "record(s) dropped")

        heading("Indexing end to end: enrich, embed, store (sourceintake)")
        bank = Sourceembedbank(root_path=str(root / ".brisol_coding"))
        intake = Sourceintake(store, bank)
        names = {}  # chunk hash -> "file:chunk"
        for name in PROJECT:
            language, chunks = chunk(root / name)
            names.update({c["hash_id"]: f"{pathlib.Path(name).name}:{c['name']}" for c in chunks})
            print(intake.process_file_chunks(agent_id=AGENT, file_path=str(root / name),
                                             chunks=chunks, language=language))
        print("vectors:", bank.get_stats(AGENT))

        heading("Which chunk answers a question? (cosine over the stored vectors)")
        client = bank.embedding_client
        vectors = bank.get_vectors_batch(AGENT, list(names))
        for question in ["load a user by id", "http route that returns json"]:
            query = client.embed(question)
            best = max(vectors, key=lambda h: client.cosine_similarity(query, vectors[h]))
            print(f"{question!r:34} -> {names[best]}")

        heading("The coding tools an MCP server calls (sourcedesk)")
        desk = Sourcedesk(str(root / ".brisol_desk"))
        for name in PROJECT:
            print(desk.index_file(AGENT, str(root / name)))
        hits = desk.search_codebase(AGENT, "load a user by id", top_k=2, trace_calls=True)
        print("search:", [f"{pathlib.Path(h['file_path']).name}:{h['chunk']['name']}" for h in hits["results"]])
        print_call_chain(hits["call_chain"])
        graph = desk.dependency_graph(AGENT, [str(root / "app/store.py")])["results"][str(root / "app/store.py")]
        print("graph:", graph["graph_summary"])
        print("cycles:", desk.circular_dependency_check(AGENT)["graph_type"])
        print("summary:", desk.summarize_context(AGENT, str(root / "app/routes.py"))["summary"])
        (root / "app/store.py").write_text(PROJECT["app/store.py"] + "\n\ndef count_users():\n    return len(USERS)\n")
        print("delta:", desk.delta_update(AGENT, str(root / "app/store.py")))
        print("snapshot:", desk.create_snapshot(AGENT, "demo")["status"])
        # The facade times the embed-and-store step of index_file and the search of search_codebase.
        profile = desk.performance_profile(AGENT)["profile"]
        for operation, call in [("indexing", "index_file (embed and store)"), ("search", "search_codebase")]:
            timing = profile[operation]
            print(f"profile of {call}: {timing['count']} call(s), {timing['avg_ms']} ms on average")


if __name__ == "__main__":
    main()
