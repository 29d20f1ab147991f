/*
 * Bounds each run by the end set for the whole run and gets the core past a breakpoint it stands
 * on.
 */
#include "board/run_control.h"

#include <algorithm>

namespace tw {

RunResult RunControl::run_for(Cycles duration) {
    Cpu& cpu = board_.cpu();
    const Cycles now = board_.time().now();
    const Cycles span = std::min(duration, end_ > now ? end_ - now : 0);
    const Cycles until = span == kNever ? kNever : now + span;
    // The step may use up board time, so the run below gets only what is left until `until`, or 0
    // if the step went beyond it.
    if (cpu.breakpoints().contains(cpu.reg(Reg::PC))) {
        const RunResult r = cpu.step();
        if (r.reason != StopReason::Stepped) return r;
    }
    return board_.run_for(until == kNever ? kNever : until - std::min(until, board_.time().now()));
}

RunResult RunControl::step() {
    return board_.cpu().step();
}

void RunControl::clear_points() {
    Cpu& cpu = board_.cpu();
    while (!cpu.breakpoints().empty()) cpu.remove_breakpoint(*cpu.breakpoints().begin());
    while (!cpu.watchpoints().empty()) cpu.remove_watchpoint(cpu.watchpoints().front());
    cpu.release_debug_hook();
}

}  // namespace tw
