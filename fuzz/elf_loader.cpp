// Any bytes as a firmware image: parsed, loaded into a fresh board (which
// resets it) and run for 20,000 cycles. Whatever the bytes, that ends in an
// ElfError or in a run that stopped for one of its documented reasons, with
// the board time asked for passed.
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <utility>
#include <vector>

#include "board/board.h"

namespace {

constexpr tw::Cycles kRunCycles = 20'000;

// Reports of guest errors are expected here; they go nowhere.
std::ostream& discard() {
    static std::ostream sink(nullptr);
    return sink;
}

void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    tw::ElfImage image;
    try {
        image = tw::ElfImage::parse(bytes, "input.elf");
    } catch (const tw::ElfError&) {
        return 0;  // no board needed to refuse it
    }
    tw::BoardConfig config;
    config.diagnostics = &discard();
    tw::Board board(config);
    try {
        board.load(std::move(image));
    } catch (const tw::ElfError&) {
        return 0;  // a segment outside flash and RAM
    }
    const tw::Cycles start = board.time().now();
    const tw::RunResult result = board.run_for(kRunCycles);
    require(board.time().now() >= start + kRunCycles);
    switch (result.reason) {
        case tw::StopReason::TimeReached: break;
        case tw::StopReason::Parked:
        case tw::StopReason::Lockup: require(!result.detail.empty()); break;
        default: require(false);  // no breakpoint was set and no call made
    }
    board.image().describe(result.pc);
    return 0;
}
