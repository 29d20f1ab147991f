// The Cortex-M3 core on Unicorn, with the board's memories and the exception
// handling that Unicorn leaves to us: reset from the vector table, exception
// entry (frame push, EXC_RETURN, IPSR) on faults and SVC, exception return,
// lockup, and detection of a core parked in a branch to itself.
//
// Time: a block hook adds each block's cycle estimate to the scheduler before
// the block runs, so peripherals see time move within one block of the truth.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "chip/stm32f103c8.h"
#include "core/diagnostics.h"
#include "core/elf_image.h"
#include "core/fast_stores.h"
#include "core/mmio_bus.h"
#include "time/scheduler.h"

namespace tw {

class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The chip's memories, from its description.
struct MemoryMap {
    static constexpr std::uint32_t kFlashBase = kStm32f103c8.flash.base;
    static constexpr std::uint32_t kFlashSize = kStm32f103c8.flash.size;
    static constexpr std::uint32_t kRamBase = kStm32f103c8.ram.base;
    static constexpr std::uint32_t kRamSize = kStm32f103c8.ram.size;
    // The boot ROM area; the emulator puts a branch-to-self here that
    // function calls made by the host return to.
    static constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;
    static constexpr std::uint32_t kReturnTrap = kSystemMemoryBase;
    // What RAM holds at power-up (real RAM holds garbage; zero would hide
    // a missing clear).
    static constexpr std::uint32_t kRamPattern = 0xA5A5A5A5;
};

// SP is the stack pointer in use; MSP and PSP are the two banked ones.
enum class Reg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR,
                 MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL };

enum class WatchKind { Write, Read, Access };

struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;  // bytes
    WatchKind kind;
};

enum class StopReason {
    TimeReached,  // the board time asked for has passed
    Breakpoint,   // the PC reached the address asked for
    Returned,     // a host call returned
    Parked,       // branch to itself: nothing more will happen
    Lockup,       // a fault while handling a fault
    Halted,       // a halt was requested
    Stepped,      // one instruction ran
    Watched,      // an instruction accessed a watched address (the PC is past it)
    Fault,        // the core entered HardFault (with stop on fault set)
};

struct RunResult {
    StopReason reason;
    std::uint32_t pc;
    std::string detail;      // for Parked and Lockup: where, and the fault that led there
    unsigned exception = 0;  // the exception being handled when it stopped (IPSR); 0 in thread mode
    // For Watched: the watchpoint and the address accessed.
    std::optional<Watchpoint> watch = std::nullopt;
    std::uint32_t watch_address = 0;
    std::uint32_t watch_value = 0;  // the value written, or read
};

struct CpuOptions {
    // Stores to code-free RAM pages skip the engine's invalidation path
    // (core/fast_stores.h). Off: every store takes the engine's own path.
    bool fast_stores = true;
};

class Cpu {
public:
    Cpu(Scheduler& time, MmioBus& mmio, Diagnostics& diag, CpuOptions options = {});
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Places the image's segments (throws ElfError for a segment outside
    // flash and RAM) and fills RAM with the power-up pattern.
    void load(const ElfImage& image);
    // The core's reset: SP from vector word 0, PC from word 1, thread mode.
    void reset();

    // Runs until board time `until`, the PC reaching `breakpoint`, or the
    // core parking or locking up.
    RunResult run(Cycles until, std::optional<std::uint32_t> breakpoint = std::nullopt);

    // Calls a function of the image (AAPCS, up to four word arguments) and
    // returns r0. The core's registers are restored afterwards, so a call can
    // be made at any point of a run. Throws SimError if it does not return
    // within `limit` cycles or the core parks.
    std::uint32_t call(std::uint32_t address, const std::vector<std::uint32_t>& args, Cycles limit);

    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);

    // Memory as the core sees it (flash, RAM, peripherals). Throws SimError
    // where nothing is mapped.
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) const;
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    std::uint32_t read32(std::uint32_t address) const;
    void write32(std::uint32_t address, std::uint32_t value);

    const ElfImage* image() const { return image_; }
    std::uint64_t instructions() const { return instructions_; }
    // The last fault the core took, if any ("read from unmapped 0x30000000 at PC ...").
    const std::string& last_fault() const { return last_fault_; }

    // The PC of the access under way. By default the engine reports the
    // start of the current block; with exact PC on (half the speed) it is
    // the accessing instruction itself.
    std::uint32_t current_pc() const;
    void set_exact_pc(bool exact);

    // Debugging (cpu_debug.cpp). Breakpoints are engine exits, RAM
    // watchpoints a memory hook over the watched range only, peripheral
    // watchpoints an MMIO observer: none costs anything until one is set.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    const std::set<std::uint32_t>& breakpoints() const { return breakpoints_; }
    void add_watchpoint(const Watchpoint& watch);
    void remove_watchpoint(const Watchpoint& watch);
    const std::vector<Watchpoint>& watchpoints() const { return watches_; }
    // Any thread may ask; the next run() stops at once, or the one under way
    // at its next block. A request is kept until a run consumes it.
    void request_halt() { halt_requested_.store(true, std::memory_order_relaxed); }
    void cancel_halt() { halt_requested_.store(false, std::memory_order_relaxed); }
    // Runs exactly one instruction (an exception entry or return it causes
    // included), a breakpoint at the PC notwithstanding. Board time moves by
    // one cycle.
    RunResult step();
    // With it on, run() stops as the core enters HardFault (its handler's
    // first instruction, the exception frame pushed).
    void set_stop_on_fault(bool stop) { stop_on_fault_ = stop; }
    // Memory as a debugger sees it: peripherals through their peek, so
    // nothing changes. Throws SimError where nothing is mapped.
    std::vector<std::uint8_t> peek_memory(std::uint32_t address, std::size_t size) const;
    // Steps and watchpoints need an instruction hook (it slows every run);
    // once added it stays, as adding one costs a retranslation of all code,
    // until this call, when no watchpoint is left (a debugger detaching).
    void release_debug_hook();
    // Flash was rewritten from outside (a debugger's load): forget what was
    // derived from its old contents.
    void flash_rewritten();
    // The fast store path, or null when off or unavailable.
    const FastStores* fast_stores() const { return fast_stores_.get(); }

private:
    struct BlockCost {
        std::uint32_t instructions;
        std::uint32_t cycles;
    };
    enum class Pending { None, Svc, ExceptionReturn, Breakpoint, Unknown };

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
    static bool on_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                            std::int64_t value, void* self);
    static std::uint64_t on_mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void on_mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);

    BlockCost cost_of(std::uint32_t address, std::uint32_t size);
    void check(uc_err err, const char* what) const;
    void update_exits(std::optional<std::uint32_t> breakpoint);
    // Exception entry; false when it cannot be taken (lockup).
    bool take_exception(unsigned number, std::uint32_t return_pc, const std::string& cause);
    bool exception_return(std::uint32_t exc_return);
    std::string where(std::uint32_t pc) const;
    void scan_park_addresses();
    void rebuild_watch_hooks();
    static void on_debug_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    void add_debug_hook();
    void retranslate();
    static void on_ram_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                              void* self);
    void watch_hit(std::uint32_t address, unsigned size, bool write, std::uint32_t value);
    unsigned ipsr() const { return reg(Reg::XPSR) & 0x1FFu; }
    std::uint32_t vector(unsigned number) const;

    Scheduler& time_;
    MmioBus& mmio_;
    Diagnostics& diag_;
    uc_engine* uc_ = nullptr;
    uc_hook code_hook_ = 0;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> system_memory_;
    const ElfImage* image_ = nullptr;
    std::unique_ptr<FastStores> fast_stores_;

    std::vector<std::uint64_t> park_addresses_;  // branch-to-self instructions in flash
    std::unordered_map<std::uint32_t, BlockCost> costs_;
    std::uint64_t instructions_ = 0;
    Cycles stop_at_ = kNever;
    bool time_up_ = false;
    Pending pending_ = Pending::None;
    std::string fault_;  // fault seen by the unmapped hook in this slice
    std::uint32_t fault_pc_ = 0;
    std::string last_fault_;

    std::set<std::uint32_t> breakpoints_;
    std::optional<std::uint32_t> skip_exit_;  // left out of the exits for one step
    std::atomic<bool> halt_requested_{false};
    bool stepping_ = false;
    bool stop_on_fault_ = false;
    bool in_engine_ = false;
    bool stop_at_block_ = false;
    std::vector<Watchpoint> watches_;
    uc_hook ram_watch_hook_ = 0;
    uc_hook debug_hook_ = 0;
    bool step_started_ = false;
    int mmio_watch_observer_ = 0;
    std::optional<Watchpoint> watch_hit_;
    std::uint32_t watch_hit_address_ = 0;
    std::uint32_t watch_hit_value_ = 0;
};

}  // namespace tw
