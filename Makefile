# make test          - create .venv, install the pinned dependencies, build every
#                      module (incrementally) and run the test suite
# make demo          - the same install, then the tour against the replay portal
# make bench         - the benchmarks (ratios against references measured in the same run),
#                      after installing the benchmark extra (TA-Lib, pinned)
# make test-pandas2  - the test suite again, in .venv-pandas2 under pandas 2.2
# make demo-pandas2, make bench-pandas2 - the tour and the benchmarks there
#
# The library supports both pandas majors, so two environments are pinned, each
# by its own constraints file and installed by the same recipe:
#   .venv           constraints.txt          the current pandas 3 set
#   .venv-pandas2   constraints-pandas2.txt  the newest pandas 2.2 set
# The modules link against CPython and pybind11 only (numpy and pandas are
# reached at run time), so they are compiled once, in .venv's build directory
# (installed there editable); .venv-pandas2 gets that same build packed as a
# wheel and installed as a user's pip install would. CI (.ci/run) runs
# `make test` and then `make test-pandas2`.

PYTHON  ?= python3
VENV    ?= .venv
VENV2   ?= .venv-pandas2
BIN     := $(VENV)/bin
BIN2    := $(VENV2)/bin
WHEELS  := build/wheel

.PHONY: test demo bench install test-pandas2 demo-pandas2 bench-pandas2 install-pandas2 wheel clean

# $(call install-deps,VENV,CONSTRAINTS): the pinned build tools and dependencies.
define install-deps
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -c $(2) scikit-build-core pybind11 ninja cmake
	$(1)/bin/python -m pip install -q -c $(2) pandas numpy requests urllib3 beautifulsoup4 \
	    lxml loguru matplotlib seaborn tqdm pyarrow pytest
	touch $(1)/.deps-installed
endef

# $(call install-bench,VENV,CONSTRAINTS): the `bench` extra, the reference of
# benchmarks/kernels.py, from its binary wheel only; where none installs, that
# benchmark says so and skips its column.
define install-bench
	$(1)/bin/python -m pip install -q --only-binary TA-Lib -c $(2) TA-Lib \
	    || echo "TA-Lib could not be installed: benchmarks/kernels.py skips its column"
endef

%/bin/python:
	$(PYTHON) -m venv $*

$(VENV)/.deps-installed: $(BIN)/python constraints.txt pyproject.toml
	$(call install-deps,$(VENV),constraints.txt)

$(VENV2)/.deps-installed: $(BIN2)/python constraints-pandas2.txt pyproject.toml
	$(call install-deps,$(VENV2),constraints-pandas2.txt)

install: $(VENV)/.deps-installed
	$(BIN)/python -m pip install -q --no-build-isolation --no-deps -e .

test: install
	MPLBACKEND=Agg $(BIN)/python -m pytest -q -p no:cacheprovider

demo: install
	MPLBACKEND=Agg $(BIN)/python examples/tour.py

bench: install
	$(call install-bench,$(VENV),constraints.txt)
	for b in benchmarks/*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

# The incremental build of .venv, packed without compiling again.
wheel: install
	rm -rf $(WHEELS)
	$(BIN)/python -m pip wheel -q --no-build-isolation --no-deps -w $(WHEELS) .

install-pandas2: wheel $(VENV2)/.deps-installed
	$(BIN2)/python -m pip install -q --no-deps --force-reinstall $(WHEELS)/tarnwick-*.whl

test-pandas2: install-pandas2
	MPLBACKEND=Agg $(BIN2)/python -m pytest -q -p no:cacheprovider

demo-pandas2: install-pandas2
	MPLBACKEND=Agg $(BIN2)/python examples/tour.py

bench-pandas2: install-pandas2
	$(call install-bench,$(VENV2),constraints-pandas2.txt)
	for b in benchmarks/*.py; do echo "== $$b"; $(BIN2)/python $$b || exit 1; done

clean:
	rm -rf build
