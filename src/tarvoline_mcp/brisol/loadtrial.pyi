from mcp.server.fastmcp import Context as Context
from mcp.server.fastmcp import FastMCP as FastMCP
from mcp.types import SystemMessage as SystemMessage
from mcp.types import UserMessage as UserMessage
