// Everything the firmware could see of a board at one moment, for the tests
// that run a speed-up on and off side by side and compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"

namespace tw::test {

struct Snapshot {
    Fine now;  // to the fine step: the core may run at another clock than 8 MHz
    std::uint64_t instructions;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> ram;
    std::vector<std::uint32_t> peripherals;  // every word of the peripheral window, peeked
};

inline Snapshot snapshot(Board& board) {
    Snapshot s{board.time().now_fine(), board.cpu().instructions(), {}, {}, {}};
    for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::XPSR); ++r)
        s.registers.push_back(board.cpu().reg(static_cast<Reg>(r)));
    const MemoryMap& map = board.cpu().memory_map();
    s.ram = board.cpu().read_memory(map.ram.base, map.ram.size);
    for (std::uint32_t a = map.peripherals.base; a < map.peripherals.end(); a += 4)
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

// Runs both boards for `end` more in steps (40 random ones of up to 40 ms,
// then half-seconds), stopping at board times no loop of an image lines up
// with; at every stop they must agree in everything the firmware could see.
inline void run_in_lockstep(Board& fast, Board& slow, unsigned seed, Cycles end) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<Cycles> step(1, milliseconds(40));
    Cycles at = fast.time().now();
    end += at;
    for (int stop = 0; at < end; ++stop) {
        at = std::min(end, at + (stop < 40 ? step(random) : milliseconds(500)));
        const RunResult rf = fast.run_for(at - fast.time().now());
        const RunResult rs = slow.run_for(at - slow.time().now());
        ASSERT_EQ(rf.reason, rs.reason);
        ASSERT_EQ(rf.reason, StopReason::TimeReached) << rf.detail;
        expect_same(snapshot(fast), snapshot(slow), "stop " + std::to_string(stop));
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace tw::test
