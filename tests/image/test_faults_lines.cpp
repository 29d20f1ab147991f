// Each fault on the lines themselves, on the real images through the fault
// plan: what the console shows, how many passes it costs, and the flags the
// glitch (BERR) and the lost arbitration (ARLO) leave in I2C1 until the
// firmware clears them.
#include <algorithm>
#include <iostream>

#include "board/faults.h"
#include "fault_watch.h"
#include "image_fixture.h"
#include "periph/i2c.h"

namespace tw::test {
namespace {

constexpr const char* kFailed = "RTC read failed";

// When an SR1 flag was first seen set from a time on, and when it was seen
// clear again after that; sampled every microsecond of board time.
class FlagWatch {
public:
    FlagWatch(Board& board, std::uint32_t flag, Cycles from, Cycles until) : board_(board), flag_(flag), until_(until) {
        board_.time().at(from, [this] { sample(); });
    }
    Cycles set_at() const { return set_at_; }
    Cycles cleared_at() const { return cleared_at_; }

private:
    void sample() {
        const bool set = (board_.bus_master().peek(I2c::SR1) & flag_) != 0;
        const Cycles now = board_.time().now();
        if (set && set_at_ == kNever) set_at_ = now;
        if (!set && set_at_ != kNever && cleared_at_ == kNever) cleared_at_ = now;
        if (cleared_at_ == kNever && now < until_) board_.time().after(microseconds(1), [this] { sample(); });
    }
    Board& board_;
    std::uint32_t flag_;
    Cycles until_;
    Cycles set_at_ = kNever;
    Cycles cleared_at_ = kNever;
};

class LineFaults : public ImageTest {
protected:
    void start(const std::string& fault) {
        watch_.reset();
        boot();
        watch_ = std::make_unique<FaultWatch>(board());
        board().faults().add(fault);
    }
    void run_to(Cycles when) {
        const RunResult r = board().run_for(when - board().time().now());
        ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    }
    std::size_t failed_between(Cycles from, Cycles to) const {
        const auto all = watch_->lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const ConsoleLine& l) {
            return l.begin >= from && l.begin < to && l.text == kFailed;
        }));
    }

    std::unique_ptr<FaultWatch> watch_;
};

// The fault matrix: each kind, the failed passes it costs (at least, at
// most), and the flag it must leave set for the firmware to clear. Each
// costs the pass that meets it: a glitch changes no bit I2C1 samples, but
// the clock chip takes its START or STOP as one and starts over, so the
// address it was reading goes unanswered.
struct LineCase {
    const char* fault;
    std::size_t min_failed, max_failed;
    std::uint32_t flag;  // 0: none looked at
};

constexpr LineCase kMatrix[] = {
    {"stuck-sda:at=1s", 1, 1, 0},
    {"scl-low:at=1s,for=30ms", 1, 1, 0},
    {"scl-low:at=1s,for=450ms", 2, 4, 0},
    {"glitch:at=1s,condition=start", 1, 1, I2c::kSr1Berr},
    {"glitch:at=1s,condition=stop", 1, 1, I2c::kSr1Berr},
    {"arbitration:at=1s", 1, 1, I2c::kSr1Arlo},
};

TEST_P(LineFaults, EachKindCostsItsPassesAndTheTimeLinesComeBackWithin2) {
    for (const LineCase& c : kMatrix) {
        SCOPED_TRACE(c.fault);
        start(c.fault);
        std::unique_ptr<FlagWatch> flag;
        if (c.flag) flag = std::make_unique<FlagWatch>(board(), c.flag, seconds(1), seconds(3));
        run_to(seconds(4));
        const std::size_t failed = failed_between(seconds(1), seconds(4));
        EXPECT_GE(failed, c.min_failed);
        EXPECT_LE(failed, c.max_failed);
        EXPECT_EQ(failed_between(0, seconds(1)), 0u);
        if (flag) {
            ASSERT_NE(flag->set_at(), kNever) << "the flag was never set";
            EXPECT_LT(flag->set_at(), seconds(1) + milliseconds(250));
            ASSERT_NE(flag->cleared_at(), kNever) << "the firmware never cleared the flag";
            EXPECT_LT(flag->cleared_at() - flag->set_at(), milliseconds(250));  // by the next pass at the latest
        }
        watch_->check(board().faults().ended_at());
        std::cout << GetParam() << " image: " << c.fault << ": " << failed << " failed pass(es)\n";
    }
}

// SCL held low for ever from power-up: no address ever reaches the bus,
// yet the scan ends, every pass fails with its line, and the console never
// goes a second without one.
TEST_P(LineFaults, SclHeldLowForEverFromPowerUpFailsEveryPassAndTheConsoleGoesOn) {
    start("scl-low:at=0s,for=forever");
    run_to(seconds(4));
    const auto all = watch_->lines();
    ASSERT_GE(all.size(), 4u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_FALSE(all[i].text.starts_with("Found")) << all[i].text;
        EXPECT_LE(all[i].end - all[i - 1].end, seconds(1)) << all[i].text;
    }
    EXPECT_EQ(all.back().text, kFailed);
    EXPECT_GE(failed_between(0, seconds(4)), 3u);
}

// A glitch while the bus is idle waits for the next transfer's first byte:
// no fault ever goes unseen, whatever the firmware is doing at its time.
TEST_P(LineFaults, AGlitchAtAnyMomentOfAPassLandsInTheNextTransfer) {
    for (const Cycles offset : {Cycles{0}, microseconds(137), milliseconds(3), milliseconds(61)}) {
        SCOPED_TRACE(offset);
        const Cycles at = seconds(1) + offset;
        start("glitch:at=" + std::to_string(at / microseconds(1)) + "us,condition=start");
        FlagWatch berr(board(), I2c::kSr1Berr, at, seconds(3));
        run_to(seconds(3));
        ASSERT_NE(berr.set_at(), kNever);
        EXPECT_LT(berr.set_at() - at, milliseconds(250));
        EXPECT_NE(berr.cleared_at(), kNever);
        EXPECT_EQ(failed_between(0, seconds(3)), 1u) << "the clock chip starts over at the glitch: that pass fails";
        watch_->check(board().faults().ended_at());
    }
}

TW_INSTANTIATE_BUILDS(LineFaults);

}  // namespace
}  // namespace tw::test
