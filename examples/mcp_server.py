"""An MCP server on stdio: one code-search tool, one memory tool.

Run: python examples/mcp_server.py <project folder>. At start it takes the folder's files
that are gone (deleted or renamed) out of the index and indexes its Python files whose
index is not current (all of them the first time); files indexed from elsewhere stay as
they are. It keeps the index in ./.brisol_coding and reads memories from ./.brisol_data.
"""

import argparse
from pathlib import Path
from typing import Any

from mcp.server.fastmcp import FastMCP

from tarvoline_mcp.brisol.recallsteward import Recallsteward
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

AGENT = "assistant"
server = FastMCP("tarvoline")


@server.tool()
def search_code(query: str, top_k: int = 5) -> list[dict[str, Any]]:
    """Finds the indexed code chunks that answer a question, best first."""
    hits = desk.search_codebase(AGENT, query, top_k=top_k)["results"]
    return [{"file": h["file_path"], "name": h["chunk"]["name"], "score": h["score"],
             "lines": [h["chunk"]["start_line"], h["chunk"]["end_line"]]} for h in hits]


@server.tool()
def search_memory(query: str, top_k: int = 5) -> list[dict[str, Any]]:
    """Finds the remembered facts that match a question, best first."""
    found = steward.search_memory(AGENT, query, top_k=top_k)["results"]
    return [{"content": m["content"], "score": m["score"]} for m in found]


def project_folder() -> Path:
    """The folder named on the command line; a usage error (exit 2) when none is, or it is no folder."""
    parser = argparse.ArgumentParser(description="Serves code and memory search over MCP on stdio.")
    parser.add_argument("folder", type=Path, help="the project folder whose Python files are indexed")
    folder: Path = parser.parse_args().folder
    if not folder.is_dir():
        parser.error(f"{folder}: " + ("not a folder" if folder.exists() else "no such folder"))
    return folder


def update_index(folder: Path) -> None:
    """Takes the folder's files that are gone out of the index, then indexes its Python
    files whose content differs from what the index holds."""
    indexed = desk.cache_stats(AGENT)["per_file"]  # each indexed file, checked against the disk
    inside = folder.resolve()  # a path is a spelling: an earlier start may have named the folder otherwise
    for row in indexed:
        if row["freshness"] == "missing" and Path(row["file_path"]).resolve().is_relative_to(inside):
            desk.invalidate_cache(AGENT, row["file_path"])  # also its symbols and the vectors only it used
    current = {row["file_path"] for row in indexed if row["freshness"] == "fresh"}
    for path in sorted(folder.rglob("*.py")):
        if str(path) not in current:
            desk.index_file(AGENT, str(path))  # paths are text: str(path)


if __name__ == "__main__":
    folder = project_folder()  # checked before the roots below are made
    desk = Sourcedesk("./.brisol_coding")
    steward = Recallsteward("./.brisol_data")
    update_index(folder)
    server.run()  # stdio: the protocol owns standard output
