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
    // later; the core resets at the first instruction boundary at or after
    // it, in the image's count loop (SUBS 1 cycle, a taken BNE 3) at most 2
    // cycles later (it was the end of the block under way, up to 4).
    const Cycles wwdg_due = refreshes.back() + 64 * Wwdg::kPrescaler * 8;
    EXPECT_GE(boots[2] - start_up, wwdg_due);
    EXPECT_LE(boots[2] - start_up, wwdg_due + 2);
    // Each refresh came once the counter was at the window (0x60): 31 counts after the one before.
    for (std::size_t k = 1; k < refreshes.size(); ++k)
        EXPECT_GE(refreshes[k] - refreshes[k - 1], 31 * Wwdg::kPrescaler * 8) << k;
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(Watchdogs);

// Each reset lands at its exact board time: the image lets each watchdog
// run out while the core runs a straight line of one-cycle NOPs, where every
// core cycle is an instruction boundary, so the chip starts again at the very
// cycle the count runs out; with every speed-up on and with all of them off.
class WatchdogEdge : public ImageTest {};

TEST_P(WatchdogEdge, EachResetLandsAtTheCycleItsCountRunsOut) {
    constexpr std::uint32_t kIwdgKr = 0x40003000, kWwdgCr = 0x40002C00, kRccCsr = 0x40021024;
    for (const bool speed_ups : {true, false}) {
        SCOPED_TRACE(speed_ups ? "every speed-up on" : "every speed-up off");
        BoardConfig config;
        config.fast_stores = config.fast_forward = config.direct_hooks = speed_ups;
        boot(config, "watchdog-edge");
        std::vector<Cycles> boots;
        Cycles started = 0, reloaded = 0, activated = 0;
        board().mmio().add_observer([&](const RegisterAccess& a) {
            if (!a.write && a.address == kRccCsr) boots.push_back(a.time);
            if (a.write && a.address == kIwdgKr && a.value == Iwdg::kKeyStart) started = a.time;
            if (a.write && a.address == kIwdgKr && a.value == Iwdg::kKeyReload) reloaded = a.time;
            if (a.write && a.address == kWwdgCr) activated = a.time;
        });
        ASSERT_EQ(board().run_for(milliseconds(5)).reason, StopReason::TimeReached);
        ASSERT_EQ(boots.size(), 3u);
        // From each reset to its first read of CSR: the same cycles each start.
        const Cycles start_up = boots[0];
        // The IWDG: RLR 0 at /4 is one tick of 4 LSI periods from the LSI
        // edge at or after the reload (the LSI's edges from the start key).
        const Cycles lsi = Iwdg::kLsiPeriod;
        const Cycles edge = started + (reloaded - started + lsi - 1) / lsi * lsi;
        EXPECT_EQ(boots[1] - start_up, edge + 4 * lsi);
        // The WWDG: T 0x40 steps to 0x3F one count (4096 PCLK1 cycles, 8 MHz) after the write.
        EXPECT_EQ(boots[2] - start_up, activated + Wwdg::kPrescaler);
        EXPECT_EQ(diagnostics(), "");
    }
}

TW_INSTANTIATE_BUILDS(WatchdogEdge);

}  // namespace
}  // namespace tw::test
