// The RTC of the backup domain driven by the reference manual's procedures:
// the configuration sequence (poll RTOFF, set CNF, write, clear CNF, poll
// RTOFF), RSF after a reset and the stale CNT and DIV read before it, the second flag's rate from PRL on each RTCCLK
// source, the alarm and overflow flags with their lines, exact over a day.
#include <gtest/gtest.h>

#include <sstream>

#include "periph/backup_rtc.h"

namespace tw {
namespace {

using Rtc = BackupRtc;

class BackupRtcTest : public ::testing::Test {
protected:
    BackupRtcTest() : diag_(log_), rtc_(0x40002800, time_, diag_) {
        rtc_.alarm_output().connect([this](bool level) { alarm_levels_.push_back(level); });
    }
    // The manual's procedure; returns when RTOFF is set again, polling it
    // every `poll` cycles as firmware would.
    void configure(std::uint32_t prl, std::uint32_t cnt, std::uint32_t alr, Cycles poll = 8) {
        while (!(rtc_.read(Rtc::CRL) & Rtc::kRtoff)) time_.advance(poll);
        rtc_.write(Rtc::CRL, rtc_.read(Rtc::CRL) | Rtc::kCnf);
        rtc_.write(Rtc::PRLH, prl >> 16);
        rtc_.write(Rtc::PRLL, prl & 0xFFFF);
        rtc_.write(Rtc::CNTH, cnt >> 16);
        rtc_.write(Rtc::CNTL, cnt & 0xFFFF);
        rtc_.write(Rtc::ALRH, alr >> 16);
        rtc_.write(Rtc::ALRL, alr & 0xFFFF);
        rtc_.write(Rtc::CRL, rtc_.read(Rtc::CRL) & ~Rtc::kCnf);
        while (!(rtc_.read(Rtc::CRL) & Rtc::kRtoff)) time_.advance(poll);
    }
    // Clears flags as firmware does, CRL read, changed and written back (CNF kept).
    void clear(std::uint32_t flags) { rtc_.write(Rtc::CRL, rtc_.read(Rtc::CRL) & ~flags); }
    std::uint32_t cnt() { return rtc_.read(Rtc::CNTH) << 16 | rtc_.read(Rtc::CNTL); }
    std::uint32_t div() { return rtc_.read(Rtc::DIVH) << 16 | rtc_.read(Rtc::DIVL); }
    // Runs until SECF sets, clears it; returns when it set.
    Cycles next_second() {
        while (!(rtc_.read(Rtc::CRL) & Rtc::kSecf)) time_.advance_to(time_.next_due());
        clear(Rtc::kSecf);
        return time_.now();
    }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Rtc rtc_;
    std::vector<bool> alarm_levels_;
};

TEST_F(BackupRtcTest, TheConfigurationWriteReachesTheCoreThreeRtcclkCyclesAfterCnfIsCleared) {
    rtc_.set_clock(32'768);
    time_.advance(1000);  // off any RTCCLK edge
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRtoff, Rtc::kRtoff);
    rtc_.write(Rtc::CRL, Rtc::kCnf);
    rtc_.write(Rtc::CNTL, 0x1234);
    rtc_.write(Rtc::CNTH, 0x0005);
    EXPECT_EQ(cnt(), 0u) << "not before CNF is cleared";
    rtc_.write(Rtc::CRL, 0);
    const Cycles cleared = time_.now();
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRtoff, 0u);
    // Edges of 32.768 kHz fall at ceil(k * 8e6 / 32768) board cycles.
    const auto edge = [](std::uint64_t k) { return static_cast<Cycles>((k * kCoreHz + 32'767) / 32'768); };
    const std::uint64_t edges_before = cleared * 32'768 / kCoreHz;
    const Cycles done = edge(edges_before + Rtc::kWriteCycles);
    // A write while RTOFF is 0 is lost, and said.
    rtc_.write(Rtc::CRL, Rtc::kCnf);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kCnf, 0u);
    EXPECT_NE(log_.str().find("RTC: CRL written while CRL.RTOFF is 0"), std::string::npos) << log_.str();
    time_.advance_to(done - 1);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRtoff, 0u);
    EXPECT_EQ(cnt(), 0u);
    time_.advance(1);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRtoff, Rtc::kRtoff);
    EXPECT_EQ(cnt(), 0x51234u);
    // Outside configuration mode the core's registers take nothing.
    rtc_.write(Rtc::CNTL, 0);
    rtc_.write(Rtc::PRLL, 5);
    EXPECT_EQ(cnt(), 0x51234u);
    EXPECT_NE(log_.str().find("RTC: CNTL written outside configuration mode (CRL.CNF clear)"), std::string::npos);
    // DIV is read-only; PRL and ALR read 0.
    EXPECT_EQ(rtc_.read(Rtc::PRLL), 0u);
    EXPECT_EQ(rtc_.read(Rtc::ALRL), 0u);
    EXPECT_EQ(rtc_.read(Rtc::ALRH), 0u);
}

TEST_F(BackupRtcTest, TheSecondFlagComesEveryPrlPlusOneRtcclkCyclesOnEachSource) {
    struct Case {
        std::uint32_t hz, prl;
        Cycles period;  // board cycles between seconds
    };
    const Case cases[] = {
        {32'768, 0x7FFF, seconds(1)},                                       // the LSE's usual 1 Hz
        {32'768, 0x3FFF, milliseconds(500)}, {40'000, 39'999, seconds(1)},  // the LSI
        {62'500, 62'499, seconds(1)},                                       // HSE/128 from the 8 MHz crystal
        {40'000, 3, 4 * Cycles{200}},                                       // the manual's waveform example, PRL 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hz << " Hz, PRL " << c.prl);
        rtc_.domain_reset();
        rtc_.set_clock(0);
        rtc_.set_clock(c.hz);
        configure(c.prl, 0, 0xFFFFFFFF);
        clear(Rtc::kSecf);  // SECF from before PRL took effect
        Cycles last = next_second();
        const std::uint32_t first_cnt = cnt();
        for (int k = 1; k <= 3; ++k) {
            const Cycles at = next_second();
            EXPECT_EQ(at - last, c.period) << "second " << k;
            last = at;
        }
        EXPECT_EQ(cnt(), first_cnt + 3);
        EXPECT_EQ(div(), c.prl) << "reloaded at the tick";
    }
}

TEST_F(BackupRtcTest, RsfIsClearedByAResetAndSetAtTheNextRtcclkEdge) {
    time_.advance(5);
    EXPECT_EQ(rtc_.read(Rtc::CRL), Rtc::kRtoff) << "no RTCCLK: RSF stays 0";
    rtc_.set_clock(40'000);  // edges every 200 cycles from now
    const Cycles start = time_.now();
    time_.advance(199);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, 0u);
    time_.advance(1);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, Rtc::kRsf);
    // Cleared by software or by a reset of the chip: set again at the next edge.
    time_.advance(50);
    clear(Rtc::kRsf);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, 0u);
    time_.advance_to(start + 400);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, Rtc::kRsf);
    rtc_.write(Rtc::CRH, 7);
    time_.advance(30);
    rtc_.reset();
    EXPECT_EQ(rtc_.read(Rtc::CRL), Rtc::kRtoff);
    EXPECT_EQ(rtc_.read(Rtc::CRH), 0u);
    time_.advance_to(start + 600);
    EXPECT_EQ(rtc_.read(Rtc::CRL), Rtc::kRtoff | Rtc::kRsf);
}

// The interface's copies of CNT and DIV after a reset of the chip: their
// reset values until the RTCCLK edge that sets RSF, the core's count from
// then on (also with RSF cleared again by software: they follow every edge).
TEST_F(BackupRtcTest, AfterAResetCntAndDivReadTheirResetValuesUntilRsfIsSet) {
    rtc_.set_clock(40'000);  // an edge every 200 cycles from now
    const Cycles start = time_.now();
    configure(9, 0x12345, 0xFFFFFFFF);  // DIV counts down from 0x8000, then ticks every 10 edges
    time_.advance_to(start + 200 * 1237 + 30);
    const Rtc::Core before = rtc_.core();
    ASSERT_NE(before.cnt, 0u);
    ASSERT_NE(before.div, 0x8000u);
    EXPECT_EQ(cnt(), before.cnt) << "synchronised since the clock started";
    rtc_.reset();
    EXPECT_EQ(rtc_.core(), before) << "the core counts on";
    for (const Cycles late : {Cycles{0}, Cycles{169}}) {
        time_.advance_to(start + 200 * 1237 + 30 + late);
        EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, 0u) << late;
        EXPECT_EQ(cnt(), 0u) << late;
        EXPECT_EQ(div(), 0x8000u) << late;
        EXPECT_EQ(rtc_.peek(Rtc::CNTL), 0u) << late;
    }
    time_.advance_to(start + 200 * 1238);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kRsf, Rtc::kRsf);
    const Rtc::Core at_edge = rtc_.core();
    EXPECT_NE(at_edge, before) << "an edge on";
    EXPECT_EQ(cnt(), at_edge.cnt);
    EXPECT_EQ(div(), at_edge.div);
    clear(Rtc::kRsf);
    time_.advance(10 * 200);
    EXPECT_EQ(cnt(), at_edge.cnt) << "RSF cleared by software: the copies still follow";
    EXPECT_EQ(div(), at_edge.div - 10) << "RSF cleared by software: the copies still follow";
}

TEST_F(BackupRtcTest, AlarmAndOverflowSetTheirFlagsAndLinesAtTheirTicks) {
    rtc_.set_clock(40'000);
    configure(0, 0xFFFFFFFD, 0xFFFFFFFF);  // a tick each RTCCLK cycle once DIV has run down from its reset value
    next_second();
    ASSERT_EQ(cnt(), 0xFFFFFFFEu);
    InterruptLine& line = *rtc_.interrupt_line(0);
    rtc_.write(Rtc::CRL, 0);        // the flags so far
    rtc_.write(Rtc::CRH, 1u << 1);  // ALRIE
    EXPECT_FALSE(line.level());
    const Cycles t0 = time_.now();
    time_.advance_to(time_.next_due());
    EXPECT_EQ(cnt(), 0xFFFFFFFFu);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kFlags, Rtc::kSecf | Rtc::kAlrf);
    EXPECT_TRUE(line.level());
    EXPECT_EQ(alarm_levels_, std::vector<bool>{true});
    EXPECT_EQ(time_.now() - t0, 200u) << "one RTCCLK cycle after the tick before";
    time_.advance(200);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kFlags, Rtc::kSecf | Rtc::kAlrf | Rtc::kOwf);
    clear(Rtc::kAlrf);
    EXPECT_FALSE(line.level()) << "OWF and SECF without their enables";
    EXPECT_EQ(alarm_levels_, (std::vector<bool>{true, false}));
    rtc_.write(Rtc::CRH, 1u << 2);  // OWIE
    EXPECT_TRUE(line.level());
}

TEST_F(BackupRtcTest, ThirtyTwoKilohertzKeepsItsRateOverADayAndTheCoreThroughAResetOfTheChip) {
    rtc_.set_clock(32'768);
    configure(0x7FFF, 0, 0xFFFFFFFF);
    const Cycles set_at = time_.now();
    const std::uint32_t div_then = div();
    rtc_.reset();  // the chip's reset leaves the core counting
    time_.advance_to(set_at + seconds(86'400));
    EXPECT_EQ(cnt(), 86'400u);
    EXPECT_EQ(div(), div_then);
    // No event ran per second: SECF set once, then nothing was due while it stayed set.
    EXPECT_EQ(rtc_.read(Rtc::CRL) & Rtc::kFlags, Rtc::kSecf);
    // What the battery keeps, put back into another RTC.
    Scheduler other_time;
    Rtc other(0x40002800, other_time, diag_);
    other.restore(rtc_.core());
    EXPECT_EQ(other.core(), rtc_.core());
    rtc_.domain_reset();
    EXPECT_EQ(rtc_.core(), Rtc::Core{});
    EXPECT_EQ(div(), 0x8000u);
}

}  // namespace
}  // namespace tw
