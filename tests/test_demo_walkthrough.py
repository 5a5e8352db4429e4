"""`make demo`'s walkthrough runs without a terminal and prints what a reader can follow:
the symbol path as steps, each call of the chain once, each timing with its operation."""

import pathlib
import re
import subprocess
import sys

WALKTHROUGH = pathlib.Path(__file__).resolve().parent.parent / "demo" / "walkthrough.py"


def test_the_walkthrough_says_what_it_shows(tmp_path):
    run = subprocess.run([sys.executable, str(WALKTHROUGH)], cwd=tmp_path, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "{'type'" not in out and "[[" not in out  # no raw records
    assert re.search(r"^path to show_user, from the file down:\n  line  1  start .*\n  line  5  processing .*def show_user",
                     out, re.M)
    chain = out.split("call chain (each hit, then the calls it makes):\n")[1].split("\ngraph:")[0].splitlines()
    assert chain == ["  store.py:load_user [line 9] calls UserStore().get [line 10], UserStore [line 10]",
                     "  store.py:load_user.block [line 10]: the same calls (it is the body of store.py:load_user)"]
    assert re.search(r"^profile of index_file \(embed and store\): 3 call\(s\), [\d.]+ ms on average$", out, re.M)
    assert re.search(r"^profile of search_codebase: 1 call\(s\), [\d.]+ ms on average$", out, re.M)
