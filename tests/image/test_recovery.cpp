// The firmware on a bad bus: a slave stuck holding SDA low (at power-up, or
// mid-run as after a master reset in the middle of a read), SCL held low for
// a while or for ever. The scan gets through, a failed pass says "RTC read
// failed", and the bus recovery (nine clocks by hand, a STOP, I2C1 reset and
// set up again) brings the time lines back within two passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/faults.h"
#include "bus/line_faults.h"
#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

struct ConsoleLine {
    std::string text;
    Cycles time;  // its line feed went out
};

constexpr const char* kFailed = "RTC read failed";

class Recovery : public ImageTest {
protected:
    void boot_at(const char* rtc_time) {
        BoardConfig config;
        unsigned h = 0, m = 0, s = 0;
        std::sscanf(rtc_time, "%u:%u:%u", &h, &m, &s);
        config.rtc_hours = h;
        config.rtc_minutes = m;
        config.rtc_seconds = s;
        boot(config);
    }
    void run(Cycles duration) {
        const RunResult r = board().run_for(duration);
        ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    }
    std::vector<ConsoleLine> lines(Cycles from = 0) const {
        std::vector<ConsoleLine> out;
        std::string text;
        for (const ConsoleByte& b : board_->console_bytes()) {
            if (b.byte == '\n') {
                if (!text.empty() && text.back() == '\r') text.pop_back();
                if (b.time >= from) out.push_back({text, b.time});
                text.clear();
            } else {
                text += static_cast<char>(b.byte);
            }
        }
        return out;
    }
    // The time line the clock chip's time at `when` gives, from a start
    // at hh:mm:ss with no writing pass in between.
    static std::string time_line(unsigned h, unsigned m, unsigned s, Cycles when) {
        const unsigned total = s + static_cast<unsigned>(when / kCoreHz);
        return "RTC time is: " + std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(total);
    }
    // Every line from the first failure on: failures first, then only
    // correct time lines, the first of them within two passes.
    void expect_recovered(const std::vector<ConsoleLine>& after, unsigned h, unsigned m, unsigned s) {
        const auto first_good = std::find_if(after.begin(), after.end(),
                                             [](const ConsoleLine& l) { return l.text.starts_with("RTC time is: "); });
        ASSERT_NE(first_good, after.end()) << "no time line came back";
        EXPECT_LE(first_good - after.begin(), 2) << "passes that failed before the bus came back";
        for (auto it = first_good; it != after.end(); ++it) {
            // A line reads the time up to a pass before its line feed.
            const std::string now = time_line(h, m, s, it->time);
            const std::string before = time_line(h, m, s, it->time - milliseconds(400));
            EXPECT_TRUE(it->text == now || it->text == before) << it->text << " at " << it->time;
        }
    }
    // From `held` until `released` (SCL held low) every line fails; after
    // that, the time is back within two passes (from a start at 12:34:10).
    void expect_held_then_recovered(Cycles held, Cycles released) {
        std::vector<ConsoleLine> from_release;
        for (const auto& l : lines(held)) {
            if (l.time < released)
                EXPECT_EQ(l.text, kFailed) << "while SCL is held";
            else
                from_release.push_back(l);
        }
        expect_recovered(from_release, 12, 34, 10);
    }
    // Runs until the clock chip acknowledges a read address (it sends from
    // then on); returns that time, kNever when none came within a second.
    Cycles run_until_the_chip_sends() {
        Cycles sending = kNever;
        const Cycles from = board().time().now();
        const int handle = board().i2c_bus().add_observer([&](const I2cEvent& e) {
            if (e.kind == I2cEvent::Kind::Address && e.read && e.ack && sending == kNever) sending = e.time;
        });
        while (sending == kNever && board().time().now() < from + seconds(1)) run(microseconds(10));
        board().i2c_bus().remove_observer(handle);
        return sending;
    }
    // Brings up the scan and a few passes; returns when the next read's
    // START is on the bus, `offset` later.
    // Also counts the SCL clocks from that START on, for clocks_left_in_byte().
    Cycles next_start_after(Cycles from, Cycles offset) {
        Cycles start = kNever;
        const int handle = board().i2c_bus().add_observer([&](const I2cEvent& e) {
            if (e.kind == I2cEvent::Kind::Start && e.time >= from && start == kNever) start = e.time;
        });
        clocks_ = 0;
        const int listener = board().i2c_bus().lines().add_listener([&](I2cLine line, bool high, Cycles) {
            if (start != kNever && line == I2cLine::Scl && high) ++clocks_;
        });
        while (start == kNever && board().time().now() < from + seconds(1)) run(microseconds(10));
        board().i2c_bus().remove_observer(handle);
        EXPECT_NE(start, kNever);
        run(start + offset - std::min(board().time().now(), start + offset));
        board().i2c_bus().lines().remove_listener(listener);
        return board().time().now();
    }
    // The clocks still to come in the byte under way (nine to a byte).
    unsigned clocks_left_in_byte() const { return 9 - clocks_ % 9; }
    unsigned clocks_ = 0;
};

TEST_P(Recovery, AStuckSlaveAtPowerUpIsFreedAfterTheScan) {
    boot_at("12:34:10");
    StuckSdaSlave stuck(board().i2c_bus().lines());
    stuck.engage();
    run(seconds(3));
    EXPECT_FALSE(stuck.holding());
    const auto all = lines();
    ASSERT_FALSE(all.empty());
    for (const auto& l : all) EXPECT_FALSE(l.text.starts_with("Found I2C device")) << "no probe got through";
    EXPECT_EQ(all.front().text, kFailed);
    expect_recovered(all, 12, 34, 10);
    EXPECT_LT(all.front().time, seconds(1)) << "the scan took its bounded time";
    EXPECT_EQ(diagnostics(), "") << "no STOP left pending by a probe that never got the bus";
}

TEST_P(Recovery, ASlaveStuckMidRunCostsAFailedPassAndNoMore) {
    // Stuck between passes (the next read finds the bus busy), or in the
    // address byte (it wins arbitration over the address's first 1): one
    // failed pass, then the time. Stuck in the register byte (all zeros, its
    // acknowledge low anyway) for the rest of that byte, it lets go at its
    // end: the read goes through. (Stuck in a data byte it would turn that
    // byte to zeros, which no master can tell from data.)
    struct Case {
        const char* name;
        Cycles offset;  // after a read's START
        bool fails;
        bool rest_of_byte;  // needs only the clocks left in the byte it is stuck in
    };
    const Case cases[] = {{"between passes", milliseconds(50), true, false},
                          {"address byte", microseconds(5), true, false},
                          {"register byte", microseconds(120), false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot_at("12:34:10");
        run(milliseconds(1500));
        const Cycles at = next_start_after(board().time().now(), c.offset);
        StuckSdaSlave stuck(board().i2c_bus().lines());
        stuck.engage(c.rest_of_byte ? clocks_left_in_byte() : StuckSdaSlave::kMaxClocks);
        run(seconds(2));
        EXPECT_FALSE(stuck.holding());
        const auto after = lines(at);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front().text == kFailed, c.fails) << after.front().text;
        expect_recovered(after, 12, 34, 10);
        EXPECT_LE(std::count_if(after.begin(), after.end(), [](const ConsoleLine& l) { return l.text == kFailed; }), 1);
    }
}

TEST_P(Recovery, AResetInTheMiddleOfAReadLeavesTheChipHoldingSdaUntilTheRecovery) {
    // The chip is sending the seconds (0x0N: its first four bits are 0)
    // when the board resets: it keeps SDA low, as it does on a board. The
    // image starts again on a busy bus: no probe gets through, the first
    // read fails, and the recovery clocks the rest of the byte out of it.
    boot_at("12:34:00");
    run(milliseconds(1500));
    const Cycles sending = run_until_the_chip_sends();
    ASSERT_NE(sending, kNever);
    run(sending + microseconds(25) - board().time().now());
    const Cycles at = board().time().now();
    BusLog bus(board().i2c_bus());
    board().reset();
    I2cLines& bus_lines = board().i2c_bus().lines();
    EXPECT_FALSE(bus_lines.level(I2cLine::Sda)) << "the chip's 0";
    EXPECT_TRUE(bus_lines.level(I2cLine::Scl));
    run(seconds(2));
    EXPECT_TRUE(bus_lines.level(I2cLine::Sda));
    const auto after = lines(at);
    ASSERT_FALSE(after.empty());
    for (const auto& l : after) EXPECT_FALSE(l.text.starts_with("Found I2C device")) << "no probe got through";
    EXPECT_EQ(after.front().text, kFailed);
    expect_recovered(after, 12, 34, 0);
    // The recovery's clocks took the rest of the byte out of the chip (it
    // let go at its last 0), and its START and STOP ended the transfer the
    // reset cut short (the START a repeated one: that transfer saw no STOP):
    // the first things on the bus since, before the image's own.
    ASSERT_GE(bus.events().size(), 3u);
    EXPECT_EQ(bus.events()[0].kind, I2cEvent::Kind::RepeatedStart);
    EXPECT_EQ(bus.events()[1].kind, I2cEvent::Kind::Stop);
    EXPECT_LT(bus.events()[1].time, after.front().time);
    EXPECT_EQ(bus.events()[2].kind, I2cEvent::Kind::Start);
}

TEST_P(Recovery, AResetWhileTheChipSendsOnesAndZerosCostsOneFailedPass) {
    // Cut in the minutes byte 0x12 (0 0 0 1 0 0 1 0), a few bits in: the
    // recovery's clocks stop at the first 1 the chip sends, with SCL high,
    // and its START and STOP come before the chip can put its next 0 on
    // SDA. One failed pass, then the time.
    BoardConfig config;
    config.rtc_hours = 15, config.rtc_minutes = 12, config.rtc_seconds = 3;
    boot(config);
    run(milliseconds(500));
    Cycles seconds_read = kNever;
    const int handle = board().i2c_bus().add_observer([&](const I2cEvent& e) {
        if (e.kind == I2cEvent::Kind::Read && e.ack && seconds_read == kNever) seconds_read = e.time;
    });
    while (seconds_read == kNever && board().time().now() < seconds(2)) run(microseconds(10));
    board().i2c_bus().remove_observer(handle);
    ASSERT_NE(seconds_read, kNever);

    boot(config);  // the same run again, reset in the minutes byte
    const Cycles at = (seconds_read + microseconds(25)) / 8 * 8;
    board().faults().add("reset:at=" + std::to_string(at / 8) + "us");
    run(seconds(2));
    const auto after = lines(at);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().text, kFailed);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const ConsoleLine& l) { return l.text == kFailed; }), 1);
    expect_recovered(after, 15, 12, 3);
}

TEST_P(Recovery, AResetFaultMidReadRunsTheSameWithEverySpeedUpOnAndOff) {
    // The moment: a read's first data byte, found on a run with no fault.
    boot_at("12:34:00");
    run(milliseconds(1500));
    const Cycles sending = run_until_the_chip_sends();
    ASSERT_NE(sending, kNever);
    const Cycles at = (sending + microseconds(25)) / 8 * 8;  // whole microseconds
    std::vector<std::pair<std::uint8_t, Cycles>> console[2];
    std::vector<std::string> bus[2];
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast ? "every speed-up on" : "every speed-up off");
        BoardConfig config;
        config.rtc_minutes = 34, config.rtc_hours = 12;
        config.fast_forward = config.fast_stores = config.direct_hooks = fast == 1;
        boot(config);
        board().faults().add("reset:at=" + std::to_string(at / 8) + "us");
        const int handle = board().i2c_bus().add_observer([&bus, fast](const I2cEvent& e) {
            bus[fast].push_back(std::to_string(e.time) + " " + std::to_string(static_cast<int>(e.kind)) + " " +
                                std::to_string(e.byte) + (e.ack ? "+" : "-"));
        });
        run(seconds(3));
        board().i2c_bus().remove_observer(handle);
        for (const auto& b : board().console_bytes()) console[fast].emplace_back(b.byte, b.time);
        // The image started again at the reset, on a bus the chip holds.
        const auto after = lines(at);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front().text, kFailed);
        expect_recovered(after, 12, 34, 0);
    }
    EXPECT_EQ(console[0], console[1]);
    EXPECT_EQ(bus[0], bus[1]);
}

TEST_P(Recovery, SclHeldFor50msThenLetGo) {
    // Held in a transfer, I2C1 is stretched and its STOP comes once SCL is
    // let go; held between passes, the bus stays busy with no STOP, and only
    // a recovery frees it. Either way every pass during the hold fails, and
    // the time is back within two passes of its end.
    struct Case {
        const char* name;
        Cycles offset;  // after a read's START
    };
    const Case cases[] = {{"in the address byte", microseconds(5)},
                          {"in the data bytes", microseconds(400)},
                          {"between passes", milliseconds(50)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot_at("12:34:10");
        run(milliseconds(1500));
        const Cycles at = next_start_after(board().time().now(), c.offset);
        SclHold hold(board().i2c_bus().lines(), board().time());
        hold.hold_for(milliseconds(50));
        run(seconds(2));
        expect_held_then_recovered(at, at + milliseconds(50));
    }
}

TEST_P(Recovery, SclHeldAcrossARepeatedStartTheDriverGaveUpOnCostsOnlyThePassesOfTheHold) {
    // SCL held low for 100 ms from the middle of a read's repeated START:
    // the START waits, the driver gives up and withdraws it, and no START
    // (and no SB a later transfer could take for its own) follows once SCL
    // is let go.
    boot_at("12:34:10");
    run(milliseconds(1500));
    constexpr std::uint32_t kI2c1Cr1 = 0x40005400, kStart = 1u << 8;
    bool pointer_sent = false;
    Cycles restart_asked = kNever;
    const int events = board().i2c_bus().add_observer([&](const I2cEvent& e) {
        if (e.kind == I2cEvent::Kind::Write) pointer_sent = true;
    });
    const int accesses = board().mmio().add_observer([&](const RegisterAccess& a) {
        if (pointer_sent && a.write && a.address == kI2c1Cr1 && (a.value & kStart) && restart_asked == kNever)
            restart_asked = a.time;
    });
    while (restart_asked == kNever && board().time().now() < seconds(3)) run(microseconds(10));
    board().i2c_bus().remove_observer(events);
    board().mmio().remove_observer(accesses);
    ASSERT_NE(restart_asked, kNever);

    boot_at("12:34:10");                                  // the same run again, with the hold
    const Cycles held = restart_asked + microseconds(2);  // in the START's set-up
    SclHold hold(board().i2c_bus().lines(), board().time());
    board().time().at(held, [&hold] { hold.hold_for(milliseconds(100)); });
    run(seconds(3));
    expect_held_then_recovered(held, held + milliseconds(100));
}

TEST_P(Recovery, SclHeldForEverFailsEveryPassAndTheConsoleGoesOn) {
    boot_at("12:34:10");
    run(milliseconds(1500));
    const Cycles at = next_start_after(board().time().now(), microseconds(50));
    SclHold hold(board().i2c_bus().lines(), board().time());
    hold.hold_forever();
    run(seconds(4));  // TimeReached: nothing parks
    const auto after = lines(at);
    ASSERT_GE(after.size(), 4u);
    Cycles previous = at;
    for (const auto& l : after) {
        EXPECT_EQ(l.text, kFailed);
        EXPECT_LT(l.time - previous, seconds(1)) << "a console line at least once a second";
        previous = l.time;
    }
    EXPECT_LT(board().time().now() - previous, seconds(1));
}

// From the first clock by hand to I2C1 set up again: bounded, also when SCL
// never comes up (each wait for it gives up) or SDA never lets go.
TEST_P(Recovery, ARecoveryTakesUnderAMillisecond) {
    class FirstEdge : public I2cLineWatcher {
    public:
        void on_line(I2cLine, bool, Cycles when) override {
            if (first == kNever) first = when;
        }
        Cycles first = kNever;
    };
    for (const char* fault : {"SDA stuck", "SCL held", "SDA held for ever"}) {
        SCOPED_TRACE(fault);
        boot_at("12:34:10");
        run(milliseconds(1500));
        I2cLines& bus_lines = board().i2c_bus().lines();
        StuckSdaSlave stuck(bus_lines);
        SclHold hold(bus_lines, board().time());
        const auto forever = bus_lines.add_driver("SDA held for ever");
        const std::string f = fault;
        if (f == "SDA stuck") stuck.engage();
        if (f == "SCL held") hold.hold_forever();
        if (f == "SDA held for ever") bus_lines.hold(forever, I2cLine::Sda, true);
        // The first line change after the fault is the recovery's first clock.
        FirstEdge edge;
        bus_lines.add_watcher(&edge);
        const RunResult r = board().run_until("i2c_init", seconds(1));
        bus_lines.remove_watcher(&edge);
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
        ASSERT_NE(edge.first, kNever);
        EXPECT_LT(board().time().now() - edge.first, milliseconds(1));
        bus_lines.hold(forever, I2cLine::Sda, false);
    }
}

TW_INSTANTIATE_BUILDS(Recovery);

}  // namespace
}  // namespace tw::test
