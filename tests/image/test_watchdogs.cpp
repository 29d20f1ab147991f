// Both watchdogs reset an image that refreshed them for a while and then
// stopped: RCC_CSR tells each start's cause (an internal reset with PINRSTF
// beside its own flag), and each reset comes when the count from the last
// refresh runs out.
#include <string>

#include "image_fixture.h"

namespace tw::test {
namespace {

class Watchdogs : public ImageTest {};

TEST_P(Watchdogs, EachResetsTheChipWhenNoLongerRefreshedWithItsFlag) {
    boot({}, "watchdogs");
    constexpr std::uint32_t kIwdgKr = 0x40003000, kWwdgCr = 0x40002C00, kRccCsr = 0x40021024;
    std::vector<Cycles> boots, reloads, refreshes;
    board().mmio().add_observer([&](const RegisterAccess& a) {
        if (!a.write) return;
        if (a.address == kRccCsr && a.value == 1u << 24) boots.push_back(a.time);
        if (a.address == kIwdgKr && a.value == 0xAAAA) reloads.push_back(a.time);
        if (a.address == kWwdgCr) refreshes.push_back(a.time);
    });
    const RunResult r = board().run_for(seconds(1));
    ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    std::string text = board().console_text();
    const std::string expected =
        "boot PINRSTF PORRSTF\n"
        "iwdg reload 1\niwdg reload 2\niwdg reload 3\niwdg reload 4\niwdg reload 5\n"
        "iwdg reload 6\niwdg reload 7\niwdg reload 8\niwdg reload 9\niwdg reload 10\n"
        "boot PINRSTF IWDGRSTF\n"
        "wwdg refresh 1\nwwdg refresh 2\nwwdg refresh 3\n"
        "boot PINRSTF WWDGRSTF\n"
        "idle 1\n";
    ASSERT_GE(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    ASSERT_EQ(boots.size(), 3u);
    ASSERT_EQ(reloads.size(), 10u);
    ASSERT_EQ(refreshes.size(), 4u) << "the activation and three refreshes";
    // Each start takes the same cycles from reset to its first access of CSR's flags.
    const Cycles start_up = boots[0];
    // The IWDG: RLR 99 at /4 from the LSI edge after the last reload.
    const Cycles iwdg_reset = boots[1] - start_up;
    EXPECT_GE(iwdg_reset, reloads.back() + 100 * 4 * Iwdg::kLsiPeriod);
    EXPECT_LE(iwdg_reset, reloads.back() + 100 * 4 * Iwdg::kLsiPeriod + Iwdg::kLsiPeriod);
    // The WWDG: 0x7F written, T6 falls 64 counts of 4096 x 8 PCLK1 cycles
    // later; the core resets at the end of the block under way (a round of
    // the image's count loop, 4 cycles).
    const Cycles wwdg_due = refreshes.back() + 64 * Wwdg::kPrescaler * 8;
    EXPECT_GE(boots[2] - start_up, wwdg_due);
    EXPECT_LE(boots[2] - start_up, wwdg_due + 4);
    // Each refresh came once the counter was at the window (0x60): 31 counts after the one before.
    for (std::size_t k = 1; k < refreshes.size(); ++k)
        EXPECT_GE(refreshes[k] - refreshes[k - 1], 31 * Wwdg::kPrescaler * 8) << k;
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(Watchdogs);

}  // namespace
}  // namespace tw::test
