// The backup domain on the board: an image counting its starts in BKP_DR1
// counts on through every reset of the chip (NRST, SYSRESETREQ, a watchdog,
// BKPRST) and starts from 1 again at a power-up; the RTC it starts on the
// LSE counts its seconds on through a reset.
#include <string>

#include "image_fixture.h"

namespace tw::test {
namespace {

class BackupDomain : public ImageTest {
protected:
    // The console's "boots N" lines so far.
    std::vector<std::string> boots() {
        std::vector<std::string> lines;
        const std::string text = board().console_text();
        for (std::size_t at = text.find("boots "); at != std::string::npos; at = text.find("boots ", at + 1))
            lines.push_back(text.substr(at, text.find('\n', at) - at));
        return lines;
    }
};

TEST_P(BackupDomain, TheCountGoesOnThroughEveryResetOfTheChipAndStartsAfreshAtPowerUp) {
    boot({}, "backup-boots");
    constexpr std::uint32_t kDr1 = 0x40006C04, kApb1rstr = 0x40021010, kBkpRst = 1u << 27;
    board().run_for(milliseconds(20));
    board().reset(ResetCause::Pin);
    board().run_for(milliseconds(20));
    board().reset(ResetCause::Software);
    board().run_for(milliseconds(20));
    board().reset(ResetCause::IndependentWatchdog);
    board().run_for(milliseconds(20));
    EXPECT_EQ(boots(), (std::vector<std::string>{"boots 1", "boots 2", "boots 3", "boots 4"}));
    // The backup interface's reset leaves the data.
    board().mmio().write(kApb1rstr, 4, kBkpRst);
    board().mmio().write(kApb1rstr, 4, 0);
    EXPECT_EQ(board().mmio().peek(kDr1, 4), 4u);
    // A power-up without a battery: the count from 1.
    board().load(image_path(GetParam(), "backup-boots"));
    board().run_for(milliseconds(20));
    EXPECT_EQ(board().mmio().peek(kDr1, 4), 1u);
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(BackupDomain, TheRtcStartedOnTheLseCountsSecondsOnThroughAReset) {
    boot({}, "backup-boots");
    board().run_for(milliseconds(3200));
    board().reset(ResetCause::Pin);
    board().run_for(milliseconds(1000));
    std::string text;
    std::vector<std::pair<std::string, Cycles>> lines;
    for (const ConsoleByte& b : board().console_bytes()) {
        if (b.byte == '\n') {
            lines.emplace_back(text, b.time);
            text.clear();
        } else {
            text += static_cast<char>(b.byte);
        }
    }
    std::vector<std::string> said;
    for (const auto& [line, at] : lines) said.push_back(line);
    // The LSE's 1 s start-up, then DIV runs down from its reset value 0x8000
    // before the first second; after the reset the image finds RTCEN set and
    // reads on.
    EXPECT_EQ(said, (std::vector<std::string>{"boots 1", "rtc 0", "rtc 1", "rtc 2", "boots 2", "rtc 2", "rtc 3"}));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_GT(lines[1].second, seconds(1)) << "after the LSE's start-up";
    // Each second flag is printed the same short while after it: a second
    // apart within a poll of the flag, through the reset too.
    for (const auto& [from, to] : {std::pair{2, 3}, std::pair{3, 6}}) {
        const Cycles apart = lines[static_cast<std::size_t>(to)].second - lines[static_cast<std::size_t>(from)].second;
        EXPECT_GE(apart + 8, seconds(1)) << from << " to " << to;
        EXPECT_LE(apart, seconds(1) + 8) << from << " to " << to;
    }
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(BackupDomain);

}  // namespace
}  // namespace tw::test
