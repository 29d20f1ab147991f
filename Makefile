# tickwell: `make run` runs the firmware on the emulated board,
# `make test` runs every test. Both install what is missing first.

BUILD    := build
CMAKE    := cmake
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
SIM_ARGS ?=

FW_DEBUG   := $(BUILD)/cmake/firmware-debug
FW_RELEASE := $(BUILD)/cmake/firmware-release
HOST       := $(BUILD)/cmake/host

# Sanitisers and fuzzing. `make test SANITIZE=1` builds the emulator and the
# tests with ASan and UBSan in trees of their own and runs them; a plain
# `make test` also runs each fuzz target for FUZZ_TEST_SECONDS; `make fuzz`
# runs them for FUZZ_SECONDS each; `make fuzz-seeds` remakes the seed inputs.
SANITIZE          ?=
FUZZ_TEST_SECONDS ?= 15
FUZZ_SECONDS      ?= 600
FUZZ              := $(BUILD)/cmake/fuzz
ifeq ($(SANITIZE),1)
HOST      := $(BUILD)/cmake/host-sanitize
HOST_ARGS := -DTW_SANITIZE=ON -DTW_OUTPUT_DIR=$(CURDIR)/$(BUILD)/sanitize
endif

.PHONY: all deps firmware sim run test bench clean format fuzz fuzz-targets fuzz-seeds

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
	  -DTW_FIRMWARE_DIR=$(CURDIR)/$(BUILD) $(HOST_ARGS) >/dev/null
	$(CMAKE) --build $(HOST) -j $(JOBS)
	@ln -sf cmake/host/compile_commands.json $(BUILD)/compile_commands.json

run: all
	$(BUILD)/tickwell-sim $(SIM_ARGS) $(BUILD)/tickwell.elf

test: all
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)
ifneq ($(SANITIZE),1)
	@$(MAKE) --no-print-directory fuzz-targets
	cd $(FUZZ) && TW_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ctest --output-on-failure -V -j $(JOBS) \
	  --timeout $$(( $(FUZZ_TEST_SECONDS) + 120 ))
endif

fuzz-targets: deps
	$(CMAKE) -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	$(CMAKE) --build $(FUZZ) -j $(JOBS)

fuzz: fuzz-targets
	cd $(FUZZ) && TW_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -V -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) + 300 ))

fuzz-seeds: firmware
	fuzz/make-seeds $(BUILD)

bench: all
	$(BUILD)/tickwell-bench $(BUILD)/tickwell.elf $(BUILD)/release/tickwell.elf

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
