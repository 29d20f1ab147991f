/*
 * Times small guest loops on the simulator with the fast-forward on and off, and on QEMU if one is
 * given. print_loop_shapes() walks kShapes; for each row best_runs() sends run_shape() into child
 * processes and keeps the fastest result of either setting, while run_qemu_counted() starts the
 * same entry in QEMU. Here the `passes` field of Figures carries the instructions really run, not
 * console lines, and ran_mips() and the skipped share depend on that.
 */
#include "loop_shapes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "board/board.h"
#include "figures.h"
#include "qemu.h"

namespace tw::bench {

namespace {

// `entry` is the symbol looked up in the image, and BENCH_SHAPE is compared with it; `what` is the
// row's label, printed in a 32-column field.
struct Shape {
    const char* entry;
    const char* what;
};

constexpr Shape kShapes[] = {
    {"shape_countdown", "delay: a register counted down"},
    {"shape_memset_bytes", "memset, bytes, post-indexed"},
    {"shape_memset_words", "memset, 4 words at offsets"},
    {"shape_memset_stm", "memset, 4 words by STMIA"},
    {"shape_counter64", "64-bit count (adds/adc)"},
    {"shape_ldm_stm", "block copy by LDM/STM"},
    {"shape_leaf_call", "a body calling a leaf function"},
    {"shape_checksum", "flash word sum, post-indexed"},
    {"shape_strlen", "strlen of 999 bytes"},
    {"shape_memcpy_bytes", "memcpy, bytes, post-indexed"},
    {"shape_copy_overlap", "byte copy 3 up inside its source"},
    {"shape_move_down", "memmove of words, top down"},
    {"shape_strlen_random", "strlen, its end drawn at random"},
    {"shape_strcpy", "strcpy, its length at random"},
    {"shape_find_byte", "memchr in 1 KiB of random bytes"},
    {"shape_crc32", "CRC-32, a bit at a time"},
    {"shape_table_sum", "sum of a table by index"},
    {"shape_gpio_poll", "wait for a pin (GPIOB IDR)"},
    {"shape_pwm_poll", "TIM2's PWM read back (GPIOA IDR)"},
    {"shape_usart_poll", "USART RXNE poll with timeout"},
};

constexpr double kBoardSeconds = 2.0;  // each timed run
constexpr double kWarmUp = 0.1;        // board seconds before it, untimed
constexpr int kRepeats = 5;            // the best of these
constexpr double kQemuSeconds = 0.25;  // one timed stretch
// The same address as the RAM top that the QEMU side patches in, so a shape has the same stack top
// on both.
constexpr std::uint32_t kStackTop = 0x20002000;

Cycles cycles_of(double board_seconds) {
    return static_cast<Cycles>(board_seconds * static_cast<double>(kCoreHz));
}

// The shape run for kBoardSeconds after the start-up code and a warm-up.
// `instructions` counts what the board counted; `passes` holds the
// instructions that really ran (the counted ones less the skipped).
Figures run_shape(const std::string& path, const char* entry, bool fast_forward) {
    Figures f;
    std::ostringstream quiet;
    BoardConfig config;
    config.diagnostics = &quiet;
    config.fast_forward = fast_forward;
    Board board(config);
    board.load(path);
    // Running to main first lets the start-up code do its work before the registers are taken
    // over; an image that does not get there in 100 ms of board time is given up.
    if (board.run_until("main", milliseconds(100)).reason != StopReason::Breakpoint) {
        f.set_note("the image did not reach main");
        return f;
    }
    Cpu& cpu = board.cpu();
    // The shape is entered by hand, not called: SP is set afresh, LR holds the trap address with
    // the Thumb bit set, and PC takes the symbol without that bit, so 0x08000201 becomes
    // 0x08000200.
    cpu.set_reg(Reg::SP, kStackTop);
    cpu.set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
    cpu.set_reg(Reg::PC, board.symbol(entry) & ~1u);
    if (const RunResult w = board.run_for(cycles_of(kWarmUp)); w.reason != StopReason::TimeReached) {
        f.set_note("in the warm-up: " + w.detail);
        return f;
    }
    // The counters run on from the start-up code and the warm-up, so their values are noted here
    // and subtracted afterwards.
    const Cycles began = board.time().now();
    const std::uint64_t counted = cpu.instructions(), skipped = cpu.instructions_skipped();
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = board.run_for(cycles_of(kBoardSeconds));
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.reason != StopReason::TimeReached) {
        f.set_note(r.detail);
        return f;
    }
    f.board_s = static_cast<double>(board.time().now() - began) / static_cast<double>(kCoreHz);
    f.instructions = cpu.instructions() - counted;
    // With 1000 instructions counted and 900 of them skipped, `passes` becomes 100.
    f.passes = f.instructions - (cpu.instructions_skipped() - skipped);
    f.ok = true;
    return f;
}

// The fastest of kRepeats runs with the fast-forward on and as many with
// it off, taken in turn: a busy spell of a shared machine slows a run of
// each rather than every run of one.
void best_runs(const std::string& path, const char* entry, Figures& on, Figures& off) {
    for (int i = 0; i < kRepeats; ++i) {
        for (Figures* best : {&on, &off}) {
            // A failure sticks: that side is not run again, and its note reaches the table.
            if (i > 0 && !best->ok) continue;
            const Figures f = in_child([&] { return run_shape(path, entry, best == &on); });
            // Each good run covers the same board time, so the least wall time is the fastest.
            if (i == 0 || !f.ok || f.wall_s < best->wall_s) *best = f;
        }
    }
}

double ran_mips(const Figures& f) {
    // Built on `passes`, not `instructions`, so that instructions left out by the fast-forward do
    // not raise it.
    return f.ok && f.wall_s > 0 ? static_cast<double>(f.passes) / f.wall_s / 1e6 : 0;
}

// `pattern` must take just one double, and a result over 31 characters is cut.
std::string cell(const char* pattern, double value, bool ok = true) {
    if (!ok) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

void print_loop_shapes(const std::string& path, const std::optional<std::string>& qemu) {
    const ElfImage image = ElfImage::load(path);
    std::printf("\nloop shapes (%s) [9]\n", path.c_str());
    std::printf("%-32s | %9s %9s %6s %8s | %8s %8s | %8s %8s\n", "", "board-s/w", "board-s/w", "on /", "skipped",
                "ran MIPS", "MIPS", "QEMU", "QEMU /");
    std::printf("%-32s | %9s %9s %6s %8s | %8s %8s | %8s %8s\n", "shape", "ff on", "ff off", "off", "instr.", "ff on",
                "ff off", "MIPS", "ff off");
    std::vector<std::string> notes;
    const char* only = std::getenv("BENCH_SHAPE");  // one shape's entry: that row alone
    for (const Shape& s : kShapes) {
        // An unset or empty BENCH_SHAPE lets every row through.
        if (only && *only && std::string(only) != s.entry) continue;
        Figures on, off;
        best_runs(path, s.entry, on, off);
        double q = 0;
        // An empty `error` marks `q` as valid for the cells below. A missing QEMU sets it too, but
        // gets no note, as that would repeat on every row.
        std::string error = qemu ? "" : "qemu-system-arm is not installed";
        if (qemu) {
            if (const auto entry = image.symbol(s.entry))
                q = run_qemu_counted(*qemu, image, *entry & ~1u, kQemuSeconds, error);
            else
                error = "no such symbol";
        }
        const bool both = on.ok && off.ok;
        // With 1000 counted and 100 run this is 90 %; nothing counted gives 0 rather than a
        // division by zero.
        const double skipped = on.ok && on.instructions ? 100.0 * static_cast<double>(on.instructions - on.passes) /
                                                              static_cast<double>(on.instructions)
                                                        : 0;
        std::printf(
            "%-32s | %9s %9s %6s %8s | %8s %8s | %8s %8s\n", s.what, cell("%.1f", on.speed(), on.ok).c_str(),
            cell("%.1f", off.speed(), off.ok).c_str(),
            cell("%.2fx", both && off.speed() > 0 ? on.speed() / off.speed() : 0, both).c_str(),
            cell("%.1f %%", skipped, on.ok).c_str(), cell("%.1f", ran_mips(on), on.ok).c_str(),
            cell("%.1f", ran_mips(off), off.ok).c_str(), cell("%.1f", q, error.empty()).c_str(),
            cell("%.2fx", off.ok && ran_mips(off) > 0 ? q / ran_mips(off) : 0, error.empty() && off.ok).c_str());
        for (const Figures* f : {&on, &off})
            if (f->note[0]) notes.push_back(std::string(s.entry) + (f == &on ? " (ff on): " : " (ff off): ") + f->note);
        if (!error.empty() && qemu) notes.push_back(std::string(s.entry) + " (QEMU): " + error);
    }
    std::printf(
        "[9] Each shape from its own entry after the start-up code, %.1f board-s of warm-up, then %.0f board-s timed; "
        "the best of %d runs, each\n"
        "    in a process of its own. ff: the loop fast-forward (every other speed-up on). skipped: the share of the "
        "instructions counted\n"
        "    that the fast-forward left out; ran MIPS: the instructions that really ran per wall-s. QEMU: "
        "stm32vldiscovery with\n"
        "    -icount shift=0 started at the same entry, its own count over the fastest of %d stretches of %.2f wall-s; "
        "QEMU / ff off:\n"
        "    its MIPS over tickwell's with every instruction run.\n",
        kWarmUp, kBoardSeconds, kRepeats, kQemuStretches, kQemuSeconds);
    // Held back until here so that the messages do not break up the table.
    for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
}

}  // namespace tw::bench
