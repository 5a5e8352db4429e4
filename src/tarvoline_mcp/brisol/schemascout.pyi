import inspect as inspect
import pkgutil as pkgutil

import mcp as mcp

def list_submodules(module: object) -> None: ...
