#include "board/run_control.h"

namespace tw {

RunResult RunControl::run_for(Cycles duration) {
    Cpu& cpu = board_.cpu();
    const Cycles until = duration == kNever ? kNever : board_.time().now() + duration;
    if (cpu.breakpoints().contains(cpu.reg(Reg::PC))) {
        const RunResult r = cpu.step();
        if (r.reason != StopReason::Stepped) return r;
    }
    RunResult result = board_.run_core(until);
    if (result.reason == StopReason::Parked && until != kNever)
        board_.time().advance_to(until);  // the core spins; the peripherals run on
    return result;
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
