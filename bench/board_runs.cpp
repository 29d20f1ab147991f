#include "board_runs.h"

#include <chrono>
#include <sstream>
#include <vector>

namespace tw::bench {

Figures run_board(const std::string& image, double board_seconds, const SpeedUp* off) {
    Figures f;
    std::ostringstream quiet;
    BoardConfig config;
    config.diagnostics = &quiet;
    if (off) off->turn_off(config);
    Board board(config);
    board.load(image);

    const auto start = std::chrono::steady_clock::now();
    const RunResult r = board.run_for(static_cast<Cycles>(board_seconds * static_cast<double>(kCoreHz)));
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.reason != StopReason::TimeReached) {
        f.set_note(r.detail);
        return f;
    }
    f.board_s = static_cast<double>(board.time().now()) / static_cast<double>(kCoreHz);
    f.instructions = board.cpu().instructions();
    // A pass ends with its line: a time, or the report of a failed read.
    const std::string text = board.console_text();
    std::vector<Cycles> line_starts;
    for (std::size_t at = text.find("RTC "); at != std::string::npos; at = text.find("RTC ", at + 1))
        line_starts.push_back(board.console_bytes()[at].time);
    f.passes = line_starts.size();
    if (line_starts.size() > 1)
        f.pass_period_s = static_cast<double>(line_starts.back() - line_starts.front()) /
                          static_cast<double>(line_starts.size() - 1) / static_cast<double>(kCoreHz);
    if (off == nullptr && config.fast_stores && !board.cpu().fast_stores()) f.set_note("fast stores unavailable");
    f.ok = true;
    return f;
}

}  // namespace tw::bench
