"""Tarvoline: the local engine behind an MCP server for AI coding agents."""
