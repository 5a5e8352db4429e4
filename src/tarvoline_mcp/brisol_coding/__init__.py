"""The code-context family: chunking, indexing, search and reports over an agent's source files."""
