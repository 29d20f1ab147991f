// The VCD writer's merge of late, per-source changes into one ordered dump
// with its window, and USART2's TX line bit by bit as BRR gives it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "periph/usart.h"
#include "time/scheduler.h"
#include "trace/vcd_writer.h"

namespace tw {
namespace {

// The dump read back: the initial values, then "t:<id><level>" per change.
struct Dump {
    std::vector<std::string> header;  // $var lines
    // Stays kNever if $dumpvars is absent or comes before the first time stamp, so comparing it
    // with 0 also proves that a stamp came first.
    Cycles dumpvars_at = kNever;
    std::string initial;  // e.g. "!1 \"0"
    std::vector<std::string> changes;
    // Taken from the last stamp whether or not a change follows it, which is how the tests see
    // where the dump was closed.
    Cycles last_stamp = kNever;
};

// Carries the current stamp forward to the changes below it, turned back from nanoseconds into the
// cycles that the tests pass to change(). A stamp off the cycle grid or out of order fails the
// running test without stopping the read.
Dump read_dump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string line;
    Cycles stamp = kNever;
    bool in_dumpvars = false, header_done = false;
    std::vector<Cycles> stamps;
    while (std::getline(in, line)) {
        if (line.starts_with("$var")) d.header.push_back(line);
        if (line.starts_with("$enddefinitions")) header_done = true;
        if (!header_done) continue;
        if (line.starts_with("#")) {
            const Cycles ns = std::stoull(line.substr(1));
            EXPECT_EQ(ns % VcdWriter::kNsPerCycle, 0u) << line;
            stamp = ns / VcdWriter::kNsPerCycle;
            // Strictly greater: changes at one instant must share a single stamp, as those of a
            // and b at 10 do in the first test.
            EXPECT_TRUE(stamps.empty() || stamp > stamps.back()) << "time stamps must rise: " << line;
            stamps.push_back(stamp);
        } else if (line == "$dumpvars") {
            in_dumpvars = true;
            d.dumpvars_at = stamp;
        } else if (line == "$end") {
            in_dumpvars = false;
        } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
            // A change is written level first, as "0!"; turned round it is "!0", and with stamp 10
            // the entry becomes "10:!0".
            const std::string item = line.substr(1) + line[0];
            if (in_dumpvars)
                d.initial += (d.initial.empty() ? "" : " ") + item;
            else
                d.changes.push_back(std::to_string(stamp) + ":" + item);
        }
    }
    d.last_stamp = stamp;
    return d;
}

TEST(VcdWriter, MergesWhatEverySourceHasSettledInTimeOrder) {
    std::ostringstream out;
    VcdWriter vcd(out);
    // Captured by reference below, so assigning to them moves the time up to which each source has
    // told its changes.
    Cycles a_settled = 0, b_settled = 0;
    const auto a = vcd.add_signal("a", true);
    const auto b = vcd.add_signal("b", false);
    vcd.add_source([&a_settled] { return a_settled; });
    vcd.add_source([&b_settled] { return b_settled; });

    // All of a's changes are handed over before b's, so 40 arrives ahead of b's 10 and 30: the
    // order of the calls is not that of the dump.
    vcd.change(a, false, 10);
    vcd.change(a, true, 40);
    vcd.change(b, true, 10);
    vcd.change(b, true, 20);  // no change of level: not written
    vcd.change(b, false, 30);
    a_settled = 40;
    // The smaller of the two, 25, limits the flush; b's own change at 30 lies beyond it and is
    // held too.
    b_settled = 25;
    vcd.flush();
    // b has told all up to 25 only: a's change at 40 waits for it.
    EXPECT_EQ(read_dump(out.str()).changes, (std::vector<std::string>{"10:!0", "10:\"1"}));

    // With both at 100 the rest comes out by time, b's 30 before a's 40, and what the first flush
    // wrote is not repeated.
    b_settled = 100;
    a_settled = 100;
    vcd.flush();
    // No level changes at 120, but the dump must still carry that stamp to show how long the last
    // levels held.
    ASSERT_TRUE(vcd.finish(120));
    const Dump d = read_dump(out.str());
    EXPECT_EQ(d.header, (std::vector<std::string>{"$var wire 1 ! a $end", "$var wire 1 \" b $end"}));
    EXPECT_EQ(d.dumpvars_at, 0u);
    EXPECT_EQ(d.initial, "!1 \"0");
    EXPECT_EQ(d.changes, (std::vector<std::string>{"10:!0", "10:\"1", "30:\"0", "40:!1"}));
    EXPECT_EQ(d.last_stamp, 120u);
    EXPECT_NE(out.str().find("$timescale 1 ns $end"), std::string::npos);
}

TEST(VcdWriter, AWindowStartsWithTheLevelsThenAndEndsAtItsEnd) {
    std::ostringstream out;
    VcdWriter vcd(out, VcdWindow{100, 200});
    const auto a = vcd.add_signal("a", true);
    const auto b = vcd.add_signal("b", true);
    vcd.change(a, false, 50);  // before the window: only its level counts
    vcd.change(b, false, 60);
    vcd.change(b, true, 90);
    vcd.change(a, true, 150);
    vcd.change(b, false, 200);  // at the window's end: still in
    vcd.change(a, false, 201);  // after it: left out
    ASSERT_TRUE(vcd.finish(500));
    const Dump d = read_dump(out.str());
    EXPECT_EQ(d.dumpvars_at, 100u);
    // The last level before 100 counts: a fell at 50 and stayed low, b fell at 60 but was high
    // again from 90.
    EXPECT_EQ(d.initial, "!0 \"1");
    EXPECT_EQ(d.changes, (std::vector<std::string>{"150:!1", "200:\"0"}));
    EXPECT_EQ(d.last_stamp, 200u);
}

TEST(VcdWriter, ARunThatEndsBeforeTheWindowsEndStopsTheDumpThere) {
    std::ostringstream out;
    VcdWriter vcd(out, VcdWindow{0, 1000});
    const auto a = vcd.add_signal("a", true);
    vcd.change(a, false, 30);
    ASSERT_TRUE(vcd.finish(80));
    const Dump d = read_dump(out.str());
    EXPECT_EQ(d.changes, (std::vector<std::string>{"30:!0"}));
    // The earlier of the two ends closes the dump: 80 here against a window to 1000, and 200 in
    // the test above against a run to 500.
    EXPECT_EQ(d.last_stamp, 80u);
}

TEST(VcdWriter, AFailedOutputIsReported) {
    std::ostringstream out;
    // Set before the writer exists, so even the header cannot be written.
    out.setstate(std::ios::badbit);
    VcdWriter vcd(out);
    vcd.add_signal("a", true);
    EXPECT_FALSE(vcd.finish(10));
}

// ------------------------------------------------------------ USART2 TX

class UsartTxLine : public ::testing::Test {
protected:
    UsartTxLine() {
        usart.tx_line().connect([this](bool high, Cycles when) { edges.emplace_back(when, high); });
    }
    // BRR and CR2 go first so that the frame started by CR1 already has its rate and stop bits. A
    // bit lasts brr cycles, so 20 of them outlast a frame of 10 or 11 bits and leave the line
    // free.
    void enable(std::uint32_t brr, std::uint32_t cr2 = 0) {
        usart.write(Usart::BRR, brr);
        usart.write(Usart::CR2, cr2);
        usart.write(Usart::CR1, Usart::kCr1Ue | Usart::kCr1Te);
        time.advance(20 * brr);  // the idle frame the transmitter sends first
    }

    // Members are built in this order: diag needs diag_text, and usart needs time and diag.
    Scheduler time;
    std::ostringstream diag_text;
    Diagnostics diag{diag_text};
    Usart usart{"USART2", 0x40004400, time, diag};
    std::vector<std::pair<Cycles, bool>> edges;
};

TEST_F(UsartTxLine, AFrameIsAStartBitEightDataBitsLeastSignificantFirstAndTheStop) {
    enable(69);
    const Cycles t0 = time.now();
    usart.write(Usart::DR, 'A');                 // 0x41: bits 1,0,0,0,0,0,1,0 from the least significant
    EXPECT_EQ(usart.tx_line_settled(), t0 - 1);  // the frame under way is told when it ends
    time.advance(10 * 69);
    EXPECT_EQ(usart.tx_line_settled(), time.now());
    // Only level changes are edges: the zeros of bits 1 to 5 add none between 2 * 69 and 7 * 69,
    // and the idle frame none before t0.
    const std::vector<std::pair<Cycles, bool>> expected = {{t0, false},          {t0 + 69, true},
                                                           {t0 + 2 * 69, false}, {t0 + 7 * 69, true},
                                                           {t0 + 8 * 69, false}, {t0 + 9 * 69, true}};
    EXPECT_EQ(edges, expected);
}

TEST_F(UsartTxLine, BackToBackFramesFollowTheStopBitsSet) {
    struct Case {
        const char* name;
        std::uint32_t cr2;
        Cycles frame;
    };
    // At BRR 100 a half bit is a whole number of cycles: nine bits and one and a half stop bits
    // make 900 + 150 = 1050.
    const Case cases[] = {
        {"one stop bit", 0, 10 * 100}, {"two stop bits", 2u << 12, 11 * 100}, {"one and a half", 3u << 12, 1050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scheduler is not reset, so t0 is later in each case and the expected times are
        // relative to it.
        usart.reset();
        edges.clear();
        enable(100, c.cr2);
        const Cycles t0 = time.now();
        usart.write(Usart::DR, 0xFF);  // all ones: the start bit is the only low
        usart.write(Usart::DR, 0x00);  // waits in DR; starts when the first frame ends
        time.advance(3 * c.frame);
        // The second frame is low for its start bit and eight zeros; with one and a half stop bits
        // it falls at t0 + 1050 and rises at t0 + 1950.
        const std::vector<std::pair<Cycles, bool>> expected = {
            {t0, false}, {t0 + 100, true}, {t0 + c.frame, false}, {t0 + c.frame + 9 * 100, true}};
        EXPECT_EQ(edges, expected);
    }
}

}  // namespace
}  // namespace tw
