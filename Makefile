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

.PHONY: test test-fast test-sanitize demo bench install clean

# The venv's cmake and ninja build the sanitizer variant.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

test: test-fast test-sanitize

test-fast: $(STAMP)
	$(PY) -m pytest

# The whole suite again against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# The interpreter allocates with malloc so that a reference dropped too early shows up as a
# use after free; leak reports are off, since the interpreter itself keeps memory at exit.
SANITIZE_BUILD := build/sanitize
SANITIZE_MODULE := $(SANITIZE_BUILD)/module
SANITIZE_STAMP := $(SANITIZE_MODULE)/.built
CXX ?= c++
LIBASAN = $(shell $(CXX) -print-file-name=libasan.so)

$(SANITIZE_STAMP): $(STAMP) $(SOURCES)
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLEK_SANITIZE=ON \
	      -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	cmake --build $(SANITIZE_BUILD)
	mkdir -p $(SANITIZE_MODULE)
	cp $(SANITIZE_BUILD)/vorlek*.so $(SANITIZE_MODULE)/
	touch $@

test-sanitize: $(SANITIZE_STAMP)
	LD_PRELOAD=$(LIBASAN) PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SANITIZE_MODULE) \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(PY) -m pytest -p no:cacheprovider --hypothesis-profile=sanitize

demo: $(STAMP)
	$(PY) demo/demo.py

bench: $(STAMP)
	$(PY) bench/bench.py

install: $(STAMP)

# The project and its dependencies build inside the venv, not in pip's throw-away build
# environments, so the venv carries the build tools too: setuptools for the dependencies that
# come only as source (odfpy), scikit-build-core, cmake and ninja for the module.
$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet setuptools scikit-build-core cmake ninja

$(STAMP): $(PY) $(SOURCES)
	$(PIP) install --quiet --no-build-isolation ".[test]"
	touch $@

clean:
	rm -rf build $(VENV)
