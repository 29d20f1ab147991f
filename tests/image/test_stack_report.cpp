// How deep the stack has reached, read off the RAM the board painted at
// power-up: from the board's API and from the command line.
#include <regex>

#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class StackReport : public ImageTest {};

TEST_P(StackReport, TheMarkFollowsTheDeepestWriteBelowTheStackTop) {
    boot_to_main();
    const std::uint32_t top = sym("_estack");
    const auto at_main = board().stack_high_water();
    ASSERT_TRUE(at_main.has_value());
    EXPECT_LE(*at_main, 64u) << "only the start-up code and the library's init have used the stack";

    board().run_for(milliseconds(400));  // the scan, srand and a pass or two
    const auto after_passes = board().stack_high_water();
    ASSERT_TRUE(after_passes.has_value());
    EXPECT_GT(*after_passes, *at_main + 64) << "main, printf and the driver have been deep in it";
    EXPECT_LE(*after_passes, sym("_Min_Stack_Size"));

    // A stray word far below what the firmware used moves the mark to it;
    // one written with the power-up pattern itself cannot be told apart.
    const std::uint32_t stray = top - 900;
    board().cpu().write32(stray, MemoryMap::kRamPattern);
    EXPECT_EQ(board().stack_high_water(), after_passes);
    board().cpu().write32(stray, 0);
    EXPECT_EQ(board().stack_high_water(), top - stray);
}

TEST_P(StackReport, TheCommandLineReportsItAtTheEnd) {
    ScratchDir dir;
    const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 --stack-report " + image_path(GetParam()));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::smatch m;
    const std::regex line("tickwell-sim: stack high-water mark: ([0-9]+) bytes below _estack \\(reserve 1024\\)\n");
    ASSERT_TRUE(std::regex_search(o.err, m, line)) << o.err;
    const int depth = std::stoi(m[1]);
    EXPECT_GT(depth, 64);
    EXPECT_LE(depth, 1024);
    EXPECT_EQ(line_count(o.err), 1u) << o.err;
}

TW_INSTANTIATE_BUILDS(StackReport);

}  // namespace
}  // namespace tw::test
