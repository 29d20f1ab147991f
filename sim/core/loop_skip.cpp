#include "core/loop_skip.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/thumb_decoder.h"

namespace tw {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr int kNone = -1;
constexpr unsigned kMaxPath = 48;  // instructions on one round's path
constexpr i64 kForever = std::numeric_limits<i64>::max();
constexpr unsigned kN = 0, kZ = 1, kC = 2, kV = 3;
constexpr unsigned kAlways = 14;

// Why the analysis refuses, the first reason met: `never` when the code
// itself is the reason, `for_now` when a peripheral's state is. A function
// that refuses sets it and returns at once with a value nobody reads; its
// caller stops where it looks at it.
struct Refusal {
    std::string why;
    bool refused = false;
    bool never = false;
    bool for_now = false;
    explicit operator bool() const { return refused; }
    void set(std::string reason, bool never_again = false, bool now = false) {
        if (refused) return;
        refused = true;
        why = std::move(reason);
        never = never_again;
        for_now = now;
    }
};

void unsupported(Refusal& no, u32 pc, const std::string& what) {
    no.set(what + " at " + hex(pc), true);
}
void give_up(Refusal& no, std::string why) {
    no.set(std::move(why));
}

u32 width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}
u32 sign_extend(u32 v, unsigned bits) {
    const u32 m = 1u << (bits - 1);
    return ((v & ((m << 1) - 1)) ^ m) - m;
}

// --- Decoding -----------------------------------------------------------------

enum class Shift : std::uint8_t { Lsl, Lsr, Asr, Ror };

struct Operand2 {
    int reg = kNone;  // kNone: the immediate
    u32 imm = 0;
    Shift shift = Shift::Lsl;
    unsigned amount = 0;  // immediate shift (LSR and ASR take 32)
    int carry = kNone;    // an immediate with rotation sets C of logical ops to this
};

enum class Alu : std::uint8_t {
    Add,
    Adc,
    Sub,
    Sbc,
    Rsb,
    And,
    Orr,
    Eor,
    Bic,
    Orn,
    Mov,
    Mvn,
    Mul,
    ShiftByReg,
    Extend,
    Bitfield,
    Movt
};
enum class Kind : std::uint8_t { Alu, Load, Store, Branch, It, Nop };

struct Insn {
    u32 pc = 0;
    unsigned size = 2;
    Kind kind = Kind::Nop;
    Alu alu = Alu::Mov;
    int rd = kNone;  // ALU destination (kNone for compares), load target, store source
    int rn = kNone;  // first ALU operand, memory base (kNone: `offset` is the address)
    Operand2 op2;
    bool set_flags = false;
    Shift reg_shift = Shift::Lsl;  // ShiftByReg
    unsigned width = 4;            // memory access or Extend, bytes; Bitfield: bits
    unsigned lsb = 0;              // Bitfield: the field's lowest bit
    bool sign = false;             // sign-extending load or Extend
    int index = kNone;             // memory: index register, shifted left by index_shift
    unsigned index_shift = 0;
    u32 offset = 0;
    bool writeback = false;  // memory: the base moves by `step` after the access
    u32 step = 0;
    unsigned cond = kAlways;   // branch condition
    unsigned guard = kAlways;  // the condition an IT block puts on the instruction
    int test_reg = kNone;      // CBZ/CBNZ: the register tested (cond EQ or NE on it)
    u32 target = 0;
    bool closes = false;  // the branch back to the head
    bool taken = false;   // a conditional branch the path takes (to somewhere other than the head)
};

// The analyser's form of an instruction, from the decoder's facts: what it
// does, in the terms the round's evaluation takes. Anything else is refused.
Insn from_facts(const thumb::Insn& f, u32 raw, bool in_it, Refusal& no) {
    using thumb::Op;
    Insn in;
    in.pc = f.address;
    in.size = f.size;
    const auto refuse = [&]() -> Insn {
        unsupported(no, f.address, "instruction " + hex(raw));
        return {};
    };
    const thumb::Operand& o = f.operand;
    auto operand2 = [&] {
        in.op2.reg = o.reg;
        in.op2.imm = o.imm;
        in.op2.amount = o.amount;
        in.op2.carry = o.carry;
        if (o.shift == thumb::Shift::Rrx) unsupported(no, f.address, "RRX");
        in.op2.shift = static_cast<Shift>(o.shift);
    };
    switch (f.kind) {
        case thumb::Kind::Alu: {
            in.kind = Kind::Alu;
            in.rd = f.rd;
            in.rn = f.rn;
            in.set_flags = f.flags_written_in(in_it) != 0;
            operand2();
            switch (f.op) {
                case Op::And:
                case Op::Tst: in.alu = Alu::And; break;
                case Op::Eor:
                case Op::Teq: in.alu = Alu::Eor; break;
                case Op::Add:
                case Op::Cmn: in.alu = Alu::Add; break;
                case Op::Sub:
                case Op::Cmp: in.alu = Alu::Sub; break;
                case Op::Bic: in.alu = Alu::Bic; break;
                case Op::Orr: in.alu = Alu::Orr; break;
                case Op::Orn: in.alu = Alu::Orn; break;
                case Op::Adc: in.alu = Alu::Adc; break;
                case Op::Sbc: in.alu = Alu::Sbc; break;
                case Op::Rsb: in.alu = Alu::Rsb; break;
                case Op::Mov:
                case Op::Adr: in.alu = Alu::Mov; break;
                case Op::Mvn: in.alu = Alu::Mvn; break;
                case Op::Mul: in.alu = Alu::Mul; break;
                case Op::ShiftRegister:
                    in.alu = Alu::ShiftByReg;
                    in.reg_shift = in.op2.shift;
                    break;
                case Op::Extend:
                    if (o.amount != 0) return refuse();  // rotated first
                    in.alu = Alu::Extend;
                    in.op2.shift = Shift::Lsl;
                    in.width = f.width;
                    in.sign = f.sign;
                    break;
                case Op::BitfieldExtract:
                    in.alu = Alu::Bitfield;
                    in.lsb = f.lsb;
                    in.width = f.width;
                    in.sign = f.sign;
                    if (in.lsb + in.width > 32) unsupported(no, f.address, "a bit field beyond bit 31");
                    break;
                case Op::Movt:
                    in.alu = Alu::Movt;
                    in.rn = f.rd;
                    break;
                default: return refuse();
            }
            return in;
        }
        case thumb::Kind::Load:
        case thumb::Kind::Store: {
            const thumb::Access& a = f.access;
            if (a.unprivileged || (a.mode != thumb::Access::Offset && a.mode != thumb::Access::Post)) {
                unsupported(no, f.address, "an unprivileged access");
                return {};
            }
            in.kind = f.kind == thumb::Kind::Load ? Kind::Load : Kind::Store;
            in.width = a.size;
            in.sign = f.sign;
            in.rd = f.rd;
            if (a.rn == thumb::kPc) {  // literal: the address is known
                if (in.kind == Kind::Store) unsupported(no, f.address, "store to a PC-relative address");
                in.offset = ((f.address + 4) & ~3u) + static_cast<u32>(a.offset);
                return in;
            }
            in.rn = a.rn;
            in.offset = static_cast<u32>(a.offset);
            in.index = a.rm;
            in.index_shift = a.shift;
            if (a.writeback || a.mode == thumb::Access::Post) {
                // Pre-indexed: the base moves to the address; post-indexed: the
                // address is the base, which then moves. By the offset either way.
                if (a.rm >= 0 || a.rn == f.rd) unsupported(no, f.address, "a write-back the analyser does not take");
                in.writeback = true;
                in.step = static_cast<u32>(a.offset);
                if (a.mode == thumb::Access::Post) in.offset = 0;
            }
            return in;
        }
        case thumb::Kind::Branch:
            if (f.op == Op::Bl) return refuse();
            in.kind = Kind::Branch;
            in.cond = f.cond;
            in.target = f.target;
            if (f.op == Op::Cbz || f.op == Op::Cbnz) in.test_reg = f.rn;  // cond EQ or NE on it
            return in;
        case thumb::Kind::It:
            if (f.cond >= kAlways) return refuse();
            in.kind = Kind::It;
            return in;
        case thumb::Kind::Hint:
            if (f.op != Op::Nop && f.op != Op::Yield) return refuse();
            in.kind = Kind::Nop;
            return in;
        case thumb::Kind::Barrier:
            // Ordering only; nothing for a single core without caches to wait for.
            if (f.op == Op::Clrex) return refuse();
            in.kind = Kind::Nop;
            return in;
        case thumb::Kind::BranchRegister: unsupported(no, f.address, "BX/BLX"); return {};
        default: return refuse();
    }
}

bool uses_pc(const Insn& in) {
    return in.rd == 15 || in.rn == 15 || in.op2.reg == 15 || in.index == 15 || in.test_reg == 15;
}

unsigned cond_reads(unsigned cond) {
    return thumb::condition_reads(static_cast<std::uint8_t>(cond));
}

struct Path {
    std::vector<Insn> insns;
    std::vector<std::pair<u32, u32>> code;  // [start, end) of each instruction, for stores into it
    struct Step {
        u32 pc;
        unsigned size;
        int insn;  // index in insns; kNone for an IT instruction
    };
    std::vector<Step> steps;  // every instruction of a round as the core runs it
    bool from_code = true;    // every instruction fetched from code memory: the path may be kept
    // The registers its instructions name (bit n: rn): the only ones a
    // round reads or writes; the others pass through every round as they are.
    std::uint16_t named = 0;
    // The registers a round may read before it writes them: what the round
    // before left there.
    std::uint16_t read_first = 0;
};

// Whether the round in `route` took the conditional branch at `pc` to
// `target`: a block ends right after the branch and the next one starts
// at the target.
bool route_takes(std::span<const LoopBlock> route, u32 pc, unsigned size, u32 target) {
    for (std::size_t k = 0; k + 1 < route.size(); ++k)
        if (route[k].address + route[k].size == pc + size) return route[k + 1].address == target;
    return false;
}

// LDM/STM (and PUSH/POP) as the word loads or stores they make, lowest
// register at the lowest address, then the base's write-back as an add.
void add_multiple(Path& path, const thumb::Insn& f, Refusal& no) {
    const thumb::Access& a = f.access;
    const bool load = f.kind == thumb::Kind::LoadMultiple;
    if (f.list & (1u << 15) || f.list & (1u << a.rn) || f.list & (1u << 13) || a.rn == 15)
        return unsupported(no, f.address, "LDM/STM of the PC, SP or its own base");
    const unsigned count = static_cast<unsigned>(std::popcount(f.list));
    const u32 first = a.mode == thumb::Access::Descending ? 0u - 4 * count : 0u;
    unsigned k = 0;
    for (int r = 0; r < 15; ++r) {
        if (!(f.list & (1u << r))) continue;
        Insn in;
        in.pc = f.address;
        in.size = f.size;
        in.kind = load ? Kind::Load : Kind::Store;
        in.width = 4;
        in.rd = r;
        in.rn = a.rn;
        in.offset = first + 4 * k++;
        path.insns.push_back(in);
    }
    if (a.writeback) {
        Insn in;
        in.pc = f.address;
        in.size = f.size;
        in.kind = Kind::Alu;
        in.alu = Alu::Add;
        in.rd = in.rn = a.rn;
        in.op2.imm = a.mode == thumb::Access::Descending ? 0u - 4 * count : 4 * count;
        path.insns.push_back(in);
    }
}

Path decode_path(u32 head, const LoopMemory& memory, std::span<const LoopBlock> route, Refusal& no) {
    Path path;
    path.insns.reserve(kMaxPath);
    path.code.reserve(kMaxPath);
    path.steps.reserve(kMaxPath);
    u32 pc = head;
    thumb::Insn it;                     // the IT of the block under way
    unsigned it_done = 0, it_left = 0;  // its instructions passed, and still to come
    // A flag read before the round sets it comes from the previous round;
    // that is only a constant when no instruction of the round sets it.
    unsigned set = 0, read_early = 0;
    u32 returns_to = 0;  // inside a called function: where its BX LR goes (0: not in one)
    auto fetch = [&](u32 address) {
        const auto k = memory.kind(address);
        if (k != LoopMemory::Kind::Code && k != LoopMemory::Kind::Ram) {
            unsupported(no, address, "code outside memory");
            return std::uint16_t{0};
        }
        if (k != LoopMemory::Kind::Code) path.from_code = false;
        return static_cast<std::uint16_t>(memory.read(address, 2));
    };
    for (;;) {
        if (path.steps.size() >= kMaxPath) {
            unsupported(no, head, "a round longer than " + std::to_string(kMaxPath) + " instructions");
            return path;
        }
        if (std::any_of(path.steps.begin(), path.steps.end(), [&](const Path::Step& s) { return s.pc == pc; })) {
            unsupported(no, pc, "a path that loops without passing the head");
            return path;
        }
        const std::uint16_t hw1 = fetch(pc), hw2 = thumb::is_32bit(hw1) ? fetch(pc + 2) : std::uint16_t{0};
        if (no) return path;
        const bool in_it = it_left != 0;
        const thumb::Insn facts = thumb::decode(pc, hw1, hw2);
        if (returns_to && (facts.writes & (1u << 14))) {
            unsupported(no, pc, "LR written inside a called function");
            return path;
        }
        if (facts.kind == thumb::Kind::Branch && facts.op == thumb::Op::Bl) {
            // A call of a leaf function: LR takes the return address, the
            // path goes on at the target and comes back at BX LR.
            if (in_it || returns_to) {
                unsupported(no, pc, "a call inside an IT block or a call");
                return path;
            }
            Insn link;
            link.pc = pc;
            link.size = facts.size;
            link.kind = Kind::Alu;
            link.alu = Alu::Mov;
            link.rd = 14;
            link.op2.imm = (pc + facts.size) | 1u;
            path.insns.push_back(link);
            path.code.emplace_back(pc, pc + facts.size);
            path.steps.push_back({pc, facts.size, static_cast<int>(path.insns.size() - 1)});
            returns_to = pc + facts.size;
            pc = facts.target;
            continue;
        }
        if (facts.kind == thumb::Kind::BranchRegister && facts.op == thumb::Op::Bx && facts.operand.reg == 14 &&
            returns_to && !in_it) {
            // The return: LR still holds what the call put there (checked below).
            Insn back;
            back.pc = pc;
            back.size = facts.size;
            back.kind = Kind::Nop;
            path.insns.push_back(back);
            path.code.emplace_back(pc, pc + facts.size);
            path.steps.push_back({pc, facts.size, static_cast<int>(path.insns.size() - 1)});
            pc = returns_to;
            returns_to = 0;
            continue;
        }
        if (facts.kind == thumb::Kind::LoadMultiple || facts.kind == thumb::Kind::StoreMultiple) {
            if (in_it) {
                unsupported(no, pc, "LDM/STM inside an IT block");
                return path;
            }
            add_multiple(path, facts, no);
            if (no) return path;
            path.code.emplace_back(pc, pc + facts.size);
            path.steps.push_back({pc, facts.size, static_cast<int>(path.insns.size() - 1)});
            pc += facts.size;
            continue;
        }
        Insn in = from_facts(facts, thumb::is_32bit(hw1) ? u32{hw1} << 16 | hw2 : hw1, in_it, no);
        if (no) return path;
        if (uses_pc(in)) {
            unsupported(no, pc, "PC as an operand");
            return path;
        }
        path.code.emplace_back(pc, pc + in.size);
        path.steps.push_back({pc, in.size, in.kind == Kind::It ? kNone : static_cast<int>(path.insns.size())});
        if (in.kind == Kind::It) {
            if (in_it) {
                unsupported(no, pc, "IT inside an IT block");
                return path;
            }
            it = facts;
            it_done = 0;
            it_left = thumb::it_count(facts.it_mask);
            pc += in.size;
            continue;
        }
        if (in_it) {
            if (in.kind == Kind::Branch) {
                unsupported(no, pc, "a branch inside an IT block");
                return path;
            }
            in.guard = thumb::it_condition(it.cond, it.it_mask, it_done++);
            --it_left;
        }
        read_early |= (facts.flags_read | (in.guard != kAlways ? cond_reads(in.guard) : 0u)) & ~set;
        set |= facts.flags_written_in(in_it);
        path.insns.push_back(in);
        Insn& last = path.insns.back();
        if (last.kind == Kind::Branch && last.target == head) {
            last.closes = true;
            break;
        }
        const bool conditional = last.cond != kAlways || last.test_reg != kNone;
        if (last.kind == Kind::Branch && conditional) last.taken = route_takes(route, pc, last.size, last.target);
        pc = (last.kind == Kind::Branch && (!conditional || last.taken)) ? last.target : pc + last.size;
    }
    if (returns_to) unsupported(no, head, "a call that does not return within the round");
    if (read_early & set) unsupported(no, head, "a round that reads the flags the previous round left");
    if (it_left) unsupported(no, head, "an IT block cut by the branch back");
    std::uint16_t written = 0;
    for (const Insn& in : path.insns) {
        for (const int r : {in.rd, in.rn, in.op2.reg, in.index, in.test_reg})
            if (r != kNone) path.named = static_cast<std::uint16_t>(path.named | 1u << r);
        std::uint16_t reads = 0, writes = 0;
        for (const int r : {in.rn, in.op2.reg, in.index, in.test_reg})
            if (r != kNone) reads = static_cast<std::uint16_t>(reads | 1u << r);
        if (in.rd != kNone) {
            if (in.kind == Kind::Store) reads = static_cast<std::uint16_t>(reads | 1u << in.rd);
            if (in.kind == Kind::Alu || in.kind == Kind::Load) writes = static_cast<std::uint16_t>(1u << in.rd);
        }
        if (in.writeback) writes = static_cast<std::uint16_t>(writes | 1u << in.rn);
        path.read_first = static_cast<std::uint16_t>(path.read_first | (reads & ~written));
        // An instruction its IT block may skip may leave the register as it was.
        if (in.guard == kAlways) written = static_cast<std::uint16_t>(written | writes);
    }
    return path;
}

// --- One round, every value affine in the round number m ----------------------

// A value no line describes (`Affine::data`): what the walking load of that
// index in the round's reads loaded in this very round, or one worked out
// from such a value (kDerived), which only a register may hold.
constexpr int kDerived = -2;

struct Affine {
    u32 c = 0;  // value in round 0
    u32 k = 0;  // step per round
    int data = kNone;
    bool inverted = false;  // data: its complement
    bool constant() const { return k == 0 && data == kNone; }
    bool is_data() const { return data != kNone; }
    u32 at(u64 m) const { return c + k * static_cast<u32>(m); }
};
Affine derived() {
    return {0, 0, kDerived, false};
}
Affine operator+(Affine a, Affine b) {
    if (a.is_data() || b.is_data()) return derived();
    return {a.c + b.c, a.k + b.k};
}
// ~x == -x - 1: the complement of a line is a line.
Affine operator~(Affine a) {
    if (a.data >= 0) return {0, 0, a.data, !a.inverted};
    if (a.is_data()) return a;
    return {~a.c, 0u - a.k};
}
// A value, data resolved from the values the round's walking loads read.
u32 value_of(Affine a, u64 m, const u32* loaded) {
    if (a.data < 0) return a.at(m);
    const u32 v = loaded[a.data];
    return a.inverted ? ~v : v;
}

// Where flags come from: an addition x + y + carry_in, or a result's N and Z.
struct FlagSource {
    bool arith;
    Affine x, y;
    u32 carry_in;
    // Not arith, x data: N and Z of x combined with `operand` by this
    // (Mov: x alone).
    Alu logic = Alu::Mov;
    u32 operand = 0;
    bool on_data() const { return x.data >= 0 || y.data >= 0; }
};

struct Flag {
    enum class State : std::uint8_t { Known, Derived, Unknown } state = State::Known;
    bool value = false;
    int source = kNone;
};
using Flags = std::array<Flag, 4>;

// A condition the round's path depends on: it stays on the path while the
// condition differs from `closes`, i.e. while a branch back to the head or
// one the path takes is taken, a branch out is not, and an instruction in an
// IT block keeps the condition it had in round 0.
struct Check {
    Flags flags;  // as the instruction sees them
    unsigned cond;
    bool closes;
    bool guard;         // an IT condition or a branch the path takes: a change takes another path, not out
    bool data = false;  // on flags from data a walking load read: decided round by round
};

struct Cell {
    u32 address;
    unsigned width;
    Affine value;  // modulo 2^(8 * width)
    bool written;
};

// A list of at most N items kept in place: a round adds at most one of each
// kind per instruction, and a try should not cost allocations.
template <typename T, std::size_t N>
class Few {
public:
    Few() {}  // the items are written before they are read
    // Past N the item is dropped and the list marked full: the analysis
    // that filled it refuses (full()).
    void push_back(const T& v) {
        if (size_ == N) {
            full_ = true;
            return;
        }
        items_[size_++] = v;
    }
    bool full() const { return full_; }
    void clear() {
        size_ = 0;
        full_ = false;
    }
    T& back() { return items_[size_ - 1]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    bool operator==(const Few& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

private:
    std::size_t size_ = 0;
    bool full_ = false;
    union {
        T items_[N];
    };
};
template <typename T>
using PerInsn = Few<T, kMaxPath>;

// A store whose address moves by a fixed step each round.
struct Walk {
    Affine address;
    unsigned width;
    Affine value;    // modulo 2^(8 * width); or data a walking load read: a copy
    unsigned order;  // its place among the round's walking accesses
    bool copies() const { return value.data >= 0; }
};
// A load whose address moves by a fixed step each round.
struct Read {
    Affine address;
    unsigned width;
    bool sign;
    unsigned order;
};

struct Round {
    std::array<Affine, 15> r;
    Flags flags;
    PerInsn<FlagSource> sources;
    PerInsn<Cell> cells;
    PerInsn<Walk> walks;  // only where the address is a line in the round number
    PerInsn<Read> reads;  // the same for loads
    PerInsn<Check> checks;
    PerInsn<bool> guards;  // whether each instruction in an IT block ran
    PerInsn<LoopAccess> accesses;
    i64 horizon = kForever;  // last round for which narrow loads stay linear
};

// The last round m in which start + step * m stays within [lo, hi].
i64 view_horizon(i64 start, i64 step, i64 lo, i64 hi) {
    if (step > 0) return (hi - start) / step;
    if (step < 0) return (start - lo) / -step;
    return kForever;
}
i64 signed_step(u32 k) {
    return static_cast<std::int32_t>(k);
}
i64 unsigned_horizon(Affine a) {
    return view_horizon(a.c, signed_step(a.k), 0, 0xFFFFFFFFll);
}
i64 signed_horizon(Affine a) {
    return view_horizon(static_cast<std::int32_t>(a.c), signed_step(a.k), std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
}

// A flag from its source's values in a round.
bool flag_from(const FlagSource& s, unsigned which, u32 x, u32 y) {
    if (!s.arith) {
        switch (s.logic) {
            case Alu::And: x &= s.operand; break;
            case Alu::Eor: x ^= s.operand; break;
            case Alu::Orr: x |= s.operand; break;
            case Alu::Bic: x &= ~s.operand; break;
            case Alu::Orn: x |= ~s.operand; break;
            default: break;
        }
        return which == kN ? (x >> 31) != 0 : x == 0;
    }
    const u64 sum = u64{x} + y + s.carry_in;
    const i64 ssum = i64{static_cast<std::int32_t>(x)} + static_cast<std::int32_t>(y) + s.carry_in;
    switch (which) {
        case kN: return (sum >> 31) & 1;
        case kZ: return static_cast<u32>(sum) == 0;
        case kC: return (sum >> 32) != 0;
        default: return ssum != static_cast<std::int32_t>(ssum);
    }
}

// A flag a line in m decides (a known one, or derived from lines): the
// callers look at an unknown flag, or one on data, before they ask.
bool flag_at(const Round& round, const Flag& f, unsigned which, u64 m) {
    if (f.state == Flag::State::Known) return f.value;
    if (f.state == Flag::State::Unknown) return false;
    const FlagSource& s = round.sources[static_cast<std::size_t>(f.source)];
    return flag_from(s, which, s.x.at(m), s.y.at(m));
}

// The same where the round's walking loads read `loaded`.
bool flag_in(const Round& round, const Flag& f, unsigned which, u64 m, const u32* loaded) {
    if (f.state != Flag::State::Derived) return flag_at(round, f, which, m);
    const FlagSource& s = round.sources[static_cast<std::size_t>(f.source)];
    return flag_from(s, which, value_of(s.x, m, loaded), value_of(s.y, m, loaded));
}

// Whether a condition reads a flag that data a walking load read decides.
bool on_data(const Round& round, const Flags& flags, unsigned cond) {
    if (round.reads.empty()) return false;  // only a walking load makes data
    const unsigned reads = thumb::condition_reads(static_cast<std::uint8_t>(cond));
    for (unsigned i = 0; i < 4; ++i)
        if ((reads & (1u << i)) && flags[i].state == Flag::State::Derived &&
            round.sources[static_cast<std::size_t>(flags[i].source)].on_data())
            return true;
    return false;
}

bool holds(unsigned cond, bool n, bool z, bool c, bool v) {
    switch (cond) {
        case 0: return z;
        case 1: return !z;
        case 2: return c;
        case 3: return !c;
        case 4: return n;
        case 5: return !n;
        case 6: return v;
        case 7: return !v;
        case 8: return c && !z;
        case 9: return !c || z;
        case 10: return n == v;
        case 11: return n != v;
        case 12: return !z && n == v;
        case 13: return z || n != v;
        default: return true;
    }
}

bool check_exits(const Round& round, const Check& ch, u64 m) {
    const unsigned reads = cond_reads(ch.cond);
    bool f[4] = {};
    for (unsigned i = 0; i < 4; ++i)
        if (reads & (1u << i)) f[i] = flag_at(round, ch.flags[i], i, m);
    return holds(ch.cond, f[kN], f[kZ], f[kC], f[kV]) != ch.closes;
}

enum class Leaves { No, Path, Loop };
// Checks on data (a symbolic round's) are left to the round-by-round scan.
Leaves leaves(const Round& round, u64 m) {
    Leaves out = Leaves::No;
    for (const auto& c : round.checks)
        if (!c.data && check_exits(round, c, m)) out = c.guard ? std::max(out, Leaves::Path) : Leaves::Loop;
    return out;
}

// How the checks on data leave in round m, where the walking loads read `loaded`.
Leaves data_leaves(const Round& round, u64 m, const u32* loaded) {
    Leaves out = Leaves::No;
    for (const auto& c : round.checks) {
        if (!c.data) continue;
        const unsigned reads = cond_reads(c.cond);
        bool f[4] = {};
        for (unsigned i = 0; i < 4; ++i)
            if (reads & (1u << i)) f[i] = flag_in(round, c.flags[i], i, m, loaded);
        if (holds(c.cond, f[kN], f[kZ], f[kC], f[kV]) != c.closes)
            out = c.guard ? std::max(out, Leaves::Path) : Leaves::Loop;
    }
    return out;
}
bool exits(const Round& round, u64 m) {
    return leaves(round, m) != Leaves::No;
}

u32 flag_bits(const Round& round, u64 m) {
    u32 bits = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (flag_at(round, round.flags[i], i, m)) bits |= 1u << (31 - i);
    return bits;
}

class RoundEvaluator {
public:
    RoundEvaluator(const Path& path, const LoopMemory& memory, Refusal& no) : path_(path), memory_(memory), no_(no) {}

    // `start(address, width)` gives a memory cell's value at the round's start.
    template <typename CellStart>
    void run(Round& st, const std::array<Affine, 15>& regs, const Flags& flags, const CellStart& start) const {
        st.r = regs;
        st.flags = flags;
        steps(st, start);
    }
    // From registers that hold plain values.
    template <typename CellStart>
    void run(Round& st, const std::array<u32, 15>& regs, const Flags& flags, const CellStart& start) const {
        for (std::size_t i = 0; i < regs.size(); ++i) st.r[i] = {regs[i], 0};
        st.flags = flags;
        steps(st, start);
    }

private:
    template <typename CellStart>
    void steps(Round& st, const CellStart& start) const {
        for (const auto& in : path_.insns) {
            step(st, in, start);
            if (no_) return;
        }
        if (st.cells.full() || st.sources.full() || st.walks.full() || st.reads.full() || st.checks.full() ||
            st.guards.full() || st.accesses.full())
            give_up(no_, "more steps than a round can hold (analyser fault)");
    }

    struct Carry {
        enum class State : std::uint8_t { Unchanged, Known, Unknown } state = State::Unchanged;
        bool value = false;
    };

    Affine shifted(Affine v, Shift t, unsigned amount, Carry& carry) const {
        if (amount == 0) return v;
        if (v.is_data()) {
            carry.state = Carry::State::Unknown;
            return derived();
        }
        if (!v.constant()) {
            if (t != Shift::Lsl || amount >= 32) give_up(no_, "a shift of a value that changes from round to round");
            carry.state = Carry::State::Unknown;
            return {v.c << amount, v.k << amount};
        }
        const u32 x = v.c;
        u32 r;
        bool c;
        switch (t) {
            case Shift::Lsl:
                r = amount < 32 ? x << amount : 0;
                c = amount < 32 ? (x >> (32 - amount)) & 1 : amount == 32 ? x & 1 : false;
                break;
            case Shift::Lsr:
                r = amount < 32 ? x >> amount : 0;
                c = amount < 32 ? (x >> (amount - 1)) & 1 : amount == 32 ? x >> 31 : false;
                break;
            case Shift::Asr:
                r = amount < 32 ? static_cast<u32>(static_cast<std::int32_t>(x) >> amount)
                                : static_cast<u32>(static_cast<std::int32_t>(x) >> 31);
                c = amount < 32 ? (x >> (amount - 1)) & 1 : x >> 31;
                break;
            default: {
                const unsigned a = amount & 31;
                r = a ? (x >> a | x << (32 - a)) : x;
                c = r >> 31;
                break;
            }
        }
        carry = {Carry::State::Known, c};
        return {r, 0};
    }

    Affine operand2(const Round& st, const Operand2& op, Carry& carry) const {
        if (op.reg == kNone) {
            if (op.carry != kNone) carry = {Carry::State::Known, op.carry != 0};
            return {op.imm, 0};
        }
        return shifted(st.r[static_cast<std::size_t>(op.reg)], op.shift, op.amount, carry);
    }

    static void set_arith_flags(Round& st, Affine x, Affine y, u32 carry_in) {
        st.sources.push_back({true, x, y, carry_in});
        const int src = static_cast<int>(st.sources.size() - 1);
        for (auto& f : st.flags) f = {Flag::State::Derived, false, src};
    }

    static void set_result_flags(Round& st, Affine result, Carry carry) {
        st.sources.push_back({false, result, {}, 0});
        const int src = static_cast<int>(st.sources.size() - 1);
        st.flags[kN] = st.flags[kZ] = {Flag::State::Derived, false, src};
        if (carry.state == Carry::State::Known) st.flags[kC] = {Flag::State::Known, carry.value, kNone};
        if (carry.state == Carry::State::Unknown) st.flags[kC] = {Flag::State::Unknown, false, kNone};
    }

    u32 carry_flag(Round& st) const {
        const Flag& c = st.flags[kC];
        if (c.state == Flag::State::Known) return c.value;
        if (c.state == Flag::State::Derived) {
            const FlagSource& s = st.sources[static_cast<std::size_t>(c.source)];
            if (s.on_data()) {
                give_up(no_, "an add or subtract with a carry from data a walking load read");
                return 0;
            }
            if (s.x.constant() && s.y.constant()) return flag_at(st, c, kC, 0);
            if (s.arith) {
                // A carry chain (a 64-bit count): while neither operand wraps,
                // the carry changes only where their sum crosses 2^32; up to
                // there it is round 0's, and the rounds end before it.
                const i64 two32 = i64{1} << 32;
                const i64 sum = i64{s.x.c} + s.y.c + s.carry_in, q = signed_step(s.x.k) + signed_step(s.y.k);
                const i64 same =
                    sum < two32 ? view_horizon(sum, q, 0, two32 - 1) : view_horizon(sum, q, two32, 2 * two32);
                st.horizon = std::min({st.horizon, unsigned_horizon(s.x), unsigned_horizon(s.y), same});
                return flag_at(st, c, kC, 0);
            }
        }
        give_up(no_, "an add or subtract with a carry that changes from round to round");
        return 0;
    }

    Affine both_constant(Affine a, Affine b, u32 (*op)(u32, u32)) const {
        if (!a.constant() || !b.constant()) {
            give_up(no_, "a bitwise operation on a value that changes from round to round");
            return {};
        }
        return {op(a.c, b.c), 0};
    }

    // An operation on data a walking load read: its result is data no line
    // describes (a move keeps it as it is); its flags only where a
    // comparison with a line, or a test against a constant, decides them.
    void data_alu(Round& st, const Insn& in, Affine a, Affine b, Carry carry) const {
        const auto plain_or_data = [](Affine v) { return !v.is_data() || v.data >= 0; };
        Affine r = derived();
        switch (in.alu) {
            case Alu::Mov:
            case Alu::Mvn:
                r = in.alu == Alu::Mov ? b : ~b;
                if (in.set_flags) {
                    if (r.data < 0) return give_up(no_, "flags of a value worked out from data a walking load read");
                    set_result_flags(st, r, carry);
                }
                break;
            case Alu::Add:
            case Alu::Sub:
            case Alu::Rsb:
                if (in.set_flags) {
                    if (!plain_or_data(a) || !plain_or_data(b))
                        return give_up(no_, "flags of a value worked out from data a walking load read");
                    if (in.alu == Alu::Add) set_arith_flags(st, a, b, 0);
                    if (in.alu == Alu::Sub) set_arith_flags(st, a, ~b, 1);
                    if (in.alu == Alu::Rsb) set_arith_flags(st, b, ~a, 1);
                }
                break;
            case Alu::And:
            case Alu::Orr:
            case Alu::Eor:
            case Alu::Bic:
            case Alu::Orn:
                if (in.set_flags) {
                    const bool a_data = a.data >= 0 && !a.inverted && b.constant();
                    if (!a_data &&
                        !(b.data >= 0 && !b.inverted && a.constant() && in.alu != Alu::Bic && in.alu != Alu::Orn))
                        return give_up(no_, "flags of a value worked out from data a walking load read");
                    FlagSource src{false, a_data ? a : b, {}, 0, in.alu, a_data ? b.c : a.c};
                    st.sources.push_back(src);
                    const int at = static_cast<int>(st.sources.size() - 1);
                    st.flags[kN] = st.flags[kZ] = {Flag::State::Derived, false, at};
                    if (carry.state == Carry::State::Known) st.flags[kC] = {Flag::State::Known, carry.value, kNone};
                    if (carry.state == Carry::State::Unknown) st.flags[kC] = {Flag::State::Unknown, false, kNone};
                }
                break;
            default:
                if (in.set_flags) return give_up(no_, "flags of a value worked out from data a walking load read");
                break;
        }
        if (in.rd != kNone) st.r[static_cast<std::size_t>(in.rd)] = r;
    }

    void alu(Round& st, const Insn& in) const {
        Carry carry;
        const Affine b = in.alu == Alu::ShiftByReg ? Affine{} : operand2(st, in.op2, carry);
        const Affine a = in.rn == kNone ? Affine{} : st.r[static_cast<std::size_t>(in.rn)];
        if (a.is_data() || b.is_data() ||
            (in.alu == Alu::ShiftByReg && st.r[static_cast<std::size_t>(in.op2.reg)].is_data()))
            return data_alu(st, in, a, b, carry);
        Affine r;
        switch (in.alu) {
            case Alu::Add:
                r = a + b;
                if (in.set_flags) set_arith_flags(st, a, b, 0);
                break;
            case Alu::Adc: {
                const u32 cin = carry_flag(st);
                r = a + b + Affine{cin, 0};
                if (in.set_flags) set_arith_flags(st, a, b, cin);
                break;
            }
            case Alu::Sub:
                r = a + ~b + Affine{1, 0};
                if (in.set_flags) set_arith_flags(st, a, ~b, 1);
                break;
            case Alu::Sbc: {
                const u32 cin = carry_flag(st);
                r = a + ~b + Affine{cin, 0};
                if (in.set_flags) set_arith_flags(st, a, ~b, cin);
                break;
            }
            case Alu::Rsb:
                r = b + ~a + Affine{1, 0};
                if (in.set_flags) set_arith_flags(st, b, ~a, 1);
                break;
            case Alu::Mov: r = b; break;
            case Alu::Mvn: r = ~b; break;
            case Alu::And: r = both_constant(a, b, [](u32 x, u32 y) { return x & y; }); break;
            case Alu::Orr: r = both_constant(a, b, [](u32 x, u32 y) { return x | y; }); break;
            case Alu::Eor: r = both_constant(a, b, [](u32 x, u32 y) { return x ^ y; }); break;
            case Alu::Bic: r = both_constant(a, b, [](u32 x, u32 y) { return x & ~y; }); break;
            case Alu::Orn: r = both_constant(a, b, [](u32 x, u32 y) { return x | ~y; }); break;
            case Alu::Mul:
                if (a.constant())
                    r = {a.c * b.c, a.c * b.k};
                else if (b.constant())
                    r = {a.c * b.c, a.k * b.c};
                else
                    return give_up(no_, "a product of two values that change from round to round");
                break;
            case Alu::ShiftByReg: {
                const Affine amount = st.r[static_cast<std::size_t>(in.op2.reg)];
                if (!amount.constant()) return give_up(no_, "a shift by an amount that changes from round to round");
                r = shifted(a, in.reg_shift, amount.c & 0xFF, carry);
                break;
            }
            case Alu::Extend:
                if (!b.constant()) return give_up(no_, "an extension of a value that changes from round to round");
                r = {in.sign ? sign_extend(b.c, 8 * in.width) : b.c & width_mask(in.width), 0};
                break;
            case Alu::Bitfield: {
                if (!a.constant()) return give_up(no_, "a bit field of a value that changes from round to round");
                const u32 field = (a.c >> in.lsb) & (in.width == 32 ? ~0u : (1u << in.width) - 1);
                r = {in.sign ? sign_extend(field, in.width) : field, 0};
                break;
            }
            case Alu::Movt:
                if (!a.constant()) return give_up(no_, "MOVT into a value that changes from round to round");
                r = {(a.c & 0xFFFF) | b.c << 16, 0};
                break;
        }
        const bool arith =
            in.alu == Alu::Add || in.alu == Alu::Adc || in.alu == Alu::Sub || in.alu == Alu::Sbc || in.alu == Alu::Rsb;
        if (in.set_flags && !arith) set_result_flags(st, r, carry);  // MUL: its register operand leaves C
        if (in.rd != kNone) st.r[static_cast<std::size_t>(in.rd)] = r;
    }

    template <typename CellStart>
    Cell& cell(Round& st, u32 address, unsigned width, const CellStart& start) const {
        for (auto& c : st.cells) {
            if (c.address == address && c.width == width) return c;
            if (address < c.address + c.width && c.address < address + width) {
                give_up(no_, "accesses of different sizes to the word at " + hex(c.address));
                return c;
            }
        }
        st.cells.push_back({address, width, start(address, width), false});
        return st.cells.back();
    }

    static Affine moving_address(const Round& st, const Insn& in) {
        Affine a{in.offset, 0};
        if (in.rn != kNone) a = a + st.r[static_cast<std::size_t>(in.rn)];
        if (in.index != kNone) {
            const Affine i = st.r[static_cast<std::size_t>(in.index)];
            a = a + (i.is_data() ? derived() : Affine{i.c << in.index_shift, i.k << in.index_shift});
        }
        return a;
    }

    u32 address_of(const Round& st, const Insn& in, LoopMemory::Kind& kind) const {
        const Affine a = moving_address(st, in);
        kind = LoopMemory::Kind::Unmapped;
        if (!a.constant()) {
            give_up(no_, "an access at " + hex(in.pc) + " whose address changes from round to round");
            return 0;
        }
        if (a.c % in.width) {
            give_up(no_, "an unaligned access at " + hex(a.c));
            return 0;
        }
        kind = memory_.kind(a.c);
        if (memory_.kind(a.c + in.width - 1) != kind) give_up(no_, "an access across two memories at " + hex(a.c));
        return a.c;
    }

    template <typename CellStart>
    void load(Round& st, const Insn& in, const CellStart& start) const {
        if (const Affine a = moving_address(st, in); !a.constant()) {
            // A load that walks through memory, one slot a round: what it
            // reads is data, looked at round by round where it matters.
            if (a.is_data())
                return give_up(no_, "an address worked out from data a walking load read at " + hex(in.pc));
            if (a.c % in.width || signed_step(a.k) % in.width)
                return give_up(no_,
                               "an unaligned access at " + hex(in.pc) + " whose address changes from round to round");
            st.reads.push_back({a, in.width, in.sign, static_cast<unsigned>(st.reads.size() + st.walks.size())});
            st.r[static_cast<std::size_t>(in.rd)] = {0, 0, static_cast<int>(st.reads.size() - 1), false};
            write_back(st, in);
            return;
        }
        LoopMemory::Kind kind;
        const u32 address = address_of(st, in, kind);
        if (no_) return;
        const unsigned bits = 8 * in.width;
        st.accesses.push_back({address, in.width, false});
        Affine v;
        switch (kind) {
            case LoopMemory::Kind::Code: v = {memory_.read(address, in.width), 0}; break;
            case LoopMemory::Kind::Peripheral: {
                const auto value = memory_.stable_read(address, in.width);
                if (!value) return no_.set("a read with effects at " + hex(address), false, true);
                v = {*value & width_mask(in.width), 0};
                break;
            }
            case LoopMemory::Kind::Ram: v = cell(st, address, in.width, start).value; break;
            default: return give_up(no_, "a read of unmapped " + hex(address));
        }
        if (in.width < 4) {
            if (v.constant()) {
                v.c = in.sign ? sign_extend(v.c, bits) : v.c & width_mask(in.width);
            } else {
                // A narrow counter read whole stays linear until it wraps.
                const i64 step = static_cast<std::int32_t>(sign_extend(v.k, bits));
                const i64 first =
                    in.sign ? static_cast<std::int32_t>(sign_extend(v.c, bits)) : (v.c & width_mask(in.width));
                const i64 lo = in.sign ? -(i64{1} << (bits - 1)) : 0;
                const i64 hi = in.sign ? (i64{1} << (bits - 1)) - 1 : (i64{1} << bits) - 1;
                st.horizon = std::min(st.horizon, view_horizon(first, step, lo, hi));
                v = {static_cast<u32>(first), static_cast<u32>(step)};
            }
        }
        st.r[static_cast<std::size_t>(in.rd)] = v;
        write_back(st, in);
    }

    static void write_back(Round& st, const Insn& in) {
        if (!in.writeback) return;
        Affine& base = st.r[static_cast<std::size_t>(in.rn)];
        base = base + Affine{in.step, 0};
    }

    template <typename CellStart>
    void store(Round& st, const Insn& in, const CellStart& start) const {
        store_at(st, in, start);
        write_back(st, in);
    }

    template <typename CellStart>
    void store_at(Round& st, const Insn& in, const CellStart& start) const {
        const Affine v = st.r[static_cast<std::size_t>(in.rd)];
        const auto order = static_cast<unsigned>(st.reads.size() + st.walks.size());
        if (const Affine a = moving_address(st, in); !a.constant()) {
            // A store that walks through memory, one slot a round: where each
            // lands is checked for the rounds skipped (stores_fit).
            if (a.is_data())
                return give_up(no_, "an address worked out from data a walking load read at " + hex(in.pc));
            const i64 step = signed_step(a.k);
            if (a.c % in.width || step % in.width)
                return give_up(no_,
                               "an unaligned access at " + hex(in.pc) + " whose address changes from round to round");
            if (v.is_data()) {
                // A copy: the low bytes of what a walking load read.
                if (v.data < 0 || v.inverted || st.reads[static_cast<std::size_t>(v.data)].width < in.width)
                    return give_up(no_, "a store of a value worked out from data a walking load read at " + hex(in.pc));
                st.walks.push_back({a, in.width, v, order});
                return;
            }
            const u32 mask = width_mask(in.width);
            st.walks.push_back({a, in.width, {v.c & mask, v.k & mask}, order});
            return;
        }
        if (v.is_data())
            return give_up(no_, "a store of data a walking load read at a fixed address, at " + hex(in.pc));
        LoopMemory::Kind kind;
        const u32 address = address_of(st, in, kind);
        if (no_) return;
        switch (kind) {
            case LoopMemory::Kind::Ram: break;
            case LoopMemory::Kind::Peripheral: return give_up(no_, "a write to the peripheral at " + hex(address));
            case LoopMemory::Kind::Code: return give_up(no_, "a write to read-only " + hex(address));
            default: return give_up(no_, "a write to unmapped " + hex(address));
        }
        for (const auto& [lo, hi] : path_.code)
            if (address < hi && lo < address + in.width)
                return give_up(no_, "a write into the loop's own code at " + hex(address));
        st.accesses.push_back({address, in.width, true});
        Cell& c = cell(st, address, in.width, start);
        const u32 mask = width_mask(in.width);
        c.value = {v.c & mask, v.k & mask};
        c.written = true;
    }

    template <typename CellStart>
    [[gnu::always_inline]] void step(Round& st, const Insn& in, const CellStart& start) const {
        if (in.guard != kAlways) {
            if (on_data(st, st.flags, in.guard)) return give_up(no_, "an IT block on data a walking load read");
            for (unsigned i = 0; i < 4; ++i)
                if ((cond_reads(in.guard) & (1u << i)) && st.flags[i].state == Flag::State::Unknown)
                    return give_up(no_, "a condition on a flag that is not a function of the round");
            // The round keeps this path while the condition keeps the
            // value it has in round 0.
            const bool taken = check_exits(st, {st.flags, in.guard, false, true}, 0);  // the condition in round 0
            st.checks.push_back({st.flags, in.guard, taken, true});
            st.guards.push_back(taken);
            if (!taken) return;
        }
        switch (in.kind) {
            case Kind::Alu: alu(st, in); break;
            case Kind::Load: load(st, in, start); break;
            case Kind::Store: store(st, in, start); break;
            case Kind::Branch:
                if (in.test_reg != kNone) {
                    // CBZ/CBNZ: Z of the register; the flags themselves stay
                    const Affine v = st.r[static_cast<std::size_t>(in.test_reg)];
                    if (v.is_data() && v.data < 0)
                        return give_up(no_, "CBZ/CBNZ on a value worked out from data a walking load read");
                    st.sources.push_back({false, v, {}, 0});
                    Flags f{};
                    f[kZ] = {Flag::State::Derived, false, static_cast<int>(st.sources.size() - 1)};
                    st.checks.push_back({f, in.cond, in.closes || in.taken, in.taken, v.is_data()});
                } else if (in.cond != kAlways || in.closes) {
                    st.checks.push_back(
                        {st.flags, in.cond, in.closes || in.taken, in.taken, on_data(st, st.flags, in.cond)});
                }
                break;
            case Kind::It:
            case Kind::Nop: break;
        }
    }

    const Path& path_;
    const LoopMemory& memory_;
    Refusal& no_;
};

i64 floor_div(i64 a, i64 b) {
    const i64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The rounds at which a flag a branch reads may change, within the rounds for
// which the flag is a plain comparison of a line against fixed thresholds.
// N and Z depend only on the result, seen as unsigned or as signed (whichever
// stays clear of its wrap-around longer); C on the operands as unsigned
// numbers, V on them as signed ones.
// Two per threshold, at most two thresholds per flag, four flags per check.
using ChangePoints = Few<i64, 1 + 16 * kMaxPath>;
void change_points(const Round& st, const Flag& f, unsigned which, i64& horizon, ChangePoints& points) {
    if (f.state != Flag::State::Derived) return;
    const FlagSource& s = st.sources[static_cast<std::size_t>(f.source)];
    auto line = [&](i64 p, i64 q, std::initializer_list<i64> thresholds) {
        if (q == 0) return;
        for (const i64 t : thresholds) {
            const i64 m = floor_div(t - p, q);
            points.push_back(m);
            points.push_back(m + 1);
        }
    };
    const i64 two31 = i64{1} << 31;
    if (which == kN || which == kZ) {
        const Affine r = s.arith ? s.x + s.y + Affine{s.carry_in, 0} : s.x;
        const i64 as_unsigned = unsigned_horizon(r), as_signed = signed_horizon(r);
        if (as_signed >= as_unsigned) {
            horizon = std::min(horizon, as_signed);
            line(static_cast<std::int32_t>(r.c), signed_step(r.k), {0});
        } else {
            horizon = std::min(horizon, as_unsigned);
            line(r.c, signed_step(r.k), {0, two31});
        }
    } else if (which == kC) {
        horizon = std::min({horizon, unsigned_horizon(s.x), unsigned_horizon(s.y)});
        line(i64{s.x.c} + s.y.c + s.carry_in, signed_step(s.x.k) + signed_step(s.y.k), {two31 * 2});
    } else {
        horizon = std::min({horizon, signed_horizon(s.x), signed_horizon(s.y)});
        line(i64{static_cast<std::int32_t>(s.x.c)} + static_cast<std::int32_t>(s.y.c) + s.carry_in,
             signed_step(s.x.k) + signed_step(s.y.k), {-two31, two31});
    }
}

std::array<u32, 15> values(const Round& st) {
    std::array<u32, 15> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = st.r[i].c;
    return out;
}
Flags known_flags(u32 xpsr) {
    auto bit = [xpsr](unsigned i) { return Flag{Flag::State::Known, ((xpsr >> (31 - i)) & 1) != 0, kNone}; };
    return {bit(0), bit(1), bit(2), bit(3)};
}
const Cell* find_cell(const Round& st, u32 address, unsigned width) {
    for (const auto& c : st.cells)
        if (c.address == address && c.width == width) return &c;
    return nullptr;
}

// Whether round `r`, run from registers `regs`, flags `xpsr` and memory
// `at_start(address, width)`, ends in that very state.
template <typename CellStart>
bool leaves_as_found(const Round& r, const std::array<u32, 15>& regs, u32 xpsr, const CellStart& at_start) {
    for (std::size_t i = 0; i < regs.size(); ++i)
        if (r.r[i].c != regs[i] || r.r[i].k != 0) return false;
    if (flag_bits(r, 0) != (xpsr & 0xF0000000u)) return false;
    for (const Cell& c : r.cells) {
        const u32 mask = width_mask(c.width);
        if (c.written && (c.value.k != 0 || ((c.value.c ^ at_start(c.address, c.width)) & mask) != 0)) return false;
    }
    return r.walks.empty();
}

// Where walking stores at different steps are checked slot by slot, a skip
// holds at most this many rounds of them (the same step, the common case,
// is worked out in closed form for any number).
constexpr u64 kMaxMixedWalkRounds = 4096;

// A walking store's address in round m, as a plain number (it may leave
// the 32-bit range: such a slot is in no memory).
i64 slot_at(const Walk& w, u64 m) {
    return i64{w.address.c} + signed_step(w.address.k) * static_cast<i64>(m);
}

// The first round m below `rounds` whose slot of `w` meets [lo, hi), or
// `rounds`: a line enters an interval at most once.
u64 first_meeting(const Walk& w, i64 lo, i64 hi, u64 rounds) {
    const i64 first = lo - w.width + 1, last = hi - 1;  // the slot starts that meet it
    const i64 c = w.address.c, k = signed_step(w.address.k);
    i64 m;
    if (k > 0) {
        if (c > last) return rounds;
        m = c >= first ? 0 : (first - c + k - 1) / k;
    } else {
        if (c < first) return rounds;
        m = c <= last ? 0 : (c - last - k - 1) / -k;
    }
    if (static_cast<u64>(m) >= rounds) return rounds;
    const i64 at = slot_at(w, static_cast<u64>(m));
    return at >= first && at <= last ? static_cast<u64>(m) : rounds;
}

// Whether two walks at the same step meet within `rounds` rounds: a slot of
// one over a slot of the other in any two rounds, the offset between them
// a line in the rounds' difference u (|u| < rounds).
bool same_step_walks_meet(const Walk& a, const Walk& b, u64 rounds) {
    if (rounds == 0) return false;
    i64 d = i64{b.address.c} - i64{a.address.c}, k = signed_step(a.address.k);
    if (k < 0) {  // u -> -u: the same range
        k = -k;
    }
    // Slots meet where -b.width < d + k * u < a.width, i.e. u in (lo, hi).
    const i64 lo = floor_div(-static_cast<i64>(b.width) - d, k) + 1;
    const i64 hi = -floor_div(-(static_cast<i64>(a.width) - d), k) - 1;  // ceil((a.width - d) / k) - 1
    const i64 n = static_cast<i64>(std::min<u64>(rounds, u64{1} << 40));
    return lo <= hi && lo <= n - 1 && hi >= -(n - 1);
}

// How many of the `rounds` symbolic rounds (from 0) keep every walking store
// in RAM, clear of the loop's code, of every fixed address the round uses and
// of the other walking stores; sets `reason` where that cuts them short.
// Worked out per walk, not per slot.
u64 walks_fit(const Round& sr, const Path& path, const LoopMemory& memory, u64 rounds, std::string& reason,
              Refusal& no) {
    const u64 asked = rounds;
    const auto in_ram = [&](const Walk& w, u64 m) {
        const i64 a = slot_at(w, m);
        return a >= 0 && a + w.width - 1 <= 0xFFFFFFFFll && memory.kind(static_cast<u32>(a)) == LoopMemory::Kind::Ram &&
               memory.kind(static_cast<u32>(a + w.width - 1)) == LoopMemory::Kind::Ram;
    };
    for (const Walk& w : sr.walks) {
        if (rounds == 0) break;
        // RAM is one range, and a line stays in it for a run of rounds
        // from the first: the last of them by halving.
        if (!in_ram(w, 0)) {
            rounds = 0;
            break;
        }
        if (!in_ram(w, rounds - 1)) {
            u64 good = 0, bad = rounds - 1;
            while (bad - good > 1) {
                const u64 mid = good + (bad - good) / 2;
                (in_ram(w, mid) ? good : bad) = mid;
            }
            rounds = good + 1;
        }
        for (const auto& [lo, hi] : path.code) rounds = first_meeting(w, lo, hi, rounds);
        for (const Cell& c : sr.cells) rounds = first_meeting(w, c.address, i64{c.address} + c.width, rounds);
    }
    if (rounds < asked) reason = "a store that walks through memory meets something else";
    for (std::size_t i = 0; i < sr.walks.size(); ++i) {
        for (std::size_t j = i + 1; j < sr.walks.size(); ++j) {
            const Walk &a = sr.walks[i], &b = sr.walks[j];
            if (a.address.k != b.address.k) continue;
            if (same_step_walks_meet(a, b, rounds)) {
                give_up(no, "stores that walk over each other");
                return 0;
            }
        }
    }
    const bool mixed = std::any_of(sr.walks.begin(), sr.walks.end(),
                                   [&](const Walk& w) { return w.address.k != sr.walks[0].address.k; });
    if (mixed) {
        if (rounds > kMaxMixedWalkRounds) {
            rounds = kMaxMixedWalkRounds;
            reason = "the stores walk at different steps, checked for so many rounds at most";
        }
        auto overlaps = [](u32 a, unsigned aw, u32 b, unsigned bw) { return a < b + bw && b < a + aw; };
        std::vector<std::pair<u32, unsigned>> all;
        all.reserve(sr.walks.size() * rounds);
        for (const Walk& w : sr.walks)
            for (u64 m = 0; m < rounds; ++m) all.emplace_back(w.address.at(m), w.width);
        std::sort(all.begin(), all.end());
        for (std::size_t i = 1; i < all.size(); ++i)
            if (overlaps(all[i - 1].first, all[i - 1].second, all[i].first, all[i].second)) {
                give_up(no, "stores that walk over each other");
                return 0;
            }
    }
    return rounds;
}

// The walking loads of a symbolic round, round by round: what they read,
// where the round's checks on that data leave, and the bytes the walking
// stores leave where a load reads back or copies (the patch). Where no
// walking store meets a walking load (nor the first round's writes) within
// the rounds, every load reads memory as it is and each copy is done slot
// by slot in one pass; else every walking access of every round is done in
// its order, into the patch, as the core would.
class DataRounds {
public:
    DataRounds(const Round& r0, const Round& sr, const LoopMemory& memory, LoopSkip& out, Refusal& no)
        : r0_(r0), sr_(sr), memory_(memory), out_(out), no_(no) {
        for (const Check& c : sr.checks) checks_ = checks_ || c.data;
    }

    bool checks() const { return checks_; }

    // How many of `rounds` keep every walking load within one memory (code
    // or RAM) and clear of each fixed location the round writes.
    u64 reads_fit(u64 rounds, std::string& reason) const {
        const u64 asked = rounds;
        for (const Read& r : sr_.reads) {
            if (rounds == 0) break;
            const auto kind = memory_.kind(r.address.c);
            if (kind == LoopMemory::Kind::Peripheral) {
                give_up(no_, "a load that walks through peripheral registers");
                return 0;
            }
            const auto fits = [&](u64 m) {
                const i64 a = i64{r.address.c} + signed_step(r.address.k) * static_cast<i64>(m);
                return a >= 0 && a + r.width - 1 <= 0xFFFFFFFFll && memory_.kind(static_cast<u32>(a)) == kind &&
                       memory_.kind(static_cast<u32>(a + r.width - 1)) == kind;
            };
            if (kind != LoopMemory::Kind::Code && kind != LoopMemory::Kind::Ram) rounds = 0;
            if (rounds > 0 && !fits(rounds - 1)) {
                // Each memory is one range, which a line stays in from its first round.
                u64 good = 0, bad = rounds - 1;
                if (!fits(0)) bad = good = 0;
                while (bad - good > 1) {
                    const u64 mid = good + (bad - good) / 2;
                    (fits(mid) ? good : bad) = mid;
                }
                rounds = fits(0) ? good + 1 : 0;
            }
            const Walk w{r.address, r.width, {}, 0};
            for (const Cell& c : sr_.cells)
                if (c.written) rounds = first_meeting(w, c.address, i64{c.address} + c.width, rounds);
        }
        if (rounds < asked) reason = "a load that walks through memory leaves it or meets a store";
        return rounds;
    }

    // Whether, within `rounds`, a walking store meets a walking load, or a
    // walking load the first round's writes: then the rounds are done in
    // order.
    bool meets(u64 rounds) const {
        if (rounds == 0) return false;
        for (const Read& r : sr_.reads) {
            if (memory_.kind(r.address.c) != LoopMemory::Kind::Ram) continue;
            const Walk line{r.address, r.width, {}, 0};
            for (const Cell& c : r0_.cells)
                if (c.written && first_meeting(line, c.address, i64{c.address} + c.width, rounds) < rounds) return true;
            const auto [lo, hi] = span_of(r.address, r.width, rounds);
            for (const Walk& w : sr_.walks) {
                if (w.address.k == r.address.k) {
                    if (reads_back(w, r, rounds)) return true;
                    continue;
                }
                const auto [wlo, whi] = span_of(w.address, w.width, rounds);
                if (wlo < hi && lo < whi) return true;
            }
        }
        return false;
    }
    // At the same step: whether a store of round m - u (u >= 0; u = 0 where
    // it comes first in the round) meets the load of round m, for some m
    // below `rounds`. The store lies d - k * u from the load.
    static bool reads_back(const Walk& w, const Read& r, u64 rounds) {
        const i64 d = i64{w.address.c} - i64{r.address.c}, k = signed_step(r.address.k);
        const i64 below = d - r.width, above = d + w.width;  // below < k * u < above
        i64 lo, hi;
        if (k > 0) {
            lo = floor_div(below, k) + 1;
            hi = -floor_div(-above, k) - 1;
        } else {
            lo = floor_div(above, k) + 1;
            hi = -floor_div(-below, k) - 1;
        }
        lo = std::max(lo, i64{w.order < r.order ? 0 : 1});
        hi = std::min(hi, static_cast<i64>(std::min<u64>(rounds, u64{1} << 40)) - 1);
        return lo <= hi;
    }
    // The patch's room for the walking stores of `rounds`, done in order
    // (every one) or not (the copies).
    void layout(u64 rounds, bool ordered) {
        ordered_ = ordered;
        i64 lo = std::numeric_limits<i64>::max(), hi = std::numeric_limits<i64>::min();
        for (const Walk& w : sr_.walks) {
            if (!ordered_ && !w.copies()) continue;
            const auto [wlo, whi] = span_of(w.address, w.width, rounds);
            lo = std::min(lo, wlo);
            hi = std::max(hi, whi);
        }
        out_.patch.clear();
        out_.patch_mask.clear();
        if (lo < hi) {
            out_.patch_address = static_cast<u32>(lo);
            out_.patch.resize(static_cast<std::size_t>(hi - lo));
            out_.patch_mask.resize(static_cast<std::size_t>(hi - lo));
        }
    }
    // The order of the round's walking accesses, and where the loads read
    // for `rounds` at most.
    void prepare(u64 rounds) {
        ops_.clear();
        for (std::size_t j = 0; j < sr_.reads.size(); ++j) ops_.push_back({sr_.reads[j].order, true, j});
        for (std::size_t j = 0; j < sr_.walks.size(); ++j) ops_.push_back({sr_.walks[j].order, false, j});
        std::sort(ops_.begin(), ops_.end(), [](const Op& a, const Op& b) { return a.order < b.order; });
        bases_.clear();
        base_at_.clear();
        for (const Read& r : sr_.reads) {
            const auto [rlo, rhi] = span_of(r.address, r.width, rounds);
            bases_.push_back(rounds ? memory_.bytes(static_cast<u32>(rlo), static_cast<u32>(rhi - rlo)) : nullptr);
            base_at_.push_back(static_cast<u32>(rlo));
        }
    }
    // Whether the walking stores are all done into the patch (no fills).
    bool ordered() const { return ordered_; }

    // The first round below `rounds` in which a check on data leaves (and
    // how), or `rounds`; where the stores change what the loads read before
    // that, round by round in order (then ordered()).
    u64 scan(u64 rounds, Leaves& kind) {
        ordered_ = false;
        u64 at = scan_rounds(rounds, kind);
        if (meets(std::min(at + 1, rounds))) {
            layout(rounds, true);
            at = scan_rounds(rounds, kind);
        }
        return at;
    }

private:
    u64 scan_rounds(u64 rounds, Leaves& kind) {
        std::array<u32, kMaxPath> loaded{};
        if (!ordered_) {
            if (auto table = byte_table()) {
                // One byte a round decides: how each value leaves, kept as met.
                const Read& r = sr_.reads[table->slot];
                const u8_or_null base = bases_[table->slot];
                for (u64 m = 0; m < rounds; ++m) {
                    const u32 a = r.address.at(m);
                    const std::uint8_t v =
                        base ? base[a - base_at_[table->slot]] : static_cast<std::uint8_t>(memory_.read(a, 1));
                    if (!table->known[v]) {
                        loaded[table->slot] = extended(r, v);
                        table->leaves[v] = data_leaves(sr_, 0, loaded.data());
                        table->known[v] = true;
                    }
                    if (table->leaves[v] != Leaves::No) {
                        kind = table->leaves[v];
                        return m;
                    }
                }
                return rounds;
            }
        }
        for (u64 m = 0; m < rounds; ++m) {
            if (ordered_)
                run_round(m, loaded);
            else
                for (std::size_t j = 0; j < sr_.reads.size(); ++j) loaded[j] = original(j, m);
            if (const Leaves l = data_leaves(sr_, m, loaded.data()); l != Leaves::No) {
                kind = l;
                if (ordered_) std::fill(out_.patch_mask.begin(), out_.patch_mask.end(), std::uint8_t{0});
                return m;
            }
        }
        if (ordered_) std::fill(out_.patch_mask.begin(), out_.patch_mask.end(), std::uint8_t{0});
        return rounds;
    }

public:
    // Rounds [from, to) done into the patch, in order (ordered only).
    void run(u64 from, u64 to) {
        std::array<u32, kMaxPath> loaded{};
        for (u64 m = from; m < to; ++m) run_round(m, loaded);
    }
    // Not ordered: each copy's slots of rounds [0, rounds) into the patch.
    void copy_all(u64 rounds) {
        if (rounds == 0 || copy_block(rounds)) return;
        for (const Walk& w : sr_.walks) {
            if (!w.copies()) continue;
            const auto j = static_cast<std::size_t>(w.value.data);
            const Read& r = sr_.reads[j];
            for (u64 m = 0; m < rounds; ++m) {
                const u32 from = r.address.at(m), to = w.address.at(m) - out_.patch_address;
                if (bases_[j])
                    std::memcpy(&out_.patch[to], bases_[j] + (from - base_at_[j]), w.width);
                else
                    for (unsigned b = 0; b < w.width; ++b)
                        out_.patch[to + b] = static_cast<std::uint8_t>(memory_.read(from + b, 1));
                std::memset(&out_.patch_mask[to], 1, w.width);
            }
        }
    }
    // Whether a load of round m at `address` is a walking load's.
    bool walking_load(u32 address, unsigned width, u64 m) const {
        return std::any_of(sr_.reads.begin(), sr_.reads.end(),
                           [&](const Read& r) { return r.width == width && r.address.at(m) == address; });
    }
    // What a load reads at `address` after the rounds done so far.
    u32 now(u32 address, unsigned width) const {
        u32 v = 0;
        for (unsigned b = 0; b < width; ++b) v |= u32{byte_now(address + b)} << (8 * b);
        return v;
    }

private:
    using u8_or_null = const std::uint8_t*;
    struct Op {
        unsigned order;
        bool load;
        std::size_t index;
    };
    // How each byte value leaves, worked out the first time the scan meets
    // it (a short scan meets a few of the 256).
    struct Table {
        std::size_t slot;
        std::array<Leaves, 256> leaves;
        std::array<bool, 256> known{};
    };

    // The copies of a round as one block (a byte copy, LDM/STM of words):
    // every copy's load and store step alike, at one distance apart, their
    // slots side by side filling the step. Then all the rounds are one
    // run of bytes; else false.
    bool copy_block(u64 rounds) {
        i64 step = 0, distance = 0, width = 0;
        u32 lo = 0;
        bool first = true;
        for (const Walk& w : sr_.walks) {
            if (!w.copies()) continue;
            const Read& r = sr_.reads[static_cast<std::size_t>(w.value.data)];
            const i64 k = signed_step(w.address.k), d = i64{w.address.c} - r.address.c;
            if (signed_step(r.address.k) != k || w.width != r.width || (!first && (k != step || d != distance)))
                return false;
            if (first || r.address.c < lo) lo = r.address.c;
            step = k;
            distance = d;
            width += w.width;
            first = false;
        }
        if (first || (step != width && step != -width)) return false;
        // Side by side: no two overlap, and together as wide as the step.
        for (const Walk& w : sr_.walks)
            if (w.copies() && (w.address.c - distance < lo || w.address.c - distance + w.width > lo + width))
                return false;
        for (std::size_t i = 0; i < sr_.walks.size(); ++i)
            for (std::size_t j = i + 1; j < sr_.walks.size(); ++j) {
                const Walk &a = sr_.walks[i], &b = sr_.walks[j];
                if (a.copies() && b.copies() && a.address.c < b.address.c + b.width &&
                    b.address.c < a.address.c + a.width)
                    return false;
            }
        const i64 start = step > 0 ? i64{lo} : i64{lo} + step * static_cast<i64>(rounds - 1);
        const auto n = static_cast<std::size_t>(width * static_cast<i64>(rounds));
        const u32 from = static_cast<u32>(start), to = static_cast<u32>(start + distance) - out_.patch_address;
        if (const std::uint8_t* src = memory_.bytes(from, static_cast<u32>(n)))
            std::memcpy(&out_.patch[to], src, n);
        else
            for (std::size_t b = 0; b < n; ++b)
                out_.patch[to + b] = static_cast<std::uint8_t>(memory_.read(from + static_cast<u32>(b), 1));
        std::memset(&out_.patch_mask[to], 1, n);
        return true;
    }

    static std::pair<i64, i64> span_of(Affine address, unsigned width, u64 rounds) {
        const i64 first = address.c,
                  last = i64{address.c} + signed_step(address.k) * static_cast<i64>(rounds ? rounds - 1 : 0);
        return {std::min(first, last), std::max(first, last) + width};
    }
    static u32 extended(const Read& r, u32 raw) { return r.sign && r.width < 4 ? sign_extend(raw, 8 * r.width) : raw; }
    u32 original(std::size_t j, u64 m) const {
        const Read& r = sr_.reads[j];
        const u32 a = r.address.at(m);
        u32 raw = 0;
        if (bases_[j])
            std::memcpy(&raw, bases_[j] + (a - base_at_[j]), r.width);
        else
            raw = memory_.read(a, r.width);
        return extended(r, raw);
    }
    std::uint8_t byte_now(u32 a) const {
        const u32 i = a - out_.patch_address;
        if (i < out_.patch.size() && out_.patch_mask[i]) return out_.patch[i];
        for (const Cell& c : r0_.cells)
            if (c.written && a - c.address < c.width)
                return static_cast<std::uint8_t>((c.value.c & width_mask(c.width)) >> (8 * (a - c.address)));
        return static_cast<std::uint8_t>(memory_.read(a, 1));
    }
    void run_round(u64 m, std::array<u32, kMaxPath>& loaded) {
        for (const Op& op : ops_) {
            if (op.load) {
                const Read& r = sr_.reads[op.index];
                loaded[op.index] = extended(r, now(r.address.at(m), r.width));
                continue;
            }
            const Walk& w = sr_.walks[op.index];
            const u32 v = w.copies() ? loaded[static_cast<std::size_t>(w.value.data)] : w.value.at(m);
            const u32 at = w.address.at(m) - out_.patch_address;
            for (unsigned b = 0; b < w.width; ++b) {
                out_.patch[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
                out_.patch_mask[at + b] = 1;
            }
        }
    }
    // A table where the checks on data read one byte-wide load and lines that
    // do not move.
    std::optional<Table> byte_table() const {
        int slot = kNone;
        for (const Check& c : sr_.checks) {
            if (!c.data) continue;
            for (const Flag& f : c.flags) {
                if (f.state != Flag::State::Derived) continue;
                const FlagSource& s = sr_.sources[static_cast<std::size_t>(f.source)];
                for (const Affine& v : {s.x, s.y}) {
                    if (v.data >= 0) {
                        if (slot != kNone && slot != v.data) return std::nullopt;
                        slot = v.data;
                    } else if (!v.constant()) {
                        return std::nullopt;
                    }
                }
            }
        }
        if (slot == kNone || sr_.reads[static_cast<std::size_t>(slot)].width != 1) return std::nullopt;
        Table t;
        t.slot = static_cast<std::size_t>(slot);
        return t;
    }

    const Round& r0_;
    const Round& sr_;
    const LoopMemory& memory_;
    LoopSkip& out_;
    Refusal& no_;
    bool checks_ = false;
    bool ordered_ = false;
    // In place: a try should not cost allocations.
    Few<Op, 2 * kMaxPath> ops_;
    PerInsn<u8_or_null> bases_;
    PerInsn<u32> base_at_;
};

// Reads of memory, as the analysis made them.
struct MemoryRead {
    u32 address;
    unsigned size;
    bool stable;  // a peripheral's stable_read, else read
    std::optional<u32> value;
};

// Passes an analysis's reads on and notes them.
class RecordingMemory : public LoopMemory {
public:
    explicit RecordingMemory(const LoopMemory& memory) : memory_(memory) {}
    Kind kind(u32 address) const override { return memory_.kind(address); }
    u32 read(u32 address, unsigned size) const override {
        const u32 v = memory_.read(address, size);
        // Code stays as it is while the path is kept.
        if (memory_.kind(address) != Kind::Code) reads_.push_back({address, size, false, v});
        return v;
    }
    std::optional<u32> stable_read(u32 address, unsigned size) const override {
        const std::optional<u32> v = memory_.stable_read(address, size);
        reads_.push_back({address, size, true, v});
        return v;
    }
    std::vector<MemoryRead>& reads() { return reads_; }

private:
    const LoopMemory& memory_;
    mutable std::vector<MemoryRead> reads_;
};

// What a try works out before its budget matters: the first round run as it
// is and, unless the budget holds only it, the second and the round in m.
// A function of the path, the registers it names, the flags and the values
// of the memory it read, and of nothing else.
struct Analysis {
    Round r0;
    bool ends_now = false;  // round 0 leaves the loop
    u32 flags1 = 0;         // NZCV after round 0
    std::array<u32, 15> s1{};
    bool have_r1 = false;
    Round r1;
    enum class Next : std::uint8_t { OtherPath, EndsNext, AsFound, Steps } next = Next::Steps;
    // Steps: round m (from 0) after the first is s1 + step * m.
    std::array<Affine, 15> sym{};
    Round sr;
    std::uint16_t data_regs = 0;  // registers sr leaves holding data a walking load read
    u64 wrap_limit = ~u64{0};     // rounds of sr before a value would wrap
    bool exits_at = false;        // sr leaves at exit_point (the first that does)
    u64 exit_point = 0;
    Leaves exit_kind = Leaves::No;
    // For the answer: the path as round 0 ran it, and the accesses of
    // round 0, and of rounds 0 and 1 (each once).
    std::vector<LoopStep> steps;
    std::vector<LoopAccess> accesses_r0, accesses_r01;
};

void add_accesses(std::vector<LoopAccess>& into, const Round& r) {
    for (const auto& a : r.accesses)
        if (std::none_of(into.begin(), into.end(), [&](const LoopAccess& x) {
                return x.address == a.address && x.size == a.size && x.write == a.write;
            }))
            into.push_back(a);
}

// What every answer from `an` holds whatever its budget.
void note_round(Analysis& an, const Path& path) {
    an.steps.reserve(path.steps.size());
    std::size_t guarded = 0;
    for (const auto& [pc, size, insn] : path.steps) {
        const bool ran =
            insn == kNone || path.insns[static_cast<std::size_t>(insn)].guard == kAlways || an.r0.guards[guarded++];
        an.steps.push_back({pc, size, ran});
    }
    add_accesses(an.accesses_r0, an.r0);
    an.accesses_r01 = an.accesses_r0;
    if (an.have_r1) add_accesses(an.accesses_r01, an.r1);
}

u32 cell_after0(const Round& r0, const LoopMemory& memory, u32 a, unsigned w) {
    const Cell* c = find_cell(r0, a, w);
    return c ? c->value.c : memory.read(a, w);
}
Affine cell_step(const Round& r0, const Round& r1, const LoopMemory& memory, u32 a, unsigned w) {
    const Cell* c = find_cell(r1, a, w);
    const u32 begin = cell_after0(r0, memory, a, w);
    return Affine{begin, ((c ? c->value.c : begin) - begin) & width_mask(w)};
}

void analyse_rounds(Analysis& an, const Path& path, const LoopMemory& memory, const LoopState& start, bool second,
                    Refusal& no) {
    const RoundEvaluator eval(path, memory, no);
    // Two rounds run as they are: the first leaves every register the
    // round overwrites in its steady state, the second gives the steps.
    eval.run(an.r0, start.r, known_flags(start.xpsr), [&](u32 a, unsigned w) { return Affine{memory.read(a, w), 0}; });
    if (no) return;
    an.ends_now = exits(an.r0, 0);
    if (an.ends_now || !second) return;
    const auto after0 = [&](u32 a, unsigned w) { return cell_after0(an.r0, memory, a, w); };
    an.flags1 = flag_bits(an.r0, 0);
    const u32 xpsr1 = (start.xpsr & 0x0FFFFFFFu) | an.flags1;
    an.s1 = values(an.r0);
    an.have_r1 = true;
    eval.run(an.r1, an.s1, known_flags(xpsr1), [&](u32 a, unsigned w) { return Affine{after0(a, w), 0}; });
    if (no) return;
    if (!(an.r1.guards == an.r0.guards)) {
        an.next = Analysis::Next::OtherPath;
        return;
    }
    if (exits(an.r1, 0)) {
        an.next = Analysis::Next::EndsNext;
        return;
    }
    if (leaves_as_found(an.r1, an.s1, xpsr1, after0)) {
        // The second round left registers, flags and memory as it found
        // them (a wait for a flag): every round after it starts from that
        // same state and does the same.
        an.next = Analysis::Next::AsFound;
        return;
    }
    an.next = Analysis::Next::Steps;
    for (std::size_t i = 0; i < an.sym.size(); ++i) an.sym[i] = {an.s1[i], an.r1.r[i].c - an.s1[i]};
    const auto step_of = [&](u32 a, unsigned w) { return cell_step(an.r0, an.r1, memory, a, w); };
    eval.run(an.sr, an.sym, known_flags(xpsr1), step_of);
    if (no) return;
    for (std::size_t i = 0; i < an.sym.size(); ++i) {
        if (an.sr.r[i].is_data()) {
            // Data a walking load read this round: the next must not read it
            // before it writes the register again.
            if (path.read_first & (1u << i))
                return give_up(no, "r" + std::to_string(i) + " carries data a walking load read into the next round");
            an.data_regs = static_cast<std::uint16_t>(an.data_regs | 1u << i);
            continue;
        }
        if (an.sr.r[i].c != an.sym[i].c + an.sym[i].k || an.sr.r[i].k != an.sym[i].k)
            return give_up(no, "r" + std::to_string(i) + " does not change by the same step every round");
    }
    for (const auto& c : an.sr.cells) {
        const Affine want = step_of(c.address, c.width);
        const u32 mask = width_mask(c.width);
        if (((c.value.c - want.c - want.k) & mask) != 0 || ((c.value.k - want.k) & mask) != 0)
            return give_up(no, "memory at " + hex(c.address) + " does not change by the same step every round");
    }

    // Every branch's flags are comparisons of lines in m; the exits can
    // only change where a line crosses a threshold.
    i64 horizon = an.sr.horizon;
    ChangePoints points;
    points.push_back(0);
    for (const auto& ch : an.sr.checks) {
        const unsigned reads = cond_reads(ch.cond);
        for (unsigned i = 0; i < 4; ++i) {
            if (!(reads & (1u << i))) continue;
            if (ch.flags[i].state == Flag::State::Unknown)
                return give_up(no, "a branch on a flag that is not a function of the round");
            if (!ch.data) change_points(an.sr, ch.flags[i], i, horizon, points);  // data: looked at round by round
        }
    }
    if (points.full()) return give_up(no, "more change points than a round can hold (analyser fault)");
    an.wrap_limit = horizon == kForever ? ~u64{0} : static_cast<u64>(horizon) + 1;
    std::sort(points.begin(), points.end());
    for (const i64 p : points) {
        if (p < 0) continue;
        if (static_cast<u64>(p) >= an.wrap_limit) break;
        if (const Leaves l = leaves(an.sr, static_cast<u64>(p)); l != Leaves::No) {
            an.exits_at = true;
            an.exit_point = static_cast<u64>(p);
            an.exit_kind = l;
            break;
        }
    }
}

void analyse(Analysis& an, const Path& path, const LoopMemory& memory, const LoopState& start, bool second,
             Refusal& no) {
    analyse_rounds(an, path, memory, start, second, no);
    if (!no) note_round(an, path);
}

// Analyses kept for a path, by what they read. A try whose registers, flags
// and memory reads all agree with one of them would work out the very same.
struct AnalysisMemo {
    struct Kept {
        std::array<u32, 15> named;  // the path's registers (0 for the others)
        u32 nzcv;
        std::vector<MemoryRead> reads;
        std::unique_ptr<Analysis> analysis;
    };
    static constexpr std::size_t kKept = 8;  // beyond: the oldest goes
    std::vector<Kept> kept;
    std::size_t next = 0;

    static std::array<u32, 15> named_of(const Path& path, const LoopState& start) {
        std::array<u32, 15> r{};
        for (std::size_t i = 0; i < r.size(); ++i)
            if (path.named & (1u << i)) r[i] = start.r[i];
        return r;
    }
    static bool same_named(const Path& path, const Kept& k, const LoopState& start) {
        for (std::size_t i = 0; i < k.named.size(); ++i)
            if ((path.named & (1u << i)) && k.named[i] != start.r[i]) return false;
        return true;
    }
    const Kept* find(const Path& path, const LoopState& start, const LoopMemory& memory, bool second) const {
        const u32 nzcv = start.xpsr & 0xF0000000u;
        for (const Kept& k : kept) {
            if (k.nzcv != nzcv || !same_named(path, k, start)) continue;
            if (second && !k.analysis->have_r1 && !k.analysis->ends_now) continue;
            const bool same = std::all_of(k.reads.begin(), k.reads.end(), [&](const MemoryRead& r) {
                return r.stable ? memory.stable_read(r.address, r.size) == r.value
                                : memory.read(r.address, r.size) == *r.value;
            });
            if (same) return &k;
        }
        return nullptr;
    }
    const Kept& keep(const Path& path, const LoopState& start, std::vector<MemoryRead> reads,
                     std::unique_ptr<Analysis> analysis) {
        Kept k{named_of(path, start), start.xpsr & 0xF0000000u, std::move(reads), std::move(analysis)};
        if (kept.size() < kKept) {
            kept.push_back(std::move(k));
            return kept.back();
        }
        kept[next] = std::move(k);
        const Kept& a = kept[next];
        next = (next + 1) % kKept;
        return a;
    }
};

}  // namespace

struct LoopPathCache::Impl {
    struct Entry {
        std::vector<LoopBlock> route;
        Path path;
        AnalysisMemo memo;
    };
    static constexpr std::size_t kRoutesPerHead = 8;  // beyond: the oldest goes
    std::unordered_map<u32, std::vector<Entry>> by_head;
    std::size_t count = 0;
    // The entry found last, and its head: a try looks its path up twice
    // (for the registers to read, then to skip).
    Entry* last = nullptr;
    u32 last_head = 0;

    static bool same_route(const Entry& e, std::span<const LoopBlock> route) {
        return std::equal(e.route.begin(), e.route.end(), route.begin(), route.end());
    }
    Entry* find(u32 head, std::span<const LoopBlock> route) {
        if (last && last_head == head && same_route(*last, route)) return last;
        const auto it = by_head.find(head);
        if (it == by_head.end()) return nullptr;
        for (Entry& e : it->second) {
            if (!same_route(e, route)) continue;
            last = &e;
            last_head = head;
            return &e;
        }
        return nullptr;
    }
    Entry* keep(u32 head, std::span<const LoopBlock> route, Path path) {
        last = nullptr;  // the entries may move
        auto& entries = by_head[head];
        if (entries.size() == kRoutesPerHead) {
            entries.erase(entries.begin());
            --count;
        }
        entries.push_back({{route.begin(), route.end()}, std::move(path), {}});
        ++count;
        return &entries.back();
    }
};

LoopPathCache::LoopPathCache() : impl_(std::make_unique<Impl>()) {}
LoopPathCache::~LoopPathCache() = default;
LoopPathCache::LoopPathCache(LoopPathCache&&) noexcept = default;
LoopPathCache& LoopPathCache::operator=(LoopPathCache&&) noexcept = default;
void LoopPathCache::clear() {
    impl_->by_head.clear();
    impl_->count = 0;
    impl_->last = nullptr;
}
std::size_t LoopPathCache::size() const {
    return impl_->count;
}

struct LoopPathCacheAccess {
    static LoopPathCache::Impl& of(LoopPathCache& cache) { return *cache.impl_; }
};

std::uint16_t loop_registers(std::uint32_t head, const LoopMemory& memory, std::span<const LoopBlock> route,
                             LoopPathCache* cache) {
    constexpr std::uint16_t kAll = 0x7FFF;
    if (!cache) return kAll;
    auto& impl = LoopPathCacheAccess::of(*cache);
    if (const auto* entry = impl.find(head, route)) return entry->path.named;
    Refusal no;
    Path path = decode_path(head, memory, route, no);
    if (no || !path.from_code) return kAll;  // skip_loop says why
    return impl.keep(head, route, std::move(path))->path.named;
}

void clear_skip(LoopSkip& skip, const LoopState& start) {
    skip.rounds = 0;
    skip.reason.clear();
    skip.never = skip.transient = skip.for_now = skip.budget_spent = false;
    skip.state = start;
    skip.writes.clear();
    skip.fills.clear();
    skip.patch_address = 0;
    skip.patch.clear();
    skip.patch_mask.clear();
    skip.cycles = skip.instructions = 0;
    skip.round.clear();
    skip.accesses.clear();
    skip.reads.clear();
    skip.reads_known = false;
    skip.most = 0;
}

void apply_patch(const LoopSkip& skip, std::span<std::uint8_t> ram, std::uint32_t ram_base, std::uint32_t& low,
                 std::uint32_t& high) {
    const std::size_t n = skip.patch.size();
    if (n == 0) return;
    // The analyser keeps every walking store in RAM.
    const std::size_t at = skip.patch_address - ram_base;
    const std::uint8_t* mask = skip.patch_mask.data();
    for (std::size_t i = 0; i < n;) {
        // Runs of bytes written, between runs of bytes left alone.
        const void* gap = std::memchr(mask + i, 0, n - i);
        const std::size_t end = gap ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(gap) - mask) : n;
        std::memcpy(&ram[at + i], &skip.patch[i], end - i);
        i = end;
        while (i < n && !mask[i]) ++i;
    }
    low = std::min(low, skip.patch_address);
    high = std::max(high, skip.patch_address + static_cast<std::uint32_t>(n));
}

LoopSkip skip_loop(std::uint32_t head, const LoopState& start, const LoopMemory& memory, LoopRoundCost cost,
                   std::uint64_t budget_cycles, std::span<const LoopBlock> route, LoopPathCache* cache) {
    LoopSkip out;
    skip_loop(out, head, start, memory, cost, budget_cycles, route, cache);
    return out;
}

void skip_loop(LoopSkip& out, std::uint32_t head, const LoopState& start, const LoopMemory& memory, LoopRoundCost cost,
               std::uint64_t budget_cycles, std::span<const LoopBlock> route, LoopPathCache* cache, bool look_ahead) {
    clear_skip(out, start);
    auto refuse = [&](const char* why, bool transient) {
        out.reason = why;
        out.transient = transient;
    };
    if (start.xpsr & 0x0600FC00u) return refuse("the core is inside an IT block", false);
    if (cost.cycles == 0) return refuse("a round that costs no cycles", false);
    const u64 budget_rounds = budget_cycles / cost.cycles;
    if (budget_rounds == 0) return refuse("the budget is shorter than one round", true);
    Refusal no;
    [&] {
        LoopPathCache::Impl::Entry* entry = cache ? LoopPathCacheAccess::of(*cache).find(head, route) : nullptr;
        std::unique_ptr<Path> decoded;  // a path no cache keeps (the common case has none to clear)
        if (!entry) {
            decoded = std::make_unique<Path>(decode_path(head, memory, route, no));
            if (no) return;
            if (cache && decoded->from_code)
                entry = LoopPathCacheAccess::of(*cache).keep(head, route, std::move(*decoded));
        }
        const Path& path = entry ? entry->path : *decoded;
        const bool second = budget_rounds > 1 || look_ahead;

        // The analysis, or one kept from a try that read the same.
        const AnalysisMemo::Kept* kept = entry ? entry->memo.find(path, start, memory, second) : nullptr;
        const Analysis* found = kept ? kept->analysis.get() : nullptr;
        std::unique_ptr<Analysis> fresh;
        if (!found) {
            fresh.reset(new Analysis);  // its rounds are written before they are read
            if (entry) {
                RecordingMemory recording(memory);
                analyse(*fresh, path, recording, start, second, no);
                if (no) return;
                kept = &entry->memo.keep(path, start, std::move(recording.reads()), std::move(fresh));
                found = kept->analysis.get();
            } else {
                analyse(*fresh, path, memory, start, second, no);
                if (no) return;
                found = fresh.get();
            }
        }
        const Analysis& an = *found;
        const Round& r0 = an.r0;
        const Round& r1 = an.r1;
        const Round& sr = an.sr;
        if (an.ends_now) return refuse("the loop ends in this round", true);
        const RoundEvaluator eval(path, memory, no);
        const u32 xpsr1 = (start.xpsr & 0x0FFFFFFFu) | an.flags1;

        u64 rounds = 1;
        u64 most = 0;  // out.most, where worked out
        const Round* last = &r0;
        // Room for the last round, made only on the path that runs it: a
        // Round is some kilobytes, and clearing one at every try costs more
        // than the rest of a try that a kept analysis answers.
        union FinalRound {
            FinalRound() {}
            Round round;
        } final_round;
        u64 walked = 0;                  // symbolic rounds of sr whose walking stores are applied
        std::optional<DataRounds> data;  // where sr has walking loads
        const bool have_r1 = second;
        out.reason = "the budget ends after this round";
        bool by_budget = true;
        if (second) {
            by_budget = false;
            switch (an.next) {
                case Analysis::Next::OtherPath: out.reason = "the next round takes another path"; break;
                case Analysis::Next::EndsNext: out.reason = "the loop ends in the next round"; break;
                case Analysis::Next::AsFound:
                    // Every round after the second does as it did, up to the
                    // budget, the last one ending as it did.
                    rounds += budget_rounds - 1;
                    last = &r1;
                    by_budget = true;
                    out.reason = "the budget ends";
                    most = ~u64{0};
                    break;
                case Analysis::Next::Steps: {
                    // With no budget: up to the wrap or the exit, whichever first.
                    if (sr.walks.empty() && sr.reads.empty()) {
                        const u64 bound = std::min(an.wrap_limit, an.exits_at ? an.exit_point : ~u64{0});
                        most = bound == ~u64{0} ? bound : bound + 1;
                    }
                    const u64 limit = std::min(budget_rounds - 1, an.wrap_limit);
                    u64 more = limit;
                    by_budget = limit == budget_rounds - 1;
                    out.reason = by_budget ? "the budget ends" : "a value would wrap around";
                    if (an.exits_at && an.exit_point < limit) {
                        more = an.exit_point;
                        by_budget = false;
                        out.reason = an.exit_kind == Leaves::Loop ? "the loop ends in the next round"
                                                                  : "the next round takes another path";
                    }
                    if (!sr.walks.empty()) {
                        const u64 fit = walks_fit(sr, path, memory, more, out.reason, no);
                        if (no) return;
                        by_budget = by_budget && fit == more;
                        more = fit;
                    }
                    if (!sr.reads.empty()) {
                        data.emplace(r0, sr, memory, out, no);
                        const u64 fit = data->reads_fit(more, out.reason);
                        if (no) return;
                        by_budget = by_budget && fit == more;
                        more = fit;
                        data->prepare(more);
                        Leaves kind = Leaves::No;
                        if (data->checks()) {
                            if (const u64 at = data->scan(more, kind); at < more) {
                                more = at;
                                by_budget = false;
                                out.reason = kind == Leaves::Loop ? "the loop ends in the next round"
                                                                  : "the next round takes another path";
                            }
                        }
                        data->layout(more, data->ordered() || data->meets(more));
                    }
                    if (more > 0) {
                        // The last of those rounds run as it is, from its start
                        // state: it gives the flags, and checks the steps.
                        const u64 m = more - 1;
                        if (data && data->ordered()) data->run(0, m);
                        std::array<u32, 15> at;
                        for (std::size_t i = 0; i < at.size(); ++i) at[i] = an.sym[i].at(m);
                        Round& fr = *new (&final_round.round) Round;
                        eval.run(fr, at, known_flags(xpsr1), [&](u32 a, unsigned w) {
                            if (data && data->walking_load(a, w, m)) return Affine{data->now(a, w), 0};
                            return Affine{cell_step(r0, r1, memory, a, w).at(m) & width_mask(w), 0};
                        });
                        if (no) return;
                        for (std::size_t i = 0; i < at.size(); ++i)
                            if (!(an.data_regs & (1u << i)) && fr.r[i].c != an.sym[i].at(more))
                                return give_up(no, "the round steps did not hold (analyser fault)");
                        if (exits(fr, 0) || !(fr.guards == r0.guards))
                            return give_up(no, "the last round left the path (analyser fault)");
                        if (data) {
                            if (data->ordered())
                                data->run(m, more);
                            else
                                data->copy_all(more);
                        }
                        rounds += more;
                        last = &fr;
                        if (!sr.walks.empty()) walked = more;
                    }
                    break;
                }
            }
        }

        out.rounds = rounds;
        out.most = std::max(most, rounds);
        out.budget_spent = by_budget;
        out.round.assign(an.steps.begin(), an.steps.end());
        const auto& accesses = have_r1 ? an.accesses_r01 : an.accesses_r0;
        out.accesses.assign(accesses.begin(), accesses.end());
        // What the path never names stays as it is (a kept analysis holds
        // another try's values there).
        for (std::size_t i = 0; i < out.state.r.size(); ++i)
            out.state.r[i] = (path.named & (1u << i)) ? last->r[i].c : start.r[i];
        out.state.xpsr = (start.xpsr & 0x0FFFFFFFu) | flag_bits(*last, 0);
        // Round 0's stores at fixed places, then what the last round left
        // there; the walking stores apart, slot by slot (they meet neither).
        for (const auto& c : r0.cells)
            if (c.written) out.writes.push_back({c.address, c.width, c.value.c & width_mask(c.width)});
        if (last != &r0) {
            for (const auto& c : last->cells) {
                // The last round's walking stores are the fills' last slots.
                if (!c.written || (walked > 0 && std::any_of(sr.walks.begin(), sr.walks.end(), [&](const Walk& w) {
                                       return w.address.at(walked - 1) == c.address;
                                   })))
                    continue;
                const LoopWrite w{c.address, c.width, c.value.c & width_mask(c.width)};
                auto it = std::find_if(out.writes.begin(), out.writes.end(),
                                       [&](const LoopWrite& x) { return x.address == w.address; });
                if (it != out.writes.end())
                    *it = w;
                else
                    out.writes.push_back(w);
            }
        }
        if (walked > 0 && !(data && data->ordered()))
            for (const Walk& w : sr.walks)
                if (!w.copies())
                    out.fills.push_back({w.address.c, static_cast<std::int32_t>(w.address.k), w.width,
                                         w.value.c & width_mask(w.width), w.value.k & width_mask(w.width), walked});
        if (walked == 0) {
            out.patch.clear();
            out.patch_mask.clear();
        }
        out.cycles = rounds * cost.cycles;
        out.instructions = rounds * cost.instructions;
        if (kept) {
            // Every round reads what the analysis read (it depends on those
            // values and nothing else the models hold).
            out.reads_known = true;
            for (const MemoryRead& r : kept->reads)
                if (r.stable && std::none_of(out.reads.begin(), out.reads.end(), [&](const LoopRead& x) {
                        return x.address == r.address && x.size == r.size;
                    }))
                    out.reads.push_back({r.address, r.size, *r.value});
        }
    }();
    if (no) {
        clear_skip(out, start);
        out.reason = std::move(no.why);
        out.never = no.never;
        out.for_now = no.for_now;
    }
}

namespace {

// Memory with the peripheral reads answered as a skip read them.
class ReplayMemory : public LoopMemory {
public:
    ReplayMemory(const LoopMemory& memory, std::span<const LoopRead> reads) : memory_(memory), reads_(reads) {}
    Kind kind(u32 address) const override { return memory_.kind(address); }
    u32 read(u32 address, unsigned size) const override { return memory_.read(address, size); }
    std::optional<u32> stable_read(u32 address, unsigned size) const override {
        for (const LoopRead& r : reads_)
            if (r.address == address && r.size == size) return r.value;
        return memory_.stable_read(address, size);
    }

private:
    const LoopMemory& memory_;
    std::span<const LoopRead> reads_;
};

}  // namespace

std::uint64_t resumable_rounds(const LoopSkip& done, const LoopMemory& memory, LoopRoundCost cost,
                               std::uint64_t budget_cycles) {
    if (done.rounds == 0 || !done.budget_spent || !done.reads_known || cost.cycles == 0) return done.rounds;
    const u64 rounds = std::min(budget_cycles / cost.cycles, done.most);
    if (rounds <= done.rounds) return done.rounds;
    // A read that answers otherwise now would have answered so in the
    // rounds after the event: they are not the ones analysed.
    for (const LoopRead& r : done.reads)
        if (memory.stable_read(r.address, r.size) != r.value) return done.rounds;
    return rounds;
}

bool resume_loop(LoopSkip& out, const LoopSkip& done, std::uint64_t rounds, std::uint32_t head, const LoopState& start,
                 const LoopMemory& memory, LoopRoundCost cost, std::span<const LoopBlock> route, LoopPathCache& cache) {
    // The same start and the same reads: the kept analysis answers.
    const ReplayMemory replay(memory, done.reads);
    skip_loop(out, head, start, replay, cost, rounds * cost.cycles, route, &cache);
    return out.rounds == rounds;
}

}  // namespace tw
