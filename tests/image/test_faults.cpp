// Each device fault on the real images: what the console shows while it
// lasts, and the time lines back within 2 passes once it ends.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include "board/faults.h"
#include "board_snapshot.h"
#include "fault_watch.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class Faults : public ImageTest {
protected:
    void start(const std::vector<std::string>& faults, const BoardConfig& config = {}) {
        watch_.reset();
        boot(config);
        watch_ = std::make_unique<FaultWatch>(board());
        for (const auto& f : faults) board().faults().add(f);
    }
    void run_to(Cycles when) {
        const RunResult r = board().run_for(when - board().time().now());
        ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    }
    // The texts of the lines that began in [from, to).
    std::vector<std::string> lines_between(Cycles from, Cycles to) const {
        std::vector<std::string> out;
        for (const auto& l : watch_->lines())
            if (l.begin >= from && l.begin < to) out.push_back(l.text);
        return out;
    }
    void expect_all(const std::vector<std::string>& lines, const std::string& text, std::size_t at_least) {
        EXPECT_GE(lines.size(), at_least);
        for (const auto& l : lines) EXPECT_EQ(l, text);
    }
    std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    std::unique_ptr<FaultWatch> watch_;
};

constexpr Cycles kPass = milliseconds(200);  // longer than either image's pass

TEST_P(Faults, AnAbsentChipFailsEveryPassOfItsWindowAndIsBackWithin2Passes) {
    start({"absent@0x68:from=1s,to=2s"});
    run_to(seconds(4));
    expect_all(lines_between(seconds(1) + kPass, seconds(2)), "RTC read failed", 4);
    watch_->check(seconds(2));
}

TEST_P(Faults, AnAbsentChipAtTheScanIsNotListedAndItsTimeLinesFollowItsReturn) {
    start({"absent@0x68:from=0s,to=1500ms"});
    run_to(seconds(4));
    const auto all = lines_between(0, seconds(4));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("Found"); }), 0);
    expect_all(lines_between(0, seconds(1) + milliseconds(500)), "RTC read failed", 3);
    watch_->check(seconds(1) + milliseconds(500));
}

TEST_P(Faults, AnAddressRefusedInAWindowFailsItsPasses) {
    start({"nack-address@0x68:from=1s,to=2s"});
    run_to(seconds(4));
    expect_all(lines_between(seconds(1) + kPass, seconds(2)), "RTC read failed", 4);
    watch_->check(seconds(2));
}

TEST_P(Faults, AnAddressRefusedForNTriesFailsNPassesInARow) {
    for (unsigned tries : {1u, 3u}) {
        SCOPED_TRACE(tries);
        start({"nack-address@0x68:from=1s,tries=" + std::to_string(tries)});
        run_to(seconds(4));
        const auto lines = lines_between(seconds(1), seconds(4));
        EXPECT_EQ(count(lines, "RTC read failed"), tries);
        const auto first = std::find(lines.begin(), lines.end(), "RTC read failed");
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(std::count(first, first + tries, "RTC read failed"), tries);  // in a row
        watch_->check(board().faults().ended_at());
    }
}

// Each refused pointer fails its pass and no other: the read ends at the
// pointer, so no read-direction address leaves ADDR set behind it.
TEST_P(Faults, ARefusedRegisterPointerFailsItsPassAndNoOther) {
    for (unsigned tries : {1u, 2u}) {
        SCOPED_TRACE(tries);
        start({"nack-data@0x68:byte=1,from=1s,tries=" + std::to_string(tries)});
        run_to(seconds(4));
        EXPECT_EQ(count(lines_between(seconds(1), seconds(4)), "RTC read failed"), tries);
        EXPECT_EQ(count(lines_between(0, seconds(1)), "RTC read failed"), 0u);
        watch_->check(board().faults().ended_at());
    }
}

// The pointer refused in the read: the bus shows the pointer's NACK and the
// STOP straight after it, with no read-direction address.
TEST_P(Faults, ARefusedPointerEndsTheReadAtThePointer) {
    start({"nack-data@0x68:byte=1,from=1s,tries=1"});
    std::vector<I2cEvent> events;
    const int handle = board().i2c_bus().add_observer([&events](const I2cEvent& e) {
        if (e.time >= seconds(1)) events.push_back(e);
    });
    run_to(seconds(1) + milliseconds(250));
    board().i2c_bus().remove_observer(handle);
    const auto nack = std::find_if(events.begin(), events.end(),
                                   [](const I2cEvent& e) { return e.kind == I2cEvent::Kind::Write && !e.ack; });
    ASSERT_NE(nack, events.end());
    ASSERT_NE(nack + 1, events.end());
    EXPECT_EQ((nack + 1)->kind, I2cEvent::Kind::Stop);
}

// The first writing pass is cut short at its minutes: the chip kept the
// seconds (0) and its own minutes and hours; the next pass prints that, and
// the second writing pass brings the second draw.
TEST_P(Faults, AWritingPassCutShortAtItsMinutesLeavesTheSecondsWritten) {
    BoardConfig config;
    config.rtc_hours = 7, config.rtc_minutes = 30, config.rtc_seconds = 3;
    start({"nack-data@0x68:byte=3,tries=1"}, config);
    run_to(seconds(10));
    const auto lines = lines_between(0, seconds(10));
    const auto fifth = std::find(lines.begin(), lines.end(), "RTC time is: 7:30:5");
    ASSERT_NE(fifth, lines.end());
    ASSERT_NE(fifth + 1, lines.end());
    EXPECT_EQ(*(fifth + 1), "RTC time is: 7:30:0");
    EXPECT_GE(count(lines, "RTC time is: 9:2:0"), 1u);   // the second draw
    EXPECT_EQ(count(lines, "RTC time is: 3:13:0"), 0u);  // the first never arrived
    watch_->check(board().faults().ended_at());
}

TEST_P(Faults, ForcedBytesShowInTheirWindowAndTheChipsOwnTimeAfter) {
    start({"rtc-bytes:bytes=56:34:12,from=1s,to=2s"});
    run_to(seconds(4));
    expect_all(lines_between(seconds(1) + kPass, seconds(2)), "RTC time is: 12:34:56", 4);
    watch_->check(seconds(2));
}

TEST_P(Faults, ForcedSeconds5MakeAWritingPassEachPassAndOnlyWritingPasses) {
    start({"rtc-bytes:bytes=05,from=1s,to=1500ms"});
    run_to(seconds(4));
    const auto window = lines_between(seconds(1) + kPass, seconds(1) + milliseconds(500));
    EXPECT_GE(count(window, "RTC time is: 3:13:5"), 1u);  // the first writing pass's time, seconds forced
    watch_->check(seconds(1) + milliseconds(500));
}

TEST_P(Faults, APowerLossShowsSeconds80ForEverAndStopsTheWritingPasses) {
    BoardConfig config;
    config.rtc_hours = 12;
    start({"rtc-power-loss:at=2s"}, config);
    run_to(seconds(8));
    expect_all(lines_between(seconds(2) + kPass, seconds(8)), "RTC time is: 0:0:80", 20);
    EXPECT_GE(count(lines_between(0, seconds(2)), "RTC time is: 12:0:1"), 1u);
    watch_->check(seconds(2));
}

// The figure for the notes: the deepest stack over a run with a writing
// pass cut short, a failed read and forced bytes.
TEST_P(Faults, TheStackHighWaterMarkStaysInsideTheReserve) {
    BoardConfig config;
    config.rtc_seconds = 3;
    start({"nack-data@0x68:byte=3,tries=1", "absent@0x68:from=3s,to=3500ms", "rtc-bytes:bytes=99:99:99,from=4s,to=5s"},
          config);
    run_to(seconds(8));
    const std::uint32_t depth = watch_->stack_depth();
    std::cout << GetParam() << " image: stack high-water mark " << depth << " bytes of " << sym("_Min_Stack_Size")
              << "\n";
    EXPECT_GT(depth, 64u);  // main, printf and the driver have been deep in it
    watch_->check(seconds(5));
}

TEST_P(Faults, TheCheckerCatchesWrongTimeLinesAfterTheFaultsEnd) {
    // A window that never ends, judged as if it ended at 2 s: the forced
    // lines must be seen as wrong.
    start({"rtc-bytes:bytes=56:34:12,from=1s"});
    run_to(seconds(4));
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        watch_->check(seconds(2));
    }
    EXPECT_GE(failures.size(), 10);
}

TEST_P(Faults, TheCheckerCatchesAWriteToTheChipOutsideAWritingPass) {
    start({});
    run_to(seconds(1));
    // The driver called from outside the clock monitor: control register
    // 0x10, from the monitor's own buffer (its next read overwrites it).
    write_bytes(sym("rtc_data"), {0x10});
    ASSERT_EQ(call("i2c1_writeMemoryMulti", {0x68, 0x07, sym("rtc_data"), 1}), 1u);
    run_to(seconds(3));
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        watch_->check(0);
    }
    // Two bytes taken where a read's pointer is one, and that pointer not 0x00.
    ASSERT_EQ(failures.size(), 2);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("outside a writing pass"), std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("pointer set at"), std::string::npos)
        << failures.GetTestPartResult(1).message();
}

// The faults' events split the run where they fall; the fast store path
// must leave every console byte and bus event at the same board time.
TEST_P(Faults, AFaultScheduleRunsTheSameWithTheFastStorePathOff) {
    const std::vector<std::string> faults = {"absent@0x68:from=1s,to=1200ms",
                                             "nack-data@0x68:byte=3,tries=1",
                                             "rtc-bytes:bytes=05,from=2s,to=2100ms",
                                             "rtc-power-loss:at=4s",
                                             "scl-low:at=1500ms,for=40ms",
                                             "glitch:at=2500ms,condition=stop",
                                             "arbitration:at=3200ms",
                                             "stuck-sda:at=3600ms"};
    std::vector<std::pair<std::uint8_t, Cycles>> console[2];
    std::vector<std::pair<int, Cycles>> bus[2];
    for (int fast = 0; fast < 2; ++fast) {
        BoardConfig config;
        config.rtc_seconds = 2;
        config.fast_stores = fast == 1;
        start(faults, config);
        const int handle = board().i2c_bus().add_observer([&bus, fast](const I2cEvent& e) {
            bus[fast].emplace_back(static_cast<int>(e.kind) << 8 | e.byte, e.time);
        });
        run_to(seconds(5));
        board().i2c_bus().remove_observer(handle);
        for (const auto& b : board().console_bytes()) console[fast].emplace_back(b.byte, b.time);
    }
    ASSERT_GT(console[0].size(), 500u);
    EXPECT_EQ(console[0], console[1]);
    EXPECT_EQ(bus[0], bus[1]);
}

// The glitch and the rival act on the lines' edges and at times those give,
// with no events of their own in between: the loop skip runs up to each and
// no further. Every speed-up on and off in lockstep, the line faults in
// transfers and between them, two at once at the end.
TEST_P(Faults, TheLineFaultsRunTheSameWithEverySpeedUpOnAndOff) {
    const std::vector<std::string> faults = {"glitch:at=1s,condition=start", "glitch:at=1300ms,condition=stop",
                                             "arbitration:at=1600ms",        "stuck-sda:at=1900ms",
                                             "scl-low:at=2200ms,for=30ms",   "glitch:at=2500ms,condition=stop",
                                             "arbitration:at=2500ms"};
    std::unique_ptr<Board> boards[2];
    std::ostringstream diagnostics[2];
    std::vector<std::pair<int, Cycles>> bus[2];
    for (int fast = 0; fast < 2; ++fast) {
        BoardConfig config;
        config.fast_forward = config.fast_stores = config.direct_hooks = fast == 1;
        config.diagnostics = &diagnostics[fast];
        boards[fast] = std::make_unique<Board>(config);
        boards[fast]->load(image_path(GetParam()));
        for (const auto& f : faults) boards[fast]->faults().add(f);
        boards[fast]->i2c_bus().add_observer([&bus, fast](const I2cEvent& e) {
            bus[fast].emplace_back(static_cast<int>(e.kind) << 9 | e.byte << 1 | (e.ack ? 1 : 0), e.time);
        });
    }
    run_in_lockstep(*boards[1], *boards[0], 18, seconds(3));
    EXPECT_EQ(bus[0], bus[1]);
    EXPECT_EQ(diagnostics[0].str(), diagnostics[1].str());
    EXPECT_GT(boards[1]->cpu().rounds_skipped(), 0u) << "nothing was fast-forwarded";
    std::string console;
    for (const auto& b : boards[1]->console_bytes()) console += static_cast<char>(b.byte);
    std::size_t failed = 0;
    for (std::size_t at = console.find("RTC read failed"); at != std::string::npos;
         at = console.find("RTC read failed", at + 1))
        ++failed;
    EXPECT_GE(failed, 6u) << "each fault in its own pass costs it, the last two one\n" << console;
}

TW_INSTANTIATE_BUILDS(Faults);

}  // namespace
}  // namespace tw::test
