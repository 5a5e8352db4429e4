"""Build the code flow record of every file of the interpreter's standard library.

The chunk records come from the Python chunker, with up to 20 identifier
keywords each, as the ingestion pass would add. Prints files/s of
`ContextTreeBuilder.build` beside the same run's figure for the same builder
written in plain Python (the baseline). One JSON line per figure; the best of
--repeat rounds counts, the two runs taking turns.
"""

import argparse
import re
import uuid

from benchlib import best_times, emit, stdlib_paths
from tarvoline_mcp.brisol_coding.flowsketch import ContextTreeBuilder
from tarvoline_mcp.brisol_coding.slicewright import PythonChunker

WORD = re.compile(r"[A-Za-z_]\w+")


def stdlib_records():
    files = stdlib_paths()
    chunker = PythonChunker()
    out = []
    for path in files:
        records = [c.to_dict() for c in chunker.chunk_file(path.read_bytes().decode("utf-8", "replace"), str(path))]
        for r in records:
            r["keywords"] = list(dict.fromkeys(WORD.findall(r["content"])))[:20]
        out.append((str(path), records))
    return out


class PlainNode:
    def __init__(self, key, node_id):
        self.key, self.value, self.left, self.right = key, [node_id], None, None


def plain_build(chunks, file_path):
    """The same record, built with host objects only."""
    root = None

    def insert(key, node_id):
        nonlocal root
        if root is None:
            root = PlainNode(key, node_id)
            return
        node = root
        while True:
            if key < node.key:
                if node.left is None:
                    node.left = PlainNode(key, node_id)
                    return
                node = node.left
            elif key > node.key:
                if node.right is None:
                    node.right = PlainNode(key, node_id)
                    return
                node = node.right
            else:
                if node_id not in node.value:
                    node.value.append(node_id)
                return

    def shorten(content):
        lines = content.splitlines()
        if not lines:
            return ""
        first = lines[0].strip()
        if len(lines) == 1:
            return first[:500]
        if '"""' in lines[1]:
            first += " " + lines[1].strip()
        return first[:500] + "..." if len(first) > 500 else first

    def record(node_id, kind, content, line, children):
        return {"id": node_id, "type": kind, "content": content, "line": line, "scope": [], "children": children}

    children = []
    for chunk in chunks:
        node_id = str(uuid.uuid4())[:8]
        shown = chunk.get("summary", "") or shorten(chunk.get("content", ""))
        children.append(record(node_id, "processing", shown, int(chunk.get("start_line", 0)), []))
        for keyword in chunk.get("keywords", []):
            insert(keyword, node_id)
        if chunk.get("name"):
            insert(chunk["name"], node_id)
    end_line = int(chunks[-1].get("end_line", 0)) if chunks else 1
    children.append(record(str(uuid.uuid4())[:8], "end", "End of File", end_line, []))
    tree = record(str(uuid.uuid4())[:8], "start", "File: " + file_path.rsplit("/", 1)[-1], 1, children)
    index = {}
    pending = [root] if root else []
    while pending:
        node = pending.pop()
        index[node.key] = node.value
        pending.extend(n for n in (node.right, node.left) if n)
    return {"tree": tree, "index": index}


def build_all(files):
    for path, records in files:
        ContextTreeBuilder().build(records, path)


def plain_all(files):
    for path, records in files:
        plain_build(records, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    files = stdlib_records()
    build_seconds, plain_seconds = best_times([build_all, plain_all], args.repeat, files)
    value, baseline = len(files) / build_seconds, len(files) / plain_seconds
    emit("flowsketch", "build_files_per_s", "build stdlib files/s (baseline: plain Python builder)", value, baseline,
         better="higher", files=len(files))


if __name__ == "__main__":
    main()
