"""Every mutex and condition variable the native sources make is one a forked
child finds free (core/lifetime.hpp): a plain standard one, held by a thread
of the parent at the fork, would stay locked in the child for ever."""

import re
from pathlib import Path

CPP = Path(__file__).resolve().parents[1] / "cpp"
HELPER = {CPP / "core" / "lifetime.hpp", CPP / "core" / "lifetime.cpp"}
PLAIN = r"std::(?:recursive_|shared_|timed_|recursive_timed_)?mutex|std::condition_variable(?:_any)?"
# An object of such a type: declared (member, local, static, global), or made
# with new or lifetime::immortal. References and lock templates name the type
# without making one.
MADE = re.compile(rf"(?:\b(?:{PLAIN})\s+\w+\s*[;{{(=\[]|new\s+(?:{PLAIN})\b|immortal<(?:{PLAIN})>)")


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
