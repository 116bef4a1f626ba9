PYTHON ?= python3
export PYTHON

.PHONY: setup demo test test-sanitize bench format

setup:
	bash scripts/setup.sh

demo: setup
	$(PYTHON) examples/demo.py

test: setup
	ctest --test-dir build --output-on-failure
	$(PYTHON) -m pytest -q tests/python

# AddressSanitizer and UndefinedBehaviorSanitizer build in build-sanitize/,
# then the C++ tests and the Python tests of readers, loaders and kriging
# under it. Expects the Python packages of `make setup`.
test-sanitize:
	bash scripts/test_sanitize.sh

bench: setup
	$(PYTHON) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	$(PYTHON) bench/run.py

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/cpp/*.cpp')

# Coverage-guided fuzzing of the file readers with AFL++ (installed by
# scripts/setup_fuzz.sh) on a sanitizer build in build-fuzz/: every harness
# of tests/fuzz runs FUZZ_SECONDS (default 60), FUZZ_JOBS of them side by
# side (default: one per core), single allocations capped at
# FUZZ_MAX_ALLOC_MB (default 512); any finding fails the run.
.PHONY: fuzz
fuzz:
	bash scripts/setup_fuzz.sh
	bash scripts/fuzz.sh
