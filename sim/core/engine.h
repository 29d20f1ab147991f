// What the Cortex-M3 core (core/cpu.h) needs of the engine that runs the
// instructions: host buffers mapped as memory, a window of addresses routed
// to the client (the peripherals), the registers, runs from a PC until
// stopped, and the events the engine reports while running. Everything the
// board adds to a bare core (exceptions, time, fast-forward, debugging) is
// the client's. One engine serves one client and holds no global state.
//
// core/unicorn_engine.h implements it on Unicorn; another engine (a newer
// Unicorn, an interpreter of our own) implements the same and must pass the
// contract test (tests/model/test_engine_contract.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw {

class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host cannot give the engine what it needs to start (memory under a
// ulimit): said in one line, with nothing the user's firmware did wrong.
class HostLimitError : public SimError {
public:
    using SimError::SimError;
};

// SP is the stack pointer in use; MSP and PSP are the two banked ones.
enum class Reg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL
};

// A host buffer that the core sees at `base`. Buffers may be shared between
// regions (an alias); they must outlive the engine.
struct EngineRegion {
    enum Access : unsigned { Read = 1, Write = 2, Execute = 4 };
    std::uint32_t base;
    std::uint8_t* host;
    std::uint32_t size;
    unsigned access;
};

struct EngineLayout {
    std::vector<EngineRegion> regions;
    // Accesses here go to EngineClient::peripheral_read and _write.
    std::uint32_t peripheral_base = 0;
    std::uint32_t peripheral_size = 0;
    // And here (the core's system control space), the same way.
    std::uint32_t system_base = 0;
    std::uint32_t system_size = 0;
    // And in these (the bit-band aliases, which the client serves itself).
    struct Window {
        std::uint32_t base;
        std::uint32_t size;
    };
    std::vector<Window> windows;
};

// An access the memory map refused: nothing mapped there, or mapped without
// the access asked for.
struct BadAccess {
    enum Op { Read, Write, Fetch };
    Op op;
    bool unmapped;  // else protected
    std::uint32_t address;
    unsigned size;
};

// What the core raised that the engine leaves to its client. The engine
// stops in front of nothing for these: the client decides (Engine::stop).
enum class CoreEvent {
    Svc,              // an SVC ran; the PC is past it
    ExceptionReturn,  // a branch to an EXC_RETURN value; the PC holds it
    Breakpoint,       // a BKPT instruction; the PC is on it
    Unknown,
};

// Why an instruction hook was added; reported back with each instruction.
enum class CodeHook {
    ExactPc,  // the client follows the PC of every instruction in the range
    Trace,    // an instruction trace, or the exact PC kept everywhere
    Debug,    // steps and watchpoints stop before an instruction
};

// The engine's events, called on the thread that runs the engine. Each may
// end the run: block_entered with Engine::stop_before_block, the others with
// Engine::stop. From instruction that instruction does not run (inside an IT
// block the engine may finish the IT block first); from the others the run
// ends at the latest where the running block ends. Instead of a stop,
// block_entered, instruction and core_event may set the PC (an exception
// entered or returned from): the block or instruction reported does not run,
// and the run goes on at the new PC.
class EngineClient {
public:
    virtual ~EngineClient() = default;
    // A translated block of `size` bytes at `address` is about to run.
    virtual void block_entered(std::uint32_t address, std::uint32_t size) = 0;
    // The same as a plain function, which an engine may call straight from
    // its translated code with the client as `client` (the engine's own
    // handle first): a block entry is the hottest call there is, and a
    // virtual one through a stub doubles it. Null: block_entered.
    using BlockEntry = void (*)(void* engine, std::uint64_t address, std::uint32_t size, void* client);
    virtual BlockEntry block_entry() const { return nullptr; }
    // The instruction at `address` is about to run, inside a range hooked
    // for `why` (Engine::hook_code).
    virtual void instruction(CodeHook why, std::uint32_t address) = 0;
    // A load or store inside a watched range (Engine::watch_memory); the
    // value is the one stored, or 0 for a load.
    virtual void memory_access(bool write, std::uint32_t address, unsigned size, std::uint32_t value) = 0;
    virtual std::uint32_t peripheral_read(std::uint32_t address, unsigned size) = 0;
    virtual void peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
    // The access does not happen; the engine stops with the PC at or before
    // the faulting instruction.
    virtual void bad_access(const BadAccess& access) = 0;
    virtual void core_event(CoreEvent event) = 0;
};

class Engine {
public:
    // How run() ended.
    struct Outcome {
        enum Kind { Stopped, UndefinedInstruction, Failed };
        Kind kind = Stopped;
        std::string error;  // for Failed: the engine's words
    };
    using Hook = std::size_t;  // 0 is no hook

    virtual ~Engine() = default;

    virtual std::uint32_t reg(Reg r) const = 0;
    virtual void set_reg(Reg r, std::uint32_t value) = 0;
    // Several at once (the loop fast-forward takes the core's state at each
    // try); `values` as long as `regs`. An engine may do better than one by one.
    virtual void read_registers(std::span<const Reg> regs, std::span<std::uint32_t> values) const {
        for (std::size_t i = 0; i < regs.size(); ++i) values[i] = reg(regs[i]);
    }
    virtual void write_registers(std::span<const Reg> regs, std::span<const std::uint32_t> values) {
        for (std::size_t i = 0; i < regs.size(); ++i) set_reg(regs[i], values[i]);
    }
    // Memory as the core sees it, peripheral window excepted; false where
    // any byte is unmapped.
    virtual bool read(std::uint32_t address, void* out, std::size_t size) const = 0;
    virtual bool write(std::uint32_t address, const void* bytes, std::size_t size) = 0;

    // Runs Thumb code from `pc` until stop() or a stop address.
    virtual Outcome run(std::uint32_t pc) = 0;
    // From inside an event: the run ends (see EngineClient for where).
    virtual void stop() = 0;
    // From block_entered for the block at `address`: it does not run, and
    // the run ends with the PC on it.
    virtual void stop_before_block(std::uint32_t address) = 0;
    // From instruction, for the instruction reported: it does not run, and
    // the run ends with the PC at `pc` (a PC set from the event would not
    // end the run).
    virtual void stop_at(std::uint32_t pc) = 0;
    // The run stops in front of any of these addresses, even the one it
    // starts at (a step over a breakpoint leaves that one out).
    virtual void set_stop_addresses(const std::vector<std::uint32_t>& addresses) = 0;
    // Code in [start, end) changed or must see changed hooks or stop
    // addresses: what the engine derived from it is dropped.
    virtual void drop_translations(std::uint32_t start, std::uint32_t end) = 0;

    // Reports each instruction in [start, end) (end 0: to the top of memory,
    // so 0, 0 is everything) to EngineClient::instruction. Code
    // translated before keeps its old hooks until dropped.
    virtual Hook hook_code(CodeHook why, std::uint32_t start, std::uint32_t end) = 0;
    // Reports loads and stores to [first, last] (inclusive).
    virtual Hook watch_memory(std::uint32_t first, std::uint32_t last) = 0;
    virtual void remove_hook(Hook hook) = 0;
};

}  // namespace tw
