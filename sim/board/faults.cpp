/*
 * Turns each fault of a plan into something that acts at its board time. The
 * unacknowledged-address and unacknowledged-byte kinds become rules on a wrapper around the
 * device; the others become callbacks on the board's Scheduler, or a reset scheduled on the board.
 * add() checks what the board can take before it schedules, and the callbacks later work on counts
 * and flags kept in the plan, so that overlapping windows combine. The plan must therefore outlive
 * the callbacks it has scheduled.
 */
#include "board/faults.h"

#include <algorithm>

#include "board/board.h"
#include "bus/ds1307.h"

namespace tw {

namespace {

std::string hex_address(std::uint8_t address) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("0x") + kHex[address >> 4] + kHex[address & 15u];
}

}  // namespace

// One wrapper per address, made on first need and then reused. If the device is off the bus at
// that moment, the wrapper takes its place in unplugged_; otherwise plug_back() would attach the
// bare device and its rules would have no effect. faulty_ keeps the wrapper alive for the raw
// pointers in rules_.
FaultyDevice& FaultPlan::faulty(std::uint8_t address, const ScriptedFault& fault) {
    if (const auto it = faulty_.find(address); it != faulty_.end()) return *it->second;
    auto device = board_.i2c_bus().device(address);
    if (!device) {
        if (const auto it = unplugged_.find(address); it != unplugged_.end()) device = it->second;
    }
    if (!device)
        throw FaultError(std::string(fault_kind_name(fault.kind)) + ": no device at " + hex_address(address) +
                         " on this board");
    auto wrapped = std::make_shared<FaultyDevice>(board_.time(), std::move(device));
    if (board_.i2c_bus().device(address)) board_.i2c_bus().attach(address, wrapped);
    if (unplugged_.contains(address)) unplugged_[address] = wrapped;
    return *(faulty_[address] = std::move(wrapped));
}

void FaultPlan::unplug(std::uint8_t address) {
    // Only the first of overlapping absences detaches; a second pass would overwrite the device
    // set aside. Windows 1s-3s and 2s-4s take the count through 1, 2, 1, 0, so the device is away
    // from 1s to 4s.
    if (absences_[address]++ > 0) return;
    unplugged_[address] = board_.i2c_bus().device(address);
    board_.i2c_bus().detach(address);
}

void FaultPlan::plug_back(std::uint8_t address) {
    if (--absences_[address] > 0) return;
    if (auto device = unplugged_[address]) board_.i2c_bus().attach(address, std::move(device));
    unplugged_.erase(address);
}

// The bytes of every window in force, the later fault winning a register
// both name.
void FaultPlan::force_rtc_bytes() {
    Ds1307& rtc = *board_.rtc();
    // Clears everything and lays the open windows on again in the order added, so a register given
    // up by a closing window falls back to an earlier one that still covers it.
    for (std::size_t reg = 0; reg < Ds1307::kRegisterCount; ++reg) rtc.unforce_read(static_cast<std::uint8_t>(reg));
    for (const auto& forced : forced_) {
        if (!forced->active) continue;
        for (std::size_t i = 0; i < forced->fault.bytes.size(); ++i)
            rtc.force_read(static_cast<std::uint8_t>(forced->fault.reg + i), forced->fault.bytes[i]);
    }
}

void FaultPlan::add(const ScriptedFault& fault) {
    const std::string name(fault_kind_name(fault.kind));
    if (is_line_fault(fault.kind) && !lines_) throw FaultError(name + ": this board has no line fault drivers");
    if ((fault.kind == FaultKind::RtcBytes || fault.kind == FaultKind::RtcPowerLoss) && !board_.rtc())
        throw FaultError(name + ": this board has no clock chip");
    // The sum has the width of size_t and does not wrap at 8 bits; bytes that end exactly on the
    // last register pass.
    if (fault.kind == FaultKind::RtcBytes && fault.reg + fault.bytes.size() > Ds1307::kRegisterCount)
        throw FaultError(name + ": the bytes run past the clock chip's last register");

    Scheduler& time = board_.time();
    // Every fault needs its device now, so that a plan the board cannot
    // take is refused before the run.
    switch (fault.kind) {
        case FaultKind::Absent: {
            if (!board_.i2c_bus().device(fault.address) && !unplugged_.contains(fault.address))
                throw FaultError(name + ": no device at " + hex_address(fault.address) + " on this board");
            // Copied because `fault` is a reference that may be gone when the callback runs.
            const std::uint8_t address = fault.address;
            time.at(fault.from, [this, address] { unplug(address); });
            if (fault.to != kNever) time.at(fault.to, [this, address] { plug_back(address); });
            break;
        }
        case FaultKind::NackAddress: {
            FaultyDevice& device = faulty(fault.address, fault);
            rules_.push_back({&device, device.nack_address(fault.from, fault.to, fault.tries)});
            break;
        }
        case FaultKind::NackData: {
            FaultyDevice& device = faulty(fault.address, fault);
            rules_.push_back({&device, device.nack_data(fault.byte, fault.from, fault.to, fault.tries)});
            break;
        }
        case FaultKind::RtcBytes: {
            // Held through a pointer, so the address the callbacks capture stays valid when
            // forced_ grows.
            forced_.push_back(std::make_unique<ForcedBytes>(ForcedBytes{fault}));
            ForcedBytes* forced = forced_.back().get();
            time.at(fault.from, [this, forced] {
                forced->active = true;
                force_rtc_bytes();
            });
            if (fault.to != kNever)
                time.at(fault.to, [this, forced] {
                    forced->active = false;
                    force_rtc_bytes();
                });
            break;
        }
        case FaultKind::RtcPowerLoss:
            time.at(fault.from, [this] {
                board_.rtc()->lose_power();
                board_.i2c_bus().power_cycled(board_.description().clock_chip.address);
            });
            break;
        case FaultKind::StuckSda: time.at(fault.from, [this] { lines_->stuck_sda(); }); break;
        case FaultKind::SclLow:
            time.at(fault.from, [this] {
                // Counted like the absences: with holds 1s-4s and 2s-3s, SCL goes low at 1s and is
                // let go at 4s, not at 3s.
                if (scl_holds_++ == 0) lines_->hold_scl_low(true);
            });
            if (fault.to != kNever)
                time.at(fault.to, [this] {
                    if (--scl_holds_ == 0) lines_->hold_scl_low(false);
                });
            break;
        case FaultKind::Glitch: {
            const bool start = fault.start_condition;
            time.at(fault.from, [this, start] { lines_->glitch(start); });
            break;
        }
        case FaultKind::Arbitration: time.at(fault.from, [this] { lines_->lose_arbitration(); }); break;
        case FaultKind::Reset: board_.schedule_reset(fault.from); break;
        case FaultKind::HseFail: time.at(fault.from, [this] { board_.rcc().fail_hse(); }); break;
    }
    // Reached only when nothing above threw, so a refused fault is not recorded.
    faults_.push_back(fault);
}

// Takes the latest end: a window to 3s and a glitch at 5s give 5s, and one window without an end
// makes the result kNever. Rules limited by tries end when the bus traffic uses them up, so the
// wrapper is asked.
Cycles FaultPlan::ended_at() const {
    Cycles ended = 0;
    for (const ScriptedFault& f : faults_) {
        switch (f.kind) {
            case FaultKind::NackAddress:
            case FaultKind::NackData: break;  // the rules below say
            case FaultKind::Absent:
            case FaultKind::RtcBytes:
            case FaultKind::SclLow: ended = std::max(ended, f.to); break;
            default: ended = std::max(ended, f.from); break;
        }
    }
    for (const Rule& rule : rules_) ended = std::max(ended, rule.device->rule_ended(rule.index));
    return ended;
}

}  // namespace tw
