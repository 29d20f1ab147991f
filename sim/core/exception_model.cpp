#include "core/exception_model.h"

#include <algorithm>

#include "core/cycle_model.h"
#include "core/format.h"

namespace tw {

namespace {

constexpr std::uint32_t kThumbBit = 1u << 24;      // EPSR.T
constexpr std::uint32_t kStackAlignBit = 1u << 9;  // in a stacked xPSR: the frame was moved down 4 bytes
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kSpsel = 1u << 1;  // CONTROL: Thread mode runs on PSP
constexpr unsigned kFrameBytes = 32;

}  // namespace

ExceptionModel::ExceptionModel(Engine& core, Scheduler& time, MemoryRegion stack_memory)
    : core_(core), time_(time), stack_memory_(stack_memory) {
    reset();
}

void ExceptionModel::reset() {
    active_.clear();
    pending_ = line_;  // a line still high is pending from the start
    enabled_.clear();
    // The system exceptions other than the three faults have no enable.
    for (unsigned n : {exc::kNmi, exc::kHardFault, exc::kSvc, exc::kDebugMonitor, exc::kPendSv, exc::kSysTick})
        enabled_.set(n, true);
    armed_.clear();
    pended_at_.fill(0);
    priority_.fill(0);
    priority_[exc::kReset] = -3;
    priority_[exc::kNmi] = -2;
    priority_[exc::kHardFault] = -1;
    prigroup_ = 0;
    event_ = false;
    sleep_on_exit_ = sev_on_pend_ = false;
    stack_align_ = true;
    nonbase_thread_ = false;
    status_ = {};
    vector_table_ = 0;
    lockup_reason_.clear();
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8, Reg::R9, Reg::R10,
                  Reg::R11, Reg::R12})
        core_.set_reg(r, 0);
    core_.set_reg(Reg::LR, 0xFFFFFFFF);
    core_.set_reg(Reg::XPSR, kThumbBit);
    core_.set_reg(Reg::SP, vector(0) & ~3u);
    // A reset vector without bit 0 leaves EPSR.T clear: the first
    // instruction faults (the engine itself runs Thumb code only).
    const std::uint32_t entry = vector(1);
    thumb_ = (entry & 1u) != 0;
    core_.set_reg(Reg::PC, entry & ~1u);
    changed();
}

void ExceptionModel::changed() {
    unsigned best = 0;
    int best_priority = 257;
    // Equal priorities: the lower exception number first.
    (pending_ & enabled_).for_each([&](unsigned n) {
        if (n >= exc::kNmi && priority_[n] < best_priority) {
            best = n;
            best_priority = priority_[n];
        }
    });
    best_pending_ = best;
    enabled_lines_ = enabled_.any_from(exc::kFirstInterrupt);
    armed_sources_ = armed_.any();
    for (const auto& listener : listeners_) listener();
}

void ExceptionModel::set_source_armed(unsigned number, bool armed) {
    if (number >= kMaxExceptions || armed_[number] == armed) return;
    armed_.set(number, armed);
    changed();
}

void ExceptionModel::pended(unsigned number) {
    pended_at_[number] = time_.now_fine();
    if (sev_on_pend_ && number >= exc::kFirstInterrupt) event_ = true;
}

bool ExceptionModel::wakes_from_wfi() const {
    const unsigned best = best_pending_;
    if (best == 0) return false;
    return group_priority(priority(best)) < execution_priority(false);
}

bool ExceptionModel::preempts(unsigned number) const {
    return group_priority(priority(number)) < execution_priority();
}

unsigned ExceptionModel::takeable() const {
    const unsigned best = best_pending_;
    return best != 0 && preempts(best) ? best : 0;
}

void ExceptionModel::set_priority(unsigned number, std::uint32_t byte) {
    if (number <= exc::kHardFault || number >= kMaxExceptions) return;
    priority_[number] = static_cast<int>(byte & kPriorityMask);
    changed();
}

int ExceptionModel::group_priority(int priority) const {
    // The bits below PRIGROUP+1 are the sub-priority (B1.5.4); the fixed
    // negative priorities have none.
    if (priority < 0) return priority;
    const int group = 2 << prigroup_;
    return priority - priority % group;
}

void ExceptionModel::set_pending(unsigned number, bool pending) {
    if (number < exc::kNmi || number >= kMaxExceptions) return;
    if (pending && !pending_[number]) pended(number);
    // A line still high keeps the state as it is (ICPR clears nothing then).
    pending_.set(number, pending || (line_[number] && pending_[number]));
    changed();
}

void ExceptionModel::set_line(unsigned number, bool high) {
    // The NMI has a request line too (the clock security system's).
    if ((number < exc::kFirstInterrupt && number != exc::kNmi) || number >= kMaxExceptions || line_[number] == high)
        return;
    line_.set(number, high);
    // A rise pends the interrupt, active or not.
    if (high && !pending_[number]) pended(number);
    if (high) pending_.set(number, true);
    changed();
}

void ExceptionModel::set_enabled(unsigned number, bool enabled) {
    if (number >= kMaxExceptions) return;
    if (number < exc::kFirstInterrupt && number != exc::kMemManage && number != exc::kBusFault &&
        number != exc::kUsageFault)
        return;
    enabled_.set(number, enabled);
    changed();
}

void ExceptionModel::set_active(unsigned number, bool active) {
    if (number < exc::kNmi || number >= kMaxExceptions) return;
    active_.set(number, active);
    if (!active && line_[number]) pending_.set(number, true);
    changed();
}

void ExceptionModel::clear_active() {
    active_.clear();
    line_.for_each([this](unsigned n) { pending_.set(n, true); });
    changed();
}

bool ExceptionModel::one_active() const {
    return active_.count() <= 1;
}

void ExceptionModel::clear_fault_status(std::uint32_t cfsr, std::uint32_t hfsr) {
    status_.cfsr &= ~cfsr;
    status_.hfsr &= ~hfsr;
    changed();
}

void ExceptionModel::set_fault_addresses(std::uint32_t mmfar, std::uint32_t bfar) {
    status_.mmfar = mmfar;
    status_.bfar = bfar;
    changed();
}

std::uint32_t ExceptionModel::vector(unsigned number) const {
    std::uint32_t word = 0xFFFFFFFF;
    if (!core_.read(vector_table_ + 4 * number, &word, sizeof word)) return 0xFFFFFFFF;
    return word;
}

void ExceptionModel::adopt_ipsr() {
    const unsigned now = current();
    if (now == 0) active_.clear();
    if (now < kMaxExceptions) active_.set(now, now != 0);
    changed();
}

int ExceptionModel::execution_priority(bool with_primask) const {
    int priority = 256;
    active_.for_each([&](unsigned n) { priority = std::min(priority, group_priority(priority_[n])); });
    if (core_.reg(Reg::FAULTMASK) & 1u) priority = std::min(priority, -1);
    if (with_primask && (core_.reg(Reg::PRIMASK) & 1u)) priority = std::min(priority, 0);
    if (const std::uint32_t base = core_.reg(Reg::BASEPRI) & kPriorityMask; base != 0)
        priority = std::min(priority, group_priority(static_cast<int>(base)));
    return priority;
}

bool ExceptionModel::push_frame(std::uint32_t return_pc) {
    const std::uint32_t sp = core_.reg(Reg::SP);
    // With CCR.STKALIGN (set from reset) the frame ends on an 8-byte
    // boundary; the stacked xPSR's bit 9 tells the return to undo the padding.
    const bool padded = stack_align_ && (sp & 4u) != 0;
    const std::uint32_t frame_at = (sp - kFrameBytes) & ~(padded ? 4u : 0u);
    if (!stack_memory_.contains(frame_at) || frame_at - stack_memory_.base > stack_memory_.size - kFrameBytes)
        return false;
    const std::uint32_t xpsr = core_.reg(Reg::XPSR);
    const std::uint32_t stacked_xpsr =
        (xpsr & ~kThumbBit & ~kStackAlignBit) | (thumb_ ? kThumbBit : 0) | (padded ? kStackAlignBit : 0);
    const std::uint32_t frame[8] = {core_.reg(Reg::R0),  core_.reg(Reg::R1), core_.reg(Reg::R2), core_.reg(Reg::R3),
                                    core_.reg(Reg::R12), core_.reg(Reg::LR), return_pc & ~1u,    stacked_xpsr};
    if (!core_.write(frame_at, frame, sizeof frame)) return false;
    core_.set_reg(Reg::SP, frame_at);
    return true;
}

bool ExceptionModel::enter(unsigned number, std::uint32_t return_pc, const std::string& cause) {
    return enter(number, return_pc, [&cause] { return cause; });
}

bool ExceptionModel::enter(unsigned number, std::uint32_t return_pc, const std::function<std::string()>& cause) {
    lockup_reason_.clear();
    const int running_at = execution_priority();
    // A fault or SVC that cannot preempt what runs, or whose handler is
    // off, is a HardFault (B1.5.4), FORCED.
    if (number != exc::kNmi && number != exc::kHardFault &&
        (group_priority(priority(number)) >= running_at || !enabled(number))) {
        number = exc::kHardFault;
        status_.hfsr |= fault_bits::kForced;
    }
    if (priority(number) >= running_at) {
        // In Handler mode the core's report names the exception.
        lockup_reason_ = current() != 0 ? cause() : cause() + " with FAULTMASK set";
        return false;
    }
    const unsigned from = current();
    const std::uint32_t control = core_.reg(Reg::CONTROL);
    // The frame goes on the stack in use: PSP in Thread mode with CONTROL.SPSEL set.
    if (!push_frame(return_pc)) {
        lockup_reason_ = cause() + "; then the exception frame could not be pushed below " + hex(core_.reg(Reg::SP));
        return false;
    }
    const bool on_process = from == 0 && (control & kSpsel) != 0;
    core_.set_reg(Reg::LR, from != 0 ? kExcReturnHandler : on_process ? kExcReturnThreadPsp : kExcReturnThreadMsp);
    // Handler mode runs on MSP: CONTROL.SPSEL clears (in Thread mode still,
    // so that the engine's SP becomes MSP).
    if (on_process) core_.set_reg(Reg::CONTROL, control & ~kSpsel);
    // In the core's cycles, at the clock it runs at.
    const Fine began = time_.now_fine(), cycle = time_.core_period();
    start_handler(number);
    time_.advance_core(cycles::kExceptionEntry);
    // Late arrival: one more urgent, pending by the end of the stacking,
    // takes the vector fetch; the frame serves it, and the first waits.
    // Its handler starts at the end of the entry, or a vector fetch after
    // it arrived where that is later.
    while (const unsigned late = takeable()) {
        active_.set(number, false);
        pending_.set(number, true);
        number = late;
        start_handler(number);
        const Fine ready =
            std::max(began + cycles::kExceptionEntry * cycle, pended_at_[number] + cycles::kTailChain * cycle);
        time_.advance_to_fine(ready);
    }
    changed();
    return true;
}

void ExceptionModel::start_handler(unsigned number) {
    event_ = true;
    const std::uint32_t handler = vector(number);
    const std::uint32_t xpsr = core_.reg(Reg::XPSR);
    core_.set_reg(Reg::XPSR, (xpsr & ~kIpsrMask & ~kStackAlignBit) | kThumbBit | number);
    // A handler address without bit 0 is entered with EPSR.T clear: its
    // first instruction faults.
    thumb_ = (handler & 1u) != 0;
    active_.set(number, true);
    pending_.set(number, false);
    core_.set_reg(Reg::PC, handler & ~1u);
    changed();
}

bool ExceptionModel::fault(const Fault& fault, std::uint32_t pc, const std::string& cause) {
    using namespace fault_bits;
    unsigned number = exc::kHardFault;
    switch (fault.kind) {
        case Fault::UndefinedInstruction: status_.cfsr |= kUndefinstr, number = exc::kUsageFault; break;
        case Fault::InvalidState:
            status_.cfsr |= kInvstate, number = exc::kUsageFault;
            thumb_ = false;  // as the frame shows it
            break;
        case Fault::InvalidReturn: status_.cfsr |= kInvpc, number = exc::kUsageFault; break;
        case Fault::DataBus:
            status_.cfsr |= kPreciserr | kBfarvalid, status_.bfar = fault.address, number = exc::kBusFault;
            break;
        case Fault::FetchBus: status_.cfsr |= kIbuserr, number = exc::kBusFault; break;
        case Fault::ExecuteNever: status_.cfsr |= kIaccviol, number = exc::kMemManage; break;
        case Fault::Breakpoint: status_.hfsr |= kDebugevt; break;
    }
    const bool taken = enter(number, pc, cause);
    changed();
    return taken;
}

bool ExceptionModel::exception_return(std::uint32_t exc_return) {
    const unsigned returning = current();
    if (returning == 0 || !active_[returning]) return false;
    const bool to_handler = exc_return == kExcReturnHandler;
    const bool to_process = exc_return == kExcReturnThreadPsp;
    if (!to_handler && exc_return != kExcReturnThreadMsp && !to_process) return false;
    const unsigned others = active_.count() - 1;
    // Back to Handler mode needs an exception to go back to; back to Thread
    // mode, none left active unless CCR.NONBASETHRDENA allows it.
    if (to_handler ? others == 0 : (others != 0 && !nonbase_thread_)) return false;

    // The frame is on the stack the value names.
    const std::uint32_t frame_at = core_.reg(to_process ? Reg::PSP : Reg::MSP);
    std::uint32_t frame[8];
    if (!core_.read(frame_at, frame, sizeof frame)) return false;
    // The stacked IPSR must agree with the mode returned to.
    if (((frame[7] & kIpsrMask) != 0) != to_handler) return false;
    active_.set(returning, false);
    event_ = true;
    // A level line still asserted pends its interrupt again.
    if (line_[returning]) {
        if (!pending_[returning]) pended(returning);
        pending_.set(returning, true);
    }
    // FAULTMASK clears on every return but NMI's.
    if (returning != exc::kNmi) core_.set_reg(Reg::FAULTMASK, 0);
    core_.set_reg(Reg::LR, exc_return);
    changed();
    // Tail-chaining: one pending that can preempt what the return goes
    // back to is entered at once, on the frame that is there.
    if (const unsigned next = takeable()) {
        start_handler(next);
        time_.advance_core(cycles::kTailChain);
        return true;
    }
    const Fine began = time_.now_fine(), cycle = time_.core_period();
    time_.advance_core(cycles::kExceptionReturn);
    // One that arrives during the unstacking abandons it: the same, its
    // handler starting a vector fetch after it arrived.
    if (const unsigned next = takeable()) {
        start_handler(next);
        time_.advance_to_fine(
            std::max(began + cycles::kExceptionReturn * cycle, pended_at_[next] + cycles::kTailChain * cycle));
        return true;
    }
    const std::uint32_t xpsr = (frame[7] & ~kStackAlignBit) | kThumbBit;
    core_.set_reg(Reg::XPSR, xpsr);
    // In Thread mode now, SPSEL chooses the stack the engine's SP is.
    if (!to_handler) {
        const std::uint32_t control = core_.reg(Reg::CONTROL);
        core_.set_reg(Reg::CONTROL, to_process ? control | kSpsel : control & ~kSpsel);
    }
    core_.set_reg(Reg::R0, frame[0]);
    core_.set_reg(Reg::R1, frame[1]);
    core_.set_reg(Reg::R2, frame[2]);
    core_.set_reg(Reg::R3, frame[3]);
    core_.set_reg(Reg::R12, frame[4]);
    core_.set_reg(Reg::LR, frame[5]);
    core_.set_reg(Reg::SP, frame_at + kFrameBytes + ((frame[7] & kStackAlignBit) ? 4 : 0));
    thumb_ = (frame[7] & kThumbBit) != 0;
    core_.set_reg(Reg::PC, frame[6] & ~1u);
    changed();
    return true;
}

}  // namespace tw
