"""Every Python example of the README runs as written: each block in a new
interpreter, in an empty folder of its own, and passes `mypy --strict`. A block
that shows a file of examples/ (its first line names it) is that file's text.
The extras it names exist."""

import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

TOP = pathlib.Path(__file__).resolve().parent.parent
README = (TOP / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, re.S | re.M)
SHOWN = re.compile(r"# (examples/\S+\.py)\n")
EXAMPLES = [code for code in BLOCKS if not SHOWN.match(code)]
SHOWN_FILES = [code for code in BLOCKS if SHOWN.match(code)]


def test_the_readme_has_python_examples():
    assert EXAMPLES and SHOWN_FILES


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_an_example_runs_as_written(code, tmp_path):
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("code", SHOWN_FILES, ids=[SHOWN.match(code)[1] for code in SHOWN_FILES])
def test_a_shown_file_is_the_files_text(code):
    name = SHOWN.match(code)[1]
    assert code.removeprefix(f"# {name}\n") == (TOP / name).read_text(encoding="utf-8")


def test_the_examples_pass_strict_type_checks(tmp_path):
    files = [tmp_path / f"example{i + 1}.py" for i in range(len(EXAMPLES))]
    for file, code in zip(files, EXAMPLES):
        file.write_text(code, encoding="utf-8")
    files += [TOP / SHOWN.match(code)[1] for code in SHOWN_FILES]
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             *map(str, files)], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_extras_it_names_exist():
    named = set(re.findall(r"pip install '\.\[(\w+)\]'", README))
    extras = tomllib.loads((TOP / "pyproject.toml").read_text(encoding="utf-8"))["project"]["optional-dependencies"]
    assert named and named <= set(extras)
