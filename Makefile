# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/velmorant

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	./bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
