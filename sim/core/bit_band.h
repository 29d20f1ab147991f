// The Cortex-M3's bit-band regions, as the ARMv7-M Architecture Reference
// Manual and the Cortex-M3 TRM give them: each word of an alias region
// stands for one bit of its target region. Bit n of the byte at target
// + b is the word at alias + 32 b + 4 n; a read of it returns that bit in
// bit 0, a write of bit 0 sets or clears it by a read-modify-write of the
// target that nothing can come between. The target access has the size of
// the alias access (a byte, halfword or word holding the bit).
//
// The core serves the aliases itself (core/cpu.cpp): the target access is
// a RAM access, or a read and a write through the peripheral's own model.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/description.h"

namespace tw::bit_band {

struct Alias {
    MemoryRegion alias;
    std::uint32_t target;  // the first byte the alias stands for
};
// The SRAM region's first MiB and the peripheral region's.
inline constexpr Alias kSram{{0x22000000, 0x02000000}, 0x20000000};
inline constexpr Alias kPeripheral{{0x42000000, 0x02000000}, 0x40000000};

struct Target {
    std::uint32_t address;  // aligned to the access size
    unsigned bit;           // within the value at `address`
};

// Where an alias access of `size` bytes lands, none outside the aliases.
constexpr std::optional<Target> target(std::uint32_t address, unsigned size) {
    for (const Alias& a : {kSram, kPeripheral}) {
        if (!a.alias.contains(address)) continue;
        const std::uint32_t offset = address - a.alias.base;
        const std::uint32_t byte = a.target + (offset >> 5);
        const std::uint32_t at = byte & ~(size - 1);
        return Target{at, 8 * (byte - at) + ((offset >> 2) & 7u)};
    }
    return std::nullopt;
}

static_assert(target(0x22000000 + 0x300 * 32 + 7 * 4, 4)->address == 0x20000300);
static_assert(target(0x22000000 + 0x301 * 32 + 7 * 4, 4)->bit == 15);
static_assert(target(0x42000000 + 0x1080C * 32 + 13 * 4, 4)->address == 0x4001080C);
static_assert(target(0x42000000 + 0x1080D * 32 + 5 * 4, 1)->address == 0x4001080D);
static_assert(target(0x42000000 + 0x1080D * 32 + 5 * 4, 1)->bit == 5);
static_assert(!target(0x24000000, 4));

}  // namespace tw::bit_band
