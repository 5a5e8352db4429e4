"""An MCP server on stdio: one code-search tool, one memory tool.

Run: python examples/mcp_server.py <project folder>. At start it takes out of the index
the folder's files that are gone (deleted or renamed) and the gone files whose folder is
gone too (a removed link, a renamed folder), and indexes its Python files whose index is
not current (all of them the first time); files indexed from elsewhere whose folder still
exists stay as they are. It indexes each file under the folder's resolved path, so every
spelling of the folder (relative, absolute, through a link, with "..") shares one index,
and takes out the rows an earlier version indexed under another spelling. It keeps the index in
./.brisol_coding and reads memories from ./.brisol_data.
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
    """The folder named on the command line, resolved; a usage error (exit 2) when none is,
    or it is no folder."""
    parser = argparse.ArgumentParser(description="Serves code and memory search over MCP on stdio.")
    parser.add_argument("folder", type=Path, help="the project folder whose Python files are indexed")
    folder: Path = parser.parse_args().folder
    if not folder.is_dir():
        parser.error(f"{folder}: " + ("not a folder" if folder.exists() else "no such folder"))
    return folder.resolve()  # a path is a spelling: one folder, one spelling, one index


def update_index(folder: Path) -> None:
    """Takes out of the index the folder's files that are gone, the gone files no folder
    holds any more and the folder's files indexed under another spelling, then indexes its
    Python files whose content differs from what the index holds."""
    files = sorted(folder.rglob("*.py"))
    spellings = {str(path) for path in files}  # paths are text: str(path)
    indexed = desk.cache_stats(AGENT)["per_file"]  # each indexed file, checked against the disk
    for row in indexed:
        stored = Path(row["file_path"])
        place = stored.parent.resolve() / stored.name  # its folder resolved; a file that is a link keeps its name
        folder_gone = not place.parent.is_dir()  # a removed link, a renamed folder: no path reaches it
        gone = row["freshness"] == "missing" and (place.is_relative_to(folder) or folder_gone)
        respelled = str(place) in spellings and str(place) != row["file_path"]  # an earlier version's spelling
        if gone or respelled:
            desk.invalidate_cache(AGENT, row["file_path"])  # also its symbols and the vectors only it used
    current = {row["file_path"] for row in indexed if row["freshness"] == "fresh"}
    for path in files:
        if str(path) not in current:
            desk.index_file(AGENT, str(path))


if __name__ == "__main__":
    folder = project_folder()  # checked before the roots below are made
    desk = Sourcedesk("./.brisol_coding")
    steward = Recallsteward("./.brisol_data")
    update_index(folder)
    server.run()  # stdio: the protocol owns standard output
