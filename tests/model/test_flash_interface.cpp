// The flash interface's registers: LATENCY checked against SYSCLK (reported
// once), the prefetch buffer switching only at a low clock, and the
// controller's key sequence, lock and lock-up on a wrong key.
#include <gtest/gtest.h>

#include <sstream>

#include "periph/flash_interface.h"

namespace tw {
namespace {

// Drives one FlashInterface through register writes and clock changes, then checks what it reads
// back, logs and signals. This helper builds the rates handed to set_clocks, leaving any other
// field of ClockRates at its default. The fixture sends diagnostics to a string stream that the
// tests search by message text, and counts the timing_changed signals. Register and key state
// carries over from step to step within a test, so the order of the writes is part of what is
// checked.
ClockRates at(std::uint32_t sysclk, std::uint32_t hclk, SysClockSource source = SysClockSource::Pll) {
    ClockRates r;
    r.source = source;
    r.sysclk = sysclk;
    r.hclk = hclk;
    return r;
}

class FlashTest : public ::testing::Test {
protected:
    // The clocks are set before the signal is connected, so this first setting cannot add to
    // timing_changes_. The members are built in declaration order: log_, then diag_ on top of it,
    // then flash_, which reports to diag_.
    FlashTest() : diag_(log_), flash_(0x40022000, diag_) {
        flash_.set_clocks(at(8'000'000, 8'000'000, SysClockSource::Hsi));
        flash_.timing_changed().connect([this] { ++timing_changes_; });
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto p = log_.str().find(text); p != std::string::npos; p = log_.str().find(text, p + 1)) ++n;
        return n;
    }

    std::ostringstream log_;
    Diagnostics diag_;
    FlashInterface flash_;
    int timing_changes_ = 0;
};

TEST_F(FlashTest, ALatencyTooSmallForSysclkIsReportedOnce) {
    EXPECT_EQ(flash_.read(FlashInterface::ACR), 0x30u) << "prefetch on from reset";
    struct Case {
        std::uint32_t sysclk;
        unsigned latency;
        bool reported;
    };
    // Each row gets its own log and interface, because a report is made once per interface and
    // would hide a later row's. The rows sit on the limits, 24, 48 and 72 MHz for 0, 1 and 2 wait
    // states, and 1 MHz past the first two.
    for (const Case c : {Case{24'000'000, 0, false}, Case{48'000'000, 1, false}, Case{72'000'000, 2, false},
                         Case{25'000'000, 0, true}, Case{49'000'000, 1, true}}) {
        std::ostringstream log;
        Diagnostics diag(log);
        FlashInterface flash(0x40022000, diag);
        flash.write(FlashInterface::ACR, 0x10 | c.latency);
        flash.set_clocks(at(c.sysclk, c.sysclk));
        EXPECT_EQ(log.str().find("ACR.LATENCY") != std::string::npos, c.reported) << c.sysclk << log.str();
    }
    // Raising the clock before the wait states, as firmware must not.
    flash_.set_clocks(at(72'000'000, 72'000'000));
    // The set_clocks call above has already caused the report, with LATENCY still 0. This goes
    // back through a valid setting and repeats the mistake, which must add no second message.
    flash_.write(FlashInterface::ACR, 0x12);
    flash_.set_clocks(at(8'000'000, 8'000'000));
    flash_.write(FlashInterface::ACR, 0x10);
    flash_.set_clocks(at(72'000'000, 72'000'000));
    EXPECT_EQ(count("FLASH: ACR.LATENCY = 0 at a SYSCLK of 72 MHz; the chip needs 2 wait states"), 1u) << log_.str();
    EXPECT_EQ(flash_.wait_states(), 0u);
}

TEST_F(FlashTest, ThePrefetchBufferSwitchesOnlyBelow24MhzWithoutAnAhbPrescaler) {
    flash_.write(FlashInterface::ACR, 0x00);
    EXPECT_EQ(flash_.read(FlashInterface::ACR), 0x00u) << "PRFTBS follows at 8 MHz";
    EXPECT_FALSE(flash_.prefetch_on());
    flash_.set_clocks(at(8'000'000, 4'000'000, SysClockSource::Hsi));
    flash_.write(FlashInterface::ACR, 0x10);
    EXPECT_EQ(flash_.read(FlashInterface::ACR), 0x10u) << "an AHB prescaler: the buffer stays off";
    flash_.set_clocks(at(72'000'000, 72'000'000));
    // The only ACR write of this test made at 24 MHz or more, so the message looked for at the end
    // belongs here.
    flash_.write(FlashInterface::ACR, 0x12);
    EXPECT_FALSE(flash_.prefetch_on());
    flash_.set_clocks(at(16'000'000, 16'000'000));
    flash_.write(FlashInterface::ACR, 0x11);
    // 0x31 is the enable bit 0x10, the status bit 0x20 that follows the buffer itself, and LATENCY
    // 1.
    EXPECT_EQ(flash_.read(FlashInterface::ACR), 0x31u);
    EXPECT_TRUE(flash_.prefetch_on());
    // Neither the clock changes nor the 0x10 write that left the buffer off may count, since the
    // timing stayed the same.
    EXPECT_EQ(timing_changes_, 3) << "off, LATENCY 2, on with LATENCY 1";
    EXPECT_NE(log_.str().find("FLASH: ACR.PRFTBE changed at a SYSCLK of 24 MHz or more"), std::string::npos);
}

TEST_F(FlashTest, TheKeysUnlockTheControllerAndAWrongOneLocksItUntilReset) {
    constexpr std::uint32_t kLock = 1u << 7, kOptwre = 1u << 9, kErrie = 1u << 10;
    flash_.write(FlashInterface::CR, kErrie);
    EXPECT_EQ(flash_.read(FlashInterface::CR), kLock) << "locked: the write is ignored";
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey1);
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(flash_.read(FlashInterface::CR), 0u);
    // The option bytes have a key register of their own that takes the same two keys; after it, CR
    // keeps OPTWRE.
    flash_.write(FlashInterface::OPTKEYR, FlashInterface::kKey1);
    flash_.write(FlashInterface::OPTKEYR, FlashInterface::kKey2);
    flash_.write(FlashInterface::CR, kOptwre | kErrie);
    EXPECT_EQ(flash_.read(FlashInterface::CR), kOptwre | kErrie);
    flash_.write(FlashInterface::CR, kLock);
    EXPECT_EQ(flash_.read(FlashInterface::CR), kLock) << "LOCK locks again, OPTWRE falls";
    // A wrong second key: locked until the next reset, the right keys included.
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey1);
    flash_.write(FlashInterface::KEYR, 0x12345678);
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey1);
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(flash_.read(FlashInterface::CR), kLock);
    EXPECT_NE(log_.str().find("FLASH: a wrong key sequence"), std::string::npos);
    flash_.reset();
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey1);
    flash_.write(FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(flash_.read(FlashInterface::CR), 0u);
    // Programming is reported, not done.
    flash_.write(FlashInterface::CR, 1);
    EXPECT_NE(log_.str().find("FLASH: CR.PG = 0x1 is not modelled"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace tw
