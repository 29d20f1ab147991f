// The echo image with bytes coming on the console's RX, run with every
// speed-up on and all off side by side: the polls of RXNE that the
// fast-forward skips end at each byte's stop bit exactly, so both boards
// agree at every stop and echo the same bytes at the same board times.
#include <sstream>

#include "board_snapshot.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class ConsoleInputLockstep : public ImageTest {};

TEST_P(ConsoleInputLockstep, OnAndOffAgreeAtEveryStopAndEchoTheSame) {
    const std::string typed = "typed\r";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size());
    std::ostringstream fast_log, slow_log;
    std::unique_ptr<Board> boards[2];
    for (int i = 0; i < 2; ++i) {
        BoardConfig config;
        config.fast_stores = config.fast_forward = config.direct_hooks = i == 0;
        config.diagnostics = i == 0 ? &fast_log : &slow_log;
        boards[i] = std::make_unique<Board>(config);
        boards[i]->load(image_path(GetParam(), "echo"));
        // A burst back to back, then the same a millisecond apart.
        boards[i]->console_input().send(bytes, milliseconds(5));
        boards[i]->console_input().send(bytes, seconds(1), milliseconds(1));
    }
    run_in_lockstep(*boards[0], *boards[1], 13, seconds(2));
    if (HasFailure()) return;
    EXPECT_EQ(boards[0]->console_text(), "ready\r\n" + typed + typed);
    ASSERT_EQ(boards[0]->console_bytes().size(), boards[1]->console_bytes().size());
    for (std::size_t i = 0; i < boards[0]->console_bytes().size(); ++i)
        EXPECT_EQ(boards[0]->console_bytes()[i].time, boards[1]->console_bytes()[i].time) << "byte " << i;
    EXPECT_EQ(fast_log.str(), slow_log.str());
    EXPECT_GT(boards[0]->cpu().rounds_skipped(), 0u) << "the polls were fast-forwarded";
}

TW_INSTANTIATE_BUILDS(ConsoleInputLockstep);

}  // namespace
}  // namespace tw::test
