// The loop-shape table: small loops of the kinds ordinary firmware is made
// of (the loop-shapes test image, each shape run for ever from an entry of
// its own), timed with the loop fast-forward on and off, and QEMU counting
// its instructions on the same loop.
#pragma once

#include <optional>
#include <string>

namespace tw::bench {

// Measures every shape of the image at `path` and prints the table.
// `qemu`: the qemu-system-arm to compare with, if any. BENCH_SHAPE=ENTRY
// measures that shape alone.
void print_loop_shapes(const std::string& path, const std::optional<std::string>& qemu);

}  // namespace tw::bench
