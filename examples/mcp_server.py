"""An MCP server on stdio: one code-search tool, one memory tool.

Run: python examples/mcp_server.py <project folder>. It indexes the folder's Python
files at start, keeps the index in ./.brisol_coding and reads memories from ./.brisol_data.
"""

import sys
from pathlib import Path
from typing import Any

from mcp.server.fastmcp import FastMCP

from tarvoline_mcp.brisol.recallsteward import Recallsteward
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

AGENT = "assistant"
desk = Sourcedesk("./.brisol_coding")
steward = Recallsteward("./.brisol_data")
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


if __name__ == "__main__":
    for path in sorted(Path(sys.argv[1]).rglob("*.py")):
        desk.index_file(AGENT, str(path))  # paths are text: str(path)
    server.run()  # stdio: the protocol owns standard output
