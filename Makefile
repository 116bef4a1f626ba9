# PYTHON is the interpreter the environment .venv/ is made from; every target
# runs in that environment, where `make setup` installs the package.
PYTHON ?= python3
VENV ?= .venv
export PYTHON
export GRALVEN_VENV := $(abspath $(VENV))
PY := $(GRALVEN_VENV)/bin/python

.PHONY: setup demo test test-sanitize bench format

setup:
	bash scripts/setup.sh

demo: setup
	$(PY) examples/demo.py

# The Python tests import the installed package, never the sources in python/.
test: setup
	ctest --test-dir build --output-on-failure
	$(PY) -m pytest -q tests/python

# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/,
# then the C++ tests and the Python tests of readers, loaders and kriging
# under it, in the environment of `make setup`.
test-sanitize: setup
	PYTHON=$(PY) bash scripts/test_sanitize.sh

bench: setup
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	$(PY) bench/run.py

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/cpp/*.cpp')

# Coverage-guided fuzzing of the file readers with AFL++ (installed by
# scripts/setup_fuzz.sh) on a sanitizer build in build-fuzz/: every harness
# of tests/fuzz runs FUZZ_SECONDS (default 60), FUZZ_JOBS of them side by
# side (default: one per core), single allocations capped at
# FUZZ_MAX_ALLOC_MB (default 512); any finding fails the run.
.PHONY: fuzz
fuzz: setup
	bash scripts/setup_fuzz.sh
	PYTHON=$(PY) bash scripts/fuzz.sh
