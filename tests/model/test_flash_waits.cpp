// The flash's wait states in the cost of a block of code in flash: by line
// with the prefetch buffer, by word without it, a literal load's data read,
// and the first line or word of a block entered in sequence.
#include <gtest/gtest.h>

#include <vector>

#include "core/cycle_model.h"

namespace tw::cycles {
namespace {

constexpr std::uint32_t kAt = 0x08000100;  // the start of a flash line
constexpr std::uint16_t kNop = 0xBF00, kSelf = 0xE7FE, kLiteral = 0x4800, kUdiv0 = 0xFBB0, kUdiv1 = 0xF0F0;

Block costed(const std::vector<std::uint16_t>& halfwords, FlashTiming flash, std::uint32_t at = kAt) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : halfwords) {
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return analyse(at, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0, flash);
}

TEST(FlashWaits, ABlockPaysItsLinesOrWordsAndItsLiterals) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        FlashTiming flash;
        std::uint32_t cycles;
    };
    const std::vector<std::uint16_t> nops = {kNop, kNop, kNop, kNop, kSelf};         // 4 + a branch (2): 6
    const std::vector<std::uint16_t> literal = {kLiteral, kNop, kNop, kNop, kSelf};  // 2 + 3 + 2: 7
    const Case cases[] = {
        {"no wait", nops, {0, true}, 6},
        {"on, L2: the first line; the second read in the first's 4 cycles", nops, {2, true}, 8},
        {"off, L2: three words", nops, {2, false}, 12},
        {"off, L1: three words", nops, {1, false}, 9},
        {"on, L1: the first line and the literal", literal, {1, true}, 9},
        {"on, L2: the first line and the literal", literal, {2, true}, 11},
        {"off, L2: three words and the literal", literal, {2, false}, 15},
    };
    for (const Case& c : cases) {
        const Block b = costed(c.code, c.flash);
        EXPECT_EQ(b.cycles, c.cycles) << c.name;
        EXPECT_EQ(b.before.front(), 0u) << c.name << ": nothing is charged before the first instruction";
    }
    // At L2 from the last halfword of a line: that line (2), the next after
    // one cycle in it (1 + 2 - 1), the one after past a 12-cycle UDIV (0):
    // 17 cycles and 4 waits, each after the instruction that needed it.
    const Block late = costed({kNop, kNop, kNop, kUdiv0, kUdiv1, kSelf}, {2, true}, kAt - 2);
    EXPECT_EQ(late.cycles, 21u);
    EXPECT_EQ(late.before, (std::vector<std::uint32_t>{0, 3, 6, 7, 19}));
}

TEST(FlashWaits, ABlockEnteredInSequenceTakesItsFirstUnitAsTheFlowLeftIt) {
    struct Case {
        const char* name;
        std::uint32_t prev_at, next_at;
        bool prev_divides;
        FlashTiming flash;
        int adjustment;
    };
    const Case cases[] = {
        {"on: the same line", kAt + 2, kAt + 4, false, {2, true}, -2},
        {"on: the next line after 1 cycle", kAt + 6, kAt + 8, false, {2, true}, 0},
        {"on: the next line after 12 cycles", kAt + 4, kAt + 8, true, {2, true}, -2},
        {"off: the same word", kAt, kAt + 2, false, {2, false}, -2},
        {"off: the next word", kAt + 2, kAt + 4, false, {2, false}, 0},
        {"no wait", kAt + 6, kAt + 8, false, {0, true}, 0},
    };
    for (const Case& c : cases) {
        const Instruction prev = c.prev_divides ? decode(c.prev_at, kUdiv0, kUdiv1) : decode(c.prev_at, kNop, 0);
        const Block next = costed({kNop, kSelf}, c.flash, c.next_at);
        EXPECT_EQ(entry_adjustment(&prev, true, next), c.adjustment) << c.name;
        EXPECT_EQ(entry_adjustment(&prev, false, next), 0) << c.name << ": a branch's target line is read afresh";
    }
}

}  // namespace
}  // namespace tw::cycles
