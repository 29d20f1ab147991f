/*
 * Times one TIM2-interrupt image and prints its board-seconds per wall-second and guest MIPS,
 * first with nothing turned off, then with each entry of kSpeedUps off in turn. A row is the
 * fastest of several child-process runs, chosen by best_of, or an n/a line carrying a failed run's
 * note.
 */
#include "timer_irq.h"

#include <cstdio>

#include "board_runs.h"

namespace tw::bench {

namespace {
constexpr double kBoardSeconds = 5, kWarmUp = 0.5;
constexpr int kRepeats = 3;

// The best of a few runs, each in a process of its own.
Figures best_of(const std::string& image, const SpeedUp* off) {
    Figures best;
    for (int i = 0; i < kRepeats; ++i) {
        const Figures f = in_child([&] { return run_board(image, kBoardSeconds, off, kWarmUp); });
        if (!f.ok) return f;
        // The first good run is taken without a comparison; later ones must beat it.
        if (!best.ok || f.speed() > best.speed()) best = f;
    }
    return best;
}

void print_row(const char* label, const Figures& f) {
    if (f.ok)
        std::printf("%-36s | %10.1f %10.1f\n", label, f.speed(), f.mips());
    else
        std::printf("%-36s | n/a: %s\n", label, f.note);
}
}  // namespace

void print_timer_irq(const std::string& image) {
    std::printf("%-36s | %s\n", "TIM2 interrupt at 1 kHz [5]", image.c_str());
    std::printf("%-36s | %10s %10s\n", "", "board-s", "guest");
    std::printf("%-36s | %10s %10s\n", "", "/wall-s", "MIPS");
    print_row("  every speed-up on", best_of(image, nullptr));
    // The temporary label lives until the whole call ends, so its c_str() stays valid inside
    // print_row.
    for (const SpeedUp& s : kSpeedUps) print_row((std::string("  ") + s.name + " off").c_str(), best_of(image, &s));
    std::printf(
        "\n[5] The update interrupt taken 1000 times a board-second, its handler clearing UIF and counting, the\n"
        "    image's main waiting on the count and printing a line each 1000; best of %d runs of %.0f board-s after\n"
        "    %.1f board-s of warm-up, each on a fresh board in a process of its own.\n\n",
        kRepeats, kBoardSeconds, kWarmUp);
}

}  // namespace tw::bench
