# tickwell: `make run` runs the firmware on the emulated board,
# `make test` runs every test. Both install what is missing first.

BUILD    := build
CMAKE    := cmake
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
SIM_ARGS ?=
# BENCH_HOUR=0: make bench skips the board-hour.
BENCH_HOUR ?= 1

FW_DEBUG   := $(BUILD)/cmake/firmware-debug
FW_RELEASE := $(BUILD)/cmake/firmware-release
HOST       := $(BUILD)/cmake/host

.PHONY: all deps firmware sim run test bench clean format

all: firmware sim

deps:
	@scripts/install-deps

firmware: deps
	$(CMAKE) -S firmware -B $(FW_DEBUG) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DTW_OUTPUT_DIR=$(CURDIR)/$(BUILD) >/dev/null
	$(CMAKE) --build $(FW_DEBUG) -j $(JOBS)
	$(CMAKE) -S firmware -B $(FW_RELEASE) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTW_OUTPUT_DIR=$(CURDIR)/$(BUILD)/release >/dev/null
	$(CMAKE) --build $(FW_RELEASE) -j $(JOBS)

sim: deps
	$(CMAKE) -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_OUTPUT_DIR=$(CURDIR)/$(BUILD) \
	  -DTW_FIRMWARE_DIR=$(CURDIR)/$(BUILD) >/dev/null
	$(CMAKE) --build $(HOST) -j $(JOBS)
	@ln -sf cmake/host/compile_commands.json $(BUILD)/compile_commands.json

run: all
	$(BUILD)/tickwell-sim $(SIM_ARGS) $(BUILD)/tickwell.elf

test: all
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)

bench: all
	BENCH_HOUR=$(BENCH_HOUR) $(BUILD)/tickwell-bench $(BUILD)/tickwell.elf $(BUILD)/release/tickwell.elf

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
