// One run loop in every mode of tickwell-sim: flat out or paced, with a GDB
// server or without, the run ends with the exit code the README gives, and
// a reset scheduled frees a core that parked or locked up.
#include "cli_process.h"
#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

TEST(CliRunLoop, EveryModeEndsWithTheExitCodeOfHowTheCoreEnded) {
    ScratchDir dir;
    const fs::path lockup = dir / "stack-only.elf";
    std::ofstream(lockup, std::ios::binary) << stack_word_only_image();
    struct Case {
        std::string image;
        int code;
        const char* says;  // on stderr
    };
    const Case cases[] = {
        {image_path("release"), 0, ""},
        {image_path("debug", "main-faults"), 4, "HardFault"},
        {image_path("debug", "main-returns"), 5, "LoopForever"},
        {lockup.string(), 6, "locked up"},
    };
    for (const char* mode : {"--fast", "--realtime", "--fast --gdb 0", "--realtime --gdb 0"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.image);
            const auto start = std::chrono::steady_clock::now();
            // A core that stops ends the run at once, however long it was to be.
            const std::string seconds = c.code == 0 ? "0.3" : "1000";
            const Outcome o =
                run_script(dir, "\"$SIM\" " + std::string(mode) + " --seconds " + seconds + " " + c.image);
            EXPECT_EQ(o.exit_code, c.code) << o.err;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        }
    }
}

TEST(CliRunLoop, AScheduledResetFreesAParkedOrLockedCoreInEveryMode) {
    ScratchDir dir;
    const fs::path lockup = dir / "stack-only.elf";
    std::ofstream(lockup, std::ios::binary) << stack_word_only_image();
    for (const char* mode : {"--fast", "--realtime", "--fast --gdb 0", "--realtime --gdb 0"}) {
        SCOPED_TRACE(mode);
        // Parked in its fault handler before the reset, and again after it.
        Outcome o = run_script(dir, "\"$SIM\" " + std::string(mode) + " --seconds 0.5 --fault reset:at=250ms " +
                                        image_path("release", "main-faults"));
        EXPECT_EQ(o.exit_code, 4) << o.err;
        const auto first = o.out.find("about to fault\r\n");
        ASSERT_NE(first, std::string::npos) << o.out;
        EXPECT_NE(o.out.find("about to fault\r\n", first + 1), std::string::npos) << o.out;
        // Locked up, then reset into the same lockup: the board time passes
        // to the reset, and the run ends at the second lockup.
        o = run_script(dir, "\"$SIM\" " + std::string(mode) + " --seconds 0.5 --fault reset:at=250ms --vcd " +
                                (dir / "run.vcd").string() + " " + lockup.string());
        EXPECT_EQ(o.exit_code, 6) << o.err;
        const std::string vcd = slurp_file(dir / "run.vcd");
        const auto last = vcd.rfind('#');
        ASSERT_NE(last, std::string::npos) << vcd;
        EXPECT_GT(std::stoull(vcd.substr(last + 1)), 250'000'000u) << "the waveform ends past the reset";
    }
}

}  // namespace
}  // namespace tw::test
