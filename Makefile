# Fresh-machine set-up and the everyday commands.
#   make demo   build everything and run the example analysis
#   make test   build everything and run the test suite
VENV     := .venv
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
PY       := $(VENV)/bin/python
BUILDDIR := build/dev
JOBS     ?= $(shell nproc)

.PHONY: venv build test demo bench clean

$(VENV)/.installed: requirements-dev.txt
	@python=$$(tools/find-python.sh) && "$$python" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.installed

# A plain meson build installed into the virtual environment: no build isolation, and
# rebuilding touches only what changed.
build: venv
	@mkdir -p build
	@if [ ! -f $(BUILDDIR)/build.ninja ]; then \
	  $(VENV)/bin/meson setup $(BUILDDIR) --buildtype=release -Db_ndebug=if-release \
	    -Dpython.install_env=venv >/dev/null; fi
	flock build/.lock $(VENV)/bin/meson compile -C $(BUILDDIR) -j $(JOBS)
	flock build/.lock $(VENV)/bin/meson install -C $(BUILDDIR) --quiet --no-rebuild

test: build
	$(PY) -m pytest -q -n $(or $(TEST_JOBS),4) tests

demo: build
	$(PY) examples/demo.py $(ARGS)

# Every script of bench/ but the shared harness.
BENCH_SCRIPTS := $(filter-out bench/harness.py bench/rows.py,$(sort $(wildcard bench/*.py)))

$(VENV)/.bench-installed: requirements-bench.txt $(VENV)/.installed
	$(PY) -m pip install --quiet -r requirements-bench.txt
	@touch $@

bench: build $(VENV)/.bench-installed
	for script in $(BENCH_SCRIPTS); do $(PY) $$script; done

clean:
	rm -rf build $(VENV)
