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
    active_.fill(false);
    pending_ = line_;  // a line still high is pending from the start
    enabled_.fill(false);
    // The system exceptions other than the three faults have no enable.
    for (unsigned n : {exc::kNmi, exc::kHardFault, exc::kSvc, exc::kDebugMonitor, exc::kPendSv, exc::kSysTick})
        enabled_[n] = true;
    priority_.fill(0);
    priority_[exc::kReset] = -3;
    priority_[exc::kNmi] = -2;
    priority_[exc::kHardFault] = -1;
    prigroup_ = 0;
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
    for (const auto& listener : listeners_) listener();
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
    // A line still high keeps the state as it is (ICPR clears nothing then).
    pending_[number] = pending || (line_[number] && pending_[number]);
    changed();
}

void ExceptionModel::set_line(unsigned number, bool high) {
    if (number < exc::kFirstInterrupt || number >= kMaxExceptions || line_[number] == high) return;
    line_[number] = high;
    // A rise pends the interrupt, active or not.
    if (high) pending_[number] = true;
    changed();
}

void ExceptionModel::set_enabled(unsigned number, bool enabled) {
    if (number >= kMaxExceptions) return;
    if (number < exc::kFirstInterrupt && number != exc::kMemManage && number != exc::kBusFault &&
        number != exc::kUsageFault)
        return;
    enabled_[number] = enabled;
    changed();
}

void ExceptionModel::set_active(unsigned number, bool active) {
    if (number < exc::kNmi || number >= kMaxExceptions) return;
    active_[number] = active;
    if (!active && line_[number]) pending_[number] = true;
    changed();
}

void ExceptionModel::clear_active() {
    active_.fill(false);
    for (unsigned n = exc::kFirstInterrupt; n < kMaxExceptions; ++n)
        if (line_[n]) pending_[n] = true;
    changed();
}

unsigned ExceptionModel::highest_pending() const {
    unsigned best = 0;
    int best_priority = 257;
    // Equal priorities: the lower exception number first.
    for (unsigned n = exc::kNmi; n < kMaxExceptions; ++n)
        if (pending_[n] && enabled_[n] && priority_[n] < best_priority) {
            best = n;
            best_priority = priority_[n];
        }
    return best;
}

bool ExceptionModel::one_active() const {
    return std::count(active_.begin(), active_.end(), true) <= 1;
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
    if (now == 0) active_.fill(false);
    if (now < kMaxExceptions) active_[now] = now != 0;
    changed();
}

int ExceptionModel::execution_priority() const {
    int priority = 256;
    for (unsigned n = exc::kReset; n < kMaxExceptions; ++n)
        if (active_[n]) priority = std::min(priority, group_priority(priority_[n]));
    if (core_.reg(Reg::FAULTMASK) & 1u) priority = std::min(priority, -1);
    if (core_.reg(Reg::PRIMASK) & 1u) priority = std::min(priority, 0);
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
        lockup_reason_ = current() != 0 ? cause : cause + " with FAULTMASK set";
        return false;
    }
    const unsigned from = current();
    const std::uint32_t control = core_.reg(Reg::CONTROL);
    if (!push_frame(return_pc)) {
        lockup_reason_ = cause + "; then the exception frame could not be pushed below " + hex(core_.reg(Reg::SP));
        return false;
    }
    const std::uint32_t handler = vector(number);
    core_.set_reg(Reg::LR, from != 0                 ? kExcReturnHandler
                           : (control & kSpsel) != 0 ? kExcReturnThreadPsp
                                                     : kExcReturnThreadMsp);
    const std::uint32_t xpsr = core_.reg(Reg::XPSR);
    core_.set_reg(Reg::XPSR, (xpsr & ~kIpsrMask & ~kStackAlignBit) | kThumbBit | number);
    // A handler address without bit 0 is entered with EPSR.T clear: its
    // first instruction faults.
    thumb_ = (handler & 1u) != 0;
    active_[number] = true;
    pending_[number] = false;
    core_.set_reg(Reg::PC, handler & ~1u);
    time_.advance(cycles::kExceptionEntry);
    changed();
    return true;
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
    if (!to_handler && exc_return != kExcReturnThreadMsp && exc_return != kExcReturnThreadPsp) return false;
    const auto others = std::count(active_.begin(), active_.end(), true) - 1;
    // Back to Handler mode needs an exception to go back to; back to Thread
    // mode, none left active unless CCR.NONBASETHRDENA allows it.
    if (to_handler ? others == 0 : (others != 0 && !nonbase_thread_)) return false;
    if (exc_return == kExcReturnThreadPsp) return false;  // Thread mode on PSP: not modelled yet

    std::uint32_t sp = core_.reg(Reg::SP);
    std::uint32_t frame[8];
    if (!core_.read(sp, frame, sizeof frame)) return false;
    // The stacked IPSR must agree with the mode returned to.
    if (((frame[7] & kIpsrMask) != 0) != to_handler) return false;
    active_[returning] = false;
    // A level line still asserted pends its interrupt again.
    if (line_[returning]) pending_[returning] = true;
    core_.set_reg(Reg::R0, frame[0]);
    core_.set_reg(Reg::R1, frame[1]);
    core_.set_reg(Reg::R2, frame[2]);
    core_.set_reg(Reg::R3, frame[3]);
    core_.set_reg(Reg::R12, frame[4]);
    core_.set_reg(Reg::LR, frame[5]);
    sp += kFrameBytes + ((frame[7] & kStackAlignBit) ? 4 : 0);
    core_.set_reg(Reg::SP, sp);
    thumb_ = (frame[7] & kThumbBit) != 0;
    core_.set_reg(Reg::XPSR, (frame[7] & ~kStackAlignBit) | kThumbBit);
    core_.set_reg(Reg::PC, frame[6] & ~1u);
    time_.advance(cycles::kExceptionReturn);
    changed();
    return true;
}

}  // namespace tw
