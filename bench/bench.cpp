// tickwell-bench: how fast the emulator runs the real images, side by side
// with the bare engine under it and with QEMU. Prints figures; asserts
// nothing. BENCH_HOUR=0 skips the board-hour.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bare_engine.h"
#include "board_runs.h"
#include "qemu.h"

namespace {

using namespace tw;
using namespace tw::bench;

constexpr double kShortRun = 20.0;  // board seconds
constexpr int kRepeats = 5;         // short runs: the best of these
constexpr double kQemuSeconds = 2.0;

using Job = std::pair<std::function<Figures()>, Figures*>;

// The fastest of kRepeats runs of each job, the jobs taken in turn: a busy
// spell of a shared machine then slows one run of several rows rather than
// every run of one row. A failed run ends its job with its note.
void best_of_each(const std::vector<Job>& jobs) {
    for (int i = 0; i < kRepeats; ++i) {
        for (const auto& [measure, best] : jobs) {
            if (i > 0 && !best->ok) continue;
            const Figures f = in_child(measure);
            if (i == 0 || !f.ok || f.wall_s < best->wall_s) *best = f;
        }
    }
}

struct ImageFigures {
    std::string path;
    Figures on;                // every speed-up on
    std::vector<Figures> off;  // one per kSpeedUps entry; ok = false with no note: no option yet
    Figures bare_fast, bare_slow;
    Figures minute, hour;
    QemuFigures qemu;
};

std::string cell(const Figures& f, double value, const char* format) {
    if (!f.ok) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string percent_over(const Figures& model, const Figures& bare) {
    if (!model.ok || !bare.ok || model.mips() <= 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%+.0f %%", (bare.mips() / model.mips() - 1) * 100);
    return text;
}

void row(const std::string& label, const std::vector<std::vector<std::string>>& per_image) {
    std::printf("%-36s", label.c_str());
    for (const auto& cells : per_image) {
        std::printf(" |");
        for (const auto& c : cells) std::printf(" %10s", c.c_str());
    }
    std::printf("\n");
}

ImageFigures measure(const std::string& path, bool hour, const std::optional<std::string>& qemu) {
    ImageFigures m;
    m.path = path;
    const ElfImage image = ElfImage::load(path);
    // The bare engine does the same work as the board: as many passes of the clock monitor.
    const Figures first = in_child([&] { return run_board(path, kShortRun, nullptr); });
    const std::uint64_t passes = first.ok ? first.passes : 0;
    std::vector<Job> jobs = {{[&] { return run_board(path, kShortRun, nullptr); }, &m.on}};
    m.off.resize(std::size(kSpeedUps));
    for (std::size_t i = 0; i < std::size(kSpeedUps); ++i)
        if (kSpeedUps[i].turn_off)
            jobs.push_back({[&, i] { return run_board(path, kShortRun, &kSpeedUps[i]); }, &m.off[i]});
    if (passes > 0) {
        jobs.push_back({[&] { return run_bare(image, passes, true, false); }, &m.bare_fast});
        jobs.push_back({[&] { return run_bare(image, passes, false, false); }, &m.bare_slow});
    }
    best_of_each(jobs);
    if (passes > 0) {
        const double board_s_per_pass = first.board_s / static_cast<double>(passes);
        const Figures counted = in_child([&] { return run_bare(image, passes, true, true); });
        for (Figures* f : {&m.bare_fast, &m.bare_slow}) {
            if (f->ok && counted.ok) {
                f->instructions = counted.instructions;
                f->board_s = static_cast<double>(f->passes) * board_s_per_pass;
            } else if (f->ok) {
                f->ok = false;
                f->set_note(counted.note);
            }
        }
    }
    m.minute = in_child([&] { return run_board(path, 60.0, nullptr); });
    if (hour) m.hour = in_child([&] { return run_board(path, 3600.0, nullptr); });
    if (qemu)
        m.qemu = run_qemu(*qemu, image, kQemuSeconds);
    else
        m.qemu.skipped = "qemu-system-arm is not installed";
    return m;
}

void print_table(const std::vector<ImageFigures>& images, bool hour, const std::optional<std::string>& qemu) {
    std::vector<std::string> notes;
    auto noted = [&](const Figures& f, const std::string& what) {
        if (f.note[0]) notes.push_back(what + ": " + f.note);
    };

    std::printf("\n");
    std::vector<std::vector<std::string>> head1, head2;
    for (std::size_t i = 0; i < images.size(); ++i) {
        head1.push_back({"board-s", "guest", "models"});
        head2.push_back({"/wall-s", "MIPS", "over bare"});
    }
    std::printf("%-36s", "image:");
    for (const auto& m : images) std::printf(" | %-32s", m.path.c_str());
    std::printf("\n");
    row("", head1);
    row("", head2);

    auto speed_row = [&](const std::string& label, auto pick, auto bare_of) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& m : images) {
            const Figures& f = pick(m);
            const Figures* bare = bare_of(m);
            cells.push_back(
                {cell(f, f.speed(), "%.1f"), cell(f, f.mips(), "%.1f"), bare ? percent_over(f, *bare) : ""});
            noted(f, label + " (" + m.path + ")");
        }
        row(label, cells);
    };
    speed_row(
        "tickwell-sim, every speed-up on [1]", [](const ImageFigures& m) -> const Figures& { return m.on; },
        [](const ImageFigures& m) { return &m.bare_fast; });
    for (std::size_t i = 0; i < std::size(kSpeedUps); ++i) {
        const std::string label = std::string("  ") + kSpeedUps[i].name + " off";
        const bool bare_too = kSpeedUps[i].bare_too;
        speed_row(
            label, [i](const ImageFigures& m) -> const Figures& { return m.off[i]; },
            [bare_too](const ImageFigures& m) { return bare_too ? &m.bare_slow : &m.bare_fast; });
    }
    auto no_bare = [](const ImageFigures&) -> const Figures* { return nullptr; };
    speed_row(
        "bare engine, fast stores on [2]", [](const ImageFigures& m) -> const Figures& { return m.bare_fast; },
        no_bare);
    speed_row(
        "bare engine, fast stores off [2]", [](const ImageFigures& m) -> const Figures& { return m.bare_slow; },
        no_bare);

    std::printf("\n%-36s", "every speed-up on, one run each [3]");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %10s %10s", "wall-ms", "peak", "");
    std::printf("\n%-36s", "");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %10s %10s", "/board-s", "MiB", "");
    std::printf("\n");
    auto duration_row = [&](const std::string& label, auto pick) {
        std::vector<std::vector<std::string>> cells;
        for (const auto& m : images) {
            const Figures& f = pick(m);
            cells.push_back({cell(f, f.board_s > 0 ? f.wall_s / f.board_s * 1e3 : 0, "%.3f"),
                             cell(f, static_cast<double>(f.peak_kib) / 1024.0, "%.1f"), ""});
            noted(f, label + " (" + m.path + ")");
        }
        row(label, cells);
    };
    duration_row("1 board-minute", [](const ImageFigures& m) -> const Figures& { return m.minute; });
    if (hour) {
        duration_row("1 board-hour", [](const ImageFigures& m) -> const Figures& { return m.hour; });
        std::vector<std::vector<std::string>> cells;
        for (const auto& m : images) {
            const bool both = m.minute.ok && m.hour.ok && m.minute.board_s > 0 && m.hour.board_s > 0;
            char text[32] = "n/a";
            if (both)
                std::snprintf(text, sizeof text, "%.2fx",
                              (m.hour.wall_s / m.hour.board_s) / (m.minute.wall_s / m.minute.board_s));
            cells.push_back({text, "", ""});
        }
        row("  hour / minute, per board-s", cells);
    } else {
        std::printf("%-36s | skipped (BENCH_HOUR=0)\n", "1 board-hour");
    }

    std::printf("\n%-36s", "QEMU 7.2, stm32vldiscovery [4]");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %10s %10s", "guest", "QEMU /", "instr.");
    std::printf("\n%-36s", "");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %10s %10s", "MIPS", "tickwell", "/pass");
    std::printf("\n");
    if (!qemu) {
        std::printf("%-36s | not installed (apt-get install qemu-system-arm)\n", "  plain TCG");
    } else {
        auto qemu_row = [&](const std::string& label, bool counted) {
            std::vector<std::vector<std::string>> cells;
            for (const auto& m : images) {
                if (!m.qemu.skipped.empty()) {
                    cells.push_back({"n/a", "n/a", "n/a"});
                    continue;
                }
                const double mips = counted ? m.qemu.mips_counted : m.qemu.mips;
                char a[32], b[32] = "n/a", c[32];
                std::snprintf(a, sizeof a, "%.1f", mips);
                if (m.on.ok && m.on.mips() > 0) std::snprintf(b, sizeof b, "%.2fx", mips / m.on.mips());
                std::snprintf(c, sizeof c, "%.0f", m.qemu.instructions_per_pass);
                cells.push_back({a, b, c});
            }
            row(label, cells);
        };
        qemu_row("  plain TCG", false);
        qemu_row("  -icount shift=0 (counted)", true);
        for (const auto& m : images)
            if (!m.qemu.skipped.empty()) notes.push_back("QEMU (" + m.path + "): " + m.qemu.skipped);
    }

    std::printf(
        "\n[1] Best of %d runs of %.0f board-s, each on a fresh board in a process of its own. Guest MIPS counts the\n"
        "    instructions the block hook adds up. \"models over bare\": wall time per guest instruction over the bare\n"
        "    engine's with the same store path (fast stores off against bare with them off). A speed-up without a\n"
        "    board option yet reads n/a; it gets figures once its kSpeedUps line in bench/board_runs.h names the "
        "option.\n"
        "[2] A raw Unicorn engine set up by the bench: the image in flash and RAM, no models, no hooks, peripheral "
        "reads\n"
        "    answered by a stub that reports every status flag ready; the board's fast-store module applied to it "
        "(on)\n"
        "    or not (off). It runs as many clock-monitor passes as [1] did; its board-s are those passes at [1]'s "
        "board\n"
        "    time per pass. Its instructions are counted by a code hook in a separate, untimed run of the same "
        "passes.\n"
        "[3] 1 board-minute and 1 board-hour in one run each; peak is the measuring process's resident-set maximum\n"
        "    (getrusage). \"hour / minute\": wall time per board-s of the hour over the minute's.\n"
        "[4] QEMU's STM32F100 board has no I2C1 model: I2C1 reads 0 and the image prints \"RTC read failed\" every\n"
        "    pass. Its RAM is 8 KiB, so every flash word equal to the image's stack top (the reset vector's SP and "
        "the\n"
        "    literals that the start-up code and the heap limit load) is patched to 0x20002000 in a copy of the "
        "image.\n"
        "    Counted: -icount shift=0, the instructions QEMU executed as its QMP query-replay reports them, over %.0f\n"
        "    wall-s after a %.1f s warm-up. Plain TCG (no -icount) runs the same stretch; its instructions are its\n"
        "    console lines times the counted run's instructions per line. QEMU / tickwell: guest MIPS over "
        "tickwell-sim's\n"
        "    with every speed-up on.\n",
        kRepeats, kShortRun, kQemuSeconds, kQemuWarmUpSeconds);
    auto per_pass = [](const Figures& f) {
        return f.ok && f.passes ? static_cast<double>(f.instructions) / static_cast<double>(f.passes) : 0.0;
    };
    for (const auto& m : images) {
        const double cycles_per_instruction =
            m.on.instructions ? m.on.board_s * static_cast<double>(kCoreHz) / static_cast<double>(m.on.instructions)
                              : 0.0;
        std::printf(
            "%s: %llu passes in [1], one every %.2f ms of board time, %.3f board cycles per instruction;\n"
            "    instructions per pass: board %.0f, bare engine %.0f",
            m.path.c_str(), static_cast<unsigned long long>(m.on.passes), m.on.pass_period_s * 1e3,
            cycles_per_instruction, per_pass(m.on), per_pass(m.bare_fast));
        if (m.qemu.skipped.empty() && qemu)
            std::printf("; QEMU: %u stack words patched, %llu passes timed in plain TCG", m.qemu.stack_words_patched,
                        static_cast<unsigned long long>(m.qemu.passes));
        std::printf(".\n");
    }
    for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tickwell-bench IMAGE.elf...\n";
        return 2;
    }
    const char* hour_env = std::getenv("BENCH_HOUR");
    const bool hour = !(hour_env && std::string(hour_env) == "0");
    const auto qemu = find_qemu();
    try {
        std::vector<ImageFigures> images;
        for (int i = 1; i < argc; ++i) images.push_back(measure(argv[i], hour, qemu));
        print_table(images, hour, qemu);
    } catch (const std::exception& e) {
        std::cerr << "tickwell-bench: " << e.what() << '\n';
        return 1;
    }
}
