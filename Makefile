# make test  - create .venv, install the pinned dependencies, build every
#              module (incrementally) and run the test suite
# make demo  - the same install, then the tour against the replay portal
# make bench - the benchmarks (ratios against references measured in the same run)

PYTHON ?= python3
VENV   ?= .venv
BIN    := $(VENV)/bin
DEPS   := $(VENV)/.deps-installed

.PHONY: test demo bench install clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS): $(BIN)/python constraints.txt pyproject.toml
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q -c constraints.txt scikit-build-core pybind11 ninja cmake
	$(BIN)/python -m pip install -q -c constraints.txt pandas numpy requests urllib3 beautifulsoup4 \
	    lxml loguru matplotlib seaborn tqdm pyarrow pytest
	touch $@

install: $(DEPS)
	$(BIN)/python -m pip install -q --no-build-isolation --no-deps -e .

test: install
	MPLBACKEND=Agg $(BIN)/python -m pytest -q -p no:cacheprovider

demo: install
	MPLBACKEND=Agg $(BIN)/python examples/tour.py

bench: install
	for b in benchmarks/*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

clean:
	rm -rf build
