/*
 * Times two SysTick images and prints, for each, board-seconds per wall-second and guest MIPS: one
 * row with nothing turned off, then one row for each entry of kSpeedUps with that entry off. Each
 * row takes its figures from best_of, which runs the board several times and hands the fastest
 * run, or a failed one, to print_row.
 */
#include "tick_irq.h"

#include <cstdio>
#include <utility>

#include "board_runs.h"

namespace tw::bench {

namespace {
// At 1 kHz, 20 board-seconds make 20000 ticks, so about 20 printed lines in a timed run.
constexpr double kBoardSeconds = 20, kWarmUp = 0.5;
constexpr int kRepeats = 3;

// The best of a few runs, each in a process of its own.
Figures best_of(const std::string& image, const SpeedUp* off) {
    Figures best;
    for (int i = 0; i < kRepeats; ++i) {
        const Figures f = in_child([&] { return run_board(image, kBoardSeconds, off, kWarmUp); });
        // One failure ends the series and drops earlier good runs, so its note is what the row
        // shows.
        if (!f.ok) return f;
        if (!best.ok || f.speed() > best.speed()) best = f;
    }
    return best;
}

void print_row(const std::string& label, const Figures& f) {
    if (f.ok)
        std::printf("%-36s | %10.1f %10.1f\n", label.c_str(), f.speed(), f.mips());
    else
        std::printf("%-36s | n/a: %s\n", label.c_str(), f.note);
}
}  // namespace

void print_tick_irq(const std::string& spinning, const std::string& sleeping) {
    std::printf("%-36s | %10s %10s\n", "SysTick at 1 kHz [6]", "board-s", "guest");
    std::printf("%-36s | %10s %10s\n", "", "/wall-s", "MIPS");
    for (const auto& [name, image] : {std::pair{"spinning", spinning}, std::pair{"in WFI", sleeping}}) {
        print_row(std::string("  ") + name + ", every speed-up on", best_of(image, nullptr));
        for (const SpeedUp& s : kSpeedUps)
            print_row(std::string("  ") + name + ", " + s.name + " off", best_of(image, &s));
    }
    std::printf(
        "\n[6] SysTick on HCLK/8 with TICKINT, its handler counting; main waits 1000 counts and prints a line,\n"
        "    spinning on the count or in WFI between ticks (test-images/tick-wait.elf, tick-sleep.elf); best of %d\n"
        "    runs of %.0f board-s after %.1f board-s of warm-up, each on a fresh board in a process of its own.\n\n",
        kRepeats, kBoardSeconds, kWarmUp);
}

}  // namespace tw::bench
