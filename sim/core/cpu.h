// The Cortex-M3 core on Unicorn, with the board's memories and the exception
// handling that Unicorn leaves to us: reset from the vector table, exception
// entry (frame push, EXC_RETURN, IPSR) on faults and SVC, exception return,
// lockup, and detection of a core parked in a branch to itself.
//
// Time: a block hook adds each block's cycle estimate to the scheduler before
// the block runs, so peripherals see time move within one block of the truth.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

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

struct MemoryMap {
    static constexpr std::uint32_t kFlashBase = 0x08000000;
    static constexpr std::uint32_t kFlashSize = 64 * 1024;
    static constexpr std::uint32_t kRamBase = 0x20000000;
    static constexpr std::uint32_t kRamSize = 20 * 1024;
    // The boot ROM area; the emulator puts a branch-to-self here that
    // function calls made by the host return to.
    static constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;
    static constexpr std::uint32_t kReturnTrap = kSystemMemoryBase;
    // What RAM holds at power-up (real RAM holds garbage; zero would hide
    // a missing clear).
    static constexpr std::uint32_t kRamPattern = 0xA5A5A5A5;
};

enum class Reg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR };

enum class StopReason {
    TimeReached,  // the board time asked for has passed
    Breakpoint,   // the PC reached the address asked for
    Returned,     // a host call returned
    Parked,       // branch to itself: nothing more will happen
    Lockup,       // a fault while handling a fault
};

struct RunResult {
    StopReason reason;
    std::uint32_t pc;
    std::string detail;      // for Parked and Lockup: where, and the fault that led there
    unsigned exception = 0;  // the exception being handled when it stopped (IPSR); 0 in thread mode
};

// Told what code the core runs (a coverage recorder). With none set the block
// hook pays one null check.
class CodeObserver {
public:
    // How the engine's last block ended early: a load or store that faulted.
    enum class CutShortBy { Nothing, Load, Store };

    virtual ~CodeObserver() = default;
    // A block of `size` bytes at `address` is about to run. A block the
    // core is stopped in front of (board time is up) is not reported.
    virtual void block_entered(std::uint32_t address, std::uint32_t size) = 0;
    // The engine returned; the last block entered ran to its end unless
    // cut by the access to `fault_address`. The registers are those at the
    // end, or just before the faulting instruction.
    virtual void engine_stopped(CutShortBy cut, std::uint32_t fault_address) = 0;
    // The core parked on the branch to itself at `address`, which a real
    // core runs for ever (the engine stops in front of it).
    virtual void parked_at(std::uint32_t address) = 0;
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

    // At most one code observer; null detaches. It adds no hook of its
    // own to the engine, so the core runs exactly as without it.
    void set_code_observer(CodeObserver* observer) { code_observer_ = observer; }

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
    CodeObserver::CutShortBy fault_cut_ = CodeObserver::CutShortBy::Nothing;
    std::uint32_t fault_address_ = 0;
    CodeObserver* code_observer_ = nullptr;
    std::uint32_t fault_pc_ = 0;
    std::string last_fault_;
};

}  // namespace tw
