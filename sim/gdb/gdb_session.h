// One debugger's conversation with a target: GDB's remote protocol on top of
// the packet framing, against any DebugTarget (the board, or a test's fake).
//
// The session is driven from outside: bytes from the client go in through
// receive(), replies come out of take_output(), and while the target runs
// the owner calls run_slice() in a loop (checking for Ctrl-C in between).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/rsp_packet.h"

namespace tw::gdb {

// Signals as GDB numbers them.
inline constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

struct Stop {
    int signal = kSigTrap;
    enum class Watch { None, Write, Read, Access } watch = Watch::None;
    std::uint32_t watch_address = 0;
};

enum class PointType { SoftwareBreak = 0, HardwareBreak = 1, WriteWatch = 2, ReadWatch = 3, AccessWatch = 4 };

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    virtual std::string target_xml() const = 0;  // GDB's target description
    virtual std::string memory_map_xml() const = 0;
    // Registers in the target description's order, 32 bits each.
    virtual std::size_t register_count() const = 0;
    virtual std::uint32_t read_register(std::size_t number) = 0;
    virtual void write_register(std::size_t number, std::uint32_t value) = 0;
    // Reads change nothing; nullopt where nothing is mapped.
    virtual std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t size) = 0;
    virtual bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool flash_erase(std::uint32_t address, std::uint32_t size) = 0;
    virtual bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;
    virtual void flash_done() = 0;
    virtual bool insert_point(PointType type, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_point(PointType type, std::uint32_t address, std::uint32_t length) = 0;

    // Registers worth sending with each stop, so that the debugger has the
    // frame without asking (by number, in the description's order).
    virtual std::vector<std::size_t> expedited_registers() const { return {}; }

    // Resumes (continue, or one instruction); then run_slice() until it
    // reports a stop.
    virtual void resume(bool step) = 0;
    // Range stepping: one instruction, then on for as long as the PC stays
    // in [start, end). A target that cannot offers none, and is never asked.
    virtual bool can_range_step() const { return false; }
    virtual void resume_in_range(std::uint32_t start, std::uint32_t end) {
        (void)start;
        (void)end;
        resume(true);
    }
    virtual std::optional<Stop> run_slice() = 0;
    // Ctrl-C: the running target stops soon with SIGINT.
    virtual void interrupt() = 0;
    virtual void reset() = 0;   // the chip's reset; the core waits at its reset vector
    virtual void detach() = 0;  // every point removed; the target runs on without the debugger
    virtual void kill() = 0;
};

class Session {
public:
    explicit Session(DebugTarget& target) : target_(target) {}

    void receive(std::string_view bytes);
    std::string take_output();
    bool running() const { return running_; }
    void run_slice();
    // After D, or k and vKill outside extended mode, the connection is to
    // be closed.
    enum class End { None, Detached, Killed };
    End end() const { return end_; }

private:
    void handle(const std::string& packet);
    std::string dispatch(const std::string& packet);
    std::string stop_reply();
    std::string restart();
    std::string query(const std::string& packet);
    std::string xfer(std::string_view object, std::string_view annex, std::string_view range);
    std::string monitor(std::string_view hex_command);
    std::string registers();
    std::string write_registers(std::string_view hex);
    std::string memory_read(std::string_view args, bool binary);
    std::string memory_write(std::string_view args, bool binary);
    std::string point(const std::string& packet, bool insert);
    // Resumes the target (from `address` if given; in the range if given),
    // unless a Ctrl-C is still to be answered.
    struct Range {
        std::uint32_t start, end;
    };
    std::string resume(std::string_view address, bool step, std::optional<Range> range = std::nullopt);
    std::string vcont(std::string_view actions);
    std::string flash(const std::string& packet);
    void send(std::string_view payload);

    DebugTarget& target_;
    PacketReader reader_;
    std::string output_;
    bool ack_mode_ = true;
    bool running_ = false;
    bool extended_ = false;  // "!": the debugger may restart and kill the target and stay
    // A Ctrl-C not yet answered by a stop with SIGINT: one that came as the
    // target stopped by itself, or during a step, stops the next resume.
    bool interrupt_pending_ = false;
    End end_ = End::None;
    Stop last_stop_{};
};

}  // namespace tw::gdb
