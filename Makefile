# `make test` sets up everything it needs: the virtual environment, the pinned packages, the
# module built and installed into it. Later runs redo only what changed.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.vorlek-installed
SOURCES := $(shell find src launcher -type f) CMakeLists.txt pyproject.toml constraints.txt

# Every pip call, the build's own included, keeps to the pinned versions.
export PIP_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: test demo install clean

test: $(STAMP)
	$(PY) -m pytest

demo: $(STAMP)
	$(PY) demo/demo.py

install: $(STAMP)

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet scikit-build-core cmake ninja

$(STAMP): $(PY) $(SOURCES)
	$(PIP) install --quiet --no-build-isolation ".[test]"
	touch $@

clean:
	rm -rf build $(VENV)
