# Everyday entry points. Each target runs scripts/setup first, so they work on a fresh
# machine; setup is quick when everything is already installed.
PREFIX ?= /usr/local
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup build test test-asan fuzz fuzz-ci demo install bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDA_SANITIZE=ON

test-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The fuzz targets, each for FUZZ_SECONDS (see fuzz/run); fuzz-ci runs them briefly over
# the seed corpus so that a regression shows.
FUZZ_SECONDS ?= 60
fuzz:
	JOBS=$(JOBS) fuzz/run --seconds $(FUZZ_SECONDS)

fuzz-ci:
	JOBS=$(JOBS) fuzz/run --seconds 10

demo: build
	$(BUILD)/kelda run examples/hello.kd

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
