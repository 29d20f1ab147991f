// SysTick counting in board cycles: CVR, COUNTFLAG and SysTick's pending
// bit at exact board times for both clock sources, with the core standing;
// a delay loop on COUNTFLAG run with every speed-up on and off.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kCsr = 0xE000E010, kRvr = 0xE000E014, kCvr = 0xE000E018, kCalib = 0xE000E01C,
                        kIcsr = 0xE000ED04;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kHclk = 4, kCountFlag = 1u << 16, kPendStSet = 1u << 26;

class SysTickCounting : public ImageTest {
protected:
    void SetUp() override { boot({}, "system-control"); }
    void at(Cycles t) { board().time().advance_to(t); }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
};

TEST_P(SysTickCounting, CvrAndCountFlagFollowTheClockEdgeByEdge) {
    struct Read {
        Cycles at;
        std::uint32_t cvr;
        bool flag;  // CSR.COUNTFLAG, read (and so cleared) after CVR
    };
    struct Case {
        const char* what;
        std::uint32_t csr, reload;
        Cycles start;
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {"HCLK, reload 99: a count to 0 each 100 cycles",
         kEnable | kHclk,
         99,
         1000,
         {{1000, 0, false},
          {1001, 99, false},
          {1050, 50, false},
          {1099, 1, false},
          {1100, 0, true},
          {1101, 99, false},
          {1199, 1, false},
          {1250, 50, true}}},
        // The reference clock's edges fall on multiples of 8 cycles.
        {"HCLK/8, reload 9: a count to 0 each 80 cycles",
         kEnable,
         9,
         1003,
         {{1003, 0, false},
          {1007, 0, false},
          {1008, 9, false},
          {1079, 1, false},
          {1080, 0, true},
          {1088, 9, false},
          {1160, 0, true}}},
        {"reload 0: the counter stays at 0", kEnable | kHclk, 0, 1000, {{1001, 0, false}, {5000, 0, false}}},
        {"disabled: nothing counts", kHclk, 99, 1000, {{1001, 0, false}, {5000, 0, false}}},
    };
    for (const Case& c : cases) {
        SetUp();
        at(c.start);
        write(kRvr, c.reload);
        write(kCvr, 12345);  // any value clears it
        write(kCsr, c.csr);
        for (const Read& r : c.reads) {
            at(r.at);
            EXPECT_EQ(read(kCvr), r.cvr) << c.what << " at " << r.at;
            EXPECT_EQ((read(kCsr) & kCountFlag) != 0, r.flag) << c.what << " at " << r.at;
        }
        EXPECT_EQ(read(kIcsr) & kPendStSet, 0u) << c.what << ": no interrupt asked for";
    }
}

TEST_P(SysTickCounting, WritesRestartStopAndReloadTheCount) {
    at(1000);
    write(kRvr, 99);
    write(kCvr, 0);
    write(kCsr, kEnable | kHclk | kTickInt);
    at(1100);  // counted to 0: COUNTFLAG and, with TICKINT, SysTick pending
    EXPECT_NE(read(kIcsr) & kPendStSet, 0u);
    // A read that finds COUNTFLAG clears it: no read to leave out, until then.
    EXPECT_EQ(board().mmio().repeat_read(kCsr, 4), std::nullopt);
    const std::uint32_t csr = read(kCsr);
    EXPECT_NE(csr & kCountFlag, 0u);
    EXPECT_EQ(board().mmio().repeat_read(kCsr, 4), std::optional<std::uint32_t>(csr & ~kCountFlag));
    at(1130);
    write(kCvr, 7);  // clears the count and COUNTFLAG
    EXPECT_EQ(read(kCsr) & kCountFlag, 0u);
    EXPECT_EQ(read(kCvr), 0u);
    at(1131);
    EXPECT_EQ(read(kCvr), 99u) << "reloaded at the next edge";
    write(kRvr, 9);  // from the next reload on
    at(1181);
    EXPECT_EQ(read(kCvr), 49u);
    at(1230);
    EXPECT_EQ(read(kCvr), 0u);
    at(1231);
    EXPECT_EQ(read(kCvr), 9u);
    write(kCsr, kHclk);  // stopped: the count stands
    at(5000);
    EXPECT_EQ(read(kCvr), 9u);
    EXPECT_EQ(read(kCalib), 0x00002328u) << "TENMS 9000: 1 ms of HCLK/8 at 72 MHz";
}

TEST_P(SysTickCounting, ADelayOnCountFlagTakesItsTimeWithEverySpeedUpOnAndOff) {
    struct Run {
        Cycles took;
        std::uint64_t instructions;
        std::uint32_t left;
    };
    std::vector<Run> runs;
    for (const bool fast : {false, true}) {
        BoardConfig config;
        config.fast_forward = fast;
        config.fast_stores = fast;
        config.direct_hooks = fast;
        boot(config, "system-control");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        const Cycles start = board().time().now();
        const std::uint64_t before = board().cpu().instructions();
        const std::uint32_t left = call("systick_delay_ms", {5});
        runs.push_back({board().time().now() - start, board().cpu().instructions() - before, left});
        if (fast) {
            EXPECT_GT(board().cpu().rounds_skipped(), 0u) << "the poll of COUNTFLAG was skipped between counts";
        }
    }
    // Five periods of 1000 counts of 8 cycles, from the edge after the start.
    EXPECT_GE(runs[0].took, milliseconds(5));
    EXPECT_LT(runs[0].took, milliseconds(5) + 200);
    EXPECT_EQ(runs[1].took, runs[0].took);
    EXPECT_EQ(runs[1].instructions, runs[0].instructions);
    EXPECT_EQ(runs[1].left, runs[0].left);
}

TW_INSTANTIATE_BUILDS(SysTickCounting);

}  // namespace
}  // namespace tw::test
