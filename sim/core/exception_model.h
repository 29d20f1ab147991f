// The Cortex-M3's exception model, as the ARMv7-M Architecture Reference
// Manual gives it (B1.5): reset, which exceptions are active, their
// priorities, entry (the frame pushed on the stack in use, aligned to 8
// bytes with xPSR bit 9 telling so, EXC_RETURN in LR, the handler's address
// from the vector table), return, a fault escalated to HardFault where it
// cannot preempt, and lockup.
//
// The core (core/cpu.h) runs the instructions and tells this model what
// happened at an instruction boundary; the model changes the registers and
// the stack through the engine and charges the cycles of entry and return.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chip/description.h"
#include "core/engine.h"
#include "time/scheduler.h"

namespace tw {

// Exception numbers (B1.5.2).
namespace exc {
inline constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                          kSvc = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
inline constexpr unsigned kFirstInterrupt = 16;
}  // namespace exc

// The values an exception entry leaves in LR (B1.5.8).
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;    // to Handler mode, MSP
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;  // to Thread mode, MSP
inline constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;  // to Thread mode, PSP

class ExceptionModel {
public:
    // Exceptions 0-15 and the chip's interrupt lines.
    static constexpr unsigned kMaxExceptions = exc::kFirstInterrupt + 64;

    // `stack_memory`: where a frame can be pushed (a push elsewhere is a
    // stacking fault).
    ExceptionModel(Engine& core, Scheduler& time, MemoryRegion stack_memory);

    // The core's reset (TakeReset): r0-r12 0, LR 0xFFFFFFFF, SP_main from
    // the vector table's word 0, the PC and EPSR.T from word 1, Thread mode
    // on MSP, nothing active or masked.
    void reset();

    // EPSR.T. Clear, the next instruction does not run: it is a UsageFault
    // (INVSTATE) taken at its address.
    bool thumb() const { return thumb_; }

    // Enters exception `number` with `return_pc` as its return address; a
    // fault or SVC that cannot preempt becomes a HardFault. False when the
    // core locks up instead (a fault at HardFault's priority or above, or a
    // frame that cannot be pushed); why is in lockup_reason(), after `cause`.
    bool enter(unsigned number, std::uint32_t return_pc, const std::string& cause);
    // The branch to `exc_return` in Handler mode: pops the frame from the
    // stack it names and returns to the mode it names. False for a value no
    // entry leaves or a return the active exceptions refute (an INVPC
    // UsageFault at the branch, which the core takes); nothing changes then.
    bool exception_return(std::uint32_t exc_return);

    // IPSR: the exception being handled, 0 in Thread mode.
    unsigned current() const { return core_.reg(Reg::XPSR) & 0x1FFu; }
    bool active(unsigned number) const { return number < kMaxExceptions && active_[number]; }
    // The priority a fault or interrupt preempts by (lower is more urgent;
    // reset, NMI and HardFault are fixed at -3, -2, -1; 256 in Thread mode
    // with nothing masking).
    int execution_priority() const;
    int priority(unsigned number) const { return number < kMaxExceptions ? priority_[number] : 0; }

    // Where the vector table lies (VTOR).
    std::uint32_t vector_table() const { return vector_table_; }
    void set_vector_table(std::uint32_t base) { vector_table_ = base; }
    // Word `number` of the vector table, 0xFFFFFFFF where nothing can be read.
    std::uint32_t vector(unsigned number) const;

    const std::string& lockup_reason() const { return lockup_reason_; }

    // IPSR was written from outside (a debugger, a host call's restore):
    // Thread mode has nothing active; a handler's number is active.
    void adopt_ipsr();

private:
    // Pushes the frame of an exception returning to `return_pc`; false when
    // the frame would not lie in stack memory (nothing is written then).
    bool push_frame(std::uint32_t return_pc);

    Engine& core_;
    Scheduler& time_;
    MemoryRegion stack_memory_;
    bool thumb_ = true;
    std::array<bool, kMaxExceptions> active_{};
    std::array<int, kMaxExceptions> priority_{};
    std::uint32_t vector_table_ = 0;
    std::string lockup_reason_;
};

}  // namespace tw
