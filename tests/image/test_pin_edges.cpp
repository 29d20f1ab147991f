// A pin driven from outside, as the firmware sees it: PA0's rising edges
// caught by EXTI line 0 at the instant the level changes and polled in PR,
// PA0's configuration locked by LCKR, PC13 toggled at each edge; the pins'
// levels in the waveform; the same through the command line's --pin and a
// scenario; and a button's press taken as its EXTI interrupt.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "board/run_control.h"
#include "board/run_loop.h"
#include "board/scenario.h"
#include "board/waveforms.h"
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class PinEdges : public ImageTest {};

// The console's lines with the board time of each line's first byte.
std::vector<std::pair<Cycles, std::string>> lines(const Board& board) {
    std::vector<std::pair<Cycles, std::string>> out;
    bool fresh = true;
    for (const ConsoleByte& b : board.console_bytes()) {
        if (fresh) out.emplace_back(b.time, "");
        fresh = b.byte == '\n';
        if (!fresh) out.back().second += static_cast<char>(b.byte);
    }
    return out;
}

TEST_P(PinEdges, EachRisingEdgeFromOutsideIsCaughtAtItsInstantAndTheLockHolds) {
    BoardConfig config;
    // Two rising edges, a falling one between, and a last rise after a let-go
    // (the floating input reads 0 then).
    for (const char* text : {"PA0=1@10ms", "PA0=0@20ms", "PA0=1@30ms", "PA0=z@40ms", "PA0=1@50ms"})
        config.pins.push_back(parse_pin_drive(text));
    boot(config, "pin-edges");
    std::ostringstream vcd;
    VcdWriter writer(vcd);
    const Pin pins[] = {{'A', 0}, {'C', 13}};
    BoardWaveforms waveforms(board(), writer, {}, pins);
    ASSERT_EQ(board().run_for(milliseconds(60)).reason, StopReason::TimeReached);
    writer.finish(board().time().now());

    const auto seen = lines(board());
    ASSERT_EQ(seen.size(), 5u) << board().console_text();
    EXPECT_EQ(seen[0].second, "lock reads 00000001 00010001") << "LCKK reads 0, then 1";
    EXPECT_EQ(seen[1].second, "PA0 configuration 00000004") << "the locked pin stays a floating input";
    const Cycles rises[] = {milliseconds(10), milliseconds(30), milliseconds(50)};
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(seen[2 + n].second, "edge " + std::to_string(n + 1) + " PA0=1");
        // The line's first byte leaves a poll, the clearing of PR and one
        // 115200-baud frame (87 us) after the edge, the same each time.
        ASSERT_GT(seen[2 + n].first, rises[n]);
        const Cycles after = seen[2 + n].first - rises[n], first = seen[2].first - rises[0];
        EXPECT_LT(after, microseconds(100)) << "edge " << n + 1;
        EXPECT_LE(std::max(after, first) - std::min(after, first), 16u) << "edge " << n + 1 << ": within a poll or two";
    }
    EXPECT_EQ(board().model<Gpio>("GPIOA").locked(), 1u);

    // The waveform: PA0 at exactly the times driven, PC13 following each edge.
    const std::string dump = vcd.str();
    const auto at = [&dump](Cycles when, const std::string& change) {
        const std::string stamp = "#" + std::to_string(when * VcdWriter::kNsPerCycle) + "\n";
        const auto from = dump.find(stamp);
        return from != std::string::npos && dump.find(change, from) < dump.find('#', from + 1);
    };
    EXPECT_NE(dump.find("$var wire 1 $ pa0 $end"), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("$var wire 1 % pc13 $end"), std::string::npos);
    for (const Cycles rise : rises) EXPECT_TRUE(at(rise, "1$\n")) << rise;
    for (const Cycles fall : {milliseconds(20), milliseconds(40)}) EXPECT_TRUE(at(fall, "0$\n")) << fall;
    std::size_t toggles = 0;
    for (auto p = dump.find("%\n"); p != std::string::npos; p = dump.find("%\n", p + 1)) ++toggles;
    EXPECT_EQ(toggles, 1u + 3u) << "its level at the start, then a toggle per edge";
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(PinEdges, TheCommandLineDrivesThePinsAndDrawsThem) {
    ScratchDir dir;
    const Outcome o = run_script(dir, "cd " + dir.path().string() + " && \"$SIM\" --fast --seconds 0.03 " +
                                          "--pin PA0=1@10ms --pin PA0=0@15ms --pin PA0=1@20ms --vcd w.vcd " +
                                          image_path(GetParam(), "pin-edges"));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.out.find("edge 1 PA0=1\nedge 2 PA0=1\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("edge 3"), std::string::npos) << o.out;
    std::ifstream file(dir.path() / "w.vcd");
    const std::string vcd((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(vcd.find(" pa0 $end"), std::string::npos) << "a driven pin is drawn without being asked for";
    EXPECT_NE(vcd.find("#15000000\n0$"), std::string::npos) << vcd.substr(0, 400);
}

// A scenario drives PA0 and waits for PC13, the image's answer: each step
// at the same board time with every speed-up on and off, and a pin that
// reads otherwise fails its step.
TEST_P(PinEdges, AScenarioDrivesAPinAndWaitsForAnotherAtItsInstant) {
    const std::string yaml =
        "steps:\n"
        "  - wait-serial: \"PA0 configuration\"\n"
        "  - expect-pin: \"PC13=0\"\n"
        "  - set-pin: \"PA0=1@10ms\"\n"
        "  - wait-pin: {pin: \"PC13=1\", timeout: 20ms}\n"
        "  - expect-pin: \"PA0=1\"\n"
        "  - set-pin: \"PA0=0\"\n"
        "  - set-pin: \"PA0=1@2ms\"\n"
        "  - wait-pin: \"PC13=0\"\n"
        "  - wait-serial: \"edge 2 PA0=1\"\n"
        "  - expect-pin: \"PC13=1\"\n";
    std::vector<std::optional<Cycles>> times[2];
    for (const bool speed_ups : {true, false}) {
        BoardConfig config;
        config.fast_forward = config.fast_stores = config.direct_hooks = speed_ups;
        std::ostringstream reports;
        config.diagnostics = &reports;
        Board board(config);
        board.load(image_path(GetParam(), "pin-edges"));
        std::ostringstream out;
        ScenarioRunner runner(board, parse_scenario(yaml, "p.yaml"), out);
        RunControl control(board);
        RunLoop loop(control, {seconds(1), false, {}});
        loop.add(runner);
        loop.run();
        ASSERT_EQ(runner.verdict().state, ScenarioRunner::State::CheckFailed) << runner.verdict().message;
        EXPECT_NE(runner.verdict().message.find("p.yaml:11:5: expect-pin PC13=1 at "), std::string::npos)
            << runner.verdict().message;
        EXPECT_NE(runner.verdict().message.find(": PC13 is 0"), std::string::npos) << "toggled back at edge 2";
        for (const auto& r : runner.results()) times[speed_ups].push_back(r.done);
        ASSERT_TRUE(times[speed_ups][3]);
        // PC13 rises as the image answers the edge, a few microseconds after it.
        const Cycles set_at = *times[speed_ups][2];
        EXPECT_GT(*times[speed_ups][3], set_at + milliseconds(10));
        EXPECT_LT(*times[speed_ups][3], set_at + milliseconds(10) + microseconds(10));
        ASSERT_TRUE(times[speed_ups][7]);
        EXPECT_GT(*times[speed_ups][7], *times[speed_ups][6] + milliseconds(2));
        EXPECT_LT(*times[speed_ups][7], *times[speed_ups][6] + milliseconds(2) + microseconds(10));
    }
    EXPECT_EQ(times[0], times[1]);
}

// A button to ground on PB12 (its pull-up holds it high when let go): each
// press taken as the EXTI15_10 interrupt, its handler entered the core's
// exception entry after the falling edge.
TEST_P(PinEdges, APressIsTakenAsItsInterruptAtTheEdge) {
    BoardConfig config;
    for (const char* text : {"PB12=0@10ms", "PB12=z@12ms", "PB12=0@30ms", "PB12=1@31ms"})
        config.pins.push_back(parse_pin_drive(text));
    boot(config, "pin-irq");
    for (const Cycles press : {milliseconds(10), milliseconds(30)}) {
        const RunResult r = board().run_until("EXTI15_10_IRQHandler", milliseconds(40));
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
        // Taken within a poll's instruction and the 12-cycle entry of the edge.
        EXPECT_GE(board().time().now(), press + 12);
        EXPECT_LE(board().time().now(), press + 24) << "press at " << press;
        EXPECT_TRUE(board().cpu().exceptions().active(16 + 40));
        board().run_for(1);
    }
    board().run_for(milliseconds(40) - board().time().now());
    EXPECT_EQ(board().console_text(), "press 1\npress 2\n") << "the let-go at 12 ms rose on the pull-up: no press";
    EXPECT_EQ(diagnostics(), "");
}

TW_INSTANTIATE_BUILDS(PinEdges);

}  // namespace
}  // namespace tw::test
