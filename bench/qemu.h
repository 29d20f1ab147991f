// QEMU's own Cortex-M3 (qemu-system-arm, Debian's 7.2) on the same image,
// for comparison per guest instruction. Its STM32 board (stm32vldiscovery:
// an STM32F100 with 8 KiB of RAM) has no I2C1 model, so I2C1 reads as 0 and
// the image takes its failure path ("RTC read failed" every pass).
#pragma once

#include <optional>
#include <string>

#include "core/elf_image.h"

namespace tw::bench {

struct QemuFigures {
    std::string skipped;      // why there are no figures (not installed, failed); empty when measured
    double mips = 0;          // plain TCG, instructions from the counted run's per-pass figure
    double mips_counted = 0;  // with -icount shift=0 (instructions counted by QEMU itself)
    double instructions_per_pass = 0;
    std::uint64_t passes = 0;  // passes in the plain run's timed stretch
    unsigned stack_words_patched = 0;
};

// Each QEMU run: this much wall time of warm-up, then a few timed
// stretches of the length asked for; the figures are the fastest stretch's.
inline constexpr double kQemuWarmUpSeconds = 0.3;
inline constexpr int kQemuStretches = 4;

// The qemu-system-arm on PATH (or $QEMU), if any.
std::optional<std::string> find_qemu();

// `seconds`: the length of one timed stretch.
QemuFigures run_qemu(const std::string& qemu, const ElfImage& image, double seconds);

// QEMU counting its instructions (-icount shift=0) on `image` started at
// `entry` instead of its reset handler: guest MIPS of the fastest stretch
// of `seconds`; 0 with `error` set when it cannot run.
double run_qemu_counted(const std::string& qemu, const ElfImage& image, std::uint32_t entry, double seconds,
                        std::string& error);

}  // namespace tw::bench
