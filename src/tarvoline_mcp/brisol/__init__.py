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
        sys.modules[module.__name__] = importlib.import_module(__name__ + module.__name__[len(_TOP_LEVEL):])


# Once per process, also when this package is loaded again.
if not any(type(finder).__qualname__ == _TopLevelName.__qualname__ for finder in sys.meta_path):
    sys.meta_path.insert(0, _TopLevelName())


def __getattr__(name):
    if name == "LocalRecallbank":
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank

        return LocalRecallbank
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
