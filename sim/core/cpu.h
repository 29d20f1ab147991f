// The Cortex-M3 core on an engine (core/engine.h; Unicorn today), with the
// board's memories: it runs the instructions, tells the exception model
// (core/exception_model.h) of the faults, SVCs and exception returns the
// engine leaves to us, and detects a core parked in a branch to itself.
//
// Time: each instruction costs what the Cortex-M3 TRM gives it (the table is
// in core/cycle_model.h), computed once per translated block. A block's
// cycles go onto the board's clock when the flow leaves it, once the next
// address tells whether its final branch was taken. A peripheral access
// finds its own instruction in the block (the one whose address, formed from
// the registers at that moment, is the one accessed) and sees the board time
// at that instruction's start; the bus bridge's wait states follow it. Where
// registers alone cannot tell (a base register reloaded between two
// accesses), and for code outside flash, the block's instructions report
// their PC through a code hook on that block alone (in flash, up to the
// instruction after the last access the registers could not tell).
//
// Stops: a run stops only between instructions, so what it charged is
// always what the instructions before the stop cost. The block hook stops
// before a block runs (time up, a halt), charging nothing of it. A step or
// a watched access stops through the debugger's code hook before the next
// instruction (the engine runs an IT block as one, so inside one the stop
// comes at its end); the block is charged up to there and the flow into that
// instruction is kept, so resuming costs it what an unbroken run would.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chip/description.h"
#include "core/cycle_model.h"
#include "core/diagnostics.h"
#include "core/elf_image.h"
#include "core/engine.h"
#include "core/exception_model.h"
#include "core/loop_detector.h"
#include "core/mmio_bus.h"
#include "core/system_control.h"
#include "time/scheduler.h"

namespace tw {

class FastStores;
class UnicornEngine;

// The chip's memories, from its description, and what the emulator puts
// at fixed places of every Cortex-M3 board.
struct MemoryMap {
    explicit constexpr MemoryMap(const ChipDescription& chip)
        : flash(chip.flash),
          ram(chip.ram),
          peripherals(chip.peripherals),
          apb(chip.apb),
          system_control(chip.system_control) {}

    MemoryRegion flash;  // also answers at 0, as the chip boots from it
    MemoryRegion ram;
    MemoryRegion peripherals;     // served by the MMIO bus
    MemoryRegion apb;             // behind the APB bridges: each transfer takes their wait states
    MemoryRegion system_control;  // the core's NVIC, SCB, SysTick: served by the MMIO bus too
    // The boot ROM area; the emulator puts a branch-to-self here that
    // function calls made by the host return to.
    static constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;
    static constexpr std::uint32_t kSystemMemorySize = 1024;
    static constexpr std::uint32_t kReturnTrap = kSystemMemoryBase;
    // What RAM holds at power-up (real RAM holds garbage; zero would hide
    // a missing clear).
    static constexpr std::uint32_t kRamPattern = 0xA5A5A5A5;
};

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

// Told what code the core runs (a coverage recorder). With none set the block
// hook pays one null check.
class CodeObserver {
public:
    // How the engine's last block ended early: a load or store that faulted,
    // or a debugger's stop before the instruction at the address given.
    enum class CutShortBy { Nothing, Load, Store, Stop };

    virtual ~CodeObserver() = default;
    // A block of `size` bytes at `address` is about to run. A block the
    // core is stopped in front of (board time is up) is not reported.
    virtual void block_entered(std::uint32_t address, std::uint32_t size) = 0;
    // The engine returned; the last block entered ran to its end unless
    // cut by the access to `fault_address` (for Stop: the instruction there
    // is the first that did not run). The registers are those at the end,
    // or just before the faulting or first unrun instruction.
    virtual void engine_stopped(CutShortBy cut, std::uint32_t fault_address) = 0;
    // The core parked on the branch to itself at `address`, which a real
    // core runs for ever (the engine stops in front of it).
    virtual void parked_at(std::uint32_t address) = 0;
};

struct CpuOptions {
    // Stores to code-free RAM pages skip the engine's invalidation path
    // (core/fast_stores.h). Off: every store takes the engine's own path.
    bool fast_stores = true;
    // Whole rounds of a loop in flash run in one step where the result is
    // the same as running them (core/loop_skip.h): registers, flags, RAM,
    // board time and instruction count. Never with a debugger's stop, a
    // watchpoint, a trace or a code observer in the way.
    bool fast_forward = true;
    // The engine's hooks reach the core without the library's walk over
    // every hook (core/unicorn_engine.cpp). Off: the library dispatches them.
    bool direct_hooks = true;
};

class Cpu : private EngineClient {
public:
    // The memories are the chip's; `mmio` serves its peripheral area.
    Cpu(const ChipDescription& chip, Scheduler& time, MmioBus& mmio, Diagnostics& diag, CpuOptions options = {});
    ~Cpu() override;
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
    const MemoryMap& memory_map() const { return map_; }
    std::uint64_t instructions() const { return instructions_; }
    // The last fault the core took, if any ("read from unmapped 0x30000000 at PC ...").
    const std::string& last_fault() const { return last_fault_; }

    // The PC of the peripheral access under way: the accessing instruction
    // itself. Outside an access, where the engine stopped.
    std::uint32_t current_pc() const;
    // With exact PC on (half the speed) the engine keeps its own PC exact at
    // every instruction too.
    void set_exact_pc(bool exact);

    // Debugging (cpu_debug.cpp). Breakpoints are engine exits, RAM
    // watchpoints a memory hook over the watched range only, peripheral
    // watchpoints an MMIO observer: none costs anything until one is set.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    // All of them at once, in one update of the exits (a debugger's
    // thousands cost n log n, not n squared).
    void set_breakpoints(const std::set<std::uint32_t>& addresses);
    const std::set<std::uint32_t>& breakpoints() const { return breakpoints_; }
    void add_watchpoint(const Watchpoint& watch);
    void remove_watchpoint(const Watchpoint& watch);
    const std::vector<Watchpoint>& watchpoints() const { return watches_; }
    // Any thread may ask; the next run() stops at once, or the one under way
    // at its next block. A request is kept until a run consumes it.
    void request_halt() { halt_requested_.store(true, std::memory_order_relaxed); }
    void cancel_halt() { halt_requested_.store(false, std::memory_order_relaxed); }
    // Runs exactly one instruction (an exception entry or return it causes
    // included), a breakpoint at the PC notwithstanding; the engine cannot
    // stop inside an IT block, so a step that enters one runs to its end.
    // Board time moves by what a run through the same code would charge.
    RunResult step();
    // Range stepping: while a range is set, a run also stops before the
    // first instruction outside it, [first, second), and left_range() says
    // so (the run itself ends as if halted). Code in the range runs at full
    // speed, fast-forward included; code outside is hooked.
    void set_step_range(std::optional<std::pair<std::uint32_t, std::uint32_t>> range);
    bool left_range() const { return range_left_; }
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
    // At most one code observer; null detaches. It adds no hook of its
    // own to the engine, so the core runs exactly as without it.
    void set_code_observer(CodeObserver* observer) {
        code_observer_ = observer;
        update_attention();
    }

    // Called when the firmware asks for a reset of the chip (AIRCR.SYSRESETREQ);
    // the run under way ends after the block making the request.
    void on_system_reset(std::function<void()> handler) { system_reset_ = std::move(handler); }
    // The clock tree will switch the system clock when its source is ready:
    // no loop is skipped across the events that may do it.
    void set_clock_switch_pending(bool pending) { clock_switch_pending_ = pending; }
    // The flash interface's timing (FLASH_ACR) from the next block entered
    // on: the code in flash is costed afresh with its wait states.
    void set_flash_timing(cycles::FlashTiming timing);
    // The run under way ends now: a reset the board makes (a watchdog's).
    // It ends at the first instruction boundary at or after now where the
    // core is followed for it (set_end_watch), else at its next block.
    void end_run();
    // An event to come may end the run (a watchdog's reset is due): the core
    // is followed as while an interrupt may come, so that the end lands at
    // its instruction boundary as an interrupt is taken there.
    void set_end_watch(bool on);

    // The exception model, which the blocks' interrupt lines reach (core/interrupt_line.h).
    ExceptionModel& exceptions() { return *exceptions_; }

    // Loop rounds fast-forwarded so far (0 with the fast-forward off).
    std::uint64_t rounds_skipped() const { return rounds_skipped_; }
    // The instructions of those rounds (counted in instructions(), never run).
    std::uint64_t instructions_skipped() const { return instructions_skipped_; }

    // The Unicorn engine's fast store path, or null when off, unavailable or
    // on another engine.
    const FastStores* fast_stores() const;
    // Whether the Unicorn engine dispatches its hooks directly.
    bool direct_hooks() const;
    // Whether the Unicorn engine's registers are read from its CPU state.
    bool direct_registers() const;
    // Calls `trace` with the address of each instruction before it runs
    // (none for an instruction its IT block skips); empty turns it off.
    // Costs speed, changes nothing the firmware sees.
    void set_instruction_trace(std::function<void(std::uint32_t)> trace);

private:
    enum class Pending { None, Svc, ExceptionReturn, Breakpoint, Interrupt, Unknown };

    // The engine as Unicorn's, or null on another.
    const UnicornEngine* unicorn() const;

    // What the engine reports (core/engine.h).
    void block_entered(std::uint32_t address, std::uint32_t size) override;
    BlockEntry block_entry() const override { return &Cpu::block_entry_of; }
    static void block_entry_of(void* engine, std::uint64_t address, std::uint32_t size, void* client);
    // Both of the above.
    [[gnu::always_inline]] inline void enter(std::uint32_t at, std::uint32_t size);
    void instruction(CodeHook why, std::uint32_t address) override;
    void memory_access(bool write, std::uint32_t address, unsigned size, std::uint32_t value) override;
    std::uint32_t peripheral_read(std::uint32_t address, unsigned size) override;
    void peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    void bad_access(const BadAccess& access) override;
    void core_event(CoreEvent event) override;

    // Follows the code in [start, end) instruction by instruction from now on.
    void follow_exactly(std::uint32_t start, std::uint32_t end);
    // Hooks the flash code followed exactly, in few spans: the engine walks
    // every code hook at each hooked instruction, so a hook per block would
    // cost more than hooking the few instructions between them.
    void follow_flash_spans();

    // A costed block of flash, and what followed it last: the block entered
    // next by falling through (or branching to its end) and by any other
    // way. Those depend only on this block, the next address and the size
    // the engine reports, so a match skips the lookup and the entry cost.
    struct FlashBlock;
    struct Successor {
        std::uint32_t at = 0, size = 0;
        FlashBlock* block = nullptr;
        std::uint32_t generation = 0;  // code_generation_ when it was found
        std::int16_t adjust = 0;
        bool exact = false;  // the block follows exact PCs
    };
    // What the short path of a block's entry reads of the block before it
    // shares one cache line: the JIT's code and data push the rest out
    // between two entries.
    struct alignas(64) FlashBlock {
        std::uint32_t end = 0;           // cost.end
        std::uint16_t instructions = 0;  // cost's count; 0: too many for the short path
        std::uint8_t it_at_end = 0;      // cost.it_at_end
        // Its cycles, by the way the flow leaves it: falling through, by
        // any other way (a conditional final branch taken costs more).
        std::array<std::uint32_t, 2> charge{};
        std::array<Successor, 2> next;
        bool followed = false;  // its range is known to be followed exactly
        bool sev = false;       // holds an SEV, which its hook sees
        bool wfi = false;       // ends with a WFI
        // Its loop of itself alone is given up on: the loop detector is
        // only told that a block went by unseen (LoopDetector::unseen).
        bool loop_quiet = false;
        cycles::Block cost;
    };

    // `replaced`: a costed flash block was dropped for another shape.
    const cycles::Block& block_at(std::uint32_t address, std::uint32_t size, unsigned it_at_start, bool& replaced);
    // The costed flash block at `address` if still current for that shape.
    const FlashBlock* cached_successor(const Successor& s, std::uint32_t at, std::uint32_t size) const;
    // Enters the block at `at` by the short path where it applies.
    [[gnu::always_inline]] inline bool enter_successor(std::uint32_t at, std::uint32_t size);
    // The clock to `end` where events are due on the way (kept out of line).
    [[gnu::noinline]] void advance_firing_events(std::int64_t charged);
    // Moves time to `charged` core cycles from the running block's start.
    void charge_to(std::int64_t charged);
    Fine block_time(std::int64_t charged) const { return running_start_ + static_cast<Fine>(charged) * period_; }
    void core_clock_changed();
    // The general path: the block costed, its successor entry filled in.
    [[gnu::noinline]] void enter_block(std::uint32_t at, std::uint32_t size);
    // What follows a block's entry: a stop before it, the code observer, the loop fast-forward.
    [[gnu::always_inline]] inline void after_entry(std::uint32_t at, std::uint32_t size);
    // The loop fast-forward's part of it (out of line: the short path then
    // calls nothing, and keeps to registers that need no saving).
    [[gnu::noinline]] void watch_loops(std::uint32_t at, std::uint32_t size);
    // The same where time is up, a halt is asked for or attention_ is set.
    [[gnu::noinline]] void attend_entry(std::uint32_t at, std::uint32_t size);
    // Puts the running block's cycles on the clock; the flow goes on at `next`.
    void settle(std::uint32_t next);
    // Puts the part of the running block before its instruction at `pc` on
    // the clock: a fault there, or a hook stopped the engine before it.
    void settle_before(std::uint32_t pc);
    // The engine stopped at `pc` after a code hook asked for it before the
    // instruction at `asked`.
    void settle_asked_stop(std::uint32_t asked, std::uint32_t pc);
    // Whether such a stop came inside the running block, at `pc`.
    bool stopped_inside_block(std::uint32_t asked, std::uint32_t pc) const;
    // Fills in the flow from flow_block_ where the short path left it
    // there, so that it is the flow's own (before flow_block_ may go).
    void copy_flow_last() {
        if (flow_lazy_ && flow_block_) {
            flow_known_ = true;
            flow_end_ = flow_block_->end;
            flow_last_ = flow_block_->cost.instructions.back();
            flow_it_ = flow_block_->it_at_end;
        }
        flow_lazy_ = false;
    }
    // The flow changed other than by an instruction (exception, host).
    void forget_flow() {
        flow_known_ = false;
        flow_lazy_ = false;
        flow_block_ = nullptr;
    }
    // The running block's instruction that makes this access, searched from
    // the last one that made an access (or the one at the exact PC); the
    // block's size if none.
    std::size_t accessor(std::uint32_t address, unsigned size, bool write) const;
    // Moves board time to the start of the instruction making the access.
    void place_access(std::uint32_t address, unsigned size, bool write);
    void end_access(std::uint32_t address);
    // Memory as the loop analyser sees it: flash and boot ROM as code, RAM,
    // and the peripheral reads whose models promise that repeats change
    // nothing (none while anything observes the bus).
    // A view lasts one try, in which nothing changes: the analyser's
    // repeated questions about the same peripheral read are answered once.
    class LoopView : public LoopMemory {
    public:
        explicit LoopView(const Cpu& cpu) : cpu_(cpu) {}
        Kind kind(std::uint32_t address) const override;
        std::uint32_t read(std::uint32_t address, unsigned size) const override;
        std::optional<std::uint32_t> stable_read(std::uint32_t address, unsigned size) const override;
        const std::uint8_t* bytes(std::uint32_t address, std::uint32_t size) const override;

    private:
        struct Answer {
            std::uint32_t address;
            unsigned size;
            std::optional<std::uint32_t> value;
        };
        const Cpu& cpu_;
        mutable std::array<Answer, 4> answers_;  // the first answered_ are set
        mutable std::size_t answered_ = 0;
    };
    // Feeds the block about to run at `at` to the loop detector and, at
    // the end of a round, skips what rounds it may. `head` is the block.
    [[gnu::always_inline]] inline void fast_forward(std::uint32_t at, std::uint32_t size, const cycles::Block& head,
                                                    int adjust);
    // A round of the loop at `at` has just ended: skips what rounds it may.
    // Apart from the per-block bookkeeping, so that stays small.
    [[gnu::noinline]] void try_skip(std::uint32_t at, const LoopDetector::Round& round);
    // Of a round of `round_cycles` that has just ended: the cycles from its
    // last peripheral access to its end (all of them with none).
    Fine unseen_tail(Fine round_cycles) const;
    // Whether nothing that watches the core would miss the rounds `skip`
    // leaves out, and its path lies in flash.
    bool may_skip(const LoopSkip& skip) const;
    // A skip's walking stores into RAM, widening [low, high) over them.
    void apply_fill(const LoopFill& fill, std::uint32_t& low, std::uint32_t& high);
    void update_exits(std::optional<std::uint32_t> breakpoint);
    void drop_translations();
    // Exception entry through the exception model; false when it cannot be
    // taken (lockup, with last_fault_ saying why).
    bool take_exception(unsigned number, std::uint32_t return_pc, const std::function<std::string()>& cause);
    std::string where(std::uint32_t pc) const;
    // Drops what was derived from flash's contents: costed blocks, code
    // followed exactly, translations.
    void forget_code();
    void scan_park_addresses();
    void rebuild_watch_hooks();
    void debug_instruction(std::uint32_t address);
    // A watched access was made, or a step's instruction has run: the
    // engine stops before the next instruction.
    bool debug_stop_wanted() const { return watch_hit_ || (stepping_ && step_started_); }
    // Whether a block's entry has more to do than count and fast-forward:
    // a step, a code observer, a watched access.
    void update_attention() { attention_ = stepping_ || code_observer_ || watch_hit_ || irq_watch_; }
    // Interrupts at instruction boundaries (while the exception model says
    // one may come): before a block, an exception that can be taken stops
    // the engine in front of it; a block inside which an event is due is
    // followed instruction by instruction, each instruction's start time
    // moving board time there so that what the event pends is taken before
    // the first instruction that starts at or after it; a write that makes
    // one takeable stops the engine before the next instruction.
    void exceptions_changed();
    // At a block's entry; true when the engine was stopped in front of it
    // (or went on into the handler instead).
    bool interrupt_before_block(std::uint32_t at);
    // Exception entry and return inside the engine's run, without stopping
    // it, where nothing watches the core that a stop would serve (a step, a
    // debugger's breakpoint or watchpoint, a code observer, a trace): the
    // state and board time are those the run loop leaves after a stop.
    bool exceptions_in_engine() const;
    // Takes the interrupt before the instruction at `address` (of the
    // running block, if any); false where the run loop must.
    bool interrupt_in_engine(std::uint32_t address);
    // The engine reports a branch to EXC_RETURN at `pc`; false where the run loop must.
    bool return_in_engine(std::uint32_t pc);
    // The WFI at `address`, the last of the running block, about to run:
    // the sleep from event to event to the instant that wakes the core, and
    // the interrupt that does entered. False where the run loop must.
    bool sleep_in_engine(std::uint32_t address, std::size_t k);
    // At a followed instruction's hook; true when the instruction does not
    // run now (an exception is taken before it, or the engine stops).
    bool interrupt_boundary(std::uint32_t address);
    // The instruction at `address` of the running block, about to run: an SEV sets the event register.
    void sev_before(std::uint32_t address);
    // After a peripheral access of the core's.
    void interrupt_after_access();
    // The core is on a branch to itself at `pc` while an interrupt may come:
    // board time moves on by whole rounds of it to the next event or the
    // run's end. False when nothing is due at all (it stays there for ever).
    bool run_parked(std::uint32_t pc);
    void follow_for_interrupts();
    // Whether the instruction that ends at `pc` is the hint whose 16-bit
    // encoding is `hint` (WFI 0xBF30, WFE 0xBF20), in either width.
    bool hint_before(std::uint32_t pc, std::uint16_t hint) const;
    // The running block is followed instruction by instruction throughout.
    bool running_followed() const;
    void add_debug_hook();
    void watch_hit(std::uint32_t address, unsigned size, bool write, std::uint32_t value);
    unsigned ipsr() const { return exceptions_->current(); }

    const MemoryMap map_;
    Scheduler& time_;
    MmioBus& mmio_;
    Diagnostics& diag_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> system_memory_;
    std::unique_ptr<Engine> engine_;              // after the memories it maps
    std::unique_ptr<ExceptionModel> exceptions_;  // on the engine
    std::unique_ptr<SystemControlSpace> system_;  // its registers, on the bus
    std::function<void()> system_reset_;
    void system_reset_requested();
    // Served by the MMIO bus: the peripherals and the system control space;
    // and by the core through it or RAM: the bit-band aliases.
    bool on_bus(std::uint64_t address, std::uint64_t size) const;
    // An access there: a bit-band alias's by its target (core/bit_band.h),
    // the rest the models'.
    std::uint32_t bus_read(std::uint32_t address, unsigned size) const;
    void bus_write(std::uint32_t address, unsigned size, std::uint32_t value);
    std::uint32_t bus_peek(std::uint32_t address, unsigned size) const;
    // A bit-band target's value (a read with the model's effects, or a peek).
    std::uint32_t band_target_read(std::uint32_t address, unsigned size, bool peek) const;
    Engine::Hook code_hook_ = 0;
    const ElfImage* image_ = nullptr;

    std::vector<std::uint32_t> park_addresses_;  // branch-to-self instructions in flash
    // Costed blocks of flash, by halfword of their start; code elsewhere
    // (RAM may be rewritten) is costed at each entry.
    std::vector<std::unique_ptr<FlashBlock>> flash_blocks_;
    // Counts changes to flash_blocks_: a successor found under another
    // count may name a block that is gone.
    std::uint32_t code_generation_ = 0;
    void next_code_generation();
    cycles::FlashTiming flash_timing_;  // what flash_blocks_ are costed for
    cycles::Block scratch_block_;
    bool scratch_sev_ = false;                // it holds an SEV
    const cycles::Block* running_ = nullptr;  // entered, not yet charged
    FlashBlock* running_flash_ = nullptr;     // the same, when a costed flash block
    FlashBlock* flow_block_ = nullptr;        // the flash block the flow left in full, if known
    Fine running_start_ = 0;                  // board time, its cycles counted from there at period_
    int running_adjust_ = 0;                  // on its first instruction, from the flow into it
    std::int64_t running_waits_ = 0;          // bus wait states of its accesses so far
    Fine period_ = kFinePerCycle;             // a core cycle, as the clock tree gives it
    std::int64_t charging_ = -1;              // the cycles of the block being charged, while they are
    bool clock_switch_pending_ = false;
    std::size_t running_at_ = 0;  // its instruction that made the last access
    bool flow_known_ = false;     // the instruction before the running block:
    std::uint32_t flow_end_ = 0;  //   where it ended
    cycles::Instruction flow_last_;
    bool flow_lazy_ = false;      //   (or, all three, flow_block_'s end, not yet copied)
    unsigned flow_it_ = 0;        //   IT instructions it left to come
    bool running_exact_ = false;  // its instructions report their PC (exact_pc_)
    std::uint32_t exact_pc_ = 0;
    std::vector<Engine::Hook> exact_hooks_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> exact_ranges_;  // flash code followed exactly
    std::vector<std::pair<std::uint32_t, std::uint32_t>> exact_wanted_;  // to be, once the engine stops
    std::vector<std::pair<std::uint32_t, std::uint32_t>> exact_spans_;   // hooked, covering exact_ranges_
    std::optional<std::uint32_t> stop_asked_at_;  // the instruction whose code hook asked for a stop
    bool in_access_ = false;
    Fine last_access_at_ = kNever;  // when the latest peripheral access was made
    std::uint32_t access_pc_ = 0;
    Engine::Hook trace_hook_ = 0;
    std::function<void(std::uint32_t)> trace_;
    std::uint64_t instructions_ = 0;
    Cycles stop_at_ = kNever;
    Fine stop_fine_ = kNever;  // the same in fine steps (set_stop)
    void set_stop(Cycles at) {
        stop_at_ = at;
        stop_fine_ = to_fine(at);
    }
    bool time_up_ = false;
    Pending pending_ = Pending::None;
    std::string fault_;  // fault seen by the unmapped hook in this slice
    CodeObserver::CutShortBy fault_cut_ = CodeObserver::CutShortBy::Nothing;
    std::uint32_t fault_address_ = 0;
    CodeObserver* code_observer_ = nullptr;
    std::uint32_t fault_pc_ = 0;
    bool fault_fetch_ = false;  // the fault was an instruction fetch's
    std::string last_fault_;

    bool fast_forward_ = true;
    LoopDetector loops_;
    std::uint64_t rounds_skipped_ = 0;
    std::uint64_t instructions_skipped_ = 0;
    std::optional<std::uint32_t> run_breakpoint_;  // the one passed to run()

    std::set<std::uint32_t> breakpoints_;
    std::optional<std::uint32_t> skip_exit_;  // left out of the exits for one step
    std::atomic<bool> halt_requested_{false};
    bool stepping_ = false;
    bool attention_ = false;  // update_attention()
    bool irq_watch_ = false;  // exceptions_->may_interrupt(), or end_watch_
    bool end_watch_ = false;  // set_end_watch
    bool end_asked_ = false;  // end_run() in this run
    // Asleep (WFI, WFE, SLEEPONEXIT): board time goes from event to event
    // until something wakes the core, which then goes on past its WFI or WFE.
    enum class Sleep { Awake, Wfi, Wfe };
    Sleep sleep_ = Sleep::Awake;
    Engine::Hook irq_hook_ = 0;  // flash followed for interrupts, once one may come
    bool irq_changed_ = false;   // the exception model changed since the last look
    bool irq_in_block_ = false;  // the running block's instructions are looked at
    Fine irq_due_ = kNever;      //   from this time on (the next event)
    std::uint32_t wfi_at_ = 0;   //   and at its WFI, if it ends with one (0: none)
    bool stop_on_fault_ = false;
    bool in_engine_ = false;
    std::vector<Watchpoint> watches_;
    Engine::Hook ram_watch_hook_ = 0;
    Engine::Hook debug_hook_ = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> step_range_;
    std::vector<Engine::Hook> range_hooks_;  // on the code outside step_range_
    bool range_left_ = false;
    bool step_started_ = false;
    int mmio_watch_observer_ = 0;
    std::optional<Watchpoint> watch_hit_;
    std::uint32_t watch_hit_address_ = 0;
    std::uint32_t watch_hit_value_ = 0;
};

}  // namespace tw
