// A driver with no I2C1 at all: an image that clocks PB6 and PB7 by software
// sets the clock chip and reads it back, as it would on a board.
#include <cstdio>
#include <string>
#include <vector>

#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class BitBang : public ImageTest {
protected:
    std::vector<std::string> console_lines() const {
        std::vector<std::string> out(1);
        for (const ConsoleByte& b : board_->console_bytes()) {
            if (b.byte == '\r') continue;
            if (b.byte == '\n')
                out.emplace_back();
            else
                out.back() += static_cast<char>(b.byte);
        }
        out.pop_back();  // the line under way
        return out;
    }
};

TEST_P(BitBang, ASoftwareMasterSetsTheClockChipAndReadsItTick) {
    boot({}, "bitbang-rtc");
    BusLog log(board().i2c_bus());
    const RunResult r = board().run_for(milliseconds(2500));
    ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;

    const std::vector<Transaction> transactions = log.transactions();
    ASSERT_GE(transactions.size(), 6u);
    // The probe of an address nobody has goes unanswered; then the set.
    const auto probe = transactions[0].addresses();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].address, 0x50);
    EXPECT_FALSE(probe[0].ack);
    ASSERT_TRUE(transactions[1].is_register_write(0x68));
    EXPECT_EQ(transactions[1].written(), (std::vector<std::uint8_t>{0x00, 0x58, 0x59, 0x23}));

    // Each read prints what went over the bus, and the chip counts on from
    // the set: 23:59:58, a second later 23:59:59, then midnight.
    const std::vector<std::string> lines = console_lines();
    ASSERT_EQ(lines.size(), transactions.size() - 1);
    EXPECT_EQ(lines[0], "bitbang: 0x50 no answer");
    std::vector<std::string> seen;
    for (std::size_t i = 2; i < transactions.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(transactions[i].is_register_read(0x68));
        const auto bytes = transactions[i].read();
        ASSERT_EQ(bytes.size(), 3u);
        char text[32];
        std::snprintf(text, sizeof text, "bitbang: %02x:%02x:%02x", bytes[2], bytes[1], bytes[0]);
        EXPECT_EQ(lines[i - 1], text);
        if (seen.empty() || seen.back() != text) seen.push_back(text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"bitbang: 23:59:58", "bitbang: 23:59:59", "bitbang: 00:00:00"}));
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(BitBang);

}  // namespace
}  // namespace tw::test
