// The run loop of the board: what the command line, the GDB server and the
// tests run the firmware with. It runs the board in slices of board time up
// to an end, paces the slices to the wall clock when asked, and between two
// slices serves what takes part in the run (the console's client, a
// debugger, the waveform file).
//
// A core that parks or locks up waits for the next reset scheduled before
// the end; with none to come the run ends there, with the core's report.
// While a party holds the board (a console waiting for its first client, a
// debugger with the core stopped) nothing runs and board time stands still;
// the pace starts afresh when it lets go. A debugger that has the core
// running runs the slices itself. On a strict board the first unmodelled
// access halts the core and ends the run.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "board/run_control.h"
#include "time/wall_pacer.h"

namespace tw {

class RunLoop {
public:
    // Something that takes part in the run beside the board.
    class Party {
    public:
        virtual ~Party() = default;
        // Between two slices: take a client, read what it sent, write.
        virtual void serve() {}
        // Whether it holds the board still now.
        virtual bool holds() const { return false; }
        // While it holds: waits up to `timeout` for what might change that.
        virtual void wait(std::chrono::milliseconds timeout);
        // Whether it runs the next slice itself (a debugger with the core running).
        virtual bool drives() const { return false; }
        // Runs one slice through the loop's RunControl (which keeps it
        // within the end).
        virtual void run_slice() {}
        // Whether it has ended the run (a debugger's kill, an output that failed).
        virtual bool ended() const { return false; }
        // The latest board time the next slice may reach (a check that is
        // due then); kNever when any will do.
        virtual Cycles slice_end() const { return kNever; }
    };

    struct Config {
        Cycles end = kNever;    // board time at which the run ends
        bool realtime = false;  // pace board time to the wall clock
        // Asked between slices: true ends the run (a signal came).
        std::function<bool()> stop_requested;
    };

    enum class End {
        TimeUp,   // board time reached the end
        Stuck,    // the core parked or locked up, with no reset to come
        Stopped,  // stop_requested said so
        Ended,    // a party ended the run
        Strict,   // a strict board reached what is not modelled (Diagnostics::strict_stop())
    };
    struct Outcome {
        End end;
        RunResult stuck{StopReason::TimeReached, 0, {}, 0};  // for Stuck: the core's report
    };

    // Slices of board time: short ones when paced, so that the console
    // flows and a client is served promptly; long ones flat out.
    static constexpr Cycles kPacedSlice = milliseconds(10);
    static constexpr Cycles kFastSlice = seconds(1);
    // How long a held board waits on its party before serving the others.
    static constexpr std::chrono::milliseconds kHeldWait{20};

    // Runs the board of `control`, which a debugger may share: no run
    // through it goes past the end.
    RunLoop(RunControl& control, Config config);

    void add(Party& party) { parties_.push_back(&party); }
    Outcome run();

private:
    Party* holder() const;
    Party* driver() const;
    bool ended() const;
    Outcome stuck(const RunResult& r);

    Board& board_;
    RunControl& control_;
    Config config_;
    std::vector<Party*> parties_;
};

}  // namespace tw
