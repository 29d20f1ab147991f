// tickwell-bench: how fast the emulator runs the real images, in board
// seconds per wall second, and how long one pass of the clock monitor takes
// in board time. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "board/board.h"

namespace {

using namespace tw;

void measure(const std::string& path, double board_seconds, bool fast_stores) {
    std::ostringstream quiet;
    BoardConfig config;
    config.diagnostics = &quiet;
    config.fast_stores = fast_stores;
    Board board(config);
    board.load(path);

    const auto start = std::chrono::steady_clock::now();
    const RunResult r = board.run_for(static_cast<Cycles>(board_seconds * static_cast<double>(kCoreHz)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.reason != StopReason::TimeReached) {
        std::cerr << path << ": " << r.detail << '\n';
        return;
    }

    // Pass period: time between the first bytes of successive time lines.
    std::vector<Cycles> line_starts;
    const std::string text = board.console_text();
    for (std::size_t at = text.find("RTC time is"); at != std::string::npos; at = text.find("RTC time is", at + 1))
        line_starts.push_back(board.console_bytes()[at].time);
    double period_ms = 0;
    if (line_starts.size() > 1)
        period_ms = static_cast<double>(line_starts.back() - line_starts.front()) /
                    static_cast<double>(line_starts.size() - 1) / static_cast<double>(kCoreHz) * 1e3;

    std::printf("%s%s\n  %.1f board-s in %.3f wall-s: %.2f board-s per wall-s, %.1f M instructions/s\n"
                "  %zu time lines, pass period %.2f ms of board time\n",
                path.c_str(), fast_stores ? "" : " (--slow-stores)", board_seconds, wall, board_seconds / wall,
                static_cast<double>(board.cpu().instructions()) / wall / 1e6, line_starts.size(), period_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tickwell-bench IMAGE.elf...\n";
        return 2;
    }
    try {
        for (int i = 1; i < argc; ++i) {
            measure(argv[i], 20.0, true);
            measure(argv[i], 20.0, false);
        }
    } catch (const std::exception& e) {
        std::cerr << "tickwell-bench: " << e.what() << '\n';
        return 1;
    }
}
