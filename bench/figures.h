// What one measured run reports, and a way to run each measurement in a
// process of its own, so that its memory peak and its engine's caches are
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tw::bench {

// Plain data: it crosses a pipe from the measuring process.
struct Figures {
    bool ok = false;
    double wall_s = 0;                 // wall time of the run itself (set-up excluded)
    double board_s = 0;                // board time covered
    std::uint64_t instructions = 0;    // guest instructions executed
    std::uint64_t passes = 0;          // clock monitor passes (console lines "RTC ...") in the timed run
    std::uint64_t warm_up_passes = 0;  // the same in the untimed warm-up before it
    double pass_period_s = 0;          // board time from one pass's line to the next's
    long peak_kib = 0;                 // the process's resident-set peak
    char note[200] = {};               // why it failed, or a remark for the table

    double mips() const { return wall_s > 0 ? static_cast<double>(instructions) / wall_s / 1e6 : 0; }
    double speed() const { return wall_s > 0 ? board_s / wall_s : 0; }
    void set_note(const std::string& text);
};

// Runs `measure` in a forked child and returns what it returned; its
// exceptions and crashes come back as ok = false with a note. peak_kib is
// filled in from the child's own resource usage.
Figures in_child(const std::function<Figures()>& measure);

}  // namespace tw::bench
