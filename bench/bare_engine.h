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

// Runs `image` until the console has shown `warm_up_passes` lines of the
// clock monitor, untimed, then `passes` more, timed: the figures are those of
// the second part. With `count` a code hook counts the instructions exactly
// (for a separate, untimed run: the stub makes every run of the same image
// and pass counts execute the same instructions). With `block_hook` a block
// hook that only counts blocks is in place: the least that keeping time
// block by block costs on this engine.
Figures run_bare(const ElfImage& image, std::uint64_t warm_up_passes, std::uint64_t passes, bool fast_stores,
                 bool count, bool block_hook = false);

}  // namespace tw::bench
