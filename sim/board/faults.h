// A plan of faults for one board, in board time: each fault (see
// fault_script.h) is set up on the board's devices and scheduled on its
// Scheduler. The command line builds one from its --fault options; the
// tests build theirs from the same texts or from FaultSpecs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "board/fault_script.h"
#include "bus/faulty_device.h"
#include "bus/line_fault_injector.h"

namespace tw {

class Board;

// A fault the board cannot take (one line, naming the fault).
class FaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FaultPlan {
public:
    explicit FaultPlan(Board& board) : board_(board) {}
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    // The drivers that put the line faults on SDA and SCL. Without them a
    // line fault is refused, never ignored.
    void set_line_faults(LineFaultInjector* injector) { lines_ = injector; }

    // Throws FaultError for a fault this board cannot take: no device at
    // its address, no clock chip, a line fault with no line drivers.
    void add(const ScriptedFault& fault);
    // Parses first: throws FaultSyntaxError for a text outside the grammar.
    void add(std::string_view text) { add(parse_fault(text)); }

    const std::vector<ScriptedFault>& faults() const { return faults_; }

    // The board time from which no fault of the plan acts any more (0 for
    // none); kNever while one still can (a window with no end, tries left).
    Cycles ended_at() const;

private:
    FaultyDevice& faulty(std::uint8_t address, const ScriptedFault& fault);
    void unplug(std::uint8_t address);
    void plug_back(std::uint8_t address);
    void force_rtc_bytes();

    Board& board_;
    LineFaultInjector* lines_ = nullptr;
    std::vector<ScriptedFault> faults_;
    std::map<std::uint8_t, std::shared_ptr<FaultyDevice>> faulty_;
    std::map<std::uint8_t, std::shared_ptr<I2cDevice>> unplugged_;
    // Overlapping windows: a device is off the bus, and SCL held, while any
    // window that says so is open.
    std::map<std::uint8_t, int> absences_;
    int scl_holds_ = 0;
    struct Rule {
        FaultyDevice* device;
        std::size_t index;
    };
    std::vector<Rule> rules_;
    struct ForcedBytes {
        ScriptedFault fault;
        bool active = false;
    };
    std::vector<std::unique_ptr<ForcedBytes>> forced_;
};

}  // namespace tw
