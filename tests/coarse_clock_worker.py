"""One engine process for the coarse clock tests: it opens one store on a root
and keeps it for its whole life, then answers calls over its pipes.

    python coarse_clock_worker.py <kind> <root>

Each line read is a JSON list [method, args, kwargs]; each line written is a
JSON object with "result" (or "error", the exception's type and text) and
"logged": the lines the call logged or wrote to sys.stderr. Standard output
carries nothing else (the engine never writes there)."""

import io
import json
import logging
import sys


class TextVectors:
    """An embedding client whose vector is the text's own numbers
    ("0.125 0.375" embeds as [0.125, 0.375]), so that a test chooses how long
    each stored vector's text is."""

    dimension = 2

    def embed(self, text):
        return [float(word) for word in text.split()]

    def embed_batch(self, texts):
        return [self.embed(text) for text in texts]


def open_store(kind, root):
    if kind == "coding":
        from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

        return CodingContextStore(root)
    if kind == "memory":
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank

        return LocalRecallbank(root, enable_vectors=False)
    if kind == "code_vectors":
        from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank

        return Sourceembedbank(root_path=root)
    if kind == "memory_vectors":
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

        return LocalEmbedbank(root_path=root, embedding_client=TextVectors())
    if kind == "history":
        from tarvoline_mcp.brisol.object_store import MemoryDAG

        return MemoryDAG(root)
    raise SystemExit(f"unknown store kind {kind!r}")


class Lines(logging.Handler):
    def __init__(self, into):
        super().__init__(logging.WARNING)
        self.into = into

    def emit(self, record):
        self.into.append(record.getMessage())


def plain(value):
    """A result that JSON does not know (a vector type) as plain data."""
    return value.tolist() if hasattr(value, "tolist") else repr(value)


def main():
    kind, root = sys.argv[1], sys.argv[2]
    store = open_store(kind, root)
    logged = []
    logging.getLogger().addHandler(Lines(logged))
    protocol = sys.stdout
    for line in sys.stdin:
        method, args, kwargs = json.loads(line)
        logged.clear()
        sys.stderr = err = io.StringIO()
        try:
            reply = {"result": getattr(store, method)(*args, **kwargs)}
        except Exception as exc:  # the test counts and reports it
            reply = {"error": f"{type(exc).__name__}: {exc}"}
        finally:
            sys.stderr = sys.__stderr__
        reply["logged"] = logged + err.getvalue().splitlines()
        protocol.write(json.dumps(reply, default=plain) + "\n")
        protocol.flush()


if __name__ == "__main__":
    main()
