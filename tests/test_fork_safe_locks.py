"""Every mutex and condition variable the native sources make is one a forked
child finds free (core/lifetime.hpp): a plain standard one, held by a thread
of the parent at the fork, would stay locked in the child for ever. And every
such mutex is asked by a repair whether a thread gone with the fork held it:
the state it guards may be half changed."""

import re
from pathlib import Path

CPP = Path(__file__).resolve().parents[1] / "cpp"
HELPER = {CPP / "core" / "lifetime.hpp", CPP / "core" / "lifetime.cpp"}
PLAIN = r"std::(?:recursive_|shared_|timed_|recursive_timed_)?mutex|std::condition_variable(?:_any)?"
# An object of such a type: declared (member, local, static, global), or made
# with new or lifetime::immortal. References and lock templates name the type
# without making one.
MADE = re.compile(rf"(?:\b(?:{PLAIN})\s+\w+\s*[;{{(=\[]|new\s+(?:{PLAIN})\b|immortal<(?:{PLAIN})>)")
# A fork-safe mutex member or variable, by name.
FORK_SAFE = re.compile(r"\blifetime::(?:Recursive)?Mutex\s+(\w+)\s*[;{]")


def sources():
    return sorted(p for p in CPP.rglob("*") if p.suffix in {".cpp", ".hpp"} and p not in HELPER)


def test_the_scan_sees_the_sources_and_finds_plain_locks():
    assert len(sources()) > 100
    for made in ["std::mutex m;", "mutable std::recursive_mutex mu_;", "static std::mutex m{};",
                 "new std::recursive_mutex", "std::condition_variable released_;", "immortal<std::mutex>()"]:
        assert MADE.search(made), made
    for named in ["std::recursive_mutex &step_mutex() const", "std::lock_guard<std::mutex> g(m);",
                  "std::unique_lock<std::recursive_mutex> held_;", "lifetime::Mutex m;"]:
        assert not MADE.search(named), named


def test_no_source_makes_a_plain_mutex_or_condition_variable():
    found = [f"{path.relative_to(CPP)}:{number}: {line.strip()}"
             for path in sources()
             for number, line in enumerate(path.read_text().splitlines(), 1)
             if MADE.search(line.split("//")[0])]
    assert found == [], "use lifetime::Mutex, RecursiveMutex or ConditionVariable:\n" + "\n".join(found)


def code(path):
    return [(number, line.split("//")[0]) for number, line in enumerate(path.read_text().splitlines(), 1)]


def asked_by_a_repair(name, text):
    return re.search(rf"\b{name}\s*\.\s*held_at_fork\(\)", text) is not None


def with_its_pair(path):
    """A source with its header or its header with its source: a class's repair may be in either."""
    return "\n".join(p.read_text() for p in sorted({path.with_suffix(".hpp"), path.with_suffix(".cpp")}) if p.exists())


def test_the_scan_finds_fork_safe_mutexes_and_their_repairs():
    for made, name in [("lifetime::Mutex m;", "m"), ("mutable lifetime::RecursiveMutex mu_;", "mu_"),
                       ("lifetime::Mutex guard;  // held briefly", "guard"), ("lifetime::Mutex mutex{};", "mutex")]:
        assert FORK_SAFE.search(made)[1] == name, made
    for named in ["std::unique_lock<lifetime::Mutex> &sl", "lifetime::RecursiveMutex *mutex_;"]:
        assert not FORK_SAFE.search(named), named
    assert asked_by_a_repair("m", "if (slot->m.held_at_fork()) lifetime::renew(slot->doc);")
    assert asked_by_a_repair("mu_", "if (!mu_.held_at_fork()) {")
    assert not asked_by_a_repair("m", "if (mu_.held_at_fork()) {")
    assert not asked_by_a_repair("guard", "std::lock_guard g(guard);")


def test_every_fork_safe_mutex_is_asked_by_a_repair_after_a_fork():
    made = [(path, number, found[1]) for path in sources() for number, line in code(path)
            if (found := FORK_SAFE.search(line))]
    assert len(made) > 10
    unrepaired = [f"{path.relative_to(CPP)}:{number}: {name}" for path, number, name in made
                  if not asked_by_a_repair(name, with_its_pair(path))]
    assert unrepaired == [], ("a ForkHook's after_fork_child asks each of these held_at_fork() and drops what "
                              "it guards:\n" + "\n".join(unrepaired))
