// --fault on the command line: repeatable, the faults in the console, and one
// line with exit 2 for a fault outside the grammar or one the board cannot take.
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// Both faults sit in one run, so the order of the console lines tells them apart: a failed pass
// while the chip is absent from 1 s to 2 s, its own time again before 3 s, then the forced bytes
// until the end at 4 s.
TEST(FaultsCli, RepeatedFaultsActAtTheirTimes) {
    ScratchDir dir;
    // The bytes 56:34:12 are in the order the chip sends them, seconds first, so the image prints
    // them reversed, as 12:34:56.
    const Outcome o = run_script(
        dir, "\"$SIM\" --fast --seconds 4 --fault absent@0x68:from=1s,to=2s --fault rtc-bytes:bytes=56:34:12,from=3s " +
                 image_path("release"));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const auto failed = o.out.find("RTC read failed\r\n");
    const auto forced = o.out.find("RTC time is: 12:34:56\r\n");
    ASSERT_NE(failed, std::string::npos) << o.out;
    ASSERT_NE(forced, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("RTC time is: 0:0:2\r\n", failed), std::string::npos) << o.out;  // back before 3 s
    EXPECT_EQ(o.out.find("RTC read failed", forced), std::string::npos);
    // 23 is the length of the expected line: 13 characters of label, 8 of time, then CR and LF.
    // The assertion on forced has already shown that the output holds that line, so the
    // subtraction cannot wrap below zero.
    EXPECT_EQ(o.out.substr(o.out.size() - 23), "RTC time is: 12:34:56\r\n");
}

TEST(FaultsCli, AResetStartsTheImageAgainAlsoFromAParkedCore) {
    struct Case {
        std::string image;
        const char* line;  // the image prints it once a start
        int exit_code;
    };
    // The reset at 1.5 s leaves one second of the 2.5 s for the second start to print its line.
    // The second image parks again after the reset, so its run still ends with 4.
    const Case cases[] = {
        {image_path("release"), "Found I2C device at address 0x68", 0},
        // Parked in its fault handler well before the reset, and again after.
        {image_path("release", "main-faults"), "about to fault\r\n", 4},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 2.5 --fault reset:at=1500ms " + c.image);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
        const auto first = o.out.find(c.line);
        ASSERT_NE(first, std::string::npos) << o.out;
        // Searching from one character past the first match finds a second copy, which takes a
        // second start to print.
        EXPECT_NE(o.out.find(c.line, first + 1), std::string::npos) << o.out;
    }
}

TEST(FaultsCli, AFaultOutsideTheGrammarOrBeyondTheBoardIsOneLineAndExit2) {
    struct Case {
        std::string args;
        const char* says;
    };
    // The first four rows fail on their text alone; the last two are well formed but name a device
    // this board lacks. In the fourth the shell's $'...' turns \e into a real escape byte, which
    // the message must show as the text \x1b.
    const Case cases[] = {
        {"--fault", "--fault needs a value"},
        {"--fault absent@0x68", "--fault 'absent@0x68': absent needs from=..."},
        {"--fault 'nack-data@0x68:byte=2,to=1s,tries=2'",
         "--fault 'nack-data@0x68:byte=2,to=1s,tries=2': nack-data: 'to' and 'tries' exclude each other"},
        {"--fault $'absent@0x68:from=1s,\\e[2J'",
         "--fault 'absent@0x68:from=1s,\\x1b[2J': absent: '\\x1b[2J' is not NAME=VALUE"},
        {"--fault absent@0x50:from=1s", "--fault 'absent@0x50:from=1s': absent: no device at 0x50 on this board"},
        {"--no-rtc --fault rtc-power-loss:at=1s",
         "--fault 'rtc-power-loss:at=1s': rtc-power-loss: this board has no clock chip"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        // The arguments go last, so that a bare --fault has nothing after it to take as its value.
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 " + image_path("release") + " " + c.args);
        EXPECT_EQ(o.exit_code, 2) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << c.args << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.args;
    }
}

// Each line fault from the command line: the run goes on, the failed
// passes say so, and the last line is the clock chip's time again.
TEST(FaultsCli, EachLineFaultRunsAndTheTimeLinesComeBack) {
    struct Case {
        const char* fault;
        bool fails_a_pass;
        const char* last_line;
    };
    // With SCL held for ever no later pass can succeed, so that row ends on a failure; the others
    // recover and end on the chip's time at 3 s.
    const Case cases[] = {
        {"stuck-sda:at=1s", true, "RTC time is: 0:0:3\r\n"},
        {"scl-low:at=1s,for=300ms", true, "RTC time is: 0:0:3\r\n"},
        {"scl-low:at=1s,for=forever", true, "RTC read failed\r\n"},
        {"glitch:at=1s,condition=start", true, "RTC time is: 0:0:3\r\n"},
        {"glitch:at=1s,condition=stop", true, "RTC time is: 0:0:3\r\n"},
        {"arbitration:at=1s", true, "RTC time is: 0:0:3\r\n"},
    };
    ScratchDir dir;
    for (const char* build : {"debug", "release"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(build) + " " + c.fault);
            const Outcome o =
                run_script(dir, "\"$SIM\" --fast --seconds 3.5 " + image_path(build) + " --fault " + c.fault);
            EXPECT_EQ(o.exit_code, 0) << o.err;
            EXPECT_EQ(o.out.find("RTC read failed") != std::string::npos, c.fails_a_pass) << o.out;
            // The last whole line: the run may end in the middle of one.
            const std::string whole = o.out.substr(0, o.out.rfind('\n') + 1);
            const std::string last = c.last_line;
            // Without a newline rfind gives npos, and npos + 1 is 0, so whole is empty and this
            // assertion ends the test before the subtraction below could wrap.
            ASSERT_GE(whole.size(), last.size());
            EXPECT_EQ(whole.substr(whole.size() - last.size()), last) << o.out;
        }
    }
}

TEST(FaultsCli, TheHelpListsEveryFaultKind) {
    ScratchDir dir;
    const Outcome o = run_script(dir, "\"$SIM\" --help");
    ASSERT_EQ(o.exit_code, 0);
    for (const char* kind : {"--fault TEXT", "absent@ADDR", "nack-address@ADDR", "nack-data@ADDR", "rtc-bytes:",
                             "rtc-power-loss:", "stuck-sda:", "scl-low:", "glitch:", "arbitration:", "reset:"})
        EXPECT_NE(o.out.find(kind), std::string::npos) << kind;
}

}  // namespace
}  // namespace tw::test
