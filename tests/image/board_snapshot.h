// Everything the firmware could see of a board at one moment, for the tests
// that run a speed-up on and off side by side and compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace tw::test {

struct Snapshot {
    Cycles now;
    std::uint64_t instructions;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> ram;
    std::vector<std::uint32_t> peripherals;  // every word of the peripheral window, peeked
};

inline Snapshot snapshot(Board& board) {
    Snapshot s{board.time().now(), board.cpu().instructions(), {}, {}, {}};
    for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::XPSR); ++r)
        s.registers.push_back(board.cpu().reg(static_cast<Reg>(r)));
    s.ram = board.cpu().read_memory(MemoryMap::kRamBase, MemoryMap::kRamSize);
    for (std::uint32_t a = MmioBus::kBase; a < MmioBus::kBase + MmioBus::kSize; a += 4)
        s.peripherals.push_back(board.mmio().peek(a, 4));
    return s;
}

inline void expect_same(const Snapshot& fast, const Snapshot& slow, const std::string& where) {
    EXPECT_EQ(fast.now, slow.now) << where;
    EXPECT_EQ(fast.instructions, slow.instructions) << where;
    EXPECT_EQ(fast.registers, slow.registers) << where;
    EXPECT_TRUE(fast.ram == slow.ram) << where << ": RAM differs";
    EXPECT_TRUE(fast.peripherals == slow.peripherals) << where << ": a peripheral register differs";
}

}  // namespace tw::test
