// Reports on stderr: text from the image cannot drive the terminal, and a
// flood of distinct reports ends in one summary line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "core/diagnostics.h"

namespace tw {
namespace {

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Printable, EscapesEveryByteATerminalWouldActOn) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"main+0x4", "main+0x4"},
        {"\x1b[2Jpark\a", "\\x1b[2Jpark\\x07"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\x9b"
         "31m\xff",
         "\\x9b31m\\xff"},                 // C1 CSI and bytes that are not ASCII
        {"back\\slash", "back\\\\slash"},  // so that an escape cannot be faked
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(Diagnostics, ReportsReachTheStreamEscaped) {
    std::ostringstream out;
    Diagnostics diag(out);
    diag.report("parked in \x1b]0;owned\a");
    EXPECT_EQ(out.str(), "tickwell-sim: parked in \\x1b]0;owned\\x07\n");
}

TEST(Diagnostics, EachKeyOnceAndAGroupCappedWithOneSummaryLine) {
    std::ostringstream out;
    Diagnostics diag(out);
    constexpr std::size_t kAddresses = 1000;
    for (int pass = 0; pass < 3; ++pass)  // repeats are neither printed nor counted again
        for (std::size_t i = 0; i < kAddresses; ++i)
            diag.once("unmodelled:" + std::to_string(i), "write to unmodelled address " + std::to_string(i));
    diag.once("rcc-clock-tree", "a report of another kind still gets through");
    EXPECT_EQ(lines(out.str()), Diagnostics::kGroupCap + 1) << out.str();
    EXPECT_NE(out.str().find("another kind"), std::string::npos);
    EXPECT_EQ(diag.suppressed(), kAddresses - Diagnostics::kGroupCap);

    diag.summary();
    const std::string expected_tail = "tickwell-sim: " + std::to_string(kAddresses - Diagnostics::kGroupCap) +
                                      " more reports like these were suppressed\n";
    ASSERT_GE(out.str().size(), expected_tail.size());
    EXPECT_EQ(out.str().substr(out.str().size() - expected_tail.size()), expected_tail);
    diag.summary();  // nothing new left out: no second line
    EXPECT_EQ(lines(out.str()), Diagnostics::kGroupCap + 2);
}

TEST(Diagnostics, NoSummaryWhenNothingWasLeftOut) {
    std::ostringstream out;
    Diagnostics diag(out);
    for (std::size_t i = 0; i < Diagnostics::kGroupCap; ++i) diag.once("unmodelled:" + std::to_string(i), "r");
    diag.summary();
    EXPECT_EQ(lines(out.str()), Diagnostics::kGroupCap);
}

}  // namespace
}  // namespace tw
