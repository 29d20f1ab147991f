// Run control of the board: what the command line, the tests and the
// debugger use to run, stop, step and look at the core.
//
// Halting works from any thread through a flag the run loop checks; a halt
// asked for between two runs stops the next one at once. Board time stands
// still while nothing runs. Reads through peek() change nothing, not even in
// a peripheral whose register read has effects (on a real board a debugger's
// read of a status register does have the read's effects).
#pragma once

#include <cstdint>
#include <vector>

#include "board/board.h"

namespace tw {

class RunControl {
public:
    explicit RunControl(Board& board) : board_(board) {}

    // Runs until `duration` of board time has passed, a breakpoint or a
    // watchpoint is hit, a halt is asked for, or the core faults (with stop
    // on fault set). A breakpoint at the PC is stepped over first. The rest
    // is Board::run_for's: a core parked or locked up stays so for the rest
    // of the time while the peripherals run on.
    RunResult run_for(Cycles duration);
    RunResult step();
    // No run_for goes past board time `end` (the end of the run).
    void set_end(Cycles end) { end_ = end; }
    void halt() { board_.cpu().request_halt(); }
    // Drops a halt asked for that no run has consumed yet.
    void cancel_halt() { board_.cpu().cancel_halt(); }

    void add_breakpoint(std::uint32_t address) { board_.cpu().add_breakpoint(address); }
    void remove_breakpoint(std::uint32_t address) { board_.cpu().remove_breakpoint(address); }
    void add_watchpoint(const Watchpoint& w) { board_.cpu().add_watchpoint(w); }
    void remove_watchpoint(const Watchpoint& w) { board_.cpu().remove_watchpoint(w); }
    // Every breakpoint and watchpoint removed.
    void clear_points();
    void set_stop_on_fault(bool stop) { board_.cpu().set_stop_on_fault(stop); }

    std::uint32_t reg(Reg r) const { return board_.cpu().reg(r); }
    void set_reg(Reg r, std::uint32_t value) { board_.cpu().set_reg(r, value); }
    // Throws SimError where nothing is mapped.
    std::vector<std::uint8_t> peek(std::uint32_t address, std::size_t size) const {
        return board_.cpu().peek_memory(address, size);
    }
    // A write as the core would make it (a peripheral register write has its
    // effects); flash is written directly.
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        board_.cpu().write_memory(address, bytes);
    }
    // The chip's reset: the core at its reset vector.
    void reset() { board_.reset(); }

    Board& board() { return board_; }
    Cycles now() { return board_.time().now(); }

private:
    Board& board_;
    Cycles end_ = kNever;
};

}  // namespace tw
