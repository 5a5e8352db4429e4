"""The agent-memory family, and our layers for the components it builds on.

The package offers `LocalRecallbank`, the memory store, at package level. The
scripts of the family import it under the top-level name `brisol` (`from
brisol import LocalRecallbank`, `from brisol.api import LocalAPI`); once this
package is loaded, those names resolve to this package's own modules, so every
module object, and every native module, exists once.
"""

import importlib
import importlib.abc
import importlib.util
import sys

_TOP_LEVEL = "brisol"
_PACKAGE = "tarvoline_mcp." + _TOP_LEVEL

# With the package folder first on the search path, this file is also found
# as the top-level `brisol` before the package has put its finder in place:
# that copy hands its name over to the package itself, so that `brisol.<name>`
# goes through the finder below to the package's own modules.
if __name__ == _TOP_LEVEL:
    sys.modules[__name__] = importlib.import_module(_PACKAGE)


class _TopLevelName(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds `brisol` and `brisol.<name>` as `tarvoline_mcp.brisol[.<name>]`."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname == _TOP_LEVEL or fullname.startswith(_TOP_LEVEL + "."):
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, module_spec):
        return None

    def exec_module(self, module):
        # The import system hands back whatever sys.modules holds under the
        # name once this returns: the package's own module, not this stand-in.
        sys.modules[module.__name__] = importlib.import_module(_PACKAGE + module.__name__[len(_TOP_LEVEL):])


# Once per process, also when this package is loaded again.
if not any(type(finder).__qualname__ == _TopLevelName.__qualname__ for finder in sys.meta_path):
    sys.meta_path.insert(0, _TopLevelName())


def __getattr__(name):
    if name == "LocalRecallbank":
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank

        return LocalRecallbank
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
