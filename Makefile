# `make` sets up the virtual environment with the pinned packages and the module built and
# installed into it; `make test` does the same, then runs the suite. Later runs redo only what
# changed.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.vorlek-installed
SOURCES := $(shell find src launcher po standin_portal -type f -not -path "*/__pycache__/*") tools/msgfmt.py tools/backend/vorlek_build.py CMakeLists.txt pyproject.toml constraints.txt
# The suite reads the documents too: the guides, the README and the design hold to the code.
TEST_INPUTS := $(shell find tests standin_portal docs -name __pycache__ -prune -o -type f -print) README.md tools/rooms.py
SUITE_STAMP := $(VENV)/.suite-passed
VARIANTS := $(VENV)/variants
VARIANTS_STAMP := $(VARIANTS)/.built
SANITIZE := build/sanitize
SANITIZE_STAMP := $(SANITIZE)/modules/.built

# The suite's files are shared out among one worker process per core, each file whole to one worker:
# most of a file's cost is a fixture that runs its children side by side once for all its tests,
# and the children wait on one another and on servers more than they compute.
WORKERS ?= -n auto --dist loadfile

# Every pip call, the build's own included, keeps to the pinned versions.
export PIP_CONSTRAINT := $(CURDIR)/constraints.txt
export PIP_DISABLE_PIP_VERSION_CHECK := 1

# The venv's cmake and ninja build the variants and the sanitizer build.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: all test test-fast test-sanitize test-versions suite demo bench install uninstall clean

# One line, instead of a conflict of pinned dependencies, when the interpreter is too old.
CHECK_PYTHON = $(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else \
	"vorlek needs Python 3.11 or newer; $(PYTHON) is Python " + sys.version.split()[0])'

all: $(STAMP)

test: test-fast test-sanitize

# The suite on every CPython from 3.11 on found on this machine, each in a venv of its own
# (.venv-X.Y; .venv for the version `python3` is). A version whose suite already passed on these
# very files is not run again.
test-versions:
	@found=$$($(PYTHON) tools/interpreters.py | tr ' ' '='); \
	test -n "$$found" || { echo "test-versions: no CPython 3.11 or newer found"; exit 1; }; \
	own=$$($(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	failed=""; \
	for entry in $$found; do \
	  version=$${entry%%=*}; interpreter=$${entry#*=}; \
	  venv=.venv-$$version; test "$$version" = "$$own" && venv=$(VENV); \
	  echo "== Python $$version: $$interpreter ($$venv)"; \
	  $(MAKE) --no-print-directory VENV=$$venv PYTHON=$$interpreter suite || failed="$$failed $$version"; \
	done; \
	test -z "$$failed" || { echo "test-versions: the suite failed on$$failed"; exit 1; }

test-fast:
	rm -f $(SUITE_STAMP)
	$(MAKE) --no-print-directory suite

suite: $(SUITE_STAMP)
$(SUITE_STAMP): $(STAMP) $(VARIANTS_STAMP) $(TEST_INPUTS)
	VORLEK_VARIANTS=$(CURDIR)/$(VARIANTS) $(PY) -m pytest $(WORKERS)
	touch $@

# The load-time version check is tried with modules that claim another interpreter version: the
# minor version before the running one, and the running one's first three characters (3.1 for
# 3.11), which a comparison of text would take for the same. Only the file holding the version
# is compiled again for each.
OTHER_VERSIONS = $$($(PY) -c 'import sys; m = sys.version_info.minor; print(f"3.{m - 1} 3.{str(m)[0]}")')

# $(1): build tree, $(2): where the modules go, one folder per version ("native": the real
# one), $(3): more CMake arguments, $(4): the versions.
define build_variants
	set -e; for version in $(4); do \
	  claimed=$$version; test $$version = native && claimed=; \
	  cmake -S . -B $(1) -G Ninja -DVORLEK_WERROR=ON -DVORLEK_BUILT_FOR=$$claimed \
	        -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(3) >/dev/null; \
	  cmake --build $(1) >/dev/null; \
	  rm -rf $(2)/$$version; mkdir -p $(2)/$$version; cp $(1)/vorlek*.so $(2)/$$version/; \
	done
endef

# Unoptimised: a variant is only ever loaded to be refused.
$(VARIANTS_STAMP): $(STAMP) $(SOURCES)
	$(call build_variants,build/variants/$(notdir $(VENV)),$(VARIANTS),-DCMAKE_BUILD_TYPE=,$(OTHER_VERSIONS))
	touch $@

# The suite's files that drive the module's own code in this process again, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, every module a test loads (in this process or in
# a child) the sanitized one. The interpreter allocates with malloc so that a reference dropped too
# early shows up as a use after free; leak reports are off, since the interpreter itself keeps
# memory at exit. Most files left out start the command or the interpreter afresh to stop, kill,
# resume or read it from outside (or test the stand-in portal alone): they run the same paths of
# the module as those kept, and what they add (signals, processes, files a kill leaves, the
# command's words) is nothing a sanitizer looks at, while they cost most of its time. Outages,
# the console's bar and the shared folder are left to the normal pass to keep CI within its
# budget: their batches run the pipeline's and the saves' paths that the kept files run.
SANITIZED_TESTS := $(addprefix tests/test_,$(addsuffix .py,\
	pipeline portal workbook native_save input hostile_portal robustness leaks))
CXX ?= c++
LIBASAN = $(shell $(CXX) -print-file-name=libasan.so)

$(SANITIZE_STAMP): $(STAMP) $(SOURCES)
	$(call build_variants,$(SANITIZE)/tree,$(SANITIZE)/modules,-DCMAKE_BUILD_TYPE=Debug -DVORLEK_SANITIZE=ON,native $(OTHER_VERSIONS))
	touch $@

test-sanitize: $(SANITIZE_STAMP)
	LD_PRELOAD=$(LIBASAN) PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SANITIZE)/modules/native \
	VORLEK_EXPECT_MODULE=$$(ls $(CURDIR)/$(SANITIZE)/modules/native/vorlek*.so) \
	VORLEK_VARIANTS=$(CURDIR)/$(SANITIZE)/modules \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(PY) -m pytest -p no:cacheprovider --hypothesis-profile=sanitize $(WORKERS) $(SANITIZED_TESTS)

demo: $(STAMP)
	$(PY) demo/demo.py

bench: $(STAMP)
	$(PY) bench/bench.py

# The command for an agent: a virtual environment of its own under $(PREFIX)/lib/vorlek, from which
# `vorlek` and `vorlek-standin-portal` are linked into $(PREFIX)/bin (~/.local/bin is on the PATH
# of a Debian or Ubuntu user once it exists: log in again after the first install). A relative
# PREFIX is taken from here, so that the links lead somewhere from wherever they are.
PREFIX ?= $(HOME)/.local
AGENT_PREFIX = $(abspath $(PREFIX))
AGENT_VENV = $(AGENT_PREFIX)/lib/vorlek
COMMANDS = vorlek vorlek-standin-portal

# How the project goes into the agent's venv. The test of the folders that install makes and
# uninstall takes away sets AGENT_PIP=true and AGENT_VENV_OPTIONS=--without-pip: the same
# bookkeeping, without a build.
AGENT_VENV_OPTIONS =
AGENT_PIP = $(AGENT_VENV)/bin/python -m pip install --quiet .

# The folders install made, deepest first, kept in the venv across installs: uninstall removes
# those of them left empty, and never one that was there before the first install.
AGENT_MADE = $(AGENT_VENV)/.folders-made

CHECK_PREFIX = test -n "$(AGENT_PREFIX)" || { echo "$@: PREFIX is empty"; exit 1; }

install:
	@$(CHECK_PYTHON)
	@$(CHECK_PREFIX)
	@made=$$( { cat "$(AGENT_MADE)" 2>/dev/null; \
	            for folder in "$(AGENT_PREFIX)/bin" "$(AGENT_PREFIX)/lib"; do \
	              while test ! -e "$$folder" && test ! -L "$$folder"; do \
	                echo "$$folder"; folder=$$(dirname "$$folder"); \
	              done; \
	            done; } | LC_ALL=C sort -ru ); \
	echo "$(PYTHON) -m venv --clear $(AGENT_VENV_OPTIONS) $(AGENT_VENV)"; \
	$(PYTHON) -m venv --clear $(AGENT_VENV_OPTIONS) "$(AGENT_VENV)" && \
	{ test -z "$$made" || printf "%s\n" "$$made" > "$(AGENT_MADE)"; }
	$(AGENT_PIP)
	mkdir -p "$(AGENT_PREFIX)/bin"
	for name in $(COMMANDS); do ln -sfn "$(AGENT_VENV)/bin/$$name" "$(AGENT_PREFIX)/bin/$$name"; done
	@echo "installed: $(AGENT_PREFIX)/bin/vorlek"

uninstall:
	@$(CHECK_PREFIX)
	@made=$$(cat "$(AGENT_MADE)" 2>/dev/null); \
	echo "rm -rf $(AGENT_VENV)"; rm -rf "$(AGENT_VENV)" && \
	for name in $(COMMANDS); do rm -f "$(AGENT_PREFIX)/bin/$$name" || exit 1; done && \
	if test -n "$$made"; then \
	  printf "%s\n" "$$made" | while IFS= read -r folder; do rmdir "$$folder" 2>/dev/null || true; done; \
	fi

# The project and its dependencies build inside the venv, not in pip's throw-away build
# environments, so the venv carries the build tools too: setuptools for the dependencies that
# come only as source (odfpy), scikit-build-core, cmake and ninja for the module. Warnings are
# errors in this build, not in a user's `pip install`.
$(PY):
	@$(CHECK_PYTHON)
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet setuptools scikit-build-core cmake ninja

$(STAMP): $(PY) $(SOURCES)
	$(PIP) install --quiet --no-build-isolation --config-settings=cmake.define.VORLEK_WERROR=ON ".[test]"
	touch $@

clean:
	rm -rf build $(VENV) .venv-*
