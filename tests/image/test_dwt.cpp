// The DWT's cycle counter and DEMCR as firmware uses them: CYCCNT counts the
// board's core cycles only while DEMCR.TRCENA and CTRL.CYCCNTENA are both
// set, stands otherwise, takes writes and wraps at 2^32; the registers the
// emulator does not act on are stored and reported. A countdown timed by the
// usual start-up sequence measures exactly the board time it takes.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kDemcr = 0xE000EDFC, kDhcsr = 0xE000EDF0;
constexpr std::uint32_t kCtrl = 0xE0001000, kCyccnt = 0xE0001004, kCpicnt = 0xE0001008;
constexpr std::uint32_t kComp1 = 0xE0001030, kMask1 = 0xE0001034, kFunction1 = 0xE0001038;
constexpr std::uint32_t kLar = 0xE0001FB0, kLsr = 0xE0001FB4;
constexpr std::uint32_t kTrcEna = 1u << 24, kCycCntEna = 1;

class DwtCycleCounter : public ImageTest {
protected:
    void SetUp() override { boot({}, "loops"); }
    void at(Cycles t) { board().time().advance_to(t); }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
};

TEST_P(DwtCycleCounter, CountsOnlyWhileTraceAndTheCounterAreEnabled) {
    EXPECT_EQ(read(kCtrl), 0x40000000u) << "NUMCOMP 4, the counter off";
    struct Step {
        Cycles at;
        std::uint32_t demcr, ctrl;  // written at `at`, after the reads
        std::uint32_t cyccnt;       // read at `at`, before the writes
    };
    const Step steps[] = {
        {1000, 0, kCycCntEna, 0},        // CYCCNTENA without TRCENA: stands
        {2000, kTrcEna, kCycCntEna, 0},  // both: counts from here
        {2500, kTrcEna, 0, 500},         // CYCCNTENA off: stands at 500
        {9000, 0, kCycCntEna, 500},      // TRCENA off: stands
        {9100, kTrcEna, kCycCntEna, 500}, {9350, kTrcEna, kCycCntEna, 750},
    };
    for (const Step& s : steps) {
        at(s.at);
        EXPECT_EQ(read(kCyccnt), s.cyccnt) << "at " << s.at;
        write(kDemcr, s.demcr);
        write(kCtrl, s.ctrl);
    }
    EXPECT_EQ(read(kDemcr), kTrcEna);
    EXPECT_EQ(read(kCtrl), 0x40000000u | kCycCntEna);
    // Written while counting, it counts on from the value written, and wraps.
    write(kCyccnt, 0xFFFFFF00u);
    at(9350 + 0x100);
    EXPECT_EQ(read(kCyccnt), 0u);
    at(9350 + 0x105);
    EXPECT_EQ(read(kCyccnt), 5u);
    EXPECT_EQ(board().mmio().peek(kCyccnt, 4), 5u) << "a debugger's look sees the count too";
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(DwtCycleCounter, RegistersNotActedOnAreStoredAndReported) {
    // A comparator holds what is written; it never matches (MATCHED stays 0).
    write(kComp1, 0x20000100);
    write(kMask1, 0xFFFFFFFF);
    write(kFunction1, 0x00000006);  // a write watchpoint
    EXPECT_EQ(read(kComp1), 0x20000100u);
    EXPECT_EQ(read(kMask1), 0xFu) << "the Cortex-M3's mask is 4 bits";
    EXPECT_EQ(read(kFunction1), 0x6u);
    write(kCtrl, 1u << 17);  // CPIEVTENA
    write(kCpicnt, 3);
    EXPECT_EQ(read(kCtrl), 0x40000000u | 1u << 17);
    EXPECT_EQ(read(kCpicnt), 3u) << "stored, not counting";
    // No lock on the Cortex-M3's DWT: LAR is reserved and LSR reads 0.
    write(kLar, 0xC5ACCE55);
    EXPECT_EQ(read(kLsr), 0u);
    // As firmware sees the chip, no debugger is attached.
    write(kDhcsr, 0xA05F0003);
    EXPECT_EQ(read(kDhcsr), 0u);
    const std::string reports = diagnostics();
    for (const char* expected :
         {"DWT: FUNCTION1.FUNCTION = 0x6 is not modelled", "DWT: CTRL.CPIEVTENA = 0x1 is not modelled",
          "DWT: CPICNT.CPICNT = 0x3 is not modelled", "DWT: write to reserved offset 0xfb0",
          "DWT: read from reserved offset 0xfb4"})
        EXPECT_NE(reports.find(expected), std::string::npos) << expected << " in:\n" << reports;
}

TEST_P(DwtCycleCounter, TheUsualSequenceMeasuresACountdownAsTheBoardRunsItWithEverySpeedUpOnAndOff) {
    struct Run {
        std::uint32_t count;  // CYCCNT as the routine read it
        Cycles took;          // board time of the whole call
        Cycles counted;       // board time from the CTRL write to the CYCCNT read
    };
    const auto measure = [this](bool fast, std::uint32_t rounds) {
        BoardConfig config;
        config.fast_forward = fast;
        config.fast_stores = fast;
        config.direct_hooks = fast;
        boot(config, "loops");
        EXPECT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        Cycles enabled = 0, read_at = 0;
        const int watch = board().mmio().add_observer([&](const RegisterAccess& a) {
            if (a.write && a.address == kCtrl) enabled = a.time;
            if (!a.write && a.address == kCyccnt) read_at = a.time;
        });
        const Cycles start = board().time().now();
        const std::uint32_t count = board().call("loops_cycles_measured", {rounds}, seconds(5));
        board().mmio().remove_observer(watch);
        return Run{count, board().time().now() - start, read_at - enabled};
    };
    constexpr std::uint32_t kRounds = 1'000'000;
    for (const bool fast : {false, true}) {
        const Run one = measure(fast, 1), many = measure(fast, kRounds);
        EXPECT_EQ(one.count, one.counted);
        EXPECT_EQ(many.count, many.counted);
        // The rounds beyond the first take what the board charged for them.
        EXPECT_EQ(many.count - one.count, many.took - one.took) << (fast ? "fast" : "exact");
        EXPECT_GE(many.count - one.count, 2u * (kRounds - 1)) << "at least a SUBS and a taken BNE each";
        if (fast) {
            EXPECT_GT(board().cpu().rounds_skipped(), kRounds / 2) << "the countdown was skipped";
        }
    }
    EXPECT_EQ(measure(true, kRounds).count, measure(false, kRounds).count);
}

TW_INSTANTIATE_BUILDS(DwtCycleCounter);

}  // namespace
}  // namespace tw::test
