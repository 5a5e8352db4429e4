"""Runs one of the family's scripts as the main program:

    python -m tarvoline_mcp.brisol example

The scripts are native modules, which the host cannot run with `-m` itself;
this loads the named one under the name "__main__", the name the scripts
check before they run their main part.
"""

import importlib.util
import sys

SCRIPTS = ("example", "banktrial", "findtrial", "schemascout", "loadtrial")


def main(argv: list[str]) -> int:
    if len(argv) != 1 or argv[0] not in SCRIPTS:
        print(f"usage: python -m tarvoline_mcp.brisol {{{','.join(SCRIPTS)}}}", file=sys.stderr)
        return 2
    found = importlib.util.find_spec(f"{__package__}.{argv[0]}")
    # Every script is a native module of this package, with a file and a loader.
    assert found is not None and found.origin is not None
    as_main = importlib.util.spec_from_file_location("__main__", found.origin)
    assert as_main is not None and as_main.loader is not None
    module = importlib.util.module_from_spec(as_main)
    sys.modules["__main__"] = module
    as_main.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
