# tickwell: `make run` runs the firmware on the emulated board,
# `make test` runs every test. Both install what is missing first.
# `make debug` runs it under gdb-multiarch on the emulated board.
# `make flash` writes the image to a real board, `make monitor` shows its console.

# build/ in the tree, or a folder under ${TMPDIR:-/tmp} when the tree is read-only.
BUILD    ?= $(shell scripts/build-dir)
ifeq ($(strip $(BUILD)),)
$(error no build folder: scripts/build-dir printed none)
endif
override BUILD := $(abspath $(BUILD))
CMAKE    := cmake
CONFIGURE := scripts/configure
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
SIM_ARGS ?=
# BENCH_HOUR=0: make bench skips the board-hour.
BENCH_HOUR ?= 1
# `make soak SEEDS=N`: the random fault campaign over N seeds (make test runs 200).
SEEDS ?= 2000

FW_DEBUG   := $(BUILD)/cmake/firmware-debug
FW_RELEASE := $(BUILD)/cmake/firmware-release
HOST       := $(BUILD)/cmake/host

# The board: an ST-LINK probe (st-flash from Debian's stlink-tools, or
# PROBE=openocd) and a USB serial adapter on PA2.
PROBE    ?= stlink
PORT     ?= /dev/ttyUSB0
BAUD     := 115200
FLASH_AT := 0x08000000
ST_FLASH ?= st-flash
OPENOCD  ?= openocd
PICOCOM  ?= picocom
IMAGE_BIN := $(BUILD)/tickwell.bin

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
HOST_ARGS := -DTW_SANITIZE=ON -DTW_OUTPUT_DIR=$(BUILD)/sanitize
endif

.PHONY: all deps configure firmware sim run-build run debug debug-server test soak coverage bench bench-shapes qemu-compare clean format flash monitor fuzz fuzz-targets fuzz-seeds

all: firmware sim

deps:
	@scripts/install-deps

# The three CMake folders, configured as the presets in CMakePresets.json do
# (one source folder: TW_FIRMWARE=ON makes it the cross build), and one
# compile_commands.json for clangd with the firmware and the host sources.
FW_CONFIG := -DTW_FIRMWARE=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake
configure: deps
	@$(CONFIGURE) . $(FW_DEBUG) $(FW_CONFIG) -DCMAKE_BUILD_TYPE=Debug -DTW_OUTPUT_DIR=$(BUILD) >/dev/null
	@$(CONFIGURE) . $(FW_RELEASE) $(FW_CONFIG) -DCMAKE_BUILD_TYPE=Release -DTW_OUTPUT_DIR=$(BUILD)/release >/dev/null
	@$(CONFIGURE) . $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_OUTPUT_DIR=$(BUILD) \
	  -DTW_FIRMWARE_DIR=$(BUILD) $(HOST_ARGS) >/dev/null
	@scripts/merge-compile-commands $(BUILD)/compile_commands.json \
	  $(FW_DEBUG)/compile_commands.json $(HOST)/compile_commands.json

# Every image, the test images included, and everything on the host side.
firmware: configure
	$(CMAKE) --build $(FW_DEBUG) -j $(JOBS)
	$(CMAKE) --build $(FW_RELEASE) -j $(JOBS)

sim: configure
	$(CMAKE) --build $(HOST) -j $(JOBS)

# Only what runs: the two images and the emulator, quietly when up to date.
quiet-build = @$(CMAKE) --build $(1) -j $(JOBS) --target $(2) -- --no-print-directory
run-build: configure
	$(call quiet-build,$(FW_DEBUG),tickwell)
	$(call quiet-build,$(FW_RELEASE),tickwell)
	$(call quiet-build,$(HOST),tickwell-sim)

run: run-build
	$(BUILD)/tickwell-sim $(SIM_ARGS) $(BUILD)/tickwell.elf

# make debug: the emulator held at the reset vector on GDB_PORT, gdb-multiarch
# attached with sim/gdb/tickwell.gdb; quitting gdb ends the emulator.
# (GDB_ARGS go to gdb, SIM_ARGS to the emulator.) make debug-server serves
# GDB for an IDE (.vscode/) until the debugger kills the run.
GDB_PORT   ?= 3333
GDB        ?= gdb-multiarch
GDB_ARGS   ?=
GDB_SCRIPT := $(CURDIR)/sim/gdb/tickwell.gdb
SIM_BINARY := $(BUILD)/tickwell-sim
ELF_IMAGE  := $(BUILD)/tickwell.elf
debug: run-build
	$(call need,$(GDB),gdb-multiarch)
	@scripts/debug-session $(SIM_BINARY) $(ELF_IMAGE) $(GDB_PORT) $(GDB) $(GDB_SCRIPT) \
	  "$(SIM_ARGS)" $(GDB_ARGS)

debug-server: run-build
	$(call quiet-build,$(HOST),svd)
	$(SIM_BINARY) --gdb $(GDB_PORT) --gdb-wait $(SIM_ARGS) $(ELF_IMAGE)

test: all
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)
ifneq ($(SANITIZE),1)
	@$(MAKE) --no-print-directory fuzz-targets
	cd $(FUZZ) && TW_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ctest --output-on-failure -V -j $(JOBS) \
	  --timeout $$(( $(FUZZ_TEST_SECONDS) + 120 ))
endif

soak: all
	cd $(HOST) && TW_FAULT_SEEDS=$(SEEDS) ctest --output-on-failure -j $(JOBS) -R 'FaultCampaign\.' \
	  --timeout $$(( $(SEEDS) / 4 + 120 ))

fuzz-targets: deps
	$(CMAKE) -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	$(CMAKE) --build $(FUZZ) -j $(JOBS)

fuzz: fuzz-targets
	cd $(FUZZ) && TW_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -V -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) + 300 ))

fuzz-seeds: firmware
	fuzz/make-seeds $(BUILD)

# make test with every image-test board recording the instructions it ran,
# then line coverage of the firmware's own sources in both builds (lcov
# tracefile and HTML under build/coverage/).
COVERAGE := $(BUILD)/coverage
coverage: all
	rm -rf $(COVERAGE) && mkdir -p $(COVERAGE)/runs
	TW_COVERAGE_DIR=$(COVERAGE)/runs $(MAKE) --no-print-directory test
	@for b in debug release; do \
	  elf=$(BUILD)/tickwell.elf; [ $$b = release ] && elf=$(BUILD)/release/tickwell.elf; \
	  scripts/coverage-lcov --image $$elf --under firmware --exclude firmware/test --test-name $$b \
	    -o $(COVERAGE)/$$b.info $(COVERAGE)/runs || exit 1; \
	  scripts/coverage-check $(COVERAGE)/$$b.info firmware/Src/*.cpp || exit 1; \
	  genhtml --quiet --title "tickwell firmware, $$b build" -o $(COVERAGE)/$$b $(COVERAGE)/$$b.info || exit 1; \
	done
	@echo "HTML: $(COVERAGE)/debug/index.html, $(COVERAGE)/release/index.html"

bench: all
	BENCH_HOUR=$(BENCH_HOUR) $(BUILD)/tickwell-bench $(BUILD)/tickwell.elf $(BUILD)/release/tickwell.elf \
	  --cold-start $(BUILD)/tickwell-sim \
	  --timer-irq $(BUILD)/test-images/timer-irq.elf \
	  --tick-irq $(BUILD)/release/test-images/tick-wait.elf $(BUILD)/release/test-images/tick-sleep.elf \
	  --clock72 $(BUILD)/release/test-images/clock72.elf \
	  --shapes $(BUILD)/test-images/loop-shapes.elf

# The interrupt images on tickwell-sim and on QEMU's Cortex-M3, compared
# (needs Debian's qemu-system-arm and gdb-multiarch; not part of make test).
qemu-compare: all
	scripts/qemu-compare $(BUILD)

# The loop-shape table alone.
bench-shapes: all
	$(BUILD)/tickwell-bench --shapes $(BUILD)/test-images/loop-shapes.elf

# Each recipe checks its tool first, so that a missing one is one clear line.
need = @command -v $(1) >/dev/null 2>&1 || { echo "make $@: $(1) not found: install Debian's $(2) (apt-get install $(2))" >&2; exit 1; }

flash: firmware
	@test -f $(IMAGE_BIN) || { echo "make flash: no image at $(IMAGE_BIN)" >&2; exit 1; }
ifeq ($(PROBE),stlink)
	$(call need,$(ST_FLASH),stlink-tools)
	$(ST_FLASH) --reset write $(IMAGE_BIN) $(FLASH_AT)
else ifeq ($(PROBE),openocd)
	$(call need,$(OPENOCD),openocd)
	$(OPENOCD) -f interface/stlink.cfg -f target/stm32f1x.cfg -c "program $(IMAGE_BIN) verify reset exit $(FLASH_AT)"
else
	@echo "make flash: PROBE=$(PROBE) is not a probe this Makefile knows (stlink or openocd)" >&2; exit 1
endif

monitor:
	$(call need,$(PICOCOM),picocom)
	$(PICOCOM) -b $(BAUD) $(PORT)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
