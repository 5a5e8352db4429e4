# `make demo` and `make test` each set up everything they need on a fresh
# machine: system packages, a Python 3.13 virtual environment, the package.

SHELL := /bin/bash
# The first python3.13 that runs (a pyenv shim may be on PATH without the version selected).
PYTHON313 := $(firstword $(foreach p,$(shell command -v python3.13 2>/dev/null) $(wildcard $(HOME)/.pyenv/versions/3.13*/bin/python3.13) /usr/local/bin/python3.13 /usr/bin/python3.13,$(shell $(p) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1 && echo $(p))))
VENV := .venv
PY := $(VENV)/bin/python
JOBS := $(shell nproc)
APT_PACKAGES := libpcre2-dev libutf8proc-dev libxxhash-dev libssl-dev libgtest-dev pkg-config cmake g++

.PHONY: demo test install cpp-test pytest deps bench clean sanitize sanitize-cpp sanitize-pytest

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

# `make sanitize` runs the C++ tests and then the Python tests under the
# sanitizers; each run has its own build folder and fails on any report.
SANITIZE_FLAGS := -O1 -g -fno-omit-frame-pointer
THREADED_TESTS := 'Thread|RootLock|PathLock|Relinked|Holds|Swapping|Counter|StoreRoot'

sanitize: sanitize-cpp sanitize-pytest

# The C++ tests under AddressSanitizer with UndefinedBehaviorSanitizer, then
# under ThreadSanitizer (the threaded ones: locks, caches, counters, the file
# system swap).
sanitize-cpp: deps
	cmake -S . -B build/asan -DTARVOLINE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) -fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build/tsan -DTARVOLINE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) -fsanitize=thread" >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R $(THREADED_TESTS)

# pytest against the modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer (a Debug build: not stripped) in a venv of their
# own, the sanitizer runtime preloaded into the interpreter. The sanitizers
# recover, so one run collects every report, each in a file of
# $(SANITIZE_REPORTS); any such file fails the target. Bounds on a
# process's peak memory do not hold with the sanitizer's shadow memory and
# quarantine, so those tests are left out.
ASAN_VENV := build/asan-venv
SANITIZE_REPORTS := $(CURDIR)/build/sanitize-reports
SANITIZER_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
PEAK_MEMORY_TESTS := tests/test_store_sharing.py::test_freshness_hash_of_a_huge_file_stays_in_bounded_memory \
	tests/test_sourcedesk_indexing.py::test_a_large_file_is_stored_as_the_host_writes_it_within_a_few_parses_of_memory

sanitize-pytest: $(ASAN_VENV)/.ready
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation \
		-C build-dir=build/asan-py -C cmake.build-type=Debug -C cmake.define.CMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
		-C cmake.define.TARVOLINE_SANITIZE=address,undefined '.[test]'
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	LD_PRELOAD="$(SANITIZER_RUNTIME)" \
		ASAN_OPTIONS=detect_leaks=0:halt_on_error=0:log_path=$(SANITIZE_REPORTS)/asan \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$(SANITIZE_REPORTS)/ubsan \
		$(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(addprefix --deselect ,$(PEAK_MEMORY_TESTS)); status=$$?; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/*; exit 1; fi; exit $$status

# Only the figure lines reach standard output, so they can be piped to a JSON
# tool; the build's own output goes to build/bench-install.log, shown on failure.
bench:
	@mkdir -p build
	@$(MAKE) --no-print-directory -s install >build/bench-install.log 2>&1 || \
		{ cat build/bench-install.log >&2; exit 1; }
	@$(PY) bench/run.py

# The build directory is kept, so a second install only rebuilds what changed.
install: $(VENV)/.ready
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
		-C build-dir=build/py '.[test]'

# A virtual environment with the build requirements, in the folder of its marker.
$(VENV)/.ready $(ASAN_VENV)/.ready: pyproject.toml | deps
	@test -n "$(PYTHON313)" || { echo "error: python3.13 is required but was not found on PATH or under ~/.pyenv/versions" >&2; exit 1; }
	$(PYTHON313) -m venv $(@D)
	$(@D)/bin/python -m pip install -q --upgrade pip
	$(@D)/bin/python -m pip install -q $$($(PYTHON313) -c "import tomllib; print(' '.join(repr(r) for r in tomllib.load(open('pyproject.toml','rb'))['build-system']['requires']))" | tr -d "'")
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
