/*
 * Prints throughput tables for test images. For each image print_image_rows() asks best_of() for a
 * run with no speed-up disabled and then for one per entry of kSpeedUps, and print_row() turns
 * each result into a line. The three functions at the end only supply titles, images, run lengths
 * and footnotes.
 */
#include "image_rows.h"

#include <cstdio>

#include "board_runs.h"

namespace tw::bench {

namespace {
constexpr double kWarmUp = 0.5;
constexpr int kRepeats = 3;

// The best of a few runs, each in a process of its own.
Figures best_of(const std::string& image, double board_seconds, const SpeedUp* off) {
    Figures best;
    for (int i = 0; i < kRepeats; ++i) {
        const Figures f = in_child([&] { return run_board(image, board_seconds, off, kWarmUp); });
        // One failed run ends the row and its note is shown, even if an earlier run went well.
        if (!f.ok) return f;
        // The first good run is taken whatever its speed, as `best` starts with ok = false.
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

void print_image_rows(const std::string& title, const std::vector<RowImage>& images, double board_seconds,
                      const char* footnote) {
    std::printf("%-36s | %10s %10s\n", title.c_str(), "board-s", "guest");
    std::printf("%-36s | %10s %10s\n", "", "/wall-s", "MIPS");
    for (const RowImage& image : images) {
        // A name of "spinning" gives "  spinning, every speed-up on"; an empty one leaves just the
        // indent.
        const std::string prefix = "  " + (image.name.empty() ? std::string() : image.name + ", ");
        print_row(prefix + "every speed-up on", best_of(image.path, board_seconds, nullptr));
        // The null pointer above leaves every speed-up on; here each is passed on its own, and a
        // row costs up to kRepeats child processes.
        for (const SpeedUp& s : kSpeedUps) print_row(prefix + s.name + " off", best_of(image.path, board_seconds, &s));
    }
    std::printf(
        "\n%s; best of %d runs of %.0f board-s after %.1f board-s of warm-up, each on a fresh board\n"
        "    in a process of its own.\n\n",
        footnote, kRepeats, board_seconds, kWarmUp);
}

void print_timer_irq(const std::string& image) {
    print_image_rows("TIM2 interrupt at 1 kHz [5]", {{"", image}}, 5,
                     "[5] The update interrupt taken 1000 times a board-second, its handler clearing UIF and "
                     "counting, the\n    image's main waiting on the count and printing a line each 1000 "
                     "(test-images/timer-irq.elf)");
}

void print_tick_irq(const std::string& spinning, const std::string& sleeping) {
    // Both images share one block, so the two ways of waiting can be read against each other.
    print_image_rows("SysTick at 1 kHz [6]", {{"spinning", spinning}, {"in WFI", sleeping}}, 20,
                     "[6] SysTick on HCLK/8 with TICKINT, its handler counting; main waits 1000 counts and "
                     "prints a line,\n    spinning on the count or in WFI between ticks (test-images/tick-wait.elf, "
                     "tick-sleep.elf)");
}

void print_clock72(const std::string& image) {
    print_image_rows("72 MHz start-up [7]", {{"", image}}, 20,
                     "[7] The clock raised to 72 MHz by the reference manual's method (HSE, two wait states, the "
                     "PLL at x9,\n    APB1 at /2), then a line each 100 ms polling SysTick's COUNTFLAG on the 72 "
                     "MHz core clock\n    (test-images/clock72.elf)");
}

}  // namespace tw::bench
