# make        build the native engine and install the package (with its test
#             extra) into .venv; incremental after the first run
# make test   C++ tests, then pytest
# make bench  benchmarks in bench/ (never part of make test)
# make demo   the main job on a small sample

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
APT_PACKAGES := libgtest-dev libicu-dev pkg-config
NATIVE_INPUTS := CMakeLists.txt pyproject.toml $(shell find native -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name 'CMakeLists.txt' \) 2>/dev/null)

.PHONY: all sysdeps test test-native test-python bench demo clean

all: $(VENV)/.installed

sysdeps: $(VENV)/.sysdeps

$(VENV)/.sysdeps:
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

$(VENV)/.installed: $(VENV)/.tools $(NATIVE_INPUTS)
	$(PY) -m pip install -q --no-build-isolation -e '.[test]' \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.TESRA_BUILD_TESTS=ON
	touch $@

test: all test-native test-python

test-native: all
	$(BUILD_DIR)/native/tesra_native_tests --gtest_brief=1

test-python: all
	$(PY) -m pytest -q

bench: all
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

demo: all
	$(PY) -m tesra.demo

clean:
	rm -rf build $(VENV)
