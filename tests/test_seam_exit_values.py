"""A process whose main thread returns while daemon threads are inside a
special method of a caller's value that an engine call runs (iteration, hash,
comparison, truth, length, an attribute read, str, repr, a number
conversion...) ends as a plain Python process does: status 0, nothing on
stderr. The cases come from the inventory's recording of caller's values
(seam_inventory.value_reach): in turn, each node of each value a caller hands
over (a public call's arguments, what its object was made with, what a
caller's code the call reaches returns) is a subclass of its type or an
object standing in for it. One case for each call and each special method it
runs, with the value that runs that method most often in a call; each case
runs in processes of its own, with and without an atexit handler that then
works on the same root."""

import atexit
import functools
import sys
import time

import pytest

import seam_inventory as inventory

PAUSE = 0.002
CALL_PAUSE = 0.02  # at most, in all of one call: a call may run a method thousands of times
AT_EXIT = (False, True, False)  # the runs of each case: with an atexit handler or not

# A use of each special method the code has: the table keeps at least these.
KNOWN_USES = {
    "__iter__": [("RemoteEmbeddingClient", "embed_batch"), ("LocalRecallbank", "hybrid_search_memory")],
    "__next__": [("RemoteEmbeddingClient", "embed_batch"), ("tarvoline_mcp.brisol.embedding", "vector_norm")],
    "__hash__": [("Sourceembedbank", "get_vectors_batch"), ("Blendfinder", "retrieve")],
    "__eq__": [("Blendfinder", "search_keyword_only")],
    "__bool__": [("Blendfinder", "retrieve"), ("Sourcedesk", "index_file")],
    "__len__": [("LocalEmbedbank", "add_vectors_batch")],
    "__getattr__": [("Blendfinder", "retrieve")],
    "__str__": [("LocalRecallbank", "add_memory"), ("MemoryDAG", "add")],
    "__index__": [("Blendfinder", "retrieve")],
    "__float__": [("RemoteEmbeddingClient", "cosine_similarity")],
}


@functools.cache
def workloads():
    """{case id: run_case's arguments}: for each (owner, call, special method)
    the recording saw run in a call that succeeded, the record where it ran most."""
    found, best = {}, {}
    records, _ = inventory.value_reach()
    for (owner, name, base), recorded in sorted(records.items(), key=lambda item: item[0][2] != "plain"):
        for place, how, pattern, result, ran in recorded:
            for special, times in ran.items() if result == "ok" else ():
                key = f"{owner}.{name}.{special}"
                if times > best.get(key, 0):
                    best[key] = times
                    found[key] = (owner, name, base, place, how, pattern, special, times)
    return dict(sorted(found.items()))


def run_case(owner_name, name, base, place, how, pattern, special, times, at_exit):
    """In the case's process: four daemon threads loop over the call with the
    caller's value in place, its `special` method (run `times` in a call)
    sleeping a little each time; the main thread returns once each has made
    three calls."""
    pause = min(PAUSE, CALL_PAUSE / times)
    owner = inventory.value_owners()[owner_name]
    root = inventory.copy_of_template()
    _, run = inventory.with_value(owner, name, base, tuple(place), how, tuple(pattern), root)
    late = inventory.make_owner(owner, root)  # the atexit handler's own object on the same root
    late_arguments = inventory.call_arguments(owner, name, root, base)
    getattr(late, name)(**late_arguments)  # what is made on first use, and says so, before the threads start
    run()
    if at_exit:
        atexit.register(lambda: getattr(late, name)(**late_arguments))
    entered, calls = [], [0] * 4

    def waiting(ran):
        if ran == special:
            entered.append(ran)
            time.sleep(pause)

    def spin(k):
        while True:
            try:
                run()
            except Exception:  # a call that fails when threads share the root still runs the value's code
                pass
            calls[k] += 1

    def start():
        inventory.SPECIAL_HOOK[0] = waiting

    inventory.return_while_threads_spin(spin, calls, entered, start)


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(workloads()))


@pytest.fixture(scope="module")
def outcomes():
    """{case id: [(at_exit, CompletedProcess) of each run]}, every run's process run at once."""
    codes = {(name, run, at_exit): f"import test_seam_exit_values as t; t.run_case(*{args!r}, at_exit={at_exit})"
             for name, args in workloads().items() for run, at_exit in enumerate(AT_EXIT)}
    found = {}
    for (name, _, at_exit), process in inventory.run_processes(codes).items():
        found.setdefault(name, []).append((at_exit, process))
    return found


def test_the_recording_ran_for_every_call():
    records, failed = inventory.value_reach()
    assert not failed
    died = [(key, place, how, pattern) for key, recorded in records.items()
            for place, how, pattern, result, _ in recorded if result == "died"]
    assert not died  # one thread, no exit: a caller's value alone ended the process
    owners = {owner for owner, _, _ in records}
    assert {cls.__name__ for cls in inventory.ENGINE_CLASSES} <= owners
    assert any("." in owner for owner in owners)  # the modules' own functions


@pytest.mark.parametrize("special", sorted(KNOWN_USES))
def test_every_special_method_the_engine_runs_has_its_cases(special):
    cases = {case.rpartition(".")[0] for case, args in workloads().items() if args[6] == special}
    assert {f"{owner}.{name}" for owner, name in KNOWN_USES[special]} <= cases


def test_main_returns_while_daemon_threads_are_in_a_callers_special_method(outcomes, case):
    ended = inventory.exit_outcomes(outcomes[case])
    assert [(code, said, out) for _, code, said, out in ended] == [(0, "", "done\n")] * len(ended), \
        "; ".join(f"atexit={at_exit}: exit {code} {said!r} {out.strip()!r}" for at_exit, code, said, out in ended
                  if code or said or out != "done\n")
