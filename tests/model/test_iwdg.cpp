// The independent watchdog's registers and timing: the key sequence that
// guards PR and RLR, SR's update flags for their 5 LSI cycles, and the reset
// due (count + 1) prescaled ticks after the LSI edge that follows a start or
// a reload, as one scheduled event.
#include <gtest/gtest.h>

#include <sstream>

#include "periph/iwdg.h"

namespace tw {
namespace {

constexpr Cycles kLsi = Iwdg::kLsiPeriod;  // 200 core cycles at 40 kHz

class IwdgTest : public ::testing::Test {
protected:
    IwdgTest() : diag_(log_), iwdg_(0x40003000, time_, diag_) {
        iwdg_.on_expiry([this] { expired_at_.push_back(time_.now()); });
        iwdg_.reset();
    }
    void key(std::uint32_t k) { iwdg_.write(Iwdg::KR, k); }
    // The first LSI edge at or after `t`, for a watchdog started at `start`.
    static Cycles edge(Cycles start, Cycles t) { return start + (t - start + kLsi - 1) / kLsi * kLsi; }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Iwdg iwdg_;
    std::vector<Cycles> expired_at_;
};

TEST_F(IwdgTest, PrAndRlrTakeWritesOnlyAfterTheUnlockKeyAndWhileNoUpdateIsUnderWay) {
    EXPECT_EQ(iwdg_.read(Iwdg::RLR), 0xFFFu);
    iwdg_.write(Iwdg::PR, 3);
    EXPECT_EQ(iwdg_.read(Iwdg::PR), 0u) << "locked";
    EXPECT_NE(log_.str().find("IWDG: PR written without the unlock key 0x5555 in KR: the write is ignored"),
              std::string::npos)
        << log_.str();
    key(Iwdg::kKeyUnlock);
    iwdg_.write(Iwdg::PR, 0xFFFF'FFFF);
    EXPECT_EQ(iwdg_.read(Iwdg::PR), 7u) << "3 bits";
    EXPECT_EQ(iwdg_.read(Iwdg::SR), Iwdg::kSrPvu);
    iwdg_.write(Iwdg::PR, 2);
    EXPECT_EQ(iwdg_.read(Iwdg::PR), 7u) << "ignored while PVU is set";
    iwdg_.write(Iwdg::RLR, 0x1234);
    EXPECT_EQ(iwdg_.read(Iwdg::RLR), 0x234u) << "12 bits";
    EXPECT_EQ(iwdg_.read(Iwdg::SR), Iwdg::kSrPvu | Iwdg::kSrRvu);
    time_.advance(Iwdg::kUpdateLsiCycles * kLsi - 1);
    EXPECT_EQ(iwdg_.read(Iwdg::SR), Iwdg::kSrPvu | Iwdg::kSrRvu) << "5 LSI cycles less one core cycle";
    time_.advance(1);
    EXPECT_EQ(iwdg_.read(Iwdg::SR), 0u) << "both written at the same board time";
    // Any other key locks them again; the reload key too.
    for (const std::uint32_t other : {0x1234u, Iwdg::kKeyReload}) {
        key(Iwdg::kKeyUnlock);
        key(other);
        iwdg_.write(Iwdg::RLR, 5);
        EXPECT_EQ(iwdg_.read(Iwdg::RLR), 0x234u) << std::hex << other;
    }
    // KR reads 0, and nothing reads the counter: the block has no such register.
    key(Iwdg::kKeyStart);
    EXPECT_EQ(iwdg_.read(Iwdg::KR), 0u);
    EXPECT_EQ(iwdg_.peek(0x10), 0u);
}

TEST_F(IwdgTest, TheResetComesCountPlusOneTicksAfterTheLsiEdgeThatFollowsAStartOrReload) {
    struct Case {
        std::uint32_t pr, rlr;
    };
    for (const Case c : {Case{0, 0}, Case{0, 0xFFF}, Case{2, 99}, Case{6, 1}, Case{7, 1}}) {
        SCOPED_TRACE(::testing::Message() << "PR " << c.pr << " RLR " << c.rlr);
        iwdg_.reset();
        expired_at_.clear();
        const Cycles div = Cycles{4} << (c.pr > 6 ? 6 : c.pr);
        time_.advance(37);  // off any edge
        const Cycles start = time_.now();
        key(Iwdg::kKeyStart);
        // Counting from 0xFFF at /4 until the new values arrive.
        EXPECT_EQ(iwdg_.reset_due(), start + 4096 * 4 * kLsi);
        key(Iwdg::kKeyUnlock);
        iwdg_.write(Iwdg::PR, c.pr);
        iwdg_.write(Iwdg::RLR, c.rlr);
        time_.advance(Iwdg::kUpdateLsiCycles * kLsi + kLsi + 3);
        ASSERT_EQ(iwdg_.read(Iwdg::SR), 0u);
        key(Iwdg::kKeyReload);
        const Cycles due = edge(start, time_.now()) + (Cycles{c.rlr} + 1) * div * kLsi;
        EXPECT_EQ(iwdg_.reset_due(), due);
        // Refreshed three times, a tick before each would run out.
        for (int i = 0; i < 3; ++i) {
            time_.advance_to(iwdg_.reset_due() - 1);
            key(Iwdg::kKeyReload);
        }
        const Cycles last = edge(start, time_.now()) + (Cycles{c.rlr} + 1) * div * kLsi;
        time_.advance_to(last - 1);
        EXPECT_TRUE(expired_at_.empty());
        time_.advance(1);
        EXPECT_EQ(expired_at_, std::vector<Cycles>{last});
        EXPECT_EQ(iwdg_.reset_due(), kNever);
    }
}

TEST_F(IwdgTest, ANewDividerCountsOnFromTheTicksAlreadyCountedAndAResetStopsIt) {
    const Cycles start = time_.now();
    key(Iwdg::kKeyStart);
    // 1000 ticks of /4 counted: 4096 - 1000 = 3096 left, then 3097 at /8.
    time_.advance(1000 * 4 * kLsi - Iwdg::kUpdateLsiCycles * kLsi);
    key(Iwdg::kKeyUnlock);
    iwdg_.write(Iwdg::PR, 1);
    time_.advance(Iwdg::kUpdateLsiCycles * kLsi);
    EXPECT_EQ(iwdg_.reset_due(), start + 1000 * 4 * kLsi + 3096 * 8 * kLsi);
    // The writes before the start: a start does not stop it, a reset does.
    key(Iwdg::kKeyStart);
    EXPECT_EQ(iwdg_.reset_due(), start + 1000 * 4 * kLsi + 3096 * 8 * kLsi);
    iwdg_.reset();
    EXPECT_EQ(iwdg_.reset_due(), kNever);
    EXPECT_FALSE(iwdg_.running());
    EXPECT_EQ(iwdg_.read(Iwdg::PR), 0u);
}

}  // namespace
}  // namespace tw
