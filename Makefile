# Fresh-machine set-up and the everyday commands.
#   make demo   build everything and run the example analysis
#   make test   build everything and run the test suite
#   make test-sanitize   the suite again on an AddressSanitizer + UBSan build (own venv and folder)
#   make test-v4-emulated   the suite's x86_64_v4 cases on CPUs without AVX-512 (own venv and folder)
VENV     := .venv
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
PY       := $(VENV)/bin/python
BUILDDIR := build/dev
JOBS     ?= $(shell nproc)

.PHONY: venv build test test-all demo bench clean build-sanitize test-sanitize build-v4-emulated test-v4-emulated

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

# Tests marked slow (layout quality against the peer libraries, retry sleeps) run in test-all.
test: build
	$(PY) -m pytest -q -n $(or $(TEST_JOBS),4) -m "not slow" tests

test-all: build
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

# The sanitizer build: one level (x86_64_v2, to keep CI short), -O1 with frame pointers, every
# UBSan report fatal. The interpreter is not instrumented, so the compiler's libasan is preloaded
# (with libstdc++, or the first C++ exception aborts); leaks are reported for the modules' own
# allocations, the interpreter's and its libraries' being suppressed by tools/lsan.supp.
# Allocation stacks are recorded two frames deep (the allocator and its caller), so that a
# suppression matches only what the interpreter or a library allocated itself, never a module's
# allocation made below a Python call. Thread-local storage is not scanned (use_tls=0): with OpenMP's threads alive at exit the
# scan crashes LeakSanitizer's tracer; the modules keep no heap pointer in thread-locals.
SAN_VENV     := .venv-sanitize
SAN_PY       := $(SAN_VENV)/bin/python
SAN_BUILDDIR := build/sanitize
SAN_PRELOAD   = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so.6)
SAN_REPORTS  := $(SAN_BUILDDIR)/reports
SAN_ENV       = LD_PRELOAD="$(SAN_PRELOAD)" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_odr_violation=0:malloc_context_size=2:log_path=$(CURDIR)/$(SAN_REPORTS)/asan \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0:use_tls=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(CURDIR)/$(SAN_REPORTS)/ubsan \
  VELTO_SWEEP_CASE_SECONDS=120 VELTO_SANITIZED=1

$(SAN_VENV)/.installed: requirements-dev.txt
	@python=$$(tools/find-python.sh) && "$$python" -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet --upgrade pip
	$(SAN_PY) -m pip install --quiet -r requirements-dev.txt
	@touch $@

build-sanitize: $(SAN_VENV)/.installed
	@mkdir -p build
	@if [ ! -f $(SAN_BUILDDIR)/build.ninja ]; then \
	  $(SAN_VENV)/bin/meson setup $(SAN_BUILDDIR) --buildtype=plain -Doptimization=1 -Ddebug=true \
	    -Db_sanitize=address,undefined -Db_ndebug=true -Dlevels=x86_64_v2 \
	    -Dcpp_args="-fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
	    -Dpython.install_env=venv >/dev/null; fi
	flock build/.lock-sanitize $(SAN_VENV)/bin/meson compile -C $(SAN_BUILDDIR) -j $(JOBS)
	flock build/.lock-sanitize $(SAN_VENV)/bin/meson install -C $(SAN_BUILDDIR) --quiet --no-rebuild

# Slow tests and those that cannot work under the sanitizers (address-space caps, tight signal
# timing, stores off their alignment) are selected out by their markers. Reports go to files,
# one per process, so that one from any process (the test workers' exit included, whose status
# pytest does not see) fails.
test-sanitize: build-sanitize
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	$(SAN_ENV) $(SAN_PY) -m pytest -q -n $(or $(TEST_JOBS),4) \
	  -m "not slow and not no_sanitizer" tests
	@if [ -n "$$(ls $(SAN_REPORTS))" ]; then cat $(SAN_REPORTS)/*; \
	  echo "sanitizer reports in $(SAN_REPORTS)"; exit 1; fi

# The emulated build, for CPUs without AVX-512: the native x86_64_v2 level beside an x86_64_v4
# level whose 512-bit paths are compiled for x86-64-v3 with SIMDe's portable intrinsics (the
# v4_emulated option), so that the v4 level's own code runs here. Its run takes the cases marked
# v4 by tests/conftest.py: those of the v4 level, those comparing the two levels and the checks
# of the 512-bit paths' headers; VELTO_V4_EMULATED tells the start-up test that the level was
# built for x86-64-v3. A CPU with AVX-512 runs them in make test on the native build, and this
# target only says so.
EMU_VENV     := .venv-v4-emulated
EMU_PY       := $(EMU_VENV)/bin/python
EMU_BUILDDIR := build/v4-emulated

$(EMU_VENV)/.installed: requirements-dev.txt requirements-v4-emulated.txt
	@python=$$(tools/find-python.sh) && "$$python" -m venv $(EMU_VENV)
	$(EMU_PY) -m pip install --quiet --upgrade pip
	$(EMU_PY) -m pip install --quiet -r requirements-v4-emulated.txt
	@touch $@

build-v4-emulated: $(EMU_VENV)/.installed
	@mkdir -p build
	@if [ ! -f $(EMU_BUILDDIR)/build.ninja ]; then \
	  $(EMU_VENV)/bin/meson setup $(EMU_BUILDDIR) --buildtype=release -Db_ndebug=if-release \
	    -Dv4_emulated=true -Dpython.install_env=venv >/dev/null; fi
	flock build/.lock-v4-emulated $(EMU_VENV)/bin/meson compile -C $(EMU_BUILDDIR) -j $(JOBS)
	flock build/.lock-v4-emulated $(EMU_VENV)/bin/meson install -C $(EMU_BUILDDIR) --quiet --no-rebuild

test-v4-emulated:
	@if tools/cpu-runs-v4.sh; then \
	  echo "test-v4-emulated: this CPU runs x86-64-v4, so make test runs the v4 cases on the native build; skipped"; \
	else $(MAKE) --no-print-directory build-v4-emulated && \
	  VELTO_V4_EMULATED=1 $(EMU_PY) -m pytest -q -n $(or $(TEST_JOBS),4) -m "v4 and not slow" tests; fi

clean:
	rm -rf build $(VENV) $(SAN_VENV) $(EMU_VENV)
