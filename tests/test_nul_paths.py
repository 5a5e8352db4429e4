"""A NUL in a path argument fails as the host's own step with that path would.
A constructor that makes its root makes it with the missing parents first, so
it raises the ValueError of the host's `Path(root).mkdir(parents=True,
exist_ok=True)`; any other error about the NUL is the text of one of the
host's own file functions.

Generated from the inventory: every public operation and constructor of every
class, and every public function of their modules, with each parameter whose
name says it is a path."""

import importlib
import os
import pathlib
import sys

import pytest

import seam_inventory as inventory

NUL = "x\0y"
PATH_WORDS = ("path", "root", "file", "folder", "dir")


def host_text(step):
    try:
        step()
    except ValueError as error:
        return str(error)
    raise AssertionError("the host took a NUL")


MADE_WITH_PARENTS = host_text(lambda: pathlib.Path(NUL).mkdir(parents=True, exist_ok=True))
HOST_TEXTS = {host_text(step) for step in (
    lambda: open(NUL), lambda: os.mkdir(NUL), lambda: os.stat(NUL), lambda: os.lstat(NUL), lambda: os.remove(NUL),
    lambda: os.rename(NUL, "y"), lambda: os.rename("y", NUL), lambda: os.listdir(NUL), lambda: os.scandir(NUL))}


def path_parameters(function):
    return [p.name for p in inventory.parameters(function) if any(word in p.name for word in PATH_WORDS)]


def module_functions():
    modules = {sys.modules[cls.__module__] for cls in inventory.CLASSES}
    return [function for module in sorted(modules, key=lambda m: m.__name__) for name, function in vars(module).items()
            if type(function).__name__ == "nb_func" and not name.startswith("_")]


CASES = [(cls, name, parameter) for cls in inventory.CLASSES if inventory.buildable(cls)
         for name in ["__init__"] + inventory.public_calls(cls)
         for parameter in path_parameters(getattr(cls, name))]
FUNCTIONS = [(function, parameter) for function in module_functions() for parameter in path_parameters(function)]


def test_the_tables_hold_every_constructor_with_a_root_and_the_host_texts_differ():
    assert {cls.__name__ for cls, name, _ in CASES if name == "__init__"} >= {
        "LocalRecallbank", "LocalEmbedbank", "CodingContextStore", "Sourcedesk", "Recallsteward"}
    assert FUNCTIONS and MADE_WITH_PARENTS in HOST_TEXTS and len(HOST_TEXTS) > 5


def check(outcome, made_first):
    kind, text = outcome
    if made_first:
        assert outcome == ("ValueError", MADE_WITH_PARENTS)
    elif text and ("null" in text or "NUL" in text):
        assert kind == "ValueError" and text in HOST_TEXTS


@pytest.mark.parametrize("cls, name, parameter", CASES, ids=lambda v: getattr(v, "__name__", v))
def test_a_nul_in_a_path_argument_fails_as_the_hosts_step(cls, name, parameter):
    with inventory.quiet(), inventory.seeded_root() as root:
        fresh = os.path.join(root, "fresh", "root")
        makes_root = name == "__init__" and parameter == "root_path" and (
            inventory.outcome(lambda: inventory.build(cls, root, {parameter: fresh}))[0] == "ok"
            and os.path.isdir(fresh))
        if name == "__init__":
            outcome = inventory.outcome(lambda: inventory.build(cls, root, {parameter: NUL}))
        else:
            obj = inventory.build(cls, root)
            kwargs = {**inventory.arguments(getattr(cls, name), root), parameter: NUL}
            outcome = inventory.outcome(lambda: getattr(obj, name)(**kwargs))
    check(outcome, makes_root)


@pytest.mark.parametrize("function, parameter", FUNCTIONS, ids=lambda v: getattr(v, "__name__", v))
def test_a_nul_in_a_module_functions_path_fails_as_the_hosts_step(function, parameter):
    with inventory.quiet(), inventory.seeded_root() as root:
        kwargs = {**inventory.arguments(function, root), parameter: NUL}
        check(inventory.outcome(lambda: function(**kwargs)), False)
