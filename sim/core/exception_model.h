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
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A fault the core met at an instruction, as the fault status registers
// tell it (B3.2.15-B3.2.17).
struct Fault {
    enum Kind {
        UndefinedInstruction,  // UsageFault UNDEFINSTR
        InvalidState,          // UsageFault INVSTATE: EPSR.T clear
        InvalidReturn,         // UsageFault INVPC: an EXC_RETURN no entry left
        DataBus,               // BusFault PRECISERR, BFAR the address
        FetchBus,              // BusFault IBUSERR
        ExecuteNever,          // MemManage IACCVIOL: a fetch from an execute-never region
        Breakpoint,            // BKPT with no debugger: HardFault DEBUGEVT
    };
    Kind kind;
    std::uint32_t address = 0;  // for DataBus
};

// The fault status registers' bits (CFSR, HFSR).
namespace fault_bits {
inline constexpr std::uint32_t kIaccviol = 1u << 0, kMmarvalid = 1u << 7;
inline constexpr std::uint32_t kIbuserr = 1u << 8, kPreciserr = 1u << 9, kBfarvalid = 1u << 15;
inline constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18;
inline constexpr std::uint32_t kVecttbl = 1u << 1, kForced = 1u << 30, kDebugevt = 1u << 31;
}  // namespace fault_bits

class ExceptionModel {
public:
    // Exceptions 0-15 and the chip's interrupt lines.
    static constexpr unsigned kMaxExceptions = exc::kFirstInterrupt + 64;
    // The priority bits the chip implements: the top 4 of each byte.
    static constexpr std::uint32_t kPriorityMask = 0xF0;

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
    // An exception more urgent that becomes pending during the entry's
    // stacking takes its place (late arrival): its handler is the one
    // entered, and the first stays pending.
    bool enter(unsigned number, std::uint32_t return_pc, const std::string& cause);
    // The same with the cause worked out only where the core locks up (an
    // interrupt taken a thousand times a second names no address).
    bool enter(unsigned number, std::uint32_t return_pc, const std::function<std::string()>& cause);
    // A fault at the instruction at `pc`: its status recorded, then taken as
    // its own exception where that is enabled and can preempt, else as a
    // HardFault (FORCED). False when the core locks up instead.
    bool fault(const Fault& fault, std::uint32_t pc, const std::string& cause);
    // The branch to `exc_return` in Handler mode: pops the frame from the
    // stack it names and returns to the mode it names (CONTROL.SPSEL set
    // for Thread mode on PSP, FAULTMASK cleared but from NMI); where a
    // pending exception can preempt what it would return to, the frame
    // stays and that exception's handler is entered instead (tail-chaining).
    // False for a value no
    // entry leaves or a return the active exceptions refute (an INVPC
    // UsageFault at the branch, which the core takes); nothing changes then.
    bool exception_return(std::uint32_t exc_return);

    // IPSR: the exception being handled, 0 in Thread mode.
    unsigned current() const { return core_.reg(Reg::XPSR) & 0x1FFu; }
    bool active(unsigned number) const { return number < kMaxExceptions && active_[number]; }
    // The priority a fault or interrupt preempts by (lower is more urgent;
    // reset, NMI and HardFault are fixed at -3, -2, -1; 256 in Thread mode
    // with nothing masking).
    int execution_priority(bool with_primask = true) const;
    int priority(unsigned number) const { return number < kMaxExceptions ? priority_[number] : 0; }
    // A configurable exception's priority byte (the bits not implemented read 0).
    void set_priority(unsigned number, std::uint32_t byte);
    // AIRCR.PRIGROUP: the priority bits below bit PRIGROUP+1 are the sub-priority.
    unsigned priority_group() const { return prigroup_; }
    void set_priority_group(unsigned group) { prigroup_ = group & 7u; }
    // The group priority of a priority value: what preemption compares.
    int group_priority(int priority) const;

    // Pending and enabled state: interrupts (16 and up) by the NVIC, the
    // system exceptions by ICSR and SHCSR (enabled: the MemManage, BusFault
    // and UsageFault handlers; the others always are).
    bool pending(unsigned number) const { return number < kMaxExceptions && pending_[number]; }
    void set_pending(unsigned number, bool pending);
    bool enabled(unsigned number) const { return number < kMaxExceptions && enabled_[number]; }
    void set_enabled(unsigned number, bool enabled);
    // An interrupt's request line from its block (core/interrupt_line.h), as
    // the NVIC samples it: a rise pends the interrupt; while the line is high
    // the interrupt is pending whenever it is not active (ICPR cannot clear
    // it, the return from its handler pends it again); a fall clears nothing.
    void set_line(unsigned number, bool high);
    bool line(unsigned number) const { return number < kMaxExceptions && line_[number]; }
    // SHCSR's active bits and AIRCR.VECTCLRACTIVE change the active state directly.
    void set_active(unsigned number, bool active);
    void clear_active();
    // The pending exception that would be taken next if nothing masked it
    // (ICSR.VECTPENDING), 0 when none is.
    unsigned highest_pending() const { return best_pending_; }
    // The exception to take now: the highest pending one where it can
    // preempt the execution priority (with PRIMASK, FAULTMASK, BASEPRI), 0
    // when none can.
    unsigned takeable() const;
    // Whether something may become takeable without an instruction asking
    // for it: an exception pending but masked, an enabled interrupt line, or
    // an armed source (SysTick counting with TICKINT). The core looks at
    // instruction boundaries only while this holds.
    bool may_interrupt() const { return best_pending_ != 0 || enabled_lines_ || armed_sources_; }
    // A system exception's source can pend it from an event (SysTick: ENABLE and TICKINT).
    void set_source_armed(unsigned number, bool armed);
    // Whether at most one exception is active (ICSR.RETTOBASE in Handler mode).
    bool one_active() const;

    // Sleep (B1.5.19): what wakes a core in WFI, an exception that would
    // preempt with PRIMASK ignored, is pending.
    bool wakes_from_wfi() const;
    // The event register WFE waits on: set by SEV, each exception entry and
    // return, and with SCR.SEVONPEND each interrupt that becomes pending;
    // taken (cleared) by a WFE, which then does not sleep.
    void set_event() { event_ = true; }
    bool take_event() { return std::exchange(event_, false); }
    // Whether an event may come from outside the core (an EXTI line with an
    // edge selected that EMR unmasks): a WFE then has something to wait for.
    void set_external_events_armed(bool armed) { external_events_armed_ = armed; }
    bool external_events_armed() const { return external_events_armed_; }
    // SCR.SLEEPONEXIT (a return to Thread mode sleeps) and SCR.SEVONPEND.
    void set_sleep_control(bool sleep_on_exit, bool sev_on_pend) {
        sleep_on_exit_ = sleep_on_exit;
        sev_on_pend_ = sev_on_pend;
    }
    bool sleep_on_exit() const { return sleep_on_exit_; }
    bool sev_on_pend() const { return sev_on_pend_; }

    // CCR.STKALIGN (set from reset): frames are 8-byte aligned.
    void set_stack_align(bool align) { stack_align_ = align; }
    // CCR.NONBASETHRDENA: a return to Thread mode with exceptions still active is allowed.
    void set_nonbase_thread(bool allow) { nonbase_thread_ = allow; }

    // The fault status registers, as the faults taken filled them.
    struct FaultStatus {
        std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    };
    const FaultStatus& fault_status() const { return status_; }
    // Software writes 1s to clear (CFSR, HFSR) and the address registers.
    void clear_fault_status(std::uint32_t cfsr, std::uint32_t hfsr);
    void set_fault_addresses(std::uint32_t mmfar, std::uint32_t bfar);

    // Called after any change of the state above, so that the registers
    // showing it (NVIC, SCB) can follow.
    void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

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
    void changed();
    // Makes `number` the exception being handled: IPSR, PC from its vector, active, not pending.
    void start_handler(unsigned number);
    // `number` has just become pending.
    void pended(unsigned number);
    // Whether the entered exception would preempt the execution priority.
    bool preempts(unsigned number) const;

    // Exception numbers as bits: each change looks at all of them, at every
    // entry and return of an interrupt taken a thousand times a second.
    class Set {
    public:
        bool operator[](unsigned n) const { return (words_[n / 64] >> (n % 64)) & 1u; }
        void set(unsigned n, bool on) {
            const std::uint64_t bit = std::uint64_t{1} << (n % 64);
            words_[n / 64] = on ? words_[n / 64] | bit : words_[n / 64] & ~bit;
        }
        void clear() { words_ = {}; }
        unsigned count() const { return static_cast<unsigned>(std::popcount(words_[0]) + std::popcount(words_[1])); }
        bool any() const { return (words_[0] | words_[1]) != 0; }
        // Whether any from `first` (below 64) on is a member.
        bool any_from(unsigned first) const { return (words_[0] >> first) != 0 || words_[1] != 0; }
        Set operator&(const Set& o) const {
            Set r;
            r.words_ = {words_[0] & o.words_[0], words_[1] & o.words_[1]};
            return r;
        }
        // Calls fn(n) for each member, in rising order.
        template <class Fn>
        void for_each(Fn&& fn) const {
            for (unsigned w = 0; w < 2; ++w)
                for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                    fn(64 * w + static_cast<unsigned>(std::countr_zero(bits)));
        }

    private:
        std::array<std::uint64_t, 2> words_{};
    };
    static_assert(kMaxExceptions <= 128);

    Engine& core_;
    Scheduler& time_;
    MemoryRegion stack_memory_;
    bool thumb_ = true;
    Set active_;
    Set pending_;
    Set enabled_;
    Set line_;  // the blocks' request lines: inputs, kept across reset
    std::array<int, kMaxExceptions> priority_{};
    Set armed_;
    std::array<Fine, kMaxExceptions> pended_at_{};  // when each last became pending
    unsigned best_pending_ = 0;                     // highest_pending(), kept at each change
    bool enabled_lines_ = false;                    // any interrupt line enabled
    bool armed_sources_ = false;
    bool event_ = false;
    bool external_events_armed_ = false;
    bool sleep_on_exit_ = false, sev_on_pend_ = false;
    unsigned prigroup_ = 0;
    bool stack_align_ = true;
    bool nonbase_thread_ = false;
    FaultStatus status_;
    std::uint32_t vector_table_ = 0;
    std::vector<std::function<void()>> listeners_;
    std::string lockup_reason_;
};

}  // namespace tw
