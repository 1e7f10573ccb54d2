# Two entry points for a fresh machine: `make run` and `make test`.
# Both do all the set-up they need and can be run again at any time.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: setup run test test-python test-cpp bench sanitize

setup:
	bash tools/setup.sh

run: setup
	$(VENV)/bin/vesk demo

test: setup
	bash tools/cpp_tests.sh
	$(PY) -m pytest -q tests

bench: setup
	$(PY) bench/bench_vesk.py

# Whole test suite against an ASan/UBSan build of the module.
sanitize: setup
	bash tools/sanitize.sh
