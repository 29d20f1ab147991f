// Board time is the Cortex-M3 TRM's instruction timing summed over what the
// core ran. The expected figures here come from the images' disassembly
// (arm-none-eabi-objdump) and an instruction trace, costed by this file's
// own reading of the table, never by the emulator's cycle model.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/cycle_model.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// One instruction as objdump prints it.
struct Line {
    unsigned size = 2;
    std::uint16_t first = 0, second = 0;  // the instruction's halfwords
    std::string mnemonic;                 // without .n/.w, condition split off
    bool conditional = false;
    std::string operands;
};

std::string base_mnemonic(std::string m, bool& conditional) {
    for (const char* suffix : {".n", ".w"})
        if (m.size() > 2 && m.ends_with(suffix)) m.resize(m.size() - 2);
    static const std::set<std::string> known = {
        "b",     "bl",    "blx",   "bx",    "cbz",  "cbnz", "tbb",  "tbh",  "ldr",   "ldrb", "ldrh",
        "ldrsb", "ldrsh", "ldrd",  "ldrex", "str",  "strb", "strh", "strd", "strex", "ldm",  "ldmia",
        "ldmdb", "stm",   "stmia", "stmdb", "push", "pop",  "mul",  "muls", "mla",   "mls",  "umull",
        "smull", "umlal", "smlal", "udiv",  "sdiv", "mov",  "add",  "isb"};
    static const std::set<std::string> conds = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl",
                                                "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    conditional = false;
    if (known.contains(m)) return m;
    if (m.size() > 2 && conds.contains(m.substr(m.size() - 2)) && known.contains(m.substr(0, m.size() - 2))) {
        conditional = true;
        return m.substr(0, m.size() - 2);
    }
    return m;
}

int reg_number(std::string r) {
    while (!r.empty() && (r.front() == ' ' || r.front() == '[' || r.front() == '{')) r.erase(0, 1);
    while (!r.empty() && (r.back() == ' ' || r.back() == ']' || r.back() == '}' || r.back() == '!')) r.pop_back();
    static const std::map<std::string, int> names = {{"sb", 9},  {"sl", 10}, {"fp", 11}, {"ip", 12},
                                                     {"sp", 13}, {"lr", 14}, {"pc", 15}};
    if (const auto it = names.find(r); it != names.end()) return it->second;
    if (r.size() >= 2 && r[0] == 'r' && std::isdigit(static_cast<unsigned char>(r[1]))) return std::stoi(r.substr(1));
    return -1;
}

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) out.push_back(part);
    return out;
}

class Disassembly {
public:
    explicit Disassembly(const std::string& elf) {
        const std::string cmd = "arm-none-eabi-objdump -d " + elf;
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
        if (!pipe) throw std::runtime_error("cannot run " + cmd);
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe.get())) parse(buf);
    }
    const std::map<std::uint32_t, Line>& lines() const { return lines_; }
    const Line* at(std::uint32_t address) const {
        const auto it = lines_.find(address);
        return it == lines_.end() ? nullptr : &it->second;
    }

private:
    void parse(std::string text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // " 8005576:\t681b      \tldr\tr3, [r3, #0]"
        const auto fields = split(text, '\t');
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') return;
        std::uint32_t address;
        try {
            address = static_cast<std::uint32_t>(std::stoul(fields[0], nullptr, 16));
        } catch (...) {
            return;
        }
        std::istringstream raw(fields[1]);
        std::string group;
        std::vector<std::uint16_t> halves;
        while (raw >> group) {
            if (group.size() != 4) return;  // data, not an instruction
            halves.push_back(static_cast<std::uint16_t>(std::stoul(group, nullptr, 16)));
        }
        if (halves.empty()) return;
        Line l;
        l.size = halves.size() >= 2 ? 4 : 2;
        l.first = halves[0];
        l.second = halves.size() >= 2 ? halves[1] : 0;
        l.mnemonic = base_mnemonic(fields[2], l.conditional);
        if (fields[2] == ".word" || fields[2] == ".short") return;
        if (fields.size() > 3) l.operands = fields[3].substr(0, fields[3].find('@'));
        lines_[address] = l;
    }
    std::map<std::uint32_t, Line> lines_;
};

// The table, in this test's own words.
class TableCount {
public:
    explicit TableCount(const Disassembly& d) : dis_(d) {}

    // Cycles of the traced run that went on at `end` after its last
    // instruction; with `starts`, also the cycles before each instruction.
    std::uint64_t cycles(const std::vector<std::uint32_t>& trace, std::uint32_t end,
                         std::vector<std::uint64_t>* starts = nullptr) {
        std::uint64_t total = 0;
        prev_ = {};
        for (std::size_t i = 0; i < trace.size(); ++i) {
            if (starts) starts->push_back(total);
            const std::uint32_t pc = trace[i], next = i + 1 < trace.size() ? trace[i + 1] : end;
            const Line* l = dis_.at(pc);
            if (!l) throw std::runtime_error("no disassembly at " + std::to_string(pc));
            const bool branch = is_branch(*l);
            const bool taken = branch && (next != pc + l->size || !may_fall_through(*l));
            total += cost(*l, taken);
            if (taken) {
                const Line* target = dis_.at(next);
                if (target && target->size == 4 && (next & 2u)) ++total;  // refill of an unaligned 32-bit target
                prev_ = {};
                continue;
            }
            remember(*l);
            // Instructions skipped by their IT condition are not traced.
            for (std::uint32_t a = pc + l->size; !branch && a < next && a - pc < 16;) {
                const Line* s = dis_.at(a);
                if (!s) break;
                total += cost(*s, false);
                remember(*s);
                a += s->size;
            }
        }
        return total;
    }

    // An instruction's cost on its own (after a taken branch), a branch taken.
    unsigned alone(const Line& l) {
        prev_ = {};
        return cost(l, true);
    }
    static bool ends_flow(const Line& l) { return is_branch(l); }

private:
    struct Prev {
        bool known = false;
        bool load = false;
        unsigned size = 0;
        std::set<int> loaded;
    };

    static std::vector<std::string> operands(const Line& l) { return split(l.operands, ','); }
    static std::set<int> address_regs(const Line& l) {
        std::set<int> regs;
        const auto open = l.operands.find('['), close = l.operands.find(']');
        if (open == std::string::npos) return regs;
        for (const auto& part : split(l.operands.substr(open + 1, close - open - 1), ',')) {
            const int r = reg_number(part);
            if (r >= 0) regs.insert(r);
        }
        return regs;
    }
    static bool writes_pc(const Line& l) {
        const auto ops = operands(l);
        return !ops.empty() && reg_number(ops[0]) == 15;
    }
    static unsigned list_size(const Line& l) {
        const auto open = l.operands.find('{'), close = l.operands.find('}');
        unsigned n = 0;
        for (const auto& part : split(l.operands.substr(open + 1, close - open - 1), ',')) {
            const auto dash = part.find('-');
            n += dash == std::string::npos
                     ? 1u
                     : static_cast<unsigned>(reg_number(part.substr(dash + 1)) - reg_number(part.substr(0, dash)) + 1);
        }
        return n;
    }
    static bool list_has_pc(const Line& l) { return l.operands.find("pc}") != std::string::npos; }
    static bool is_single_load(const Line& l) {
        static const std::set<std::string> m = {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh"};
        return m.contains(l.mnemonic);
    }
    static bool is_branch(const Line& l) {
        static const std::set<std::string> m = {"b", "bl", "blx", "bx", "cbz", "cbnz", "tbb", "tbh", "isb"};
        if (m.contains(l.mnemonic)) return true;
        if ((l.mnemonic == "ldr" || l.mnemonic == "mov" || l.mnemonic == "add") && writes_pc(l)) return true;
        return (l.mnemonic == "pop" || l.mnemonic.starts_with("ldm")) && list_has_pc(l);
    }
    static bool may_fall_through(const Line& l) { return l.mnemonic == "cbz" || l.mnemonic == "cbnz" || l.conditional; }
    bool pipelines(const Line& l) const {
        if (!prev_.known || !prev_.load) return false;
        for (int r : address_regs(l))
            if (prev_.loaded.contains(r)) return false;
        return true;
    }
    void remember(const Line& l) {
        prev_ = {};
        prev_.known = true;
        prev_.size = l.size;
        prev_.load = is_single_load(l) && !writes_pc(l);
        if (prev_.load) prev_.loaded.insert(reg_number(operands(l)[0]));
    }

    unsigned cost(const Line& l, bool taken) const {
        const std::string& m = l.mnemonic;
        if (is_branch(l) && may_fall_through(l) && !taken) return 1;
        if (m == "b" || m == "bl" || m == "cbz" || m == "cbnz" || m == "isb") return 2;
        if (m == "bx" || m == "blx") return 3;
        if (m == "tbb" || m == "tbh") return 4;
        if ((m == "mov" || m == "add") && writes_pc(l)) return 3;
        if (m == "ldr" && writes_pc(l)) return 5;
        if (m == "push" || m == "pop" || m.starts_with("ldm") || m.starts_with("stm"))
            return 1 + list_size(l) + ((m == "pop" || m.starts_with("ldm")) && list_has_pc(l) ? 3 : 0);
        if (m == "ldrd" || m == "strd") return 3;
        if (m == "ldrex" || m == "strex") return 2;
        if (is_single_load(l)) return pipelines(l) ? 1 : 2;
        if (m == "str" || m == "strb" || m == "strh") {
            const bool register_offset = address_regs(l).size() > 1;
            if (!register_offset) return 1;
            return pipelines(l) ? 1 : 2;
        }
        if (m == "mul" || m == "muls") return 1;
        if (m == "mla" || m == "mls") return 2;
        if (m == "umull" || m == "smull") return 5;
        if (m == "umlal") return 6;
        if (m == "smlal") return 7;
        if (m == "udiv" || m == "sdiv") return 12;
        if (m.starts_with("it") && m.find_first_not_of("te", 2) == std::string::npos)
            return prev_.known && prev_.size == 2 ? 0 : 1;
        return 1;
    }

    const Disassembly& dis_;
    Prev prev_;
};

// Records the run's instructions and its accesses across the APB bridge.
class Recorder {
public:
    explicit Recorder(Board& board) : board_(board) {
        board_.cpu().set_instruction_trace([this](std::uint32_t pc) { trace.push_back(pc); });
        observer_ = board_.mmio().add_observer([this](const RegisterAccess& a) {
            accesses.push_back(a);
            accessor.push_back(trace.size() - 1);
            if (board_.cpu().memory_map().apb.contains(a.address)) ++apb;
        });
    }
    ~Recorder() {
        board_.cpu().set_instruction_trace({});
        board_.mmio().remove_observer(observer_);
    }
    std::vector<std::uint32_t> trace;
    std::vector<RegisterAccess> accesses;
    std::vector<std::size_t> accessor;  // for each access, its instruction's place in the trace
    std::uint64_t apb = 0;

private:
    Board& board_;
    int observer_;
};

class CycleCount : public ImageTest {
protected:
    const Disassembly& disassembly(const std::string& image = "tickwell") {
        const std::string path = image_path(GetParam(), image);
        static std::map<std::string, std::unique_ptr<Disassembly>> cache;
        auto& d = cache[path];
        if (!d) d = std::make_unique<Disassembly>(path);
        return *d;
    }
    void run_to(const char* symbol, Cycles limit = seconds(1)) {
        const RunResult r = board().run_until(symbol, limit);
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << symbol << ": " << r.detail;
    }
};

TEST_P(CycleCount, ThePacingLoopCostsTheTableSumAndItsRoundsWhatTheTableGives) {
    boot();
    run_to("i2c1_readMemoryMulti");
    run_to("iprintf");
    // Back in main, where the count begins.
    const std::uint32_t back = board().cpu().reg(Reg::LR) & ~1u;
    ASSERT_EQ(board().cpu().run(board().time().now() + seconds(1), back).reason, StopReason::Breakpoint);
    const Cycles start = board().time().now();
    Recorder rec(board());
    run_to("i2c1_readMemoryMulti");
    const Cycles spent = board().time().now() - start;
    EXPECT_EQ(spent, TableCount(disassembly()).cycles(rec.trace, board().cpu().reg(Reg::PC)) + rec.apb);
    EXPECT_EQ(rec.accesses.size(), 0u);
    // A round at -O0: ldr 2, adds 1, str 1, ldr 2 (after a store), ldr 1
    // (pipelined), cmp 1, ite 0 (folded), movle 1, movgt 1, uxtb 1, cmp 1,
    // bne 2 = 14. At -Os: ldr 2, cmp 1, bgt 1 (not taken), ldr 2, adds 1,
    // str 1, b 2 = 10. 100000 rounds and a few instructions around them.
    const Cycles round = GetParam() == "debug" ? 14 : 10;
    EXPECT_GE(spent, 100000 * round);
    EXPECT_LE(spent, 100000 * round + 40);
}

TEST_P(CycleCount, AWholePassOfTheImageCostsTheTableSumOfWhatRan) {
    boot();
    run_to("i2c1_readMemoryMulti");  // past the scan and its line
    run_to("iprintf");
    const Cycles start = board().time().now();
    Recorder rec(board());
    run_to("i2c1_readMemoryMulti");  // the pacing loop, then the clock chip's read
    run_to("iprintf");
    const Cycles spent = board().time().now() - start;
    EXPECT_GT(rec.apb, 50u) << "the pass went through USART2 and I2C1";
    std::vector<std::uint64_t> starts;
    EXPECT_EQ(spent, TableCount(disassembly()).cycles(rec.trace, board().cpu().reg(Reg::PC), &starts) + rec.apb);
    // No model lets board time jump inside a status read: every cycle of the
    // pass is the core's own, so each access is seen at its instruction's
    // start by the table, after the wait states of the accesses before it.
    std::uint64_t waits = 0;
    for (std::size_t i = 0; i < rec.accesses.size(); ++i) {
        const RegisterAccess& a = rec.accesses[i];
        ASSERT_EQ(a.time - start, starts.at(rec.accessor[i]) + waits)
            << "access " << i << " at " << std::hex << a.address << " by PC " << a.pc;
        if (board().cpu().memory_map().apb.contains(a.address)) ++waits;
    }
}

TEST_P(CycleCount, EachInstructionMixCostsWhatTheTableGives) {
    struct Case {
        const char* routine;
        Cycles cycles;  // by hand, from the table; the routines' comments show the sums
    };
    const Case cases[] = {
        {"cycles_alu", 9},       {"cycles_load_run", 8},    {"cycles_load_dependent", 11},
        {"cycles_stores", 14},   {"cycles_multiple", 27},   {"cycles_branches", 13},
        {"cycles_calls", 20},    {"cycles_wide_target", 7}, {"cycles_multiply", 55},
        {"cycles_ldr_pc", 8},    {"cycles_it", 10},         {"cycles_unaligned", 10},
        {"cycles_it_branch", 7},
    };
    boot({}, "cycles-mix");
    run_to("main");
    board().cpu().set_reg(Reg::SP, 0x20004000);  // the routines use a few words of stack
    for (const auto& c : cases) {
        const Cycles start = board().time().now();
        Recorder rec(board());
        call(c.routine);
        const Cycles spent = board().time().now() - start;
        EXPECT_EQ(spent, c.cycles) << c.routine;
        EXPECT_EQ(TableCount(disassembly("cycles-mix")).cycles(rec.trace, MemoryMap::kReturnTrap), c.cycles)
            << c.routine << ": the independent count";
    }
}

// Code rewritten in flash (as a debugger's load does) runs and costs as
// rewritten, though the old code ran often enough for its blocks and the
// way between them to be remembered.
TEST_P(CycleCount, CodeRewrittenInFlashRunsAndCostsAsRewritten) {
    boot({}, "cycles-mix");
    run_to("main");
    board().cpu().set_reg(Reg::SP, 0x20004000);
    struct Call {
        Cycles cycles;
        std::uint32_t r0;
    };
    const auto timed = [&](const char* routine) {
        const Cycles start = board().time().now();
        const std::uint32_t r0 = call(routine);
        return Call{board().time().now() - start, r0};
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(timed("cycles_alu").cycles, 9u);
    const Call load_run = timed("cycles_load_run");
    ASSERT_EQ(load_run.cycles, 8u);
    // cycles_load_run is 14 bytes of position-free code ending in bx lr;
    // cycles_alu is 16.
    const std::uint32_t from = sym("cycles_load_run") & ~1u, to = sym("cycles_alu") & ~1u;
    board().cpu().write_memory(to, board().cpu().read_memory(from, 14));
    for (int i = 0; i < 3; ++i) {
        const Call rewritten = timed("cycles_alu");
        EXPECT_EQ(rewritten.cycles, 8u);
        EXPECT_EQ(rewritten.r0, load_run.r0);
    }
}

// A single step charges its instruction what a run through it would: the
// flow into it (pipelining, IT folding, the refill of a wide target) is kept
// across the stop. Each routine is called once, then stepped through from
// the same registers: the same cycles, instructions and results.
TEST_P(CycleCount, SteppingThroughEachInstructionMixCostsWhatTheTableGives) {
    struct Case {
        const char* routine;
        Cycles cycles;  // as in the test above
    };
    const Case cases[] = {
        {"cycles_alu", 9},       {"cycles_load_run", 8},    {"cycles_load_dependent", 11},
        {"cycles_stores", 14},   {"cycles_multiple", 27},   {"cycles_branches", 13},
        {"cycles_calls", 20},    {"cycles_wide_target", 7}, {"cycles_multiply", 55},
        {"cycles_ldr_pc", 8},    {"cycles_it", 10},         {"cycles_unaligned", 10},
        {"cycles_it_branch", 7},
    };
    boot({}, "cycles-mix");
    run_to("main");
    Cpu& cpu = board().cpu();
    const auto start_at = [&](const char* routine) {
        for (int r = 0; r <= 12; ++r) cpu.set_reg(static_cast<Reg>(r), 0x100u + static_cast<std::uint32_t>(r));
        cpu.set_reg(Reg::SP, 0x20004000);
        cpu.set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
        cpu.set_reg(Reg::PC, sym(routine) & ~1u);
    };
    const auto results = [&] {
        std::vector<std::uint32_t> regs;
        for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r) regs.push_back(cpu.reg(static_cast<Reg>(r)));
        return regs;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.routine);
        start_at(c.routine);
        Cycles start = board().time().now();
        std::uint64_t instructions = cpu.instructions();
        ASSERT_EQ(cpu.run(start + 1000).reason, StopReason::Returned);
        const Cycles run_cycles = board().time().now() - start;
        const std::uint64_t run_instructions = cpu.instructions() - instructions;
        const auto run_results = results();
        EXPECT_EQ(run_cycles, c.cycles);

        start_at(c.routine);
        start = board().time().now();
        instructions = cpu.instructions();
        unsigned steps = 0;
        while (cpu.reg(Reg::PC) != MemoryMap::kReturnTrap && steps < 200) {
            const RunResult r = cpu.step();
            ASSERT_EQ(r.reason, StopReason::Stepped) << r.detail;
            ++steps;
        }
        EXPECT_EQ(board().time().now() - start, run_cycles);
        EXPECT_EQ(cpu.instructions() - instructions, run_instructions);
        EXPECT_EQ(results(), run_results);
        // More than one step each, except where IT blocks run as one.
        EXPECT_GT(steps, run_instructions / 2);
    }
}

TEST_P(CycleCount, APeripheralAccessSeesTheTimeOfItsOwnInstruction) {
    boot({}, "cycles-mix");
    run_to("main");
    board().cpu().set_reg(Reg::SP, 0x20004000);
    const std::uint32_t routine = sym("cycles_peripheral") & ~1u;
    const Cycles start = board().time().now();
    Recorder rec(board());
    call("cycles_peripheral", {0x40004400, 0x40021000});
    ASSERT_EQ(rec.accesses.size(), 5u);
    // Loads 2 (1 pipelined) and stores 1, each APB access one wait state more.
    const Cycles at[] = {0, 5, 8, 10, 11};
    const std::uint32_t pc[] = {0, 6, 8, 10, 12};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rec.accesses[i].time - start, at[i]) << "access " << i;
        EXPECT_EQ(rec.accesses[i].pc, routine + pc[i]) << "access " << i;
    }
    EXPECT_EQ(board().time().now() - start, 16u);
}

// Where the registers at the time of an access would also fit an earlier
// instruction (its base register since reloaded), or the code runs from RAM,
// the access is still placed at its own instruction.
TEST_P(CycleCount, AnAccessIsPlacedAtItsInstructionWhereRegistersAloneCannotTell) {
    boot({}, "cycles-mix");
    run_to("main");
    {
        const std::uint32_t routine = sym("cycles_reused_base") & ~1u;
        const Cycles start = board().time().now();
        Recorder rec(board());
        // r3 points at RAM that holds the peripheral's address.
        board().cpu().write32(0x20003000, 0x40004400);
        board().cpu().call(routine | 1u, {0, 0, 0, 0x20003000}, milliseconds(1));
        ASSERT_EQ(rec.accesses.size(), 1u);
        EXPECT_EQ(rec.accesses[0].time - start, 3u);
        EXPECT_EQ(rec.accesses[0].pc, routine + 4);
        EXPECT_EQ(board().time().now() - start, 9u);
    }
    {
        // From RAM: ldr r2, [r0]; adds r3, #1; ldr r2, [r0, #4]; bx lr.
        const std::uint32_t code = 0x20004000;
        write_bytes(code, {0x02, 0x68, 0x01, 0x33, 0x42, 0x68, 0x70, 0x47});
        const Cycles start = board().time().now();
        Recorder rec(board());
        board().cpu().call(code | 1u, {0x40004400}, milliseconds(1));
        ASSERT_EQ(rec.accesses.size(), 2u);
        EXPECT_EQ(rec.accesses[0].time - start, 0u);
        EXPECT_EQ(rec.accesses[1].time - start, 4u);  // ldr 2 + 1 wait, adds 1
        EXPECT_EQ(rec.accesses[1].pc, code + 4);
        EXPECT_EQ(board().time().now() - start, 10u);  // then 2 + 1 wait, bx 3
    }
    {
        // The PC settles the ambiguous stores; the load after them, past the
        // part followed by PC, is told by the registers.
        const std::uint32_t routine = sym("cycles_exact_then_registers") & ~1u;
        Recorder rec(board());
        board().cpu().call(routine | 1u, {0, 0, 0x40021000, 0x20003000}, milliseconds(1));
        ASSERT_EQ(rec.accesses.size(), 3u);
        const std::uint32_t pc[] = {0, 6, 10};
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rec.accesses[i].pc, routine + pc[i]) << "access " << i;
        EXPECT_TRUE(rec.accesses[1].write);
    }
    {
        // A load its IT block skips has the same address as the next one.
        const std::uint32_t routine = sym("cycles_skipped_access") & ~1u;
        const Cycles start = board().time().now();
        Recorder rec(board());
        board().cpu().call(routine | 1u, {0, 0x40004400}, milliseconds(1));
        ASSERT_EQ(rec.accesses.size(), 1u);
        EXPECT_EQ(rec.accesses[0].pc, routine + 6);
        EXPECT_EQ(rec.accesses[0].time - start, 3u);  // cmp 1, it folded, the skipped ldr 2
    }
}

TEST_P(CycleCount, ABreakpointInsideAnItBlockChangesNoCost) {
    boot({}, "cycles-mix");
    run_to("main");
    const std::uint32_t routine = sym("cycles_it_branch") & ~1u;
    // Stopped at the skipped bxeq, then at the instruction after it: the
    // engine starts blocks inside the IT block.
    for (const std::uint32_t stop : {routine + 6, sym("cycles_it_branch_after") & ~1u}) {
        Cpu& cpu = board().cpu();
        const Cycles start = board().time().now();
        cpu.set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
        cpu.set_reg(Reg::PC, routine);
        ASSERT_EQ(cpu.run(start + 1000, stop).reason, StopReason::Breakpoint);
        ASSERT_EQ(cpu.run(start + 1000).reason, StopReason::Returned);
        EXPECT_EQ(board().time().now() - start, 7u) << std::hex << stop;
    }
}

TEST_P(CycleCount, ExceptionEntryAndReturnCostTheirFixedFigures) {
    boot({}, "cycles-mix");
    run_to("main");
    board().cpu().set_reg(Reg::SP, 0x20004000);
    const std::uint32_t handler = sym("cycles_svc_handler") | 1u;
    write_bytes(board().cpu().memory_map().flash.base + 11 * 4,
                {static_cast<std::uint8_t>(handler), static_cast<std::uint8_t>(handler >> 8),
                 static_cast<std::uint8_t>(handler >> 16), static_cast<std::uint8_t>(handler >> 24)});
    const Cycles start = board().time().now();
    call("cycles_svc");
    // svc 1, entry 12, the handler's bx lr 3, return 10, the routine's bx lr 3.
    EXPECT_EQ(board().time().now() - start, 29u);
}

// Every instruction of the images, taken on its own: the emulator's decoder
// and objdump's reading of it agree on its cost and on whether it branches.
TEST_P(CycleCount, EveryInstructionOfTheImagesDecodesToItsTableCost) {
    for (const char* image : {"tickwell", "cycles-mix"}) {
        const Disassembly& d = disassembly(image);
        TableCount table(d);
        std::size_t checked = 0;
        for (const auto& [address, line] : d.lines()) {
            if (line.mnemonic == "udf" || line.mnemonic.starts_with(".")) continue;
            const cycles::Instruction i = cycles::decode(address, line.first, line.second);
            ASSERT_EQ(i.size, line.size) << image << " " << std::hex << address << " " << line.mnemonic;
            EXPECT_EQ(i.cycles, table.alone(line))
                << image << " " << std::hex << address << ": " << line.mnemonic << " " << line.operands;
            EXPECT_EQ(i.kind == cycles::Instruction::Branch, TableCount::ends_flow(line))
                << image << " " << std::hex << address << ": " << line.mnemonic << " " << line.operands;
            ++checked;
        }
        EXPECT_GT(checked, 1000u) << image;
    }
}

// Where a run stops and resumes, and how the engine cuts the code into
// blocks around a breakpoint, changes nothing the firmware sees.
TEST_P(CycleCount, ARunCutIntoSlicesAndBreakpointsEndsInTheSameStateAtTheSameTime) {
    const Cycles end = milliseconds(600);
    boot();
    board().run_for(end);
    const std::vector<ConsoleByte> whole = board().console_bytes();
    const std::uint64_t instructions = board().cpu().instructions();
    std::vector<std::uint32_t> regs;
    for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r) regs.push_back(board().cpu().reg(static_cast<Reg>(r)));
    ASSERT_GT(whole.size(), 60u);

    boot();
    std::uint32_t seed = 12345;
    for (int stop = 0; board().time().now() < end; ++stop) {
        seed = seed * 1103515245u + 12345u;
        const Cycles slice = std::min<Cycles>(1 + (seed >> 8) % 20000, end - board().time().now());
        if (stop % 3 == 0) {
            board().cpu().run(board().time().now() + slice, sym("i2c1_readMemoryMulti") & ~1u);
            if (board().time().now() < end) board().cpu().run(board().time().now() + 1, std::nullopt);
        } else {
            board().run_for(slice);
        }
    }
    ASSERT_EQ(board().console_bytes().size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(board().console_bytes()[i].byte, whole[i].byte) << i;
        ASSERT_EQ(board().console_bytes()[i].time, whole[i].time) << i;
    }
    EXPECT_EQ(board().cpu().instructions(), instructions);
    for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r)
        EXPECT_EQ(board().cpu().reg(static_cast<Reg>(r)), regs[static_cast<std::size_t>(r)]) << "r" << r;
}

// Single steps and watchpoint stops, which stop the core between two
// instructions of a block, and the instruction hook they leave in place,
// change nothing the firmware sees either.
TEST_P(CycleCount, StepsAndWatchpointStopsEndInTheSameStateAtTheSameTime) {
    const Cycles end = milliseconds(600);
    boot();
    board().record_coverage();
    board().run_for(end);
    const std::vector<ConsoleByte> whole = board().console_bytes();
    const std::uint64_t instructions = board().cpu().instructions();
    const Cycles whole_end = board().time().now();
    const std::vector<std::uint32_t> ran = board().coverage()->executed();
    std::vector<std::uint32_t> regs;
    for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r) regs.push_back(board().cpu().reg(static_cast<Reg>(r)));
    ASSERT_GT(whole.size(), 60u);

    boot();
    board().record_coverage();
    Cpu& cpu = board().cpu();
    // RAM the main loop reads, the address and data bytes of I2C1, the console.
    const Watchpoint watches[] = {
        {sym("rtc_data"), 3, WatchKind::Read}, {0x40005410, 4, WatchKind::Write}, {0x40004404, 4, WatchKind::Access}};
    unsigned steps = 0, watched = 0;
    std::uint32_t seed = 54321;
    for (int stop = 0; board().time().now() < end; ++stop) {
        seed = seed * 1103515245u + 12345u;
        const Cycles left = end - board().time().now();
        const Cycles slice = std::min<Cycles>(1 + (seed >> 8) % 20000, left);
        // Stops between instructions only well before the end: the last
        // slices end at a block's start, as the whole run does.
        const bool inside = left > 30000;
        if (inside && stop % 4 == 0) {
            for (unsigned n = 1 + (seed >> 16) % 40; n; --n, ++steps) ASSERT_EQ(cpu.step().reason, StopReason::Stepped);
        } else if (inside && stop % 4 == 1) {
            const Watchpoint& w = watches[(seed >> 12) % std::size(watches)];
            cpu.add_watchpoint(w);
            if (cpu.run(board().time().now() + slice).reason == StopReason::Watched) ++watched;
            cpu.remove_watchpoint(w);
        } else {
            board().run_for(slice);
        }
    }
    EXPECT_GT(steps, 100u);
    EXPECT_GT(watched, 10u);
    ASSERT_EQ(board().console_bytes().size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(board().console_bytes()[i].byte, whole[i].byte) << i;
        ASSERT_EQ(board().console_bytes()[i].time, whole[i].time) << i;
    }
    EXPECT_EQ(cpu.instructions(), instructions);
    EXPECT_EQ(board().time().now(), whole_end);
    // The coverage recorder, told of each stop inside a block, marks only
    // what ran.
    EXPECT_EQ(board().coverage()->executed(), ran);
    for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r)
        EXPECT_EQ(cpu.reg(static_cast<Reg>(r)), regs[static_cast<std::size_t>(r)]) << "r" << r;
}

TW_INSTANTIATE_BUILDS(CycleCount);

}  // namespace
}  // namespace tw::test
