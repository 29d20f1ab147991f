// The board keeps a bounded tail of its console: a long run stays flat while
// the tests still see the latest lines, byte for byte with their times.
#include "image_fixture.h"

namespace tw::test {
namespace {

class ConsoleBounds : public ImageTest {};

TEST_P(ConsoleBounds, ALongRunKeepsOnlyTheLatestBytesAndCountsThemAll) {
    BoardConfig small;
    small.console_keep = 48;
    boot(small);
    BoardConfig whole;  // the same run, with room for all of it
    Board reference(whole);
    reference.load(image_path(GetParam()));
    std::ostringstream quiet;
    reference.diagnostics().set_stream(quiet);

    board().run_for(seconds(3));
    reference.run_for(seconds(3));
    const ConsoleLog& log = board().console();
    const auto& all = reference.console_bytes();
    ASSERT_GT(all.size(), 4 * small.console_keep) << "the run must outgrow the bound";
    EXPECT_EQ(reference.console().dropped(), 0u);

    EXPECT_EQ(log.total(), all.size());
    EXPECT_GE(log.bytes().size(), small.console_keep);
    EXPECT_LE(log.bytes().size(), 2 * small.console_keep);
    EXPECT_EQ(log.dropped() + log.bytes().size(), all.size());
    // The kept bytes are the reference run's last ones, times included.
    for (std::size_t k = 0; k < log.bytes().size(); ++k) {
        const auto& ref = all[log.dropped() + k];
        ASSERT_EQ(log.bytes()[k].byte, ref.byte) << k;
        ASSERT_EQ(log.bytes()[k].time, ref.time) << k;
    }
    EXPECT_EQ(board().console_text(), reference.console_text().substr(log.dropped()));
}

TW_INSTANTIATE_BUILDS(ConsoleBounds);

}  // namespace
}  // namespace tw::test
