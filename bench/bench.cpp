// tickwell-bench: how fast the emulator runs the real images, side by side
// with the bare engine under it and with QEMU, and the loop-shape table
// (--shapes), and tickwell-sim timed as a whole process (--cold-start).
// Prints figures; asserts nothing. BENCH_HOUR=0 skips the board-hour;
// BENCH_COLD_ONLY=1 with --cold-start prints that table alone.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bare_engine.h"
#include "board_runs.h"
#include "cold_start.h"
#include "debugger.h"
#include "i2c_transfer.h"
#include "image_rows.h"
#include "loop_shapes.h"
#include "qemu.h"

namespace {

using namespace tw;
using namespace tw::bench;

constexpr double kShortRun = 20.0;  // board seconds
// Untimed before each short run: the start-up code, the I2C scan and the
// engine's first translation of nearly every block the image runs (a JIT's
// warm-up, as QEMU's stretches below have theirs). The cold row keeps it in.
constexpr double kWarmUp = 1.0;       // board seconds
constexpr int kRepeats = 5;           // short runs: the best of these
constexpr int kLongRepeats = 3;       // the board-minute and the board-hour
constexpr double kQemuSeconds = 0.5;  // one timed stretch

using Job = std::pair<std::function<Figures()>, Figures*>;

// The fastest of kRepeats runs of each job, the jobs taken in turn: a busy
// spell of a shared machine then slows one run of several rows rather than
// every run of one row. A failed run ends its job with its note.
void best_of_each(const std::vector<Job>& jobs, int repeats = kRepeats) {
    for (int i = 0; i < repeats; ++i) {
        for (const auto& [measure, best] : jobs) {
            // The first round has stored a result for every job, so from the second on a job whose
            // stored result failed is not run again.
            if (i > 0 && !best->ok) continue;
            const Figures f = in_child(measure);
            // The first result is stored whatever it is, and later only a faster run or a failure
            // replaces it. Wall times of 2.0, 1.8 and 1.9 s leave 1.8; a failure in the third run
            // would replace the 1.8 and stand as the row's result.
            if (i == 0 || !f.ok || f.wall_s < best->wall_s) *best = f;
        }
    }
}

// One image's results, filled by measure() and read by print_table(). The jobs write through
// pointers into this struct, so it has to stay in place until best_of_each returns.
struct ImageFigures {
    std::string path;
    Figures on;                // every speed-up on
    Figures cold;              // the same from power-up, with no warm-up
    std::vector<Figures> off;  // one per kSpeedUps entry; ok = false with no note: no option yet
    Figures bare_fast, bare_slow, bare_hooked;
    // `hour` keeps its default value when the board-hour is skipped, and print_table then leaves
    // its rows out.
    Figures minute, hour;
    QemuFigures qemu;
};

using Cells = std::vector<std::string>;  // one image's cells of a row

// Expects a pattern with exactly one floating-point conversion. Text beyond 31 characters is cut
// off by snprintf.
std::string format(const char* pattern, double value) {
    char text[32];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Each cell takes 11 characters with its space, so three cells fill the 33 that the image's name
// takes after the bar in print_table. A row with another number of cells per image would put the
// columns out of line, so blank cells are passed as empty strings.
void row(const std::string& label, const std::vector<Cells>& per_image) {
    std::printf("%-36s", label.c_str());
    for (const auto& cells : per_image) {
        std::printf(" |");
        for (const auto& c : cells) std::printf(" %10s", c.c_str());
    }
    std::printf("\n");
}

// The same cells under every image: column headings.
void heading(const std::string& label, const Cells& cells, std::size_t images) {
    row(label, std::vector<Cells>(images, cells));
}

// board-s per wall-s, guest MIPS, and the wall time per guest instruction
// over `bare`'s (none: blank).
Cells speed_cells(const Figures& f, const Figures* bare) {
    // The third cell reads n/a only when a comparison was asked for; otherwise it stays blank.
    if (!f.ok) return {"n/a", "n/a", bare ? "n/a" : ""};
    std::string over;
    // Time per instruction is the inverse of MIPS, so the bare engine's figure goes on top. With
    // the bare engine at 150 MIPS and the board at 100, 150 / 100 - 1 gives +50 %; a negative
    // figure means the board was the faster one per instruction.
    if (bare) over = bare->ok && f.mips() > 0 ? format("%+.0f %%", (bare->mips() / f.mips() - 1) * 100) : "n/a";
    return {format("%.1f", f.speed()), format("%.1f", f.mips()), over};
}

Cells duration_cells(const Figures& f) {
    // The board_s test also guards the division below.
    if (!f.ok || f.board_s <= 0) return {"n/a", "n/a", ""};
    // 3 s of wall time for a 60 s board run give 3 / 60 * 1000 = 50.000 ms per board-second. The
    // peak is held in KiB and shown in MiB.
    return {format("%.3f", f.wall_s / f.board_s * 1e3), format("%.1f", static_cast<double>(f.peak_kib) / 1024.0), ""};
}

// A non-empty `skipped` stands for a QEMU run without figures. `counted` picks which of the two
// MIPS figures is shown, while the instructions per pass are the same in both rows.
Cells qemu_cells(const QemuFigures& q, bool counted, const Figures& board) {
    if (!q.skipped.empty()) return {"n/a", "n/a", "n/a"};
    const double mips = counted ? q.mips_counted : q.mips;
    // QEMU at 300 MIPS against a board at 150 shows as 2.00x. The board's MIPS must be above zero,
    // as it is the divisor.
    return {format("%.1f", mips), board.ok && board.mips() > 0 ? format("%.2fx", mips / board.mips()) : "n/a",
            format("%.0f", q.instructions_per_pass)};
}

// Gives 0 for a failed run or one without passes, so the caller can print the result without a
// test of its own.
double instructions_per_pass(const Figures& f) {
    return f.ok && f.passes ? static_cast<double>(f.instructions) / static_cast<double>(f.passes) : 0.0;
}

// Takes all the figures of one image in a fixed order. A first board run finds how many passes fit
// in the short run, the timed short jobs follow, then a counted run that supplies the bare
// engine's instructions, and last the long runs and QEMU. The bare jobs depend on the first run's
// pass counts, so that run cannot be moved behind them.
ImageFigures measure(const std::string& path, bool hour, const std::optional<std::string>& qemu) {
    ImageFigures m;
    m.path = path;
    // The bare runs and QEMU share this loaded image, while run_board gets the path.
    const ElfImage image = ElfImage::load(path);
    // The bare engine does the same work as the board: as many passes of the clock monitor.
    const Figures first = in_child([&] { return run_board(path, kShortRun, nullptr, kWarmUp); });
    // This first run appears in no row of its own; it only supplies pass counts and the board time
    // per pass. If it failed, both counts are 0 and the bare engine's runs are left out.
    const std::uint64_t passes = first.ok ? first.passes : 0;
    const std::uint64_t warm = first.ok ? first.warm_up_passes : 0;
    std::vector<Job> jobs = {{[&] { return run_board(path, kShortRun, nullptr, kWarmUp); }, &m.on},
                             {[&] { return run_board(path, kShortRun, nullptr); }, &m.cold}};
    // The vector gets its full size before the loop takes addresses of its elements; growing it
    // later would leave the jobs with dangling pointers.
    m.off.resize(std::size(kSpeedUps));
    // The jobs run after this loop has ended, so `i` is captured by value; a reference to it would
    // be dead by then.
    for (std::size_t i = 0; i < std::size(kSpeedUps); ++i)
        if (kSpeedUps[i].turn_off)
            jobs.push_back({[&, i] { return run_board(path, kShortRun, &kSpeedUps[i], kWarmUp); }, &m.off[i]});
    if (first.ok && passes == 0) m.bare_fast.set_note("the image printed no clock-monitor line to count passes by");
    if (passes > 0) {
        // The two flags are fast stores and instruction counting. Counting stays off in the timed
        // jobs because a callback for each instruction would swamp the time being measured.
        jobs.push_back({[&] { return run_bare(image, warm, passes, true, false); }, &m.bare_fast});
        jobs.push_back({[&] { return run_bare(image, warm, passes, false, false); }, &m.bare_slow});
        jobs.push_back({[&] { return run_bare(image, warm, passes, true, false, true); }, &m.bare_hooked});
    }
    best_of_each(jobs);
    if (passes > 0) {
        // The bare engine has no board clock, so its board time is derived from its passes. If the
        // first run made 40 passes in 20 board-seconds, a pass is worth 0.5 s and 40 bare passes
        // count as 20 board-seconds.
        const double board_s_per_pass = first.board_s / static_cast<double>(passes);
        // Uses the same warm-up and pass counts as the timed runs, since its instruction count is
        // copied to all three of them.
        const Figures counted = in_child([&] { return run_bare(image, warm, passes, true, true); });
        for (Figures* f : {&m.bare_fast, &m.bare_slow, &m.bare_hooked}) {
            if (f->ok && counted.ok) {
                // Replaces a zero: without the code hook a timed run counts no instructions.
                f->instructions = counted.instructions;
                f->board_s = static_cast<double>(f->passes) * board_s_per_pass;
            } else if (f->ok) {
                // Without an instruction count there is no MIPS figure, so a good timed run is
                // marked failed too and carries the counting run's note.
                f->ok = false;
                f->set_note(counted.note);
            }
        }
    }
    // From power-up, start-up and first translations in: what a user's run of that length takes.
    std::vector<Job> long_runs = {{[&] { return run_board(path, 60.0, nullptr); }, &m.minute}};
    if (hour) long_runs.push_back({[&] { return run_board(path, 3600.0, nullptr); }, &m.hour});
    best_of_each(long_runs, kLongRepeats);
    if (qemu)
        m.qemu = run_qemu(*qemu, image, kQemuSeconds);
    else
        m.qemu.skipped = "qemu-system-arm is not installed";
    return m;
}

constexpr const char* kFootnotes[] = {
    "[1] The best of a few short runs (last lines), each on a fresh board in a process of its own, the rows' runs",
    "    taken in turn, each timed after an untimed warm-up from power-up (the start-up code, the I2C scan, the",
    "    engine's first translation of nearly every block); \"from power-up\": the same run with no warm-up, the",
    "    translations and the start-up in its time. Guest MIPS counts the instructions that the block hook adds",
    "    up. \"models over bare\": wall time per guest instruction over the bare engine's with the same store",
    "    path (fast stores off against the bare engine with them off). A speed-up with no board option yet reads",
    "    n/a; it gets figures once its line in kSpeedUps (bench/board_runs.h) names the option.",
    "[2] A raw Unicorn engine set up by the bench: the image in flash and RAM, no models, no hooks, peripheral",
    "    reads answered by a stub that reports every status flag ready; the board's fast-store module applied to",
    "    it (on) or not (off). After as many untimed passes as [1]'s warm-up held, it runs as many clock-monitor",
    "    passes as [1]'s timed part; its board-s are those passes at [1]'s board time per pass. Its instructions",
    "    are counted by a code hook in a separate, untimed run of as many passes (the stub makes every such run",
    "    execute the same instructions). With an empty block hook: one block hook that only counts blocks, the",
    "    least that keeping board time block by block costs on this engine; its third column is its cost over",
    "    the bare engine.",
    "[3] From power-up, the start-up and the first translations in; the best of a few runs, taken in turn as in",
    "    [1]. Peak: the measuring process's resident-set maximum (getrusage). \"hour / minute\": wall time per",
    "    board-s over the hour against the same over the minute.",
    "[4] QEMU's STM32F100 board has no I2C1 model: I2C1 reads 0 and the image prints \"RTC read failed\" every",
    "    pass. Its RAM is 8 KiB, so in a copy of the image every flash word equal to the stack top (the reset",
    "    vector's SP, and the literals that the start-up code and the heap's limit load) is set to 0x20002000.",
    "    Counted: -icount shift=0, the instructions as QEMU's QMP query-replay reports them, over stretches of",
    "    wall time between \"cont\" and \"stop\" after a warm-up; the fastest stretch counts. Plain TCG (no",
    "    -icount): as many stretches; their instructions are their console lines times the counted run's",
    "    instructions per line. QEMU / tickwell: its guest MIPS over tickwell-sim's with every speed-up on.",
};

// Prints one group of cells per image in each row, in the order of `images`. It also takes two
// measurements of its own on the way, the breakpoints and the I2C transfers, so the output pauses
// there.
void print_table(const std::vector<ImageFigures>& images, bool hour, bool qemu_installed) {
    const std::size_t n = images.size();
    std::vector<Cells> cells;
    // Applies one cell function to every image in order. The shared vector is emptied first and
    // returned as a copy, so a row keeps nothing from the one before.
    auto each = [&](auto cells_of) {
        cells.clear();
        for (const auto& m : images) cells.push_back(cells_of(m));
        return cells;
    };

    std::printf("\n%-36s", "image:");
    for (const auto& m : images) std::printf(" | %-32s", m.path.c_str());
    std::printf("\n");
    heading("", {"board-s", "guest", "models"}, n);
    heading("", {"/wall-s", "MIPS", "over bare"}, n);
    row("tickwell-sim, every speed-up on [1]",
        each([](const ImageFigures& m) { return speed_cells(m.on, &m.bare_fast); }));
    row("  from power-up [1]", each([](const ImageFigures& m) { return speed_cells(m.cold, nullptr); }));
    for (std::size_t i = 0; i < std::size(kSpeedUps); ++i) {
        const SpeedUp& s = kSpeedUps[i];
        row(std::string("  ") + s.name + " off", each([&](const ImageFigures& m) {
                // The board without fast stores is set against the bare engine without them, so
                // the percentage shows the cost of the models and not that of the store path.
                return speed_cells(m.off[i], s.bare_too ? &m.bare_slow : &m.bare_fast);
            }));
    }
    row("bare engine, fast stores on [2]",
        each([](const ImageFigures& m) { return speed_cells(m.bare_fast, nullptr); }));
    row("bare engine, fast stores off [2]",
        each([](const ImageFigures& m) { return speed_cells(m.bare_slow, nullptr); }));
    row("  on, with an empty block hook [2]",
        each([](const ImageFigures& m) { return speed_cells(m.bare_hooked, &m.bare_fast); }));

    std::printf("\n");
    heading("every speed-up on [3]", {"wall-ms", "peak", ""}, n);
    heading("", {"/board-s", "MiB", ""}, n);
    row("1 board-minute", each([](const ImageFigures& m) { return duration_cells(m.minute); }));
    if (hour) {
        row("1 board-hour", each([](const ImageFigures& m) { return duration_cells(m.hour); }));
        row("  hour / minute", each([](const ImageFigures& m) -> Cells {
                // Both divisors are tested first: the board times, and through them the minute's
                // cost per board-second.
                if (!m.minute.ok || !m.hour.ok || m.minute.board_s <= 0 || m.hour.board_s <= 0) return {"n/a", "", ""};
                // Compares cost per board-second. An hour in 180 s is 0.05 and a minute in 2.4 s
                // is 0.04, which gives 1.25x; a figure above 1 means that the longer run was
                // slower for its length.
                const double ratio = (m.hour.wall_s / m.hour.board_s) / (m.minute.wall_s / m.minute.board_s);
                return {format("%.2fx", ratio), "", ""};
            }));
    } else {
        std::printf("%-36s | skipped (BENCH_HOUR=0)\n", "1 board-hour");
    }

    std::printf("\n");
    heading("QEMU 7.2, stm32vldiscovery [4]", {"guest", "QEMU /", "instr."}, n);
    heading("", {"MIPS", "tickwell", "/pass"}, n);
    if (qemu_installed) {
        row("  plain TCG", each([](const ImageFigures& m) { return qemu_cells(m.qemu, false, m.on); }));
        row("  -icount shift=0 (counted)", each([](const ImageFigures& m) { return qemu_cells(m.qemu, true, m.on); }));
    } else {
        std::printf("%-36s | not installed (apt-get install qemu-system-arm)\n", "  plain TCG");
    }

    std::printf("\n");
    if (!images.empty()) {
        // The debugger's side: insertion must stay n log n however many points.
        constexpr unsigned kBreakpoints = 10000;
        // Measured on the first image alone, whatever the number of columns.
        const BreakpointFigures b = measure_breakpoints(images.front().path, kBreakpoints);
        std::printf("%-36s | %u Z0 in %.0f ms, a continue to one in %.0f ms, %u z0 in %.0f ms%s%s\n",
                    "debugger, limits lifted", b.count, b.insert_ms, b.continue_ms, b.count, b.remove_ms,
                    b.note.empty() ? "" : "; ", b.note.c_str());
        std::printf("\n");
    }
    // Takes no image, so it runs and prints even when the list is empty.
    const I2cTransferFigures t = measure_i2c_transfers();
    if (t.note.empty())
        std::printf("%-36s | %.0f ns wall per byte, %.0f with the lines recorded (%llu bytes: clock chip reads)\n\n",
                    "I2C1 transfers, the bus alone", t.ns_per_byte, t.ns_per_byte_recorded, t.bytes);
    else
        std::printf("%-36s | n/a: %s\n\n", "I2C1 transfers, the bus alone", t.note.c_str());
    for (const char* line : kFootnotes) std::printf("%s\n", line);
    for (const auto& m : images) {
        // Board seconds times kCoreHz are board cycles: 30 million cycles over 20 million
        // instructions give 1.500. A run without instructions gives 0 and no division.
        const double cycles_per_instruction =
            m.on.instructions ? m.on.board_s * static_cast<double>(kCoreHz) / static_cast<double>(m.on.instructions)
                              : 0.0;
        std::printf("%s: %llu passes in [1], one every %.2f ms of board time, %.3f board cycles per instruction;\n",
                    m.path.c_str(), static_cast<unsigned long long>(m.on.passes), m.on.pass_period_s * 1e3,
                    cycles_per_instruction);
        std::printf("    instructions per pass: board %.0f, bare engine %.0f", instructions_per_pass(m.on),
                    instructions_per_pass(m.bare_fast));
        if (m.qemu.skipped.empty())
            std::printf(", QEMU %.0f (%u stack words patched, %llu passes timed in plain TCG)",
                        m.qemu.instructions_per_pass, m.qemu.stack_words_patched,
                        static_cast<unsigned long long>(m.qemu.passes));
        std::printf(".\n");
    }
    std::printf(
        "Short runs: best of %d, %.0f board-s each after %.0f board-s of warm-up; minute and hour: best of %d; "
        "QEMU: best of %d stretches of %.1f wall-s after %.1f s of warm-up.\n",
        kRepeats, kShortRun, kWarmUp, kLongRepeats, kQemuStretches, kQemuSeconds, kQemuWarmUpSeconds);

    // An empty text prints nothing, so only rows with something to report show up here.
    auto note = [](const std::string& what, const ImageFigures& m, const char* text) {
        if (text[0]) std::printf("note: %s (%s): %s\n", what.c_str(), m.path.c_str(), text);
    };
    for (const auto& m : images) {
        note("every speed-up on", m, m.on.note);
        note("from power-up", m, m.cold.note);
        for (std::size_t i = 0; i < std::size(kSpeedUps); ++i)
            note(std::string(kSpeedUps[i].name) + " off", m, m.off[i].note);
        note("bare engine, fast stores on", m, m.bare_fast.note);
        note("bare engine, fast stores off", m, m.bare_slow.note);
        note("1 board-minute", m, m.minute.note);
        note("1 board-hour", m, m.hour.note);
        if (qemu_installed) note("QEMU", m, m.qemu.skipped.c_str());
    }
}

}  // namespace

// Options that take files are collected first and acted on later, so their order on the command
// line does not change the order of the tables. Returns 2 when there is nothing to run and 1 when
// a measurement throws.
int main(int argc, char** argv) {
    std::vector<std::string> paths;
    std::optional<std::string> shapes, timer_irq, clock72, sim;
    std::optional<std::pair<std::string, std::string>> tick_irq;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shapes" && i + 1 < argc)
            shapes = argv[++i];
        else if (arg == "--timer-irq" && i + 1 < argc)
            timer_irq = argv[++i];
        else if (arg == "--clock72" && i + 1 < argc)
            clock72 = argv[++i];
        else if (arg == "--cold-start" && i + 1 < argc)
            sim = argv[++i];
        else if (arg == "--tick-irq" && i + 2 < argc) {
            // This option takes two values, so the index moves on by two; the loop's own increment
            // then steps past the second.
            tick_irq = {argv[i + 1], argv[i + 2]};
            i += 2;
        } else
            paths.push_back(arg);
    }
    // --cold-start is not in this test: its table has one column per image, so it needs image
    // paths as well.
    if (paths.empty() && !shapes && !timer_irq && !tick_irq && !clock72) {
        std::cerr << "usage: tickwell-bench [--shapes LOOP-SHAPES.elf] [--timer-irq TIMER-IRQ.elf] "
                     "[--tick-irq TICK-WAIT.elf TICK-SLEEP.elf] [--clock72 CLOCK72.elf] [--cold-start TICKWELL-SIM] "
                     "[IMAGE.elf...]\n";
        return 2;
    }
    const char* hour_env = std::getenv("BENCH_HOUR");
    // Only the exact text "0" turns the board-hour off; an unset variable or another value leaves
    // it on.
    const bool hour = !(hour_env && std::string(hour_env) == "0");
    const auto qemu = find_qemu();
    try {
        // The variable's presence counts here, not its value. This path returns before any other
        // table, even if other options were given.
        if (sim && std::getenv("BENCH_COLD_ONLY")) {
            print_cold_start(*sim, paths);
            return 0;
        }
        if (!paths.empty()) {
            std::vector<ImageFigures> images;
            // Every image is measured before anything is printed, because each table row spans all
            // of them.
            for (const auto& path : paths) images.push_back(measure(path, hour, qemu));
            print_table(images, hour, qemu.has_value());
            if (sim) print_cold_start(*sim, paths);
        }
        // These tables come one after another in a fixed order, and an exception in one skips the
        // rest; what was printed before it stays.
        if (timer_irq) print_timer_irq(*timer_irq);
        if (tick_irq) print_tick_irq(tick_irq->first, tick_irq->second);
        if (clock72) print_clock72(*clock72);
        if (shapes) print_loop_shapes(*shapes, qemu);
    } catch (const std::exception& e) {
        std::cerr << "tickwell-bench: " << e.what() << '\n';
        return 1;
    }
}
