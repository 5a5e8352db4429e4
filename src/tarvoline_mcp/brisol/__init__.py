"""The agent-memory family, and our layers for the components it builds on."""
