# make        build the native engine and install the package (with its test
#             extra) into .venv; incremental after the first run
# make test   C++ tests under the sanitizers, short fuzz runs, C++ tests, then pytest
# make bench  benchmarks in bench/ (never part of make test)
# make bench-table  every speed goal beside its comparison, one table
#             (BENCH_TABLE_ARGS, e.g. "--units 200000 --large --no-tm")
# make demo   the main job on a small sample
# make sanitize  the C++ core and its tests under ASan + UBSan (clang)
# make fuzz   every libFuzzer target for FUZZ_SECONDS each (default 60)

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
APT_PACKAGES := libgtest-dev libicu-dev pkg-config clang libclang-rt-14-dev nlohmann-json3-dev gettext libxml2-utils \
  postgresql-15 postgresql-contrib translate-toolkit libreoffice-writer-nogui libreoffice-impress-nogui \
  libreoffice-calc-nogui
SAN_DIR := build/sanitize
FUZZ_SECONDS ?= 60
CI_FUZZ_SECONDS ?= 20
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
NATIVE_INPUTS := CMakeLists.txt pyproject.toml $(shell find native -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name 'CMakeLists.txt' \) 2>/dev/null)

.PHONY: FORCE all sysdeps test test-native test-python test-sanitize fuzz-short sanitize-build sanitize fuzz bench bench-table demo clean

all: $(VENV)/.installed

sysdeps: $(VENV)/.sysdeps

# Re-checked whenever the Makefile (and so the package list) changes.
$(VENV)/.sysdeps: Makefile
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing system packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(VENV) && touch $@

$(VENV)/.tools: | $(VENV)/.sysdeps
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" cmake ninja
	touch $@

# The editable install maps the package's modules when it is made, so a new
# subpackage needs a reinstall: this list changes only when packages come or go.
$(VENV)/.packages: FORCE | $(VENV)/.sysdeps
	@find src -name '__init__.py' | LC_ALL=C sort > $@.new; \
	if cmp -s $@.new $@; then rm -f $@.new; else mv $@.new $@; fi

FORCE:

$(VENV)/.installed: $(VENV)/.tools $(NATIVE_INPUTS) $(VENV)/.packages
	$(PY) -m pip install -q --no-build-isolation -e '.[test]' \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.TESRA_BUILD_TESTS=ON
	touch $@

# The steps run one after the other even under make -j: each is a make of
# its own, in order, and the first failure stops the rest.
test: all
	$(MAKE) test-sanitize
	$(MAKE) fuzz-short
	$(MAKE) test-native
	$(MAKE) test-python

test-native: all
	$(BUILD_DIR)/native/tesra_native_tests --gtest_brief=1

# Spread over the machine's cores (two on CI): a few tests hold one core
# for a minute each, measuring a fresh process's peak memory.
test-python: all
	$(PY) -m pytest -q -n auto

# The sanitizer build is a second CMake tree built with clang; it never
# builds the Python module, only the core, its tests and the fuzz targets.
sanitize-build: $(VENV)/.tools
	@test -f $(SAN_DIR)/build.ninja || CXX=clang++ $(VENV)/bin/cmake -S . -B $(SAN_DIR) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTESRA_BUILD_MODULE=OFF -DTESRA_BUILD_TESTS=ON -DTESRA_SANITIZE=ON -DTESRA_BUILD_FUZZERS=ON
	$(VENV)/bin/cmake --build $(SAN_DIR)

test-sanitize: sanitize-build
	$(SAN_ENV) $(SAN_DIR)/native/tesra_native_tests --gtest_brief=1

sanitize: test-sanitize

# Each target starts from its committed seed corpus; what it discovers goes to
# build/ so the repository only changes by hand.
define run_fuzzers
	@set -e; for src in native/fuzz/fuzz_*.cpp; do \
	  [ -f "$$src" ] || continue; t=$$(basename $$src .cpp); exe=$(SAN_DIR)/native/$$t; t=$${t#fuzz_}; \
	  mkdir -p build/fuzz-corpus/$$t; \
	  dict=""; [ -f native/fuzz/dict/$$t.dict ] && dict="-dict=native/fuzz/dict/$$t.dict"; \
	  echo "== fuzz $$t for $(1) s"; \
	  if $(SAN_ENV) $$exe -max_total_time=$(1) -print_final_stats=1 -artifact_prefix=build/fuzz-$$t- $$dict \
	    build/fuzz-corpus/$$t native/fuzz/corpus/$$t > build/fuzz-$$t.log 2>&1; then \
	    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)|DONE' build/fuzz-$$t.log || true; \
	  else tail -n 60 build/fuzz-$$t.log; echo "fuzz target $$t failed"; exit 1; fi; \
	done
endef

fuzz: sanitize-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

fuzz-short: sanitize-build
	$(call run_fuzzers,$(CI_FUZZ_SECONDS))

bench: all
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

BENCH_TABLE_ARGS ?=
bench-table: all
	$(PY) bench/table.py $(BENCH_TABLE_ARGS)

demo: all
	$(PY) -m tesra.demo

clean:
	rm -rf build $(VENV)
