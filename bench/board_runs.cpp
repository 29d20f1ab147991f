/*
 * Runs an image on a fresh emulated board and reports the wall time of a set stretch of board
 * time. Clock and instruction counter are read after the optional warm-up, so the figures cover
 * only what follows it. Passes are counted afterwards from the console record.
 */
#include "board_runs.h"

#include <chrono>
#include <sstream>
#include <vector>

namespace tw::bench {

namespace {
Cycles cycles_of(double board_seconds) {
    return static_cast<Cycles>(board_seconds * static_cast<double>(kCoreHz));
}
}  // namespace

Figures run_board(const std::string& image, double board_seconds, const SpeedUp* off, double warm_up_seconds) {
    Figures f;
    std::ostringstream quiet;
    BoardConfig config;
    config.diagnostics = &quiet;
    if (off) off->turn_off(config);
    Board board(config);
    board.load(image);

    if (warm_up_seconds > 0) {
        const RunResult w = board.run_for(cycles_of(warm_up_seconds));
        if (w.reason != StopReason::TimeReached) {
            f.set_note("in the warm-up: " + w.detail);
            return f;
        }
    }
    const Cycles began = board.time().now();
    const std::uint64_t instructions_before = board.cpu().instructions();
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = board.run_for(cycles_of(board_seconds));
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.reason != StopReason::TimeReached) {
        f.set_note(r.detail);
        return f;
    }
    f.board_s = static_cast<double>(board.time().now() - began) / static_cast<double>(kCoreHz);
    f.instructions = board.cpu().instructions() - instructions_before;
    // A pass ends with its line: a time, or the report of a failed read.
    const std::string text = board.console_text();
    std::vector<Cycles> line_starts;
    for (std::size_t at = text.find("RTC "); at != std::string::npos; at = text.find("RTC ", at + 1)) {
        // The position in the text doubles as the index into the timed bytes, so the two must
        // match byte for byte.
        const Cycles when = board.console_bytes()[at].time;
        // A line belongs to the side on which its first character was sent.
        if (when < began)
            ++f.warm_up_passes;
        else
            line_starts.push_back(when);
    }
    f.passes = line_starts.size();
    if (line_starts.size() > 1)
        f.pass_period_s = static_cast<double>(line_starts.back() - line_starts.front()) /
                          static_cast<double>(line_starts.size() - 1) / static_cast<double>(kCoreHz);
    if (off == nullptr && config.fast_stores && !board.cpu().fast_stores()) f.set_note("fast stores unavailable");
    f.ok = true;
    return f;
}

}  // namespace tw::bench
