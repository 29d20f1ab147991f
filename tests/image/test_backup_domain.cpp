// The backup domain on the board: an image counting its starts in BKP_DR1
// counts on through every reset of the chip (NRST, SYSRESETREQ, a watchdog,
// BKPRST) and starts from 1 again at a power-up.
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

TW_INSTANTIATE_BUILDS(BackupDomain);

}  // namespace
}  // namespace tw::test
