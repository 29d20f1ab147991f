// The emulated board as a debugger's target, through the run-control API.
#pragma once

#include "board/run_control.h"
#include "gdb/gdb_session.h"

namespace tw::gdb {

class BoardTarget : public DebugTarget {
public:
    // How much board time one run_slice() covers at most.
    static constexpr Cycles kSlice = milliseconds(5);

    explicit BoardTarget(RunControl& control);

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

    RunControl& control_;
    bool step_ = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range_;
};

}  // namespace tw::gdb
