// stdout that cannot be written (a reader gone with SIGPIPE ignored, a full
// device, a closed stream) stops the run with one line and exit 74, for the
// console and for --help alike; it never passes as a clean run.
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

TEST(CliOutput, AnUnwritableStdoutStopsWithOneLineAndItsOwnExitCode) {
    const std::string run = "\"$SIM\" --fast --seconds 20 " + image_path("release");
    struct Case {
        const char* what;
        std::string script;
        const char* says;
    };
    const Case cases[] = {
        {"full device", run + " >/dev/full", "No space left on device"},
        {"closed stdout", run + " >&-", "stdout is closed"},
        // The reader takes one byte and goes; the run must not go on unseen.
        // A board-hour's lines (about 400 KB) overfill the pipe, so the run
        // is still writing when the reader has gone, however busy the host.
        {"reader gone",
         "trap '' PIPE; \"$SIM\" --fast --seconds 3600 " + image_path("release") +
             " | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
         "Broken pipe"},
        {"help on a full device", "\"$SIM\" --help >/dev/full", "No space left on device"},
        {"help on a closed stdout", "\"$SIM\" --help >&-", "stdout is closed"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const Outcome o = run_script(dir, c.script);
        EXPECT_EQ(o.exit_code, 74) << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << c.what << ": " << o.err;
    }
}

TEST(CliOutput, AMemoryLimitTooSmallForTheEngineIsSaidInOneLineBeforeItStarts) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a memory limit";
#endif
    // Without the check the engine's library prints its own line and exits 1.
    const std::string run = "exec \"$SIM\" --fast --seconds 1 " + image_path("release");
    ScratchDir dir;
    std::string asked;  // the limit the line asks for
    for (const char* limit : {"-v 60000", "-v 400000", "-v 800000", "-v 1050000", "-d 500000"}) {
        const Outcome o = run_script(dir, std::string("ulimit ") + limit + "; " + run);
        const auto to = o.err.find("raise it to ");
        if (asked.empty() && to != std::string::npos && limit[1] == 'v')
            asked = o.err.substr(to + 12, o.err.find(' ', to + 12) - to - 12);
        EXPECT_EQ(o.exit_code, 70) << limit << ": " << o.err;
        EXPECT_TRUE(o.err.starts_with("tickwell-sim: the CPU engine needs 1 GiB of memory")) << limit << ": " << o.err;
        EXPECT_NE(o.err.find(std::string("(ulimit ") + limit + " KiB)"), std::string::npos) << limit << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << limit << ": " << o.err;
    }
    // With what the line asks for, the run runs.
    ASSERT_FALSE(asked.empty());
    const Outcome o = run_script(dir, "ulimit -v " + asked + "; " + run);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
}

TEST(CliOutput, AClosedStdoutIsNotReusedForTheConsolePort) {
    // With fd 1 closed, the pty would be the next open file: the console
    // and the notice must still go where they belong.
    ScratchDir dir;
    const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 0.5 --console pty " + image_path("release") + " >&-");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("console on /dev/"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tw::test
