/*
 * Carries out a debugger's requests on a simulated board: registers, memory, flash programming,
 * breakpoints, watchpoints and running. Watchpoints go to the run control at once, while
 * breakpoints are counted in a map that reaches the CPU only at the next resume. Resuming just
 * records what to do; the caller then calls run_slice repeatedly, where an empty result means the
 * target is still running and a Stop ends the run. A range step is one single step followed by
 * slices with the range set in the CPU, and whatever ends it must go through end_range.
 */
#include "gdb/board_target.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>

#include "core/format.h"

namespace tw::gdb {

namespace {

// In the order of the target description.
constexpr std::array kRegisters = {Reg::R0,  Reg::R1,      Reg::R2,      Reg::R3,        Reg::R4,     Reg::R5,
                                   Reg::R6,  Reg::R7,      Reg::R8,      Reg::R9,        Reg::R10,    Reg::R11,
                                   Reg::R12, Reg::SP,      Reg::LR,      Reg::PC,        Reg::XPSR,   Reg::MSP,
                                   Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};

// GDB numbers registers by their order here, so entry n must describe kRegisters[n]: pc is 15,
// xpsr 16, msp 17. A register added to one list has to be added at the same place in the other.
constexpr const char* kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
  </feature>
  <feature name="org.tickwell.cortex-m3.system">
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

// The chip's flash in its pages, with its alias at 0 and the boot ROM area
// readable; RAM; the peripheral area and the core's private peripheral bus
// (NVIC, SCB, SysTick, DWT), so that GDB reads registers there.
std::string memory_map_xml(const ChipDescription& chip) {
    // Leaves the tag open: the caller closes it with "/>", or for flash with ">" and the blocksize
    // property, the unit in which GDB erases.
    const auto memory = [](const char* type, std::uint32_t start, std::uint32_t length) {
        return std::string("  <memory type=\"") + type + "\" start=\"" + hex(start) + "\" length=\"" + hex(length) +
               "\"";
    };
    return R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
)" + memory("rom", 0, chip.flash.size) +
           "/>\n" + memory("flash", chip.flash.base, chip.flash.size) + ">\n    <property name=\"blocksize\">" +
           hex(chip.flash_page) + "</property>\n  </memory>\n" +
           memory("rom", MemoryMap::kSystemMemoryBase, MemoryMap::kSystemMemorySize) + "/>\n" +
           memory("ram", chip.ram.base, chip.ram.size) + "/>\n" +
           memory("ram", chip.peripherals.base, chip.peripherals.size) + "/>\n" +
           memory("ram", chip.system_control.base, chip.system_control.size) + "/>\n</memory-map>\n";
}

// Compares offsets rather than end addresses, which could wrap past 32 bits. With base 0x20000000
// and size 0x5000, four bytes at 0x20004FFC fit (0x4FFC <= 0x4FFC), but eight do not (0x4FFC >
// 0x4FF8).
bool in_region(const MemoryRegion& region, std::uint32_t address, std::size_t size) {
    return address >= region.base && size <= region.size && address - region.base <= region.size - size;
}

// An empty result marks a breakpoint type, which sends insert_point and remove_point on to the
// counted map.
std::optional<WatchKind> watch_kind(PointType type) {
    switch (type) {
        case PointType::WriteWatch: return WatchKind::Write;
        case PointType::ReadWatch: return WatchKind::Read;
        case PointType::AccessWatch: return WatchKind::Access;
        default: return std::nullopt;
    }
}

}  // namespace

BoardTarget::BoardTarget(RunControl& control, bool chip_limits) : control_(control), chip_limits_(chip_limits) {
    control_.set_stop_on_fault(true);
}

std::string BoardTarget::target_xml() const {
    return kTargetXml;
}
std::string BoardTarget::memory_map_xml() const {
    return gdb::memory_map_xml(*control_.board().description().chip);
}
std::size_t BoardTarget::register_count() const {
    return kRegisters.size();
}

std::uint32_t BoardTarget::read_register(std::size_t number) {
    if (number >= kRegisters.size()) return 0;
    const std::uint32_t value = control_.reg(kRegisters[number]);
    // The engine keeps the Thumb state apart; an M-profile core is always in it.
    return kRegisters[number] == Reg::XPSR ? value | 1u << 24 : value;
}

void BoardTarget::write_register(std::size_t number, std::uint32_t value) {
    if (number >= kRegisters.size()) return;
    // Bit 0 of a code address only marks Thumb state, so 0x08000101 becomes 0x08000100.
    if (kRegisters[number] == Reg::PC) value &= ~1u;
    control_.set_reg(kRegisters[number], value);
}

std::optional<std::vector<std::uint8_t>> BoardTarget::read_memory(std::uint32_t address, std::size_t size) {
    try {
        return control_.peek(address, size);
    } catch (const SimError&) {
        return std::nullopt;
    }
}

bool BoardTarget::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // An empty write succeeds whatever its address, without asking the run control.
    if (bytes.empty()) return true;
    try {
        control_.write_memory(address, bytes);
        return true;
    } catch (const SimError&) {
        return false;
    }
}

bool BoardTarget::flash_erase(std::uint32_t address, std::uint32_t size) {
    const ChipDescription& chip = *control_.board().description().chip;
    // Whole pages only: with 1 KiB pages, 0x800 bytes at an offset of 0x400 erase two pages, while
    // 0x200 bytes are refused. The checks also bound the buffer allocated below by the flash size.
    if (size == 0 || address % chip.flash_page || size % chip.flash_page || !in_region(chip.flash, address, size))
        return false;
    control_.write_memory(address, std::vector<std::uint8_t>(size, 0xFF));
    return true;
}

bool BoardTarget::flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (!in_region(control_.board().description().chip->flash, address, bytes.size())) return false;
    if (bytes.empty()) return true;  // nothing to program
    // Flash takes new data only where it was erased, as the programmer does.
    const auto old = control_.peek(address, bytes.size());
    // Every byte is checked before the first is written, so a refusal leaves the flash unchanged.
    // An old 0xFF takes any value; an old 0x12 takes only 0x12 again.
    for (std::size_t i = 0; i < old.size(); ++i)
        if (old[i] != 0xFF && old[i] != bytes[i]) return false;
    control_.write_memory(address, bytes);
    return true;
}

// Neither flash_erase nor flash_write makes this call, so it has to follow the last of them.
void BoardTarget::flash_done() {
    control_.board().cpu().flash_rewritten();
}

bool BoardTarget::insert_point(PointType type, std::uint32_t address, std::uint32_t length) {
    if (const auto kind = watch_kind(type)) {
        if (length == 0) return false;
        const Watchpoint watch{address, length, *kind};
        if (chip_limits_) {
            // A power of two shares no bit with its predecessor: 4 & 3 is 0, but 6 & 5 is 4. The
            // address must also be a multiple of the length.
            const bool power_of_two = (length & (length - 1)) == 0;
            if (!power_of_two || length > kLargestWatch || address % length) return false;
            // Repeating a watchpoint that is already set takes no further comparator, so it passes
            // even when all are in use.
            const auto& set = control_.board().cpu().watchpoints();
            const bool again = std::any_of(set.begin(), set.end(), [&](const Watchpoint& w) {
                return w.address == address && w.length == length && w.kind == *kind;
            });
            if (!again && set.size() >= kWatchComparators) return false;
        }
        control_.add_watchpoint(watch);
        return true;
    }
    address &= ~1u;
    const bool software = type == PointType::SoftwareBreak && address >= kCodeRegionEnd;
    // An address already in the map has its place, so a second insert only raises its count and
    // skips the limits.
    if (chip_limits_ && !breakpoints_.contains(address)) {
        // A BKPT goes into RAM; flash and the boot ROM need a comparator,
        // which matches the code region only.
        if (type == PointType::HardwareBreak && address >= kCodeRegionEnd) return false;
        if (!software && comparators_in_use() >= kBreakComparators) return false;
    }
    // Counted because the same address may be inserted more than once, say as a software and as a
    // hardware break; it stays set until each insert has been removed.
    ++breakpoints_[address];
    breakpoints_changed_ = true;
    return true;
}

bool BoardTarget::remove_point(PointType type, std::uint32_t address, std::uint32_t length) {
    if (const auto kind = watch_kind(type)) {
        control_.remove_watchpoint({address, length, *kind});
        return true;
    }
    const auto it = breakpoints_.find(address & ~1u);
    // Removing an address that was never inserted changes nothing and still succeeds. A count
    // going from 2 to 1 leaves the CPU's set as it is, so no update is flagged.
    if (it != breakpoints_.end() && --it->second == 0) {
        breakpoints_.erase(it);
        breakpoints_changed_ = true;
    }
    return true;
}

std::size_t BoardTarget::comparators_in_use() const {
    // The map is ordered: the code region's addresses come first.
    return static_cast<std::size_t>(std::distance(breakpoints_.begin(), breakpoints_.lower_bound(kCodeRegionEnd)));
}

void BoardTarget::apply_breakpoints() {
    if (!breakpoints_changed_) return;
    std::set<std::uint32_t> addresses;
    // The map yields its keys in ascending order, so the hint at the end makes each insertion
    // cheap.
    for (const auto& entry : breakpoints_) addresses.insert(addresses.end(), entry.first);
    control_.board().cpu().set_breakpoints(addresses);
    breakpoints_changed_ = false;
}

std::vector<std::size_t> BoardTarget::expedited_registers() const {
    // r7 (the frame pointer of Thumb code), sp, lr and pc: what a debugger
    // needs for the frame it stopped in and the one that called it.
    return {7, 13, 14, 15};
}

void BoardTarget::resume(bool step) {
    // A Ctrl-C that came as the target stopped by itself is the session's
    // to answer.
    control_.cancel_halt();
    end_range();
    apply_breakpoints();
    step_ = step;
}

// resume clears any earlier range, so the new one must be stored after it. The CPU does not get
// the range until run_slice has made the first step.
void BoardTarget::resume_in_range(std::uint32_t start, std::uint32_t end) {
    resume(true);  // the first instruction is stepped wherever the PC is
    range_ = {start, end};
}

void BoardTarget::end_range() {
    if (!range_) return;
    range_.reset();
    control_.board().cpu().set_step_range(std::nullopt);
}

std::optional<Stop> BoardTarget::run_slice() {
    if (range_ && !step_) return range_slice();
    const RunResult r = step_ ? control_.step() : control_.run_for(kSlice);
    // The step request holds for one slice; a range step still going on then continues in
    // range_slice.
    step_ = false;
    if (range_) {
        const std::uint32_t pc = control_.reg(Reg::PC);
        // For the range 0x100 to 0x110, a step to 0x104 goes on, and one to 0x110 is done because
        // the end is exclusive. A step cut short for another reason, such as a fault, ends the
        // range even with the PC inside it.
        if (r.reason == StopReason::Stepped && pc >= range_->first && pc < range_->second) {
            control_.board().cpu().set_step_range(range_);
            return std::nullopt;
        }
        end_range();
    }
    return stop_for(r);
}

std::optional<Stop> BoardTarget::range_slice() {
    Board& board = control_.board();
    Cpu& cpu = board.cpu();
    const Cycles until = board.time().now() + kSlice;
    // As run_for, but a parked core is told apart: in the range it stays
    // there for ever (the run goes on, as for a continue); out of it, the
    // range step is over where it arrived.
    const RunResult r = board.run_core(until);
    const std::uint32_t pc = cpu.reg(Reg::PC);
    // The PC alone is not enough: the CPU's own flag counts as leaving too, wherever the PC is
    // now.
    const bool left = cpu.left_range() || pc < range_->first || pc >= range_->second;
    if (cpu.left_range()) control_.cancel_halt();  // the range's own halt
    // Only these endings belong to the range step. A breakpoint, watchpoint or fault outside the
    // range falls through to stop_for and is reported as what it is.
    const bool ours = r.reason == StopReason::TimeReached || r.reason == StopReason::Parked ||
                      (r.reason == StopReason::Halted && cpu.left_range());
    if (left && ours) {
        end_range();
        // The same plain Stop that stop_for returns for a finished single step.
        return Stop{};
    }
    // A core parked inside the range may return before the slice is over; moving the clock to its
    // end lets simulated time pass, so the next slice starts later.
    if (r.reason == StopReason::Parked) board.time().advance_to(until);
    if (r.reason == StopReason::TimeReached || r.reason == StopReason::Parked) return std::nullopt;
    end_range();
    return stop_for(r);
}

// Translates the end of a run into the debugger's terms: a halt becomes an interrupt signal, a
// fault or lockup a segmentation fault, and a watchpoint its kind and address. Breakpoints, steps
// and returns keep the default Stop.
std::optional<Stop> BoardTarget::stop_for(const RunResult& r) {
    Stop stop;
    switch (r.reason) {
        case StopReason::TimeReached:
        case StopReason::Parked: return std::nullopt;  // still running
        case StopReason::Halted: stop.signal = kSigInt; break;
        case StopReason::Fault:
        case StopReason::Lockup: stop.signal = kSigSegv; break;
        case StopReason::Watched:
            stop.watch_address = r.watch_address;
            switch (r.watch->kind) {
                case WatchKind::Write: stop.watch = Stop::Watch::Write; break;
                case WatchKind::Read: stop.watch = Stop::Watch::Read; break;
                case WatchKind::Access: stop.watch = Stop::Watch::Access; break;
            }
            break;
        case StopReason::Breakpoint:
        case StopReason::Stepped:
        case StopReason::Returned: break;
    }
    return stop;
}

// A range does not outlive a reset, but the breakpoint counts do, unlike in kill.
void BoardTarget::reset() {
    end_range();
    control_.reset();
}

void BoardTarget::detach() {
    end_range();
    breakpoints_.clear();
    // Nothing is left for apply_breakpoints to send, so taking the points off the board rests on
    // clear_points.
    breakpoints_changed_ = false;
    control_.clear_points();
}

void BoardTarget::kill() {
    end_range();
    breakpoints_.clear();
    breakpoints_changed_ = false;
    // The points go before the reset, so the board starts over without them.
    control_.clear_points();
    control_.reset();
}

}  // namespace tw::gdb
