# The two commands of the README: `make run` and `make test`. Both install what is missing first:
# `make run` what running needs, `make test` that and the test tools.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps build compile run test bench clean

all: build

deps:
	./scripts/install-deps run

test-deps:
	./scripts/install-deps test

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

bench: test-deps
	$(MAKE) --no-print-directory compile
	./bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
