// TIM3 capturing PA6 driven from outside (--pin, Board::drive_pin) in an
// image: each rising edge's count, exact to the 1 kHz counter clock, and
// the overcapture flag when two come before the image reads the first.
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class Capture : public ImageTest {};

TEST_P(Capture, EachRisingEdgeOfThePinIsCountedAtItsInstant) {
    BoardConfig config;
    // The counter starts some microseconds after power-up, so an edge at
    // n ms finds it at n - 1, one at n.5 ms at n.
    for (const char* text : {"PA6=1@500ms", "PA6=0@750ms", "PA6=1@1250ms", "PA6=0@1300ms", "PA6=1@1300.5ms"})
        config.pins.push_back(parse_pin_drive(text));
    boot(config, "capture");
    ASSERT_EQ(board().run_for(milliseconds(1400)).reason, StopReason::TimeReached);
    EXPECT_EQ(board().console_text(), "capture 499\ncapture 1249\ncapture 1300\n");
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(Capture, TwoEdgesBeforeTheReadSetTheOvercaptureFlag) {
    boot({}, "capture");
    // The image prints the first capture's line for 0.78 ms (the last 9 of
    // its 11 bytes wait for the transmitter); two more rising edges come
    // meanwhile: the second overwrites the first's count and sets CC1OF.
    for (const auto& [at, level] : {std::pair{microseconds(100'000), PinLevel::High},
                                    {microseconds(100'100), PinLevel::Low},
                                    {microseconds(100'300), PinLevel::High},
                                    {microseconds(100'400), PinLevel::Low},
                                    {microseconds(100'600), PinLevel::High}})
        board().drive_pin({{'A', 6}, level, at});
    ASSERT_EQ(board().run_for(milliseconds(110)).reason, StopReason::TimeReached);
    EXPECT_EQ(board().console_text(), "capture 99\ncapture 100 overcapture\n");
}

TEST_P(Capture, TheCommandLineDrivesTheCapturedPin) {
    ScratchDir dir;
    const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 0.2 --pin PA6=1@100ms --pin PA6=0@120ms " +
                                          std::string("--pin PA6=1@150.5ms ") + image_path(GetParam(), "capture"));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "capture 99\ncapture 150\n") << o.err;
}

TW_INSTANTIATE_BUILDS(Capture);

}  // namespace
}  // namespace tw::test
