// The emulated board as a debugger's target, through the run-control API.
#pragma once

#include <map>

#include "board/run_control.h"
#include "gdb/gdb_session.h"

namespace tw::gdb {

class BoardTarget : public DebugTarget {
public:
    // How much board time one run_slice() covers at most.
    static constexpr Cycles kSlice = milliseconds(5);

    // The chip's debug unit: instruction comparators (FPB) for breakpoints
    // in flash and the boot ROM, where no BKPT can be written, and data
    // comparators (DWT) for watchpoints, each a power of two in size, up
    // to 32 KiB (its address mask has four bits), on an address of its size.
    static constexpr std::size_t kBreakComparators = 6, kWatchComparators = 4;
    static constexpr std::uint32_t kLargestWatch = 1u << 15;
    // The FPB matches the code region only.
    static constexpr std::uint32_t kCodeRegionEnd = 0x20000000;

    // With `chip_limits` off, any number of points of any size are taken.
    explicit BoardTarget(RunControl& control, bool chip_limits = true);

    std::string target_xml() const override;
    std::string memory_map_xml() const override;
    std::size_t register_count() const override;
    std::uint32_t read_register(std::size_t number) override;
    void write_register(std::size_t number, std::uint32_t value) override;
    std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t size) override;
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    bool flash_erase(std::uint32_t address, std::uint32_t size) override;
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    void flash_done() override;
    bool insert_point(PointType type, std::uint32_t address, std::uint32_t length) override;
    bool remove_point(PointType type, std::uint32_t address, std::uint32_t length) override;
    std::vector<std::size_t> expedited_registers() const override;
    void resume(bool step) override;
    bool can_range_step() const override { return true; }
    void resume_in_range(std::uint32_t start, std::uint32_t end) override;
    std::optional<Stop> run_slice() override;
    void interrupt() override { control_.halt(); }
    void reset() override;
    void detach() override;
    void kill() override;

private:
    // A range step's slice: the core runs on while its PC stays in range_.
    std::optional<Stop> range_slice();
    void end_range();
    static std::optional<Stop> stop_for(const RunResult& r);

    // Points go to the core when it runs: a debugger inserts thousands one
    // packet at a time, and the core takes them all at once.
    void apply_breakpoints();
    std::size_t comparators_in_use() const;

    RunControl& control_;
    bool chip_limits_;
    std::map<std::uint32_t, unsigned> breakpoints_;  // address: insertions (Z0 and Z1 may share one)
    bool breakpoints_changed_ = false;
    bool step_ = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range_;
};

}  // namespace tw::gdb
