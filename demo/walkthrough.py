"""A short walk through what the engine does today."""

import json

from tarvoline_mcp import _core


def main() -> None:
    record = {"file_path": "app/main.py", "name": "caf\u00e9", "score": 1e-05, "chunks": []}
    print("Native JSON text, indented as the stores write it:")
    print(_core.dumps(record, indent=2))
    assert _core.dumps(record, indent=2) == json.dumps(record, indent=2)


if __name__ == "__main__":
    main()
