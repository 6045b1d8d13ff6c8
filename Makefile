# The two commands of the README: `make run` and `make test`. Both install what is missing first:
# `make run` what running needs, `make test` that and the test tools.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps bench-deps build compile run test bench fuzz clean

all: build

deps:
	./scripts/install-deps run

test-deps:
	./scripts/install-deps test

bench-deps:
	./scripts/install-deps bench

compile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

build: deps
	$(MAKE) --no-print-directory compile

run: build
	./$(BUILD)/velmorant

test: test-deps
	$(MAKE) --no-print-directory compile
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: bench-deps
	$(MAKE) --no-print-directory compile
	./bench/run $(BUILD)

# The fuzzer over open, drawing, layout, search, every kind of mark and save, for FUZZ_SECONDS.
# What it finds lands in $(FUZZ_BUILD)/findings: copy it into tests/fuzz/corpus once mended.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELMORANT_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_core
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/findings
	ASAN_OPTIONS=detect_leaks=0 $(FUZZ_BUILD)/tests/fuzz/fuzz_core -max_total_time=$(FUZZ_SECONDS) \
	  -timeout=30 -rss_limit_mb=8192 -artifact_prefix=$(FUZZ_BUILD)/findings/ \
	  $(FUZZ_BUILD)/corpus tests/fuzz/corpus

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
