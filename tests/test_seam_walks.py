"""A caller's container that changes while an engine call walks it: the call
works on the container as it was (a snapshot) or raises a clean Python error,
and never reads freed memory. The cases come from the inventory's recording of
caller's values (seam_inventory.value_reach): every container a call walks (a
node whose items the recording made the caller's own) and every special method
those items ran in the call, in turn

- "grows": the method extends each such list with its own items (its item
  array moves), and adds to a set;
- "clears": the method empties them (the items they held may be freed);
- "replaced": a container that runs code of its own (a list subclass's
  __len__, a dict subclass's items()) puts an empty list in its place in the
  dict or list that holds it, which drops the container;
- "thread": another thread appends to each list (and cuts it back) while
  the call runs again and again, the items' code letting it in.

The cases of one call run in a process of their own, one after the other; a
case that ends its process fails, and so do the cases after it, unrun."""

import functools
import json
import re
import sys
import threading

import pytest

import seam_inventory as inventory

MODES = ("grows", "clears", "replaced", "thread")
CAP = 600  # a growing list stops growing here
THREAD_CALLS = 8
ENGINE_TEXT = re.compile(r"std::|bad[ _]variant|bad_any|nanobind|terminate called|basic_string|Value::")


def container_cases(recorded):
    """[(place, how, pattern, container, special, mode)] of one call's
    records: `pattern` the node whose code runs (`special`), `container` the
    list or set it changes, one whose items hold that node (or the node
    itself, "replaced")."""
    ok = [(tuple(place), how, tuple(pattern), ran) for place, how, pattern, result, ran in recorded if result == "ok"]
    walked = {(place, pattern[:-1]) for place, _, pattern, _ in ok if pattern[-1:] == (inventory.EVERY,)}
    # For each container, way and special method: the node that runs the method most.
    runs, busiest = {}, {}
    for place, how, pattern, ran in ok:
        containers = [pattern[:i] for i, step in enumerate(pattern) if step == inventory.EVERY]
        if (place, pattern) in walked and pattern and how == "subclass":
            containers.append(pattern)  # its own code drops it: "replaced"
        for container in containers:
            for special, times in ran.items():
                key = (place, container, how, special)
                if times > runs.get(key, (0,))[0]:
                    runs[key] = (times, pattern)
            # another thread: once per container, beside the items whose code runs most
            if container != pattern and sum(ran.values()) > busiest.get((place, container), (0,))[0]:
                busiest[(place, container)] = (sum(ran.values()), how, pattern)
    found = [(place, how, pattern, container, special, mode)
             for (place, container, how, special), (_, pattern) in sorted(runs.items())
             for mode in (("replaced",) if container == pattern else ("grows", "clears"))]
    found += [(place, how, pattern, container, "", "thread")
              for (place, container), (_, how, pattern) in sorted(busiest.items())]
    return found


@functools.cache
def groups():
    """{(owner, call, base): {case id: (place, how, pattern, container, special, mode)}}, a
    case of "full" left out where "plain" has it."""
    records, _ = inventory.value_reach()
    found, seen = {}, set()
    for (owner, name, base), recorded in sorted(records.items(), key=lambda item: item[0][2] != "plain"):
        for place, how, pattern, container, special, mode in container_cases(recorded):
            key = (owner, name, place, how, pattern, container, special, mode)
            if key in seen:
                continue
            seen.add(key)
            case = f"{owner}.{name}-{'.'.join(map(str, place[:2]))}-{'/'.join(container) or 'value'}-{mode}" \
                   f"-{how}{'-' + '/'.join(pattern) + '.' + special if special else ''}{'-full' if base == 'full' else ''}"
            found.setdefault((owner, name, base), {})[case] = (place, how, pattern, container, special, mode)
    return found


def cases():
    return {case: group for group, named in groups().items() for case in named}


# --- in the case's process -------------------------------------------------------

def nodes_at(value, path):
    """The nodes of a caller's value at a pattern's path, read without running their code."""
    if not path:
        return [value]
    step, rest = path[0], path[1:]
    if step == inventory.EVERY and isinstance(value, (list, tuple, set, frozenset)):
        items = list.copy(value) if isinstance(value, list) else tuple.__iter__(value) if isinstance(
            value, tuple) else set.copy(value) if isinstance(value, set) else frozenset.copy(value)
        return [node for item in items for node in nodes_at(item, rest)]
    if isinstance(value, dict):
        return [node for key, item in dict.items(value) if inventory.field_name(key) == step
                for node in nodes_at(item, rest)]
    if step.startswith(inventory.ATTRIBUTE) and inventory.caller_object(value):
        return nodes_at(object.__getattribute__(value, step[1:]), rest)
    return []


def parents_at(value, path):
    """(holder, key) of each node at `path`: a dict and its key, or a list and None."""
    found = []
    for parent in nodes_at(value, path[:-1]):
        if isinstance(parent, dict):
            found += [(parent, key) for key in dict.keys(parent) if inventory.field_name(key) == path[-1]]
        elif isinstance(parent, list) and path[-1] == inventory.EVERY:
            found.append((parent, None))
    return found


def change(node, mode):
    """Grows or clears a list or set by the list's and set's own methods (no caller's code)."""
    if isinstance(node, list):
        if mode == "clears":
            list.clear(node)
        elif list.__len__(node) < CAP:
            list.extend(node, list.copy(node) or [None])
    elif isinstance(node, set):
        if mode == "clears":
            set.clear(node)
        elif set.__len__(node) < CAP:
            set.update(node, {f"grown {set.__len__(node) + i}" for i in range(8)})


def replace(holder, key):
    """Drops the container from what holds it: an empty list in its place."""
    if key is None:
        list.clear(holder)
    else:
        dict.__setitem__(holder, key, [])


def run_case(owner, name, base, place, how, pattern, container, special, mode):
    """[outcome, text] of the call with the caller's value changing as `mode` says."""
    made = []
    maker = inventory.caller_value

    def kept(value, how_, pattern_):  # every caller's value of the case, made before the call or inside it
        made.append(maker(value, how_, pattern_))
        return made[-1]

    busy = threading.local()

    def hook(ran):
        if ran != special or getattr(busy, "on", False):
            return
        busy.on = True
        try:
            for value in list(made):
                if mode == "replaced":
                    for holder, key in parents_at(value, container):
                        replace(holder, key)
                else:
                    for node in nodes_at(value, container):
                        change(node, mode)
        finally:
            busy.on = False

    inventory.caller_value = kept
    try:
        with inventory.seeded_root() as root:
            made_run = inventory.outcome(lambda: inventory.with_value(
                inventory.value_owners()[owner], name, base, place, how, pattern, root), True)
            if made_run is None:
                return ["not made", ""]
            run = made_run[1]
            if mode != "thread":
                inventory.SPECIAL_HOOK[0] = hook
                try:
                    return list(inventory.outcome(run))
                finally:
                    inventory.SPECIAL_HOOK[0] = lambda ran: None
            return run_beside_a_thread(run, made, container)
    finally:
        inventory.caller_value = maker


def run_beside_a_thread(run, made, container):
    """The call run again and again while another thread appends to the
    containers and cuts them back; the first outcome that is no success."""
    stop = threading.Event()

    def appending():
        while not stop.is_set():
            for value in list(made):
                for node in nodes_at(value, container):
                    if isinstance(node, list):
                        list.append(node, list.copy(node)[0] if list.__len__(node) else None)
                        if list.__len__(node) > CAP:
                            del node[CAP // 4:]
                    elif isinstance(node, set):
                        set.add(node, f"added {set.__len__(node)}")

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=appending, daemon=True)
    thread.start()
    try:
        results = [inventory.outcome(run) for _ in range(THREAD_CALLS)]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(switch)
    return list(next((r for r in results if r[0] != "ok"), results[0]))


def run_group(owner, name, base, named):
    """Prints ["started", case] before each case and [case, outcome, text] after it."""
    inventory.template()
    for case, (place, how, pattern, container, special, mode) in named.items():
        print(json.dumps(["started", case]), flush=True)
        outcome = run_case(owner, name, base, tuple(place), how, tuple(pattern), tuple(container), special, mode)
        print(json.dumps([case, *outcome]), flush=True)


# --- the tests -----------------------------------------------------------------------

def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(cases()))


@pytest.fixture(scope="module")
def outcomes():
    """{case id: (outcome, text)}, or ("died", how) for a case that ended its
    process and ("not run", ...) for those after it."""
    codes = {group: f"import test_seam_walks as t; t.run_group(*{(*group, named)!r})"
             for group, named in groups().items()}
    found = {}
    for group, process in inventory.run_processes(codes).items():
        started = None
        for line in process.stdout.splitlines():
            said = json.loads(line)
            if said[0] == "started":
                started = said[1]
            else:
                found[said[0]] = tuple(said[1:])
                started = None
        if started:
            found[started] = ("died", f"exit {process.returncode}: {inventory.first_line(process.stderr)}")
        for case in groups()[group]:
            found.setdefault(case, ("not run", f"an earlier case ended the process (exit {process.returncode})"))
    return found


def test_every_mode_has_its_cases():
    made = {args[5] for named in groups().values() for args in named.values()}
    assert made == set(MODES)
    special = {args[4] for named in groups().values() for args in named.values()}
    assert {"__float__", "__hash__", "__eq__", "__str__", "items", "get"} <= special


def test_a_container_changed_during_the_walk_is_read_as_it_was_or_refused(outcomes, case):
    outcome, text = outcomes[case]
    assert outcome not in ("died", "not run", "SystemError"), f"{outcome}: {text}"
    assert not ENGINE_TEXT.search(text or ""), f"{outcome}: {text}"


# --- the walks the inventory's values do not reach ---------------------------------

def fractions_appended_by_another_thread():
    """No caller's code of its own: a list of Fractions another thread appends to."""
    import fractions
    from tarvoline_mcp.brisol.embedding import vector_norm

    vector, stop = [fractions.Fraction(1, 3)] * 2000, threading.Event()

    def grow():
        while not stop.is_set():
            vector.append(fractions.Fraction(1, 7))
            if len(vector) > 20000:
                del vector[2000:]

    thread = threading.Thread(target=grow, daemon=True)
    thread.start()
    try:
        return [vector_norm(vector) > 0 for _ in range(100)] == [True] * 100
    finally:
        stop.set()
        thread.join()


def chunks_cleared_by_a_records_dict_subclass(root):
    """A chunk's metadata, a dict subclass, empties the chunk list when read."""
    from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
    from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
    from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

    class Clearing(dict):
        def items(self):
            chunks.clear()
            return dict.items(self)

    intake = Sourceintake(CodingContextStore(root), Sourceembedbank(root))
    chunks = [{"content": "x = 1", "metadata": Clearing(a=1)}] + [{"content": f"y = {i}"} for i in range(100)]
    result = intake.process_file_chunks("agent", "f.py", chunks)
    return chunks == [] and "Count: 101" in result["message"]


def chunks_replaced_by_their_own_len(root):
    """The store's file context record holds a list subclass whose __len__
    puts another list in its place."""
    from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
    from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
    from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

    class Replaced(list):
        def __len__(self):
            record["chunks"] = []
            return list.__len__(self)

    chunk = {"content": "def load_user(): pass", "name": "load_user", "type": "function", "start_line": 1,
             "end_line": 1}
    record = {}

    class Store(CodingContextStore):
        def _load_agent_data(self, agent_id, data_type):
            record.update(file_path="a.py", chunks=Replaced([dict(chunk) for _ in range(3)]))
            return [record]

    found = Sourceblender(Store(root), Sourceembedbank(root)).search("agent", "load user", top_k=3)
    return [hit["chunk"]["name"] for hit in found["results"]] == ["load_user"] * 3


NAMED = {"fractions appended by another thread": fractions_appended_by_another_thread,
         "chunks cleared by a record's dict subclass": chunks_cleared_by_a_records_dict_subclass,
         "chunks replaced by their own __len__": chunks_replaced_by_their_own_len}
NAMED_RUNS = 3


def run_named(name):
    import tempfile

    function = NAMED[name]
    with inventory.quiet():
        works = function(tempfile.mkdtemp()) if function.__code__.co_argcount else function()
    print(json.dumps(works))


@pytest.mark.parametrize("name", sorted(NAMED))
def test_a_walk_the_inventory_does_not_reach_reads_the_container_as_it_was(name):
    codes = {run: f"import test_seam_walks as t; t.run_named({name!r})" for run in range(NAMED_RUNS)}
    runs = list(inventory.run_processes(codes).values())
    assert [(run.returncode, run.stdout.strip()) for run in runs] == [(0, "true")] * NAMED_RUNS, \
        [inventory.first_line(run.stderr) for run in runs]
