// The peripheral address space: routes each CPU access to the model whose
// register block holds the address.
//
// It also does what is common to every block: a block whose bus clock is off
// reads 0 and ignores writes (as the chip does), every access is offered to
// the observers, and an access where no model answers reads 0, is ignored,
// and is reported once with its address and PC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip/description.h"
#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/peripheral.h"
#include "time/scheduler.h"

namespace tw {

struct RegisterAccess {
    std::uint32_t address;
    std::uint32_t value;  // value written, or value the CPU read
    unsigned size;        // bytes
    bool write;
    std::uint32_t pc;
    Cycles time;
};

class MmioBus {
public:
    // Serves `window`, the chip's peripheral area; `absent` names the
    // chip's blocks that no model serves, for the reports.
    MmioBus(const Scheduler& time, Diagnostics& diag, MemoryRegion window, std::span<const AbsentBlock> absent = {})
        : time_(time), diag_(diag), window_(window), absent_(absent) {}

    const MemoryRegion& window() const { return window_; }
    // One more area the bus serves: the core's system control space, whose
    // models the core adds.
    void serve(MemoryRegion area) { system_ = area; }

    using ClockGate = std::function<bool()>;
    // The bus does not own the model, which must lie inside the window.
    void add(Peripheral& model, ClockGate clock_enabled = {});

    using Observer = ObserverList<RegisterAccess>::Observer;
    // Observers may subscribe and unsubscribe while being notified.
    int add_observer(Observer observer) { return observers_.add(std::move(observer)); }
    void remove_observer(int handle) { observers_.remove(handle); }
    bool observed() const { return !observers_.empty(); }

    // Where the PC of the access comes from (the CPU supplies it lazily);
    // none for an access the core did not make (a debugger's).
    void set_pc_source(std::function<std::optional<std::uint32_t>()> pc) { pc_ = std::move(pc); }
    // The PC of the access under way: none for a debugger's, 0 with no source.
    std::optional<std::uint32_t> access_pc() const { return pc_ ? pc_() : std::optional<std::uint32_t>(0); }

    std::uint32_t read(std::uint32_t address, unsigned size);
    void write(std::uint32_t address, unsigned size, std::uint32_t value);
    // What a read would return, without its effects: no model state
    // changes, no observer hears of it, nothing is reported.
    std::uint32_t peek(std::uint32_t address, unsigned size) const;

    // What a read repeated right after one returns, where the model
    // promises it changes nothing (Peripheral::repeat_read); a block whose
    // clock is off reads 0 with no effect. None where nothing answers.
    std::optional<std::uint32_t> repeat_read(std::uint32_t address, unsigned size) const;

    // A wait that never ends: when the core's latest peripheral accesses are
    // reads of one unmodelled address, register or field, from one PC, twice
    // or more with no other peripheral access between them, one line saying
    // what it has been reading, where and since when. Nothing otherwise.
    std::optional<std::string> unmodelled_wait() const;

private:
    struct Slot {
        Peripheral* model;
        ClockGate gate;
    };
    const Slot* find(std::uint32_t address) const;
    void notify(std::uint32_t address, std::uint32_t value, unsigned size, bool write);
    void unmodelled(std::uint32_t address, bool write);
    // What an access at the address reached, for the reports.
    std::string describe(std::uint32_t address) const;
    // The core's reads of unmodelled things in a row (unmodelled_wait).
    void note_unmodelled_read(std::uint32_t address);
    struct Wait {
        std::uint32_t address = 0, pc = 0;
        Cycles since = 0;
        unsigned reads = 0;  // 0: the latest access was another
    };

    const Scheduler& time_;
    Diagnostics& diag_;
    MemoryRegion window_;
    std::span<const AbsentBlock> absent_;
    MemoryRegion system_{0, 0};
    std::map<std::uint32_t, Slot> slots_;  // by base address
    // The slot found last: a driver polls one block for long stretches.
    // Slots are never removed; add() forgets it.
    mutable const Slot* last_ = nullptr;
    ObserverList<RegisterAccess> observers_;
    std::function<std::optional<std::uint32_t>()> pc_;
    Wait wait_;
};

}  // namespace tw
