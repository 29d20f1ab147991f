// Writes one-bit signals as a value change dump (IEEE 1364 VCD), the format
// logic analyser software (sigrok, GTKWave) reads. Time is board time in
// nanoseconds (125 per core cycle), counted from power-up.
//
// Changes come from several sources, each in its own time order but told
// late (a byte's edges when the byte has gone by). Each source says up to
// when it has told everything; the writer merges what all sources have
// settled into one ordered dump and keeps the rest until they catch up.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "time/scheduler.h"

namespace tw {

// The part of the run written: from `from` up to and including `until`.
struct VcdWindow {
    Cycles from = 0;
    Cycles until = kNever;
};

class VcdWriter {
public:
    using Window = VcdWindow;
    using Signal = unsigned;
    // Up to when a source's changes have all been told.
    using Settled = std::function<Cycles()>;

    static constexpr Cycles kNsPerCycle = 1'000'000'000 / kCoreHz;

    explicit VcdWriter(std::ostream& out, Window window = {});

    // Declares a signal with its level at power-up; all before the first change.
    Signal add_signal(std::string name, bool high);
    void add_source(Settled settled);

    // The changes of one signal come in time order.
    void change(Signal signal, bool high, Cycles when);

    // Writes what every source has settled.
    void flush();
    // Writes everything up to `end` (the end of the run) and the dump's last
    // time. Returns false if the output could not be written.
    bool finish(Cycles end);
    // Whether writing has failed already (a full disk): the run can stop.
    bool failed() const { return !out_; }

private:
    struct SignalState {
        std::string name;
        std::string id;
        bool high;
        std::deque<std::pair<Cycles, bool>> queued;
    };

    void write_through(Cycles horizon);
    void apply(SignalState& signal, Cycles when, bool high);
    void open_dump();
    void stamp(Cycles when);

    std::ostream& out_;
    Window window_;
    std::vector<SignalState> signals_;
    std::vector<Settled> sources_;
    std::size_t queued_ = 0;
    bool flushing_ = false;
    bool opened_ = false;  // header and initial values written
    bool finished_ = false;
    Cycles last_stamp_ = kNever;
};

}  // namespace tw
