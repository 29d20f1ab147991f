// TIM2 channel 1 driving PA0 in an image's PWM set-up, measured on the
// waveform as a logic analyser would: the period (the update rate) and the
// time high, for each mode, polarity and alignment, exact to the timer clock.
#include <sstream>

#include "board/waveforms.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// The changes of one line in a VCD, in board cycles, after its first value.
std::vector<std::pair<Cycles, bool>> line_changes(const std::string& vcd, const std::string& name) {
    std::istringstream in(vcd);
    std::string id, line;
    std::vector<std::pair<Cycles, bool>> changes;
    Cycles now = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w, var_id, var_name;
        if (line.starts_with("$var")) {
            words >> w >> w >> w >> var_id >> var_name;
            if (var_name == name) id = var_id;
        } else if (line.starts_with("#")) {
            now = std::stoull(line.substr(1)) / VcdWriter::kNsPerCycle;
        } else if (!id.empty() && (line[0] == '0' || line[0] == '1') && line.substr(1) == id) {
            changes.emplace_back(now, line[0] == '1');
        }
    }
    return changes;
}

class Pwm : public ImageTest {};

TEST_P(Pwm, PeriodAndDutyOnTheWaveformFollowTheModeExactly) {
    constexpr std::uint32_t kPwm1 = 6u << 4, kPwm2 = 7u << 4, kToggle = 3u << 4, kPreload = 1u << 3;
    constexpr std::uint32_t kCc1e = 1, kCc1p = 2, kDir = 1u << 4, kCms1 = 1u << 5;
    struct Case {
        const char* name;
        std::uint32_t ccmr1, ccer, cr1, psc, arr, ccr1;
        Cycles period, high;  // in board cycles (8 MHz)
    };
    const Case cases[] = {
        // 1 MHz counter clock, 1000 counts: 1 kHz; CCR1 250: 25% high.
        {"PWM1", kPwm1 | kPreload, kCc1e, 0, 7, 999, 250, 8000, 2000},
        {"PWM2", kPwm2 | kPreload, kCc1e, 0, 7, 999, 250, 8000, 6000},
        {"PWM1 active low", kPwm1 | kPreload, kCc1e | kCc1p, 0, 7, 999, 250, 8000, 6000},
        {"PWM1 counting down", kPwm1 | kPreload, kCc1e, kDir, 7, 999, 250, 8000, 2008},
        // Center-aligned: 999 counts up and 999 down.
        {"PWM1 center-aligned", kPwm1 | kPreload, kCc1e, kCms1, 7, 999, 250, 15984, 4000},
        {"toggle", kToggle, kCc1e, 0, 0, 3999, 1000, 8000, 4000},
        {"PWM1 at the full timer clock", kPwm1 | kPreload, kCc1e, 0, 0, 9, 3, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot({}, "pwm");
        ASSERT_EQ(board().run_until("main", milliseconds(10)).reason, StopReason::Breakpoint);
        const std::uint32_t config = sym("pwm_config");
        for (std::uint32_t i = 0; const std::uint32_t v : {c.ccmr1, c.ccer, c.cr1, c.psc, c.arr, c.ccr1})
            board().cpu().write32(config + 4 * i++, v);
        std::ostringstream out;
        {
            VcdWriter vcd(out);
            BoardWaveforms waves(board(), vcd, {"TIM2"});
            ASSERT_EQ(board().run_for(milliseconds(20)).reason, StopReason::TimeReached);
            ASSERT_TRUE(vcd.finish(board().time().now()));
        }
        const auto changes = line_changes(out.str(), BoardWaveforms::channel_signal("TIM2", 0));
        ASSERT_GT(changes.size(), 8u) << out.str().substr(0, 400);
        // The last whole periods: rises a period apart, each high for its time.
        std::vector<Cycles> rises, falls;
        for (const auto& [when, high] : changes) (high ? rises : falls).push_back(when);
        ASSERT_GE(rises.size(), 3u);
        for (std::size_t i = rises.size() - 3; i + 1 < rises.size(); ++i) {
            EXPECT_EQ(rises[i + 1] - rises[i], c.period);
            const auto fall = std::upper_bound(falls.begin(), falls.end(), rises[i]);
            ASSERT_NE(fall, falls.end());
            EXPECT_EQ(*fall - rises[i], c.high);
        }
        // PA0 reads the pin the timer drives; its ODR is the port's own.
        const Gpio& pa = board().model<Gpio>("GPIOA");
        EXPECT_EQ(pa.peek(Gpio::IDR) & 1u, changes.back().second ? 1u : 0u);
        EXPECT_EQ(pa.peek(Gpio::ODR) & 1u, 0u);
        EXPECT_EQ(diagnostics(), "");
    }
}

TEST_P(Pwm, TheImageCountsTheUpdatesAtTheirRate) {
    boot({}, "pwm");
    ASSERT_EQ(board().run_for(seconds(3) + milliseconds(5)).reason, StopReason::TimeReached);
    std::vector<Cycles> line_ends;
    for (const ConsoleByte& b : board().console_bytes())
        if (b.byte == '\n') line_ends.push_back(b.time);
    EXPECT_EQ(board().console_text(), "updates 1000\nupdates 2000\nupdates 3000\n");
    ASSERT_EQ(line_ends.size(), 3u);
    // 1000 updates of 1 ms each between lines, within a poll of the flag
    // (a debug build's poll takes longer).
    for (std::size_t i = 0; i + 1 < line_ends.size(); ++i) {
        EXPECT_GE(line_ends[i + 1] - line_ends[i] + 16, seconds(1));
        EXPECT_LE(line_ends[i + 1] - line_ends[i], seconds(1) + 16);
    }
}

TW_INSTANTIATE_BUILDS(Pwm);

}  // namespace
}  // namespace tw::test
