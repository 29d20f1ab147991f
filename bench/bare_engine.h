// The floor: the image on a raw Unicorn engine with no models and no hooks.
// Peripheral reads are answered by a stub that reports every status flag
// ready (I2C SB, ADDR, BTF, RXNE and TXE with no error and the bus free,
// USART TXE and TC, the RCC oscillators ready); everything else reads 0 and
// writes are dropped. The clock monitor therefore reads 0:0:0 every pass.
// With fast stores on, the board's own store-penalty fix is applied to this
// engine too (when the library allows it).
#pragma once

#include "core/elf_image.h"
#include "figures.h"

namespace tw::bench {

// Runs `image` until the console has shown `passes` lines of the clock
// monitor. With `count` a code hook counts the instructions exactly (for a
// separate, untimed run: the stub makes every run of the same image and
// pass count execute the same instructions).
Figures run_bare(const ElfImage& image, std::uint64_t passes, bool fast_stores, bool count);

}  // namespace tw::bench
