"""Running the scripts in processes of their own, each in a working folder of its own."""

import subprocess
import sys
import textwrap

# Put first in a process's code: makes the named top-level modules (and their
# submodules) fail to import, as if they were not installed.
HIDE = """
import importlib.abc, sys
class _Hidden(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if any(name == h or name.startswith(h + ".") for h in {hidden!r}):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, _Hidden())
"""


def run_python(code, cwd, stdin="", hide=()):
    """Runs `code` in a new interpreter in `cwd`; the CompletedProcess, text mode."""
    source = (HIDE.format(hidden=set(hide)) if hide else "") + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", source], cwd=cwd, input=stdin, capture_output=True,
                          text=True, timeout=300)


def run_script(name, cwd, stdin="", before=""):
    """Runs the script `name` as the main program, after `before`."""
    return run_python(
        textwrap.dedent(before) + f"\nfrom tarvoline_mcp.brisol.__main__ import main\nmain([{name!r}])\n",
        cwd, stdin)


def lines(text):
    return text.split("\n")


# A stand-in for `brisol.api`, put in place before a script imports it: its
# LocalAPI records every call and answers from the class attribute `answers`
# (operation name -> result), with `calls` for the test to read.
FAKE_API = """
import sys, types
fake = types.ModuleType("brisol.api")
class LocalAPI:
    answers = {}
    calls = []
    def __init__(self, *args, **kwargs):
        LocalAPI.calls.append(("LocalAPI", args, kwargs))
    def __getattr__(self, name):
        def call(*args, **kwargs):
            LocalAPI.calls.append((name, args, kwargs))
            answer = LocalAPI.answers[name]
            return answer(*args) if callable(answer) else answer
        return call
fake.LocalAPI = LocalAPI
sys.modules["brisol.api"] = fake
"""
