/*
 * Times a simulator program as a whole process, from its launch to its exit, and prints a table
 * with one column per image. print_cold_start gets each time from fastest, which repeats
 * time_process and keeps the shortest run. The processes run one after another, so they do not
 * compete with each other.
 */
#include "cold_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

// POSIX leaves it to the program to declare this variable; the child gets this process's
// environment through it.
extern char** environ;

namespace tw::bench {

namespace {

constexpr int kRepeats = 9;  // the fastest counts: a shared machine only ever slows a run

// Wall seconds of one run of `args` (stdout and stderr to /dev/null), or
// nothing when it could not start or ended other than with `expect_status`.
std::optional<double> time_process(const std::vector<std::string>& args, int expect_status) {
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which outlive the call. posix_spawn does not
    // write to them, so casting the const away does no harm.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Destroyed before the result is looked at, so both outcomes release it.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::nullopt;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal has no exit status, so that is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expect_status) return std::nullopt;
    return wall;
}

std::optional<double> fastest(const std::vector<std::string>& args, int expect_status = 0) {
    std::optional<double> best;
    for (int i = 0; i < kRepeats; ++i) {
        const auto t = time_process(args, expect_status);
        // One failed run drops the whole cell, even if earlier ones gave a time.
        if (!t) return std::nullopt;
        if (!best || *t < *best) best = t;
    }
    return best;
}

std::string ms_cell(const std::optional<double>& t) {
    if (!t) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", *t * 1e3);
    return text;
}

}  // namespace

void print_cold_start(const std::string& sim, const std::vector<std::string>& images) {
    struct Run {
        const char* label;
        // Kept as text because it goes onto the command line unchanged; the speed figure converts
        // it back to a number.
        const char* seconds;  // board time given to --seconds
    };
    constexpr Run kRuns[] = {{"  --seconds 0.001 (the set-up)", "0.001"},
                             {"  --seconds 1 (the first board-second)", "1"},
                             {"  --seconds 60", "60"}};
    std::printf("%-40s", "tickwell-sim --fast, the whole process [8]");
    for (const std::string& image : images) std::printf(" | %-32s", image.c_str());
    std::printf("\n%-40s", "");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %14s %6s", "wall", "board-s/wall-s", "");
    std::printf("\n");
    // Needs no image, so it is measured once and repeated in every column.
    const std::optional<double> help = fastest({sim, "--help"});
    std::printf("%-40s", "  --help (loading the program)");
    for (std::size_t i = 0; i < images.size(); ++i) std::printf(" | %10s %14s %6s", ms_cell(help).c_str(), "", "");
    std::printf("\n");
    for (const Run& run : kRuns) {
        std::printf("%-40s", run.label);
        for (const std::string& image : images) {
            const std::optional<double> t = fastest({sim, "--fast", "--seconds", run.seconds, image});
            const double board_s = std::stod(run.seconds);
            std::string speed;
            // The speed stays blank for the 0.001 s run, which is nearly all set-up. A 60 s run
            // that takes 0.5 s shows 120.
            if (t && board_s >= 1) {
                char text[32];
                std::snprintf(text, sizeof text, "%.0f", board_s / *t);
                speed = text;
            }
            std::printf(" | %10s %14s %6s", ms_cell(t).c_str(), speed.c_str(), "");
        }
        std::printf("\n");
    }
    std::printf(
        "\n[8] tickwell-sim started as a process of its own (posix_spawn, its output to /dev/null) and timed to its "
        "exit: the\n    program and its libraries loaded, the board set up, the image's start-up code and the "
        "engine's first\n    translations all in it; the fastest of %d runs; board-s/wall-s: over the whole "
        "run.\n\n",
        kRepeats);
}

}  // namespace tw::bench
