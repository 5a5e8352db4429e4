# `make demo` and `make test` each set up everything they need on a fresh
# machine: system packages, a Python 3.13 virtual environment, the package.

SHELL := /bin/bash
# The first python3.13 that runs (a pyenv shim may be on PATH without the version selected).
PYTHON313 := $(firstword $(foreach p,$(shell command -v python3.13 2>/dev/null) $(wildcard $(HOME)/.pyenv/versions/3.13*/bin/python3.13) /usr/local/bin/python3.13 /usr/bin/python3.13,$(shell $(p) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && echo $(p))))
VENV := .venv
PY := $(VENV)/bin/python
JOBS := $(shell nproc)
APT_PACKAGES := libpcre2-dev libutf8proc-dev libssl-dev libgtest-dev pkg-config cmake g++

.PHONY: demo test install cpp-test pytest deps bench clean sanitize

# The memory demonstration keeps its data in build/demo, so a second run shows
# it persisting.
demo: install
	$(PY) demo/walkthrough.py
	mkdir -p build/demo && cd build/demo && $(CURDIR)/$(PY) -m tarvoline_mcp.brisol example

test: cpp-test pytest

pytest: install
	$(PY) -m pytest -q

cpp-test: deps
	cmake -S . -B build/cpp -DTARVOLINE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS)

# The C++ tests under AddressSanitizer with UndefinedBehaviorSanitizer, then
# under ThreadSanitizer (the threaded ones: locks, caches, counters, the file
# system swap). Each has its own build folder; a report fails the run.
SANITIZE_FLAGS := -O1 -g -fno-omit-frame-pointer
THREADED_TESTS := 'Thread|RootLock|Swapping|Counter|StoreRoot'

sanitize: deps
	cmake -S . -B build/asan -DTARVOLINE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) -fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build/tsan -DTARVOLINE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) -fsanitize=thread" >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R $(THREADED_TESTS)

bench: install
	$(PY) bench/run.py

# The build directory is kept, so a second install only rebuilds what changed.
install: $(VENV)/.ready
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
		-C build-dir=build/py '.[test]'

$(VENV)/.ready: pyproject.toml | deps
	@test -n "$(PYTHON313)" || { echo "error: python3.13 is required but was not found on PATH or under ~/.pyenv/versions" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $$($(PYTHON313) -c "import tomllib; print(' '.join(repr(r) for r in tomllib.load(open('pyproject.toml','rb'))['build-system']['requires']))" | tr -d "'")
	touch $@

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing system packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

clean:
	rm -rf build $(VENV)
