// The loop fast-forward analyser, checked against the truth: the same code
// bytes run round by round on a bare Unicorn engine (our own flash, RAM and
// one page standing in for peripheral registers; no models, no hooks but a
// round counter). Every register, the flags and all of RAM must match after
// the rounds the analyser skipped, and where it says the loop ends, the
// engine must leave the loop in exactly that round.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/loop_detector.h"
#include "core/loop_skip.h"

namespace tw {
namespace {

using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kFlash = 0x08000000, kFlashSize = 0x10000;
constexpr u32 kRam = 0x20000000, kRamSize = 0x5000;
constexpr u32 kPeriph = 0x40010000, kPeriphSize = 0x400;  // plain memory in the engine: reads without effects
constexpr u32 kHead = kFlash + 0x100;

enum Cond : unsigned { EQ = 0, NE, CS, CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE };

// Hand-assembled Thumb-2, encodings as in the ARMv7-M architecture manual.
class Thumb {
public:
    u32 here() const { return kHead + 2 * static_cast<u32>(code_.size()); }
    void label(const std::string& name) { labels_[name] = here(); }
    Thumb& raw(unsigned hw) { return op(hw); }

    Thumb& movs(unsigned rd, unsigned imm8) { return op(0x2000 | rd << 8 | imm8); }    // 001 00 Rd imm8
    Thumb& cmp(unsigned rn, unsigned imm8) { return op(0x2800 | rn << 8 | imm8); }     // 001 01 Rn imm8
    Thumb& adds(unsigned rdn, unsigned imm8) { return op(0x3000 | rdn << 8 | imm8); }  // 001 10 Rdn imm8
    Thumb& subs(unsigned rdn, unsigned imm8) { return op(0x3800 | rdn << 8 | imm8); }  // 001 11 Rdn imm8
    Thumb& adds_r(unsigned rd, unsigned rn, unsigned rm) { return op(0x1800 | rm << 6 | rn << 3 | rd); }  // 0001100
    Thumb& subs_r(unsigned rd, unsigned rn, unsigned rm) { return op(0x1A00 | rm << 6 | rn << 3 | rd); }  // 0001101
    Thumb& cmp_r(unsigned rn, unsigned rm) { return op(0x4280 | rm << 3 | rn); }                          // 010000 1010
    Thumb& cmn_r(unsigned rn, unsigned rm) { return op(0x42C0 | rm << 3 | rn); }                          // 010000 1011
    Thumb& tst_r(unsigned rn, unsigned rm) { return op(0x4200 | rm << 3 | rn); }                          // 010000 1000
    Thumb& eors_r(unsigned rdn, unsigned rm) { return op(0x4040 | rm << 3 | rdn); }                       // 010000 0001
    Thumb& ands_r(unsigned rdn, unsigned rm) { return op(0x4000 | rm << 3 | rdn); }                       // 010000 0000
    Thumb& orrs_r(unsigned rdn, unsigned rm) { return op(0x4300 | rm << 3 | rdn); }                       // 010000 1100
    Thumb& muls(unsigned rdm, unsigned rn) { return op(0x4340 | rn << 3 | rdm); }                         // 010000 1101
    Thumb& mvns(unsigned rd, unsigned rm) { return op(0x43C0 | rm << 3 | rd); }                           // 010000 1111
    // TST.W Rn, #0x80000000 (T1, a rotated immediate that sets C: 11110 0 0 0000 1 Rn | 0 100 1111 00000000)
    Thumb& tst_w_top(unsigned rn) { return op(0xF010 | rn).op(0x4F00); }
    Thumb& adcs_r(unsigned rdn, unsigned rm) { return op(0x4140 | rm << 3 | rdn); }  // 010000 0101
    Thumb& negs(unsigned rd, unsigned rn) { return op(0x4240 | rn << 3 | rd); }      // 010000 1001 (RSBS #0)
    Thumb& lsls(unsigned rd, unsigned rm, unsigned imm5) { return op(rm << 3 | imm5 << 6 | rd); }           // 000 00
    Thumb& lsrs(unsigned rd, unsigned rm, unsigned imm5) { return op(0x0800 | imm5 << 6 | rm << 3 | rd); }  // 000 01
    Thumb& mov_hi(unsigned rd, unsigned rm) { return op(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7)); }     // 010001 10
    Thumb& ldr(unsigned rt, unsigned rn, unsigned imm) { return op(0x6800 | imm / 4 << 6 | rn << 3 | rt); }   // 011 0 1
    Thumb& str(unsigned rt, unsigned rn, unsigned imm) { return op(0x6000 | imm / 4 << 6 | rn << 3 | rt); }   // 011 0 0
    Thumb& ldrb(unsigned rt, unsigned rn, unsigned imm) { return op(0x7800 | imm << 6 | rn << 3 | rt); }      // 011 1 1
    Thumb& strb(unsigned rt, unsigned rn, unsigned imm) { return op(0x7000 | imm << 6 | rn << 3 | rt); }      // 011 1 0
    Thumb& ldrh(unsigned rt, unsigned rn, unsigned imm) { return op(0x8800 | imm / 2 << 6 | rn << 3 | rt); }  // 1000 1
    Thumb& strh(unsigned rt, unsigned rn, unsigned imm) { return op(0x8000 | imm / 2 << 6 | rn << 3 | rt); }  // 1000 0
    Thumb& ldrsb_r(unsigned rt, unsigned rn, unsigned rm) { return op(0x5600 | rm << 6 | rn << 3 | rt); }  // 0101 011
    Thumb& str_sp(unsigned rt, unsigned imm) { return op(0x9000 | rt << 8 | imm / 4); }  // 1001 0 Rt imm8
    Thumb& nop() { return op(0xBF00); }
    // IT (1011 1111 firstcond mask): `then_else` holds 't' or 'e' for each
    // instruction after the first; the mask ends with a 1 after them.
    Thumb& it(unsigned cond, const std::string& then_else = "") {
        unsigned mask = 1u << (3 - then_else.size());
        for (std::size_t i = 0; i < then_else.size(); ++i)
            mask |= ((then_else[i] == 't') == (cond & 1) ? 1u : 0u) << (3 - i);
        return op(0xBF00 | cond << 4 | mask);
    }
    Thumb& push_lr() { return op(0xB500); }  // PUSH {lr}
    Thumb& pop_pc() { return op(0xBD00); }   // POP {pc}: not something the analyser takes
    // STRB.W / STR.W / LDR.W with an 8-bit offset and write-back (T3/T4:
    // 11111000 0000 Rn, 0100 Rn, 0101 Rn | Rt 1 P U W imm8): post-indexed
    // (P=0) or pre-indexed (P=1), up (U=1) or down.
    Thumb& strb_post(unsigned rt, unsigned rn, int step) { return op(0xF800 | rn).op(indexed(rt, false, step)); }
    Thumb& str_post(unsigned rt, unsigned rn, int step) { return op(0xF840 | rn).op(indexed(rt, false, step)); }
    Thumb& str_pre(unsigned rt, unsigned rn, int step) { return op(0xF840 | rn).op(indexed(rt, true, step)); }
    Thumb& ldr_post(unsigned rt, unsigned rn, int step) { return op(0xF850 | rn).op(indexed(rt, false, step)); }
    Thumb& ldr_pre(unsigned rt, unsigned rn, int step) { return op(0xF850 | rn).op(indexed(rt, true, step)); }
    Thumb& ldrb_post(unsigned rt, unsigned rn, int step) { return op(0xF810 | rn).op(indexed(rt, false, step)); }
    Thumb& ldrsb_post(unsigned rt, unsigned rn, int step) { return op(0xF910 | rn).op(indexed(rt, false, step)); }
    // LDMIA Rn!, {list} (T1: 11001 Rn list, Rn not in the list).
    Thumb& ldmia(unsigned rn, unsigned list) { return op(0xC800 | rn << 8 | list); }
    // STMIA Rn!, {list} (T1: 11000 Rn list); LDM.W Rn, {list} without
    // write-back (T2: 11101 00 010 0 1 Rn | list); STMDB Rn!, {list} (T1:
    // 11101 00 100 1 0 Rn | list); PUSH {list, lr} (T1: 1011 010 1 list).
    Thumb& stmia(unsigned rn, unsigned list) { return op(0xC000 | rn << 8 | list); }
    Thumb& ldm_w(unsigned rn, unsigned list) { return op(0xE890 | rn).op(list); }
    Thumb& stmdb(unsigned rn, unsigned list) { return op(0xE920 | rn).op(list); }
    Thumb& push_with_lr(unsigned list) { return op(0xB500 | list); }
    // ADC.W Rd, Rn, #imm8 (T1, S=0: 11110 0 0 1010 0 Rn | 0 000 Rd imm8);
    // SBCS.W Rd, Rn, Rm (T2: 11101 01 1011 1 Rn | 0 000 Rd 00 00 Rm).
    Thumb& adc_w(unsigned rd, unsigned rn, unsigned imm8) { return op(0xF140 | rn).op(rd << 8 | imm8); }
    Thumb& sbcs_w(unsigned rd, unsigned rn, unsigned rm) { return op(0xEB70 | rn).op(rd << 8 | rm); }
    // 32-bit: CMP.W Rn, #imm8 (T2: 11110 0 0 1101 1 Rn | 0 000 1111 imm8)
    Thumb& cmp_w(unsigned rn, unsigned imm8) { return op(0xF1B0 | rn).op(0x0F00 | imm8); }
    // ADD.W Rd, Rn, #imm8 (T3, S=0: 11110 0 0 1000 0 Rn | 0 000 Rd imm8)
    Thumb& add_w(unsigned rd, unsigned rn, unsigned imm8) { return op(0xF100 | rn).op(rd << 8 | imm8); }
    // SUBS.W Rd, Rn, Rm (T2, shifted register: 11101 01 1101 1 Rn | 0 000 Rd 00 00 Rm)
    Thumb& subs_w(unsigned rd, unsigned rn, unsigned rm) { return op(0xEBB0 | rn).op(rd << 8 | rm); }
    // LDRH.W / STRH.W Rt, [Rn, #imm12] (T2: 11111000 1011 Rn / 1010 Rn | Rt imm12)
    Thumb& ldrh_w(unsigned rt, unsigned rn, unsigned imm12) { return op(0xF8B0 | rn).op(rt << 12 | imm12); }
    Thumb& strh_w(unsigned rt, unsigned rn, unsigned imm12) { return op(0xF8A0 | rn).op(rt << 12 | imm12); }
    // LDR.W Rt, [Rn, #-imm8] (T4, P=1 U=0 W=0: 11111000 0101 Rn | Rt 1 100 imm8)
    Thumb& ldr_neg(unsigned rt, unsigned rn, unsigned imm8) { return op(0xF850 | rn).op(rt << 12 | 0xC00 | imm8); }
    // UBFX Rd, Rn, #lsb, #width (11110 0 11 110 0 Rn | 0 imm3 Rd imm2 0 widthm1)
    Thumb& ubfx(unsigned rd, unsigned rn, unsigned lsb, unsigned width) {
        return op(0xF3C0 | rn).op((lsb >> 2) << 12 | rd << 8 | (lsb & 3) << 6 | (width - 1));
    }
    // DSB SY (11110 0 111 01 1 1111 | 10 0 0 1111 0100 1111)
    Thumb& dsb() { return op(0xF3BF).op(0x8F4F); }
    // MOVW Rd, #imm16 (T3: 11110 i 10 0 1 0 0 imm4 | 0 imm3 Rd imm8)
    Thumb& movw(unsigned rd, unsigned v) {
        return op(0xF240 | (v >> 11 & 1) << 10 | v >> 12).op((v >> 8 & 7) << 12 | rd << 8 | (v & 0xFF));
    }

    // B<cond> (T1: 1101 cond imm8), B (T2: 11100 imm11), CBZ/CBNZ (1011 o 0 i 1 imm5 Rn).
    Thumb& b(unsigned cond, const std::string& to) { return fix(Fix::Cond, cond, to); }
    Thumb& b(const std::string& to) { return fix(Fix::Always, 0, to); }
    Thumb& cbz(unsigned rn, const std::string& to) { return fix(Fix::Cbz, rn, to); }
    Thumb& cbnz(unsigned rn, const std::string& to) { return fix(Fix::Cbnz, rn, to); }
    // LDR Rt, <label> (T1: 01001 Rt imm8, forward only) and LDR.W Rt, <label>
    // (T2: 11111000 U101 1111 | Rt imm12), from Align(PC, 4).
    Thumb& ldr_lit(unsigned rt, const std::string& to) { return fix(Fix::Lit, rt, to); }
    Thumb& ldr_lit_w(unsigned rt, const std::string& to) { return fix(Fix::LitW, rt, to).op(0); }
    Thumb& word(u32 v) { return op(v & 0xFFFF).op(v >> 16); }
    Thumb& align4() { return here() % 4 ? nop() : *this; }
    // BL (T1) to a label, 32 bits.
    Thumb& bl(const std::string& to) { return fix(Fix::Bl, 0, to).op(0); }

    std::vector<u16> finish() {
        for (const auto& f : fixes_) {
            const u32 pc = kHead + 2 * static_cast<u32>(f.at);
            const std::int32_t off = static_cast<std::int32_t>(labels_.at(f.to) - (pc + 4));
            u16& hw = code_[f.at];
            switch (f.kind) {
                case Fix::Cond: hw = static_cast<u16>(0xD000 | f.arg << 8 | ((off >> 1) & 0xFF)); break;
                case Fix::Always: hw = static_cast<u16>(0xE000 | ((off >> 1) & 0x7FF)); break;
                case Fix::Cbz:
                case Fix::Cbnz:
                    hw = static_cast<u16>((f.kind == Fix::Cbz ? 0xB100 : 0xB900) | (off >> 6 & 1) << 9 |
                                          (off >> 1 & 31) << 3 | f.arg);
                    break;
                case Fix::Lit:
                    hw = static_cast<u16>(0x4800 | f.arg << 8 | (labels_.at(f.to) - ((pc + 4) & ~3u)) / 4);
                    break;
                case Fix::LitW: {
                    const std::int32_t rel = static_cast<std::int32_t>(labels_.at(f.to) - ((pc + 4) & ~3u));
                    hw = static_cast<u16>(rel >= 0 ? 0xF8DF : 0xF85F);
                    code_[f.at + 1] = static_cast<u16>(f.arg << 12 | static_cast<unsigned>(rel >= 0 ? rel : -rel));
                    break;
                }
                case Fix::Bl: {
                    const u32 imm = static_cast<u32>(off) >> 1;
                    const u32 s = off < 0, j1 = (~(imm >> 22) ^ s) & 1, j2 = (~(imm >> 21) ^ s) & 1;
                    hw = static_cast<u16>(0xF000 | s << 10 | (imm >> 11 & 0x3FF));
                    code_[f.at + 1] = static_cast<u16>(0xD000 | j1 << 13 | j2 << 11 | (imm & 0x7FF));
                    break;
                }
            }
        }
        return code_;
    }

    static unsigned indexed(unsigned rt, bool pre, int step) {
        const unsigned u = step >= 0 ? 1u : 0u, imm = static_cast<unsigned>(step >= 0 ? step : -step);
        return rt << 12 | 0x800 | (pre ? 1u : 0u) << 10 | u << 9 | 1u << 8 | imm;
    }

private:
    struct Fix {
        enum Kind { Cond, Always, Cbz, Cbnz, Bl, Lit, LitW } kind;
        unsigned arg;
        std::string to;
        std::size_t at;
    };
    Thumb& op(unsigned hw) {
        code_.push_back(static_cast<u16>(hw));
        return *this;
    }
    Thumb& fix(Fix::Kind kind, unsigned arg, const std::string& to) {
        fixes_.push_back({kind, arg, to, code_.size()});
        return op(0);
    }
    std::vector<u16> code_;
    std::map<std::string, u32> labels_;
    std::vector<Fix> fixes_;
};

// Flash, RAM and the peripheral page, as both the analyser and the engine see them.
struct Board : LoopMemory {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0);
    std::vector<std::uint8_t> periph = std::vector<std::uint8_t>(kPeriphSize, 0);
    std::set<u32> stable;  // peripheral addresses whose repeated reads change nothing

    void load(const std::vector<u16>& code) { std::memcpy(&flash[kHead - kFlash], code.data(), code.size() * 2); }
    void ram_word(u32 address, u32 v) { std::memcpy(&ram[address - kRam], &v, 4); }
    void periph_word(u32 address, u32 v) { std::memcpy(&periph[address - kPeriph], &v, 4); }

    Kind kind(u32 a) const override {
        if (a >= kFlash && a < kFlash + kFlashSize) return Kind::Code;
        if (a >= kRam && a < kRam + kRamSize) return Kind::Ram;
        if (a >= kPeriph && a < kPeriph + kPeriphSize) return Kind::Peripheral;
        return Kind::Unmapped;
    }
    u32 read(u32 a, unsigned size) const override {
        const auto& mem = a >= kRam ? ram : flash;
        u32 v = 0;
        std::memcpy(&v, &mem[a - (a >= kRam ? kRam : kFlash)], size);
        return v;
    }
    std::optional<u32> stable_read(u32 a, unsigned size) const override {
        if (!stable.count(a & ~3u)) return std::nullopt;
        u32 v = 0;
        std::memcpy(&v, &periph[a - kPeriph], size);
        return v;
    }
};

// A bare engine holding a copy of the board.
class Engine {
public:
    explicit Engine(Board board) : board_(std::move(board)) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
        uc_mem_map_ptr(uc_, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, board_.flash.data());
        uc_mem_map_ptr(uc_, kRam, kRamSize, UC_PROT_ALL, board_.ram.data());
        uc_mem_map_ptr(uc_, kPeriph, kPeriphSize, UC_PROT_READ | UC_PROT_WRITE, board_.periph.data());
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::at_head), this, kHead, kHead);
    }
    ~Engine() { uc_close(uc_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void set(const LoopState& s) {
        for (int i = 0; i < 13; ++i) uc_reg_write(uc_, UC_ARM_REG_R0 + i, &s.r[static_cast<std::size_t>(i)]);
        uc_reg_write(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_write(uc_, UC_ARM_REG_LR, &s.r[14]);
        const u32 xpsr = (s.xpsr & 0xF0000000u) | 1u << 24;
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    }
    LoopState get() const {
        LoopState s;
        for (int i = 0; i < 13; ++i) uc_reg_read(uc_, UC_ARM_REG_R0 + i, &s.r[static_cast<std::size_t>(i)]);
        uc_reg_read(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &s.r[14]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &s.xpsr);
        s.xpsr &= 0xF0000000u;
        return s;
    }
    u32 pc() const {
        u32 v = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &v);
        return v;
    }

    // Runs from the head until `rounds` whole rounds are done (the core is
    // back at the head), or it leaves the loop. Returns the rounds completed.
    u64 run(u64 rounds) {
        arrivals_ = 0;
        stop_after_ = rounds;
        const uc_err err = uc_emu_start(uc_, kHead | 1, exit_ ? exit_ : 0xFFFFFFF0u, 0, 0);
        EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
        return arrivals_ - 1;
    }
    void exit_at(u32 address) { exit_ = address; }
    const Board& board() const { return board_; }
    // Every block the engine runs from now on, as its block hook reports it.
    void record_blocks(std::vector<LoopBlock>& into) {
        blocks_ = &into;
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Engine::on_block), this, 1, 0);
    }

private:
    static void on_block(uc_engine*, u64 address, u32 size, void* self_ptr) {
        static_cast<Engine*>(self_ptr)->blocks_->push_back({static_cast<u32>(address), size});
    }
    std::vector<LoopBlock>* blocks_ = nullptr;
    static void at_head(uc_engine* uc, u64, u32, void* self_ptr) {
        auto* self = static_cast<Engine*>(self_ptr);
        if (++self->arrivals_ > self->stop_after_) uc_emu_stop(uc);
    }
    Board board_;
    uc_engine* uc_ = nullptr;
    u64 arrivals_ = 0, stop_after_ = 0;
    u32 exit_ = 0;
};

class LoopSkipTest : public ::testing::Test {
protected:
    static LoopState regs(std::initializer_list<std::pair<unsigned, u32>> values, u32 flags = 0) {
        LoopState s;
        s.r[13] = kRam + 0x1000;
        for (const auto& [r, v] : values) s.r[r] = v;
        s.xpsr = flags;
        return s;
    }

    // The analyser's answer, with every skip checked against the engine
    // running as many rounds from the same start.
    // Puts the loop at the head, followed by its exit: a branch to itself.
    void load(const Thumb& loop_code) {
        Thumb code = loop_code;
        exit_ = code.here();
        code.label("exit");
        code.raw(0xE7FE);
        board.load(code.finish());
    }

    LoopSkip skip(const Thumb& code, const LoopState& start, u64 budget = ~u64{0} / 2) {
        load(code);
        const std::vector<LoopBlock> route = follow_route ? route_of(start) : std::vector<LoopBlock>{};
        const LoopSkip s = skip_loop(kHead, start, board, cost, budget, route);
        if (s.rounds == 0) return s;
        EXPECT_EQ(s.cycles, s.rounds * cost.cycles);
        EXPECT_EQ(s.instructions, s.rounds * cost.instructions);
        Engine engine(board);
        engine.exit_at(exit_);
        engine.set(start);
        const u64 ran = engine.run(s.rounds);
        EXPECT_EQ(ran, s.rounds) << "the engine left the loop after " << ran << " rounds";
        EXPECT_EQ(engine.pc(), kHead);
        const LoopState truth = engine.get();
        for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(s.state.r[i], truth.r[i]) << "r" << i;
        EXPECT_EQ(s.state.xpsr >> 28, truth.xpsr >> 28) << "flags NZCV";
        Board after = board;
        for (const auto& w : s.writes) {
            EXPECT_EQ(board.kind(w.address), LoopMemory::Kind::Ram);
            std::memcpy(&after.ram[w.address - kRam], &w.value, w.size);
        }
        for (const auto& f : s.fills) {
            EXPECT_EQ(board.kind(f.slot(0)), LoopMemory::Kind::Ram);
            EXPECT_EQ(board.kind(f.slot(f.count - 1) + f.size - 1), LoopMemory::Kind::Ram);
        }
        apply_fills(s, after);
        if (!s.patch.empty()) {
            EXPECT_EQ(board.kind(s.patch_address), LoopMemory::Kind::Ram);
            EXPECT_EQ(board.kind(s.patch_address + static_cast<u32>(s.patch.size()) - 1), LoopMemory::Kind::Ram);
        }
        u32 low = ~u32{0}, high = 0;
        apply_patch(s, after.ram, kRam, low, high);
        EXPECT_TRUE(after.ram == engine.board().ram) << "RAM differs";
        for (const auto& w : s.writes)
            EXPECT_TRUE(std::any_of(s.accesses.begin(), s.accesses.end(), [&](const LoopAccess& a) {
                return a.write && a.address == w.address && a.size == w.size;
            })) << "a write missing from the accesses";
        if (s.reason == "the loop ends in the next round") {
            EXPECT_EQ(engine.run(1), 0u);
            EXPECT_EQ(engine.pc(), exit_) << "the engine stayed in the loop";
        }
        return s;
    }

    static void apply_fills(const LoopSkip& s, Board& into) {
        for (const auto& f : s.fills)
            for (u64 i = 0; i < f.count; ++i) {
                const u32 v = f.value_at(i);
                std::memcpy(&into.ram[f.slot(i) - kRam], &v, f.size);
            }
    }

    // The blocks of the round the engine runs from `start`, up to its return to the head.
    std::vector<LoopBlock> route_of(const LoopState& start) {
        Engine engine(board);
        engine.exit_at(exit_);
        engine.set(start);
        std::vector<LoopBlock> blocks;
        engine.record_blocks(blocks);
        engine.run(1);
        const auto again = std::find_if(blocks.begin() + (blocks.empty() ? 0 : 1), blocks.end(),
                                        [](const LoopBlock& b) { return b.address == kHead; });
        blocks.erase(again, blocks.end());
        return blocks;
    }

    // The whole rounds the engine completes from `start`, stopping after
    // `most` of them; `left` tells whether it left the loop.
    u64 engine_rounds(const LoopState& start, u64 most, bool& left) {
        Engine engine(board);
        engine.exit_at(exit_);
        engine.set(start);
        const u64 n = engine.run(most);
        left = engine.pc() == exit_;
        return n;
    }

    // Calls the analyser from each state it answers until it skips nothing,
    // as the core would between its own rounds; the rounds it skipped in all.
    u64 drive(const Thumb& code, LoopState state, std::vector<std::string>& reasons) {
        const auto ram = board.ram;
        u64 total = 0;
        for (unsigned calls = 0; calls < 10; ++calls) {
            const LoopSkip s = skip(code, state);
            reasons.push_back(s.reason);
            if (s.rounds == 0) break;
            total += s.rounds;
            state = s.state;
            for (const auto& w : s.writes) std::memcpy(&board.ram[w.address - kRam], &w.value, w.size);
            apply_fills(s, board);
            u32 low = ~u32{0}, high = 0;
            apply_patch(s, board.ram, kRam, low, high);
        }
        board.ram = ram;
        return total;
    }

    // How many whole rounds the engine runs before it leaves the loop.
    u64 rounds_to_exit(const LoopState& start) {
        Engine engine(board);
        engine.exit_at(exit_);
        engine.set(start);
        const u64 n = engine.run(~u64{0});
        EXPECT_EQ(engine.pc(), exit_);
        return n;
    }

    Board board;
    LoopRoundCost cost{9, 4};
    u32 exit_ = 0;
    bool follow_route = false;  // hand the analyser the blocks of the round the engine runs from the start
};

// A loop shape and where it starts.
struct Shape {
    const char* name;
    Thumb code;
    LoopState start;
};

Thumb loop(const std::function<void(Thumb&)>& body) {
    Thumb t;
    t.label("head");
    body(t);
    return t;
}

constexpr u32 kData = kRam + 0x100;

TEST_F(LoopSkipTest, CountersInRegistersStopAtTheirExactExitRound) {
    const Shape shapes[] = {
        {"down by one to zero (SUBS, BNE)", loop([](Thumb& t) { t.subs(0, 1).b(NE, "head"); }), regs({{0, 100000}})},
        {"up by three to a signed bound, other registers stepping (BLT)",
         loop([](Thumb& t) { t.adds(1, 5).subs(2, 7).adds(0, 3).cmp_r(0, 5).b(LT, "head"); }),
         regs({{0, static_cast<u32>(-3000)}, {5, 2000}, {1, 0xFFFFFF00}, {2, 0x80000010}})},
        {"up by two to an unsigned bound across the sign bit (BCC)",
         loop([](Thumb& t) { t.adds(0, 2).cmp_r(0, 5).b(CC, "head"); }), regs({{0, 0x7FFFFF00}, {5, 0x80000101}})},
        {"down by three past zero to a negative signed bound (BGT)",
         loop([](Thumb& t) { t.subs(0, 3).cmp_r(0, 5).b(GT, "head"); }),
         regs({{0, 1000}, {5, static_cast<u32>(-100)}})},
        {"up by seven while lower or same (ADD.W, CMP.W, BLS)",
         loop([](Thumb& t) { t.add_w(0, 0, 7).cmp_w(0, 200).b(LS, "head"); }), regs({{0, 0}})},
        {"down to zero while not negative (BPL)", loop([](Thumb& t) { t.subs(0, 1).b(PL, "head"); }), regs({{0, 300}})},
        {"negative up to a CMN bound", loop([](Thumb& t) { t.adds(0, 4).cmn_r(0, 5).b(NE, "head"); }),
         regs({{0, static_cast<u32>(-400)}, {5, 100}})},
        {"CBZ out, B back, a second counter", loop([](Thumb& t) { t.subs(0, 1).cbz(0, "exit").adds(1, 2).b("head"); }),
         regs({{0, 5000}})},
        {"a forward branch over a gap inside the round", loop([](Thumb& t) {
             t.adds(1, 1).b("on").nop().nop().label("on");
             t.subs(0, 1).b(NE, "head");
         }),
         regs({{0, 777}})},
        {"bounds read from literal pools behind and ahead of the code (LDR.W -imm, LDR)", loop([](Thumb& t) {
             t.adds(0, 1).b("over").align4().label("behind");
             t.word(40000).label("over");
             t.ldr_lit_w(5, "behind")
                 .ldr_lit(6, "ahead")
                 .adds_r(1, 1, 6)
                 .cmp_r(0, 5)
                 .b(NE, "head")
                 .align4()
                 .label("ahead");
             t.word(3);
         }),
         regs({})},
        {"SUBS.W of two stepping registers to equality",
         loop([](Thumb& t) { t.adds(1, 3).subs_w(2, 0, 1).b(NE, "head"); }), regs({{0, 3000}, {1, 0}})},
        {"signed overflow of the difference decides (BVC)",
         loop([](Thumb& t) { t.adds(0, 16).cmp_r(0, 5).b(VC, "head"); }),
         regs({{0, 0x7FFF0000}, {5, static_cast<u32>(-256)}})},
        {"32-bit forms of what the 16-bit ones do (NOP.W, LSL.W r1, r2, r3, UXTB.W r4, r1)", loop([](Thumb& t) {
             t.raw(0xF3AF).raw(0x8000).raw(0xFA02).raw(0xF103).raw(0xFA5F).raw(0xF481);
             t.subs(0, 1).b(NE, "head");
         }),
         regs({{0, 500}, {2, 0x81}, {3, 3}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
        EXPECT_EQ(s.reason, "the loop ends in the next round");
    }
}

TEST_F(LoopSkipTest, CountersInRamStopAtTheirExactExitRound) {
    const Shape shapes[] = {
        {"a word counting up to 250",
         loop([](Thumb& t) { t.ldr(1, 2, 8).adds(1, 1).str(1, 2, 8).cmp(1, 250).b(NE, "head"); }), regs({{2, kData}})},
        {"a halfword counting down by three to a signed bound (LDRH.W, STRH.W)",
         loop([](Thumb& t) { t.ldrh_w(1, 2, 0x12).subs(1, 3).strh_w(1, 2, 0x12).cmp_w(1, 9).b(GT, "head"); }),
         regs({{2, kData}})},
        {"a byte counting down, with a word stepping by five beside it", loop([](Thumb& t) {
             t.ldr(3, 2, 8).adds(3, 5).str(3, 2, 8).ldrb(1, 2, 3).subs(1, 1).strb(1, 2, 3).b(NE, "head");
         }),
         regs({{2, kData}})},
        {"a register counter stored on the stack each round",
         loop([](Thumb& t) { t.str_sp(0, 4).subs(0, 1).b(NE, "head"); }), regs({{0, 4321}})},
        {"a step read from RAM below the base (LDR.W negative offset)",
         loop([](Thumb& t) { t.ldr_neg(4, 2, 4).adds_r(1, 1, 4).subs(0, 1).b(NE, "head"); }),
         regs({{0, 999}, {2, kData + 0x20}})},
        {"a status field polled out of a RAM word (UBFX) beside a count, with a barrier",
         loop([](Thumb& t) { t.ldr(1, 2, 8).ubfx(3, 1, 4, 3).dsb().cmp(3, 5).b(EQ, "exit").subs(0, 1).b(NE, "head"); }),
         regs({{0, 3333}, {2, kData}})},
        {"a sign-extended byte compared, the counter in a register (LDRSB)",
         loop([](Thumb& t) { t.ldrsb_r(1, 2, 6).adds_r(0, 0, 1).cmp_r(0, 5).b(LT, "head"); }),
         regs({{0, static_cast<u32>(-20000)}, {2, kData}, {5, 20000}, {6, 0x30}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        board.ram_word(kData + 8, 0xFFFFFF00);
        board.ram_word(kData, 0xC8000000);           // byte 3: 200
        board.ram_word(kData + 0x10, 30000u << 16);  // halfword at 0x12: 30000
        board.ram_word(kData + 0x1C, 11);            // the step below the base
        board.ram_word(kData + 0x30, 0x7F);          // LDRSB: +127
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
    }
}

TEST_F(LoopSkipTest, ValuesAboutToWrapEndTheSkipAndLaterCallsReachTheExactExit) {
    const Shape shapes[] = {
        {"unsigned counter wrapping through zero while higher or same (BCS)",
         loop([](Thumb& t) { t.adds(0, 1).cmp_r(0, 5).b(CS, "head"); }), regs({{0, 0xFFFFFF00}, {5, 10}})},
        {"a counter stepping by 0x60000000, wrapping both ways each few rounds, to equality",
         loop([](Thumb& t) { t.adds_r(0, 0, 4).cmp_r(0, 5).b(NE, "head"); }),
         regs({{0, 0}, {4, 0x60000000}, {5, 0x40000000}})},
        {"the same from the other side of the sign bit, stepping down",
         loop([](Thumb& t) { t.adds_r(0, 0, 4).cmp_r(0, 5).b(NE, "head"); }),
         regs({{0, 0x90000000}, {4, 0xA0000000}, {5, 0x50000000}})},
        {"a byte in RAM wrapping past 255 on its way to 40",
         loop([](Thumb& t) { t.ldrb(1, 2, 0).adds(1, 1).strb(1, 2, 0).cmp(1, 40).b(NE, "head"); }), regs({{2, kData}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        board.ram_word(kData, 250);
        load(sh.code);
        std::vector<std::string> reasons;
        EXPECT_EQ(drive(sh.code, sh.start, reasons), rounds_to_exit(sh.start));
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "a value would wrap around"), reasons.end());
        EXPECT_EQ(reasons.back(), "the loop ends in this round");
    }

    // A signed counter stepping over 0x7FFFFFFF by 100 never lands in the few
    // values whose difference to -16 overflows: the loop goes on after the
    // wrap, and the skip must stop before it instead of seeing an exit there.
    const Thumb over = loop([](Thumb& t) { t.adds(0, 100).cmp_r(0, 5).b(VC, "head"); });
    const LoopState start = regs({{0, 0x7FFF0000}, {5, static_cast<u32>(-16)}});
    const LoopSkip s = skip(over, start);
    EXPECT_EQ(s.reason, "a value would wrap around");
    EXPECT_EQ(s.state.r[0], 0x7FFFFFDCu) << "at the head of the round whose add wraps";
    bool left = true;
    EXPECT_EQ(engine_rounds(start, s.rounds + 1000, left), s.rounds + 1000);
    EXPECT_FALSE(left);
}

TEST_F(LoopSkipTest, InstructionsInItBlocksKeepTheirPathOrTheSkipStopsBeforeItChanges) {
    struct Case {
        const char* name;
        Thumb code;
        LoopState start;
        u64 first;  // rounds up to the change of path
    };
    const Case cases[] = {
        {"an add done while below a midpoint (IT LT), then counting on to the bound",
         loop([](Thumb& t) { t.cmp_r(0, 5).it(LT).adds(1, 2).adds(0, 1).cmp_r(0, 6).b(NE, "head"); }),
         regs({{0, 0}, {5, 3000}, {6, 5000}}), 3000},
        {"one of two stores by a signed threshold (ITE GE)",
         loop([](Thumb& t) { t.cmp(0, 50).it(GE, "e").str(0, 2, 0).str(0, 2, 4).subs(0, 1).b(NE, "head"); }),
         regs({{0, 200}, {2, kData}}), 151},
        {"a MOVS that sets no flags inside the block, the counter's flags closing",
         loop([](Thumb& t) { t.subs(0, 1).it(HI, "t").movs(1, 7).adds(2, 3).b(NE, "head"); }), regs({{0, 900}}), 899},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.ram.assign(kRamSize, 0);
        const LoopSkip s = skip(c.code, c.start);
        EXPECT_EQ(s.rounds, c.first) << s.reason;
        std::vector<std::string> reasons;
        EXPECT_EQ(drive(c.code, c.start, reasons), rounds_to_exit(c.start));
        EXPECT_EQ(reasons.back(), "the loop ends in this round");
    }
    // The path is reported for the cycle model: the IT instruction itself,
    // and whether the one it guards ran.
    const LoopSkip before = skip(cases[0].code, cases[0].start);
    ASSERT_EQ(before.round.size(), 6u);
    EXPECT_EQ(before.round[1].pc, kHead + 2);
    EXPECT_TRUE(before.round[2].executed);
    const LoopSkip after = skip(cases[0].code, regs({{0, 3000}, {5, 3000}, {6, 5000}}));
    ASSERT_EQ(after.round.size(), 6u);
    EXPECT_FALSE(after.round[2].executed);
    EXPECT_TRUE(after.round[3].executed);
    // Every skipped round takes one path: when the next differs, only this one goes.
    const LoopSkip edge = skip(cases[0].code, regs({{0, 2999}, {5, 3000}, {6, 5000}}));
    EXPECT_EQ(edge.rounds, 1u);
    EXPECT_EQ(edge.reason, "the next round takes another path");
    EXPECT_TRUE(edge.round[2].executed);

    // Inside an IT block the core is mid-block: no skip from there.
    EXPECT_EQ(skip(cases[0].code, regs({}, 0x00000C00)).reason, "the core is inside an IT block");
}

TEST_F(LoopSkipTest, PollsOfAStableStatusRegister) {
    constexpr u32 kStatus = kPeriph + 4;
    board.stable.insert(kStatus);
    board.periph_word(kStatus, 0x10);  // the awaited bit 0 is clear
    const Thumb unbounded = loop([](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(EQ, "head"); });
    const LoopState start = regs({{2, kPeriph}, {3, 1}});

    const LoopSkip waiting = skip(unbounded, start, cost.cycles * 1234 + 5);
    EXPECT_EQ(waiting.rounds, 1234u) << "only the budget ends a wait for a flag that does not come";
    EXPECT_EQ(waiting.reason, "the budget ends");
    EXPECT_TRUE(waiting.budget_spent);
    EXPECT_TRUE(waiting.writes.empty());
    ASSERT_EQ(waiting.accesses.size(), 1u) << "the status read, for watchpoints";
    EXPECT_EQ(waiting.accesses[0].address, kStatus);
    EXPECT_FALSE(waiting.accesses[0].write);

    // Waits whose rounds also store what they read or hold: from the second
    // round on memory stays as it is, and the skip leaves it as the rounds would.
    for (const Shape& sh : {
             Shape{"keeps a word in RAM", loop([](Thumb& t) { t.str(4, 5, 0).ldr(1, 2, 4).tst_r(1, 3).b(EQ, "head"); }),
                   regs({{2, kPeriph}, {3, 1}, {4, 0x1234}, {5, kData}})},
             Shape{"copies the status byte to RAM",
                   loop([](Thumb& t) { t.ldr(1, 2, 4).strb(1, 5, 2).tst_r(1, 3).b(EQ, "head"); }),
                   regs({{2, kPeriph}, {3, 1}, {5, kData}})},
             Shape{"rewrites a counter it reloads", loop([](Thumb& t) {
                       t.ldr(6, 5, 0).movs(6, 7).str(6, 5, 0).ldr(1, 2, 4).tst_r(1, 3).b(EQ, "head");
                   }),
                   regs({{2, kPeriph}, {3, 1}, {5, kData}}, 0x80000000)},
             // Its registers end every round alike, its memory does not.
             Shape{"counts in RAM and clears its register", loop([](Thumb& t) {
                       t.ldr(6, 5, 0).adds(6, 1).str(6, 5, 0).movs(6, 0).ldr(1, 2, 4).tst_r(1, 3).b(EQ, "head");
                   }),
                   regs({{2, kPeriph}, {3, 1}, {5, kData}})},
         }) {
        const LoopSkip s = skip(sh.code, sh.start, cost.cycles * 300 + 2);
        EXPECT_EQ(s.rounds, 300u) << sh.name;
        EXPECT_TRUE(s.budget_spent) << sh.name;
        EXPECT_FALSE(s.writes.empty()) << sh.name << ": the first round's store";
    }

    board.periph_word(kStatus, 0x11);
    EXPECT_EQ(skip(unbounded, start).rounds, 0u) << "the flag is up: this round leaves";

    // A bounded wait still times out after exactly its polls.
    board.periph_word(kStatus, 0x10);
    const Thumb bounded = loop([](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(NE, "exit").subs(0, 1).b(NE, "head"); });
    const LoopState counted = regs({{0, 1000}, {2, kPeriph}, {3, 1}});
    const LoopSkip timed_out = skip(bounded, counted);
    EXPECT_EQ(timed_out.rounds, 999u);
    EXPECT_EQ(timed_out.rounds, rounds_to_exit(counted));
    EXPECT_FALSE(timed_out.budget_spent) << "the loop's own bound ended it";
}

TEST_F(LoopSkipTest, ReadsWithEffectsAreNeverSkipped) {
    // The same bounded wait on an address whose model makes no promise (a data register).
    board.periph_word(kPeriph + 4, 0x10);
    const Thumb bounded = loop([](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(NE, "exit").subs(0, 1).b(NE, "head"); });
    const LoopSkip s = skip(bounded, regs({{0, 1000}, {2, kPeriph}, {3, 1}}));
    EXPECT_EQ(s.rounds, 0u);
    EXPECT_FALSE(s.never) << "another state might read elsewhere";
    EXPECT_NE(s.reason.find("read with effects at 0x40010004"), std::string::npos) << s.reason;
}

TEST_F(LoopSkipTest, BudgetCutsTheLoopAtAWholeRound) {
    const Thumb down = loop([](Thumb& t) { t.subs(0, 1).b(NE, "head"); });
    const LoopState start = regs({{0, 100000}});
    EXPECT_EQ(skip(down, start, cost.cycles * 7 + 3).rounds, 7u);
    EXPECT_EQ(skip(down, start, cost.cycles * 2).rounds, 2u);
    EXPECT_EQ(skip(down, start, cost.cycles).rounds, 1u);
    EXPECT_EQ(skip(down, start, cost.cycles - 1).rounds, 0u);

    // Loops that never end keep the flags they started with.
    const Thumb forever = loop([](Thumb& t) { t.add_w(1, 1, 9).nop().b("head"); });
    const LoopSkip s = skip(forever, regs({{1, 5}}, 0xA0000000), cost.cycles * 100000);
    EXPECT_EQ(s.rounds, 100000u);
    EXPECT_EQ(s.state.xpsr, 0xA0000000u);
    const LoopSkip idle = skip(loop([](Thumb& t) { t.nop().b("head"); }), regs({}), cost.cycles * 50);
    EXPECT_EQ(idle.rounds, 50u);
}

TEST_F(LoopSkipTest, LoopsItCannotProveAreLeftToTheCore) {
    struct Case {
        const char* name;
        Thumb code;
        LoopState start;
        bool never;
    };
    const Case cases[] = {
        {"a doubling register (not a constant step)", loop([](Thumb& t) { t.lsls(1, 1, 1).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}, {1, 3}}), false},
        {"a toggled register", loop([](Thumb& t) { t.eors_r(1, 3).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}, {3, 0xFF}}), false},
        {"a RAM word doubled every round, the registers all in step",
         loop([](Thumb& t) { t.ldr(1, 2, 0).lsls(1, 1, 1).str(1, 2, 0).movs(1, 0).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}, {2, kData}}), false},
        {"a store whose address moves by less than its width",
         loop([](Thumb& t) { t.str(1, 2, 0).adds(2, 2).subs(0, 1).b(NE, "head"); }), regs({{0, 50}, {2, kData}}),
         false},
        {"a store to a peripheral", loop([](Thumb& t) { t.str(1, 2, 0).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}, {2, kPeriph}}), false},
        {"a poll of a stable register that writes the port's output too",
         loop([](Thumb& t) { t.ldr(1, 2, 4).str(0, 2, 8).lsls(1, 1, 31).b(EQ, "head"); }), regs({{2, kPeriph}}), false},
        {"a branch on the carry out of a shifted counter",
         loop([](Thumb& t) { t.lsls(1, 0, 1).b(CS, "exit").subs(0, 1).b(NE, "head"); }), regs({{0, 50}}), false},
        {"a register negated every round (NEGS)", loop([](Thumb& t) { t.negs(1, 1).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}, {1, 7}}), false},
        {"a carry from the previous round (ADCS)", loop([](Thumb& t) { t.adcs_r(1, 3).subs(0, 1).b(NE, "head"); }),
         regs({{0, 50}}), true},
        {"an inner loop that never comes back to the head", loop([](Thumb& t) {
             t.adds(1, 1).label("inner");
             t.nop().b("inner");
         }),
         regs({}), true},
        {"a round of 60 instructions", loop([](Thumb& t) {
             for (int i = 0; i < 59; ++i) t.nop();
             t.b("head");
         }),
         regs({}), true},
        {"a pop of the PC", loop([](Thumb& t) { t.pop_pc().subs(0, 1).b(NE, "head"); }), regs({{0, 50}}), true},
        {"a call", loop([](Thumb& t) { t.bl("exit").subs(0, 1).b(NE, "head"); }), regs({{0, 50}}), true},
        {"a move into a high register and out (MOV r8)",
         loop([](Thumb& t) { t.mov_hi(8, 0).subs(0, 1).b(NE, "head"); }), regs({{0, 50}}), false},
    };
    board.ram_word(kData, 3);
    board.stable.insert(kPeriph + 4);  // a status word that repeated reads leave as it is
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoopSkip s = skip(c.code, c.start);
        if (std::string(c.name).rfind("a move", 0) == 0) {
            // The control: the same counter with a harmless extra is skipped.
            EXPECT_EQ(s.rounds, rounds_to_exit(c.start));
            continue;
        }
        EXPECT_EQ(s.rounds, 0u);
        EXPECT_EQ(s.never, c.never) << s.reason;
        EXPECT_FALSE(s.reason.empty());
    }
}

// Loops that stay in by a conditional branch taken to their body, not to
// the head: with the blocks of the round the engine ran, the analyser follows
// the branch and keeps each round on it while its condition holds.
TEST_F(LoopSkipTest, LoopsThatStayByATakenBranchStopAtTheirExactExitRound) {
    follow_route = true;
    const Shape shapes[] = {
        {"up by one to a signed bound, staying by BLT to the body", loop([](Thumb& t) {
             t.adds(0, 1).cmp_r(0, 5).b(LT, "body").b("exit").label("body");
             t.adds(1, 3).b("head");
         }),
         regs({{0, static_cast<u32>(-3000)}, {5, 2000}})},
        {"down by two across the sign bit to an unsigned bound, staying by BHI", loop([](Thumb& t) {
             t.subs(0, 2).cmp_r(0, 5).b(HI, "body").b("exit").label("body");
             t.nop().b("head");
         }),
         regs({{0, 0x80010000}, {5, 0x7FFF0000}})},
        {"a RAM word up from below zero to a signed bound (the firmware's scan delay, in another shape)",
         loop([](Thumb& t) {
             t.ldr(1, 2, 8).adds(1, 1).str(1, 2, 8).cmp(1, 250).b(LT, "body").b("exit").label("body");
             t.subs(3, 1).b("head");
         }),
         regs({{2, kData}})},
        {"a halfword in RAM down by three to a signed bound, a CBNZ taken in the body", loop([](Thumb& t) {
             t.ldrh_w(1, 2, 0x12).subs(1, 3).strh_w(1, 2, 0x12).cmp_w(1, 9).b(GT, "body").b("exit").label("body");
             t.cbnz(4, "more").b("exit").label("more");
             t.adds(6, 1).b("head");
         }),
         regs({{2, kData}, {4, 1}})},
        {"a taken branch over an exit, then an exit on the carry of a second count", loop([](Thumb& t) {
             t.subs(0, 1).b(NE, "on").b("exit").label("on");
             t.adds_r(1, 1, 7).b(CS, "exit").b("head");
         }),
         regs({{0, 100000}, {1, 0xFFFF0000}, {7, 1}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        board.ram_word(kData + 8, static_cast<u32>(-100000));
        board.ram_word(kData + 0x10, 30000u << 16);  // halfword at 0x12: 30000
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
    }

    // A budget cuts it at a whole round; without the blocks of a round the
    // analyser follows the fall-through out of the loop and takes nothing.
    const Shape& up = shapes[0];
    EXPECT_EQ(skip(up.code, up.start, cost.cycles * 77 + 3).rounds, 77u);
    follow_route = false;
    const LoopSkip blind = skip(up.code, up.start);
    EXPECT_EQ(blind.rounds, 0u);
    EXPECT_TRUE(blind.never) << blind.reason;
}

// A store whose address moves by a whole slot each round: each round's
// write is applied, up to whatever it would meet.
TEST_F(LoopSkipTest, StoresThatWalkThroughRamAreAppliedRoundByRound) {
    const Shape shapes[] = {
        {"words filled upward, the value growing by three",
         loop([](Thumb& t) { t.str(2, 0, 0).adds(0, 4).adds(2, 3).subs(1, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, 300}, {2, 7}})},
        {"bytes filled downward with a fixed value",
         loop([](Thumb& t) { t.strb(2, 0, 0).subs(0, 1).subs(1, 1).b(NE, "head"); }),
         regs({{0, kData + 0x800}, {1, 1000}, {2, 0x1AB}})},
        {"halfwords upward, a fixed counter in RAM beside them deciding the end", loop([](Thumb& t) {
             t.strh(0, 0, 0).adds(0, 2).ldr(3, 6, 0).adds(3, 1).str(3, 6, 0).cmp(3, 200).b(NE, "head");
         }),
         regs({{0, kData}, {6, kData + 0x1000}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
    }

    // Up to what the walk would meet: the counter it passes over, the end of
    // RAM; a fill of any length in one skip.
    board.ram.assign(kRamSize, 0);
    const Thumb over_counter =
        loop([](Thumb& t) { t.str(2, 0, 0).adds(0, 4).ldr(3, 6, 0).adds(3, 1).str(3, 6, 0).subs(1, 1).b(NE, "head"); });
    const LoopSkip met = skip(over_counter, regs({{0, kData}, {1, 1000}, {6, kData + 40}}));
    EXPECT_EQ(met.rounds, 10u) << "the 11th round stores over the counter";
    EXPECT_EQ(met.reason, "a store that walks through memory meets something else");
    const Thumb words = loop([](Thumb& t) { t.str(2, 0, 0).adds(0, 4).adds(2, 1).subs(1, 1).b(NE, "head"); });
    EXPECT_EQ(skip(words, regs({{0, kRam + kRamSize - 40}, {1, 100}})).rounds, 10u) << "the 11th round is past RAM";
    const LoopState many = regs({{0, kData}, {1, 5000}, {2, 1}});
    const LoopSkip first = skip(words, many);
    EXPECT_EQ(first.rounds, 4999u);
    EXPECT_EQ(first.reason, "the loop ends in the next round");
    std::vector<std::string> reasons;
    EXPECT_EQ(drive(words, many, reasons), rounds_to_exit(many));
}

// Loads and stores that move their base (post- and pre-indexed), LDM/STM
// and PUSH, and a 64-bit count whose carry crosses from the low word to the
// high: each skipped exactly as the engine runs it, up to its exit (the
// count in a few skips, each ending before its carry changes).
TEST_F(LoopSkipTest, WriteBackMultipleTransfersAndCarryChainsAreSkippedExactly) {
    const Shape shapes[] = {
        {"bytes stored post-indexed", loop([](Thumb& t) { t.strb_post(1, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, 0x15A}, {2, 1000}})},
        {"words stored post-indexed downward, the value growing",
         loop([](Thumb& t) { t.str_post(1, 0, -4).adds(1, 3).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData + 0x800}, {1, 9}, {2, 300}})},
        {"words stored pre-indexed upward", loop([](Thumb& t) { t.str_pre(1, 0, 4).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, 0xCAFE}, {2, 500}})},
        {"four registers by STMIA", loop([](Thumb& t) { t.stmia(0, 0x1E).subs(5, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 200}})},
        {"two registers by STMDB, downward", loop([](Thumb& t) { t.stmdb(0, 0x06).subs(5, 1).b(NE, "head"); }),
         regs({{0, kData + 0x1000}, {1, 7}, {2, 8}, {5, 300}})},
        {"a PUSH every round down the stack", loop([](Thumb& t) { t.push_with_lr(0x10).subs(0, 1).b(NE, "head"); }),
         regs({{0, 100}, {4, 0x44}, {13, kData + 0x1000}, {14, 0x0800'0123}})},
        {"a call of a leaf function after the loop", loop([](Thumb& t) {
             t.bl("leaf").subs(0, 1).b(NE, "head").b("exit");
             t.label("leaf");
             t.adds(1, 3).raw(0x4770);  // BX LR
         }),
         regs({{0, 300}, {1, 5}})},
        {"a fixed pair loaded by LDM and summed",
         loop([](Thumb& t) { t.ldm_w(6, 0x06).adds_r(3, 3, 1).adds_r(3, 3, 2).subs(0, 1).b(NE, "head"); }),
         regs({{0, 400}, {6, kData + 0x40}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        board.ram_word(kData + 0x40, 5);
        board.ram_word(kData + 0x44, 11);
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
    }
    // The counter from 0xFFFFFF00 up to 0x1_00000100 (low, high: r0, r1;
    // the bound in r2, r4): its carry into r1 and the compare's borrow each
    // change once, where a skip ends.
    const Thumb count64 = loop([](Thumb& t) { t.adds(0, 1).adc_w(1, 1, 0).cmp_r(0, 2).sbcs_w(3, 1, 4).b(CC, "head"); });
    const LoopState low = regs({{0, 0xFFFFFF00u}, {2, 0x100}, {4, 1}});
    const LoopSkip first = skip(count64, low);
    EXPECT_GT(first.rounds, 200u) << first.reason;
    EXPECT_LT(first.rounds, 256u) << "ends before the carry";
    std::vector<std::string> reasons;
    EXPECT_EQ(drive(count64, low, reasons), rounds_to_exit(low));
    EXPECT_GE(reasons.size(), 3u) << "a skip to each carry, one after";
}

// Copies (a walking load whose value a walking store writes) and scans that
// end on what a walking load reads: each skipped to the very round the
// engine leaves in, RAM as the engine leaves it, also where the stores
// overlap what later rounds read (a copy a few bytes up inside its own
// source repeats its first bytes, as the instructions do).
TEST_F(LoopSkipTest, CopiesAndScansEndOnTheirExactRoundAndBytes) {
    constexpr u32 kSource = kData + 0x400, kFrom = kFlash + 0x2000;
    const Shape shapes[] = {
        {"bytes from flash, both post-indexed",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, kFrom}, {2, 700}})},
        {"bytes three up inside the source (repeating its first three)",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource + 3}, {1, kSource}, {2, 500}})},
        {"bytes two down inside the source (a move)",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource - 2}, {1, kSource}, {2, 500}})},
        {"words from the top down, a word up (pre-indexed)",
         loop([](Thumb& t) { t.ldr_pre(3, 1, -4).str_pre(3, 0, -4).subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource + 804}, {1, kSource + 800}, {2, 200}})},
        {"words from the bottom up, a word up (repeating the first)",
         loop([](Thumb& t) { t.ldr_post(3, 1, 4).str_post(3, 0, 4).subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource + 4}, {1, kSource}, {2, 200}})},
        {"four words a round by LDMIA/STMIA",
         loop([](Thumb& t) { t.ldmia(1, 0x78).stmia(0, 0x78).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData}, {1, kSource}, {2, 60}})},
        {"four words by LDMIA/STMIA eight bytes up inside the source",
         loop([](Thumb& t) { t.ldmia(1, 0x78).stmia(0, 0x78).subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource + 8}, {1, kSource}, {2, 40}})},
        {"strlen: a byte at a time up to the 0", loop([](Thumb& t) { t.ldrb_post(2, 0, 1).cmp(2, 0).b(NE, "head"); }),
         regs({{0, kSource}})},
        {"a signed byte scan for the first negative one, by CBZ-free compare",
         loop([](Thumb& t) { t.ldrsb_post(2, 0, 1).cmp(2, 0).b(GE, "head"); }), regs({{0, kSource}})},
        {"memchr with a count: the byte found or the count run out",
         loop([](Thumb& t) { t.ldrb_post(3, 0, 1).cmp_r(3, 1).b(EQ, "exit").subs(2, 1).b(NE, "head"); }),
         regs({{0, kSource}, {1, 0x77}, {2, 900}})},
        {"words tested against a mask until a bit is set",
         loop([](Thumb& t) { t.ldr_post(3, 0, 4).tst_r(3, 5).b(EQ, "head"); }),
         regs({{0, kSource}, {5, 0x8000}})},  // bit 7 of the word's second byte
        {"strcpy: bytes copied up to and with the 0",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).cmp(3, 0).b(NE, "head"); }),
         regs({{0, kData}, {1, kSource}})},
        {"strcpy one up inside its own string (the first byte over and over, no 0 met)",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).cmp(3, 0).b(NE, "head"); }),
         regs({{0, kSource + 1}, {1, kSource}})},
    };
    std::mt19937 random(7);
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 0);
        for (u32 i = 0; i < 0x1000; ++i) {
            board.ram[kSource - kRam + i] = static_cast<std::uint8_t>(1 + random() % 0x70);  // no 0, none negative
            board.flash[kFrom - kFlash + i] = static_cast<std::uint8_t>(random());
        }
        board.ram[kSource - kRam + 613] = 0;     // the string's end
        board.ram[kSource - kRam + 777] = 0x77;  // the byte looked for
        board.ram[kSource - kRam + 841] = 0x80;  // the first negative byte, the mask's bit
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_GT(s.rounds, 1u) << s.reason;
        if (std::string(sh.name).find("no 0 met") != std::string::npos) {
            // It goes no further than RAM lasts (the engine would run off it).
            EXPECT_GT(s.rounds, kRam + kRamSize - kSource - 16);
            continue;
        }
        EXPECT_EQ(s.rounds, rounds_to_exit(sh.start));
    }
}

// Random copies and scans: walking loads and stores of either width and
// direction through one buffer (source and destination a few bytes apart,
// so that stores meet later loads or not), compares of what they read, a
// count: each skip exact against the engine, and the skips in a row reach
// the engine's exit.
TEST_F(LoopSkipTest, RandomCopiesAndScansMatchTheEngine) {
    std::mt19937 rng(20270103);
    auto pick = [&](u32 n) { return static_cast<unsigned>(rng() % n); };
    unsigned skipped = 0;
    for (unsigned i = 0; i < 300; ++i) {
        const int step = pick(2) ? 1 : -1;
        const Thumb code = loop([&](Thumb& t) {
            const unsigned length = 1 + pick(4);
            for (unsigned j = 0; j < length; ++j) {
                const unsigned rt = 3 + pick(2);
                switch (pick(7)) {
                    case 0: t.ldrb_post(rt, 1, step); break;
                    case 1: t.ldr_post(rt, 1, 4 * step); break;
                    case 2: t.strb_post(rt, 0, step); break;
                    case 3: t.str_post(rt, 0, 4 * step); break;
                    case 4: t.cmp(rt, pick(4)).b(pick(14), "exit"); break;
                    case 5: t.tst_r(rt, 5).b(pick(2) ? EQ : NE, "exit"); break;
                    default: t.ldrsb_post(rt, 1, step); break;
                }
            }
            t.subs(2, 1).b(NE, "head");
        });
        // In the middle of RAM: at most 16 bytes a round either way stays in it.
        const u32 dst = kRam + 0x2600 + 4 * pick(0x100);
        const LoopState start =
            regs({{0, dst},
                  {1, pick(3) ? dst + 4 * (pick(5) - 2) + (pick(2) ? 0 : 4 * pick(64)) : dst - 0x600},
                  {2, 1 + pick(500)},
                  {3, pick(4)},
                  {4, pick(4)},
                  {5, 1u << pick(8)}},
                 static_cast<u32>(pick(16)) << 28);
        board.ram.assign(kRamSize, 0);
        for (u32 a = 0; a < kRamSize; ++a) board.ram[a] = static_cast<std::uint8_t>(pick(8) ? rng() : pick(4));
        std::ostringstream trace;
        trace << "loop " << i << ": r0 " << std::hex << start.r[0] << " r1 " << start.r[1] << std::dec << " count "
              << start.r[2];
        SCOPED_TRACE(trace.str());
        const LoopSkip s = skip(code, start);
        if (s.rounds > 1) ++skipped;
        if (HasFailure()) return;
        std::vector<std::string> reasons;
        const u64 total = drive(code, start, reasons);
        EXPECT_LE(total, rounds_to_exit(start));
        if (HasFailure()) return;
    }
    EXPECT_GT(skipped, 100u) << "too few of the draws were skipped to show anything";
}

// A copy or scan that cannot be done exactly is left to the core: a value
// read by a walking load summed or shifted (a checksum), a copy into a
// peripheral, a load walking through peripheral registers.
TEST_F(LoopSkipTest, DataThatIsWorkedOnOrPeripheralsAreNotCopied) {
    const Shape shapes[] = {
        {"a sum of bytes", loop([](Thumb& t) { t.ldrb_post(3, 1, 1).adds_r(4, 4, 3).subs(2, 1).b(NE, "head"); }),
         regs({{1, kData}, {2, 100}})},
        {"a copy of bytes shifted on the way",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).lsls(3, 3, 1).strb_post(3, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData + 0x800}, {1, kData}, {2, 100}})},
        {"a copy into the peripheral page",
         loop([](Thumb& t) { t.ldrb_post(3, 1, 1).strb_post(3, 0, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kPeriph}, {1, kData}, {2, 100}})},
        {"a scan of the peripheral page", loop([](Thumb& t) { t.ldrb_post(2, 0, 1).cmp(2, 0).b(NE, "head"); }),
         regs({{0, kPeriph}})},
        {"a value read in one round stored in the next",
         loop([](Thumb& t) { t.strb_post(3, 0, 1).ldrb_post(3, 1, 1).subs(2, 1).b(NE, "head"); }),
         regs({{0, kData + 0x800}, {1, kData}, {2, 100}})},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.name);
        board.ram.assign(kRamSize, 1);
        board.stable.insert(kPeriph);
        const LoopSkip s = skip(sh.code, sh.start);
        EXPECT_EQ(s.rounds, 0u);
        EXPECT_FALSE(s.reason.empty());
    }
}

// Decoded paths are kept for code memory only, one per head and route.
TEST_F(LoopSkipTest, PathsFromCodeMemoryAreKeptPerHeadAndRoute) {
    const Thumb down = loop([](Thumb& t) { t.adds(1, 2).subs(0, 1).b(NE, "head"); });
    load(down);
    LoopPathCache cache;
    const u64 budget = ~u64{0} / 2;
    for (const u32 count : {5000u, 123u}) {
        const LoopState start = regs({{0, count}});
        const LoopSkip kept = skip_loop(kHead, start, board, cost, budget, {}, &cache);
        EXPECT_EQ(kept.rounds, rounds_to_exit(start));
        EXPECT_EQ(kept.state.r, skip_loop(kHead, start, board, cost, budget).state.r);
        EXPECT_EQ(cache.size(), 1u) << "decoded once";
    }
    const std::vector<LoopBlock> route{{kHead, 6}};
    EXPECT_GT(skip_loop(kHead, regs({{0, 50}}), board, cost, budget, route, &cache).rounds, 1u);
    EXPECT_EQ(cache.size(), 2u) << "another route, another path";

    // The same code copied into RAM runs the same, but is decoded each time:
    // a store may rewrite it.
    const u32 in_ram = kRam + 0x800;
    std::memcpy(&board.ram[in_ram - kRam], &board.flash[kHead - kFlash], 8);
    const LoopSkip from_ram = skip_loop(in_ram, regs({{0, 5000}}), board, cost, budget, {}, &cache);
    EXPECT_EQ(from_ram.rounds, 4999u) << "the last round leaves";
    EXPECT_EQ(cache.size(), 2u);

    // The code changes: without clear() the old path would still answer.
    board.flash[kHead - kFlash + 2] = 0x02;  // subs r0, #2
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(skip_loop(kHead, regs({{0, 5000}}), board, cost, budget, {}, &cache).rounds, 2499u);
}

// Loops drawn at random from the instructions the analyser takes (and a few
// it can only take with constant inputs), started from values near the
// wrap-around points, with random budgets: every skip must match the engine,
// and every exit it announces must be the engine's.
void expect_same_skip(const LoopSkip& kept, const LoopSkip& fresh, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(kept.rounds, fresh.rounds);
    EXPECT_EQ(kept.reason, fresh.reason);
    EXPECT_EQ(kept.never, fresh.never);
    EXPECT_EQ(kept.transient, fresh.transient);
    EXPECT_EQ(kept.budget_spent, fresh.budget_spent);
    EXPECT_EQ(kept.state.r, fresh.state.r);
    EXPECT_EQ(kept.state.xpsr, fresh.state.xpsr);
    EXPECT_EQ(kept.cycles, fresh.cycles);
    EXPECT_EQ(kept.instructions, fresh.instructions);
    ASSERT_EQ(kept.writes.size(), fresh.writes.size());
    for (std::size_t i = 0; i < kept.writes.size(); ++i) {
        EXPECT_EQ(kept.writes[i].address, fresh.writes[i].address);
        EXPECT_EQ(kept.writes[i].value, fresh.writes[i].value);
    }
    ASSERT_EQ(kept.fills.size(), fresh.fills.size());
    for (std::size_t i = 0; i < kept.fills.size(); ++i) {
        EXPECT_EQ(kept.fills[i].address, fresh.fills[i].address);
        EXPECT_EQ(kept.fills[i].value, fresh.fills[i].value);
        EXPECT_EQ(kept.fills[i].count, fresh.fills[i].count);
    }
    ASSERT_EQ(kept.accesses.size(), fresh.accesses.size());
    for (std::size_t i = 0; i < kept.accesses.size(); ++i)
        EXPECT_EQ(kept.accesses[i].address, fresh.accesses[i].address);
    ASSERT_EQ(kept.round.size(), fresh.round.size());
    for (std::size_t i = 0; i < kept.round.size(); ++i) EXPECT_EQ(kept.round[i].executed, fresh.round[i].executed);
}

// A try that reads what an earlier one read is answered from what that one
// worked out; one that reads anything else is worked out afresh. Each answer
// from the cache equals the cache-less one.
TEST_F(LoopSkipTest, TriesThatReadTheSameAreAnsweredAsBefore) {
    constexpr u32 kStatus = kPeriph + 4;
    board.stable.insert(kStatus);
    board.periph_word(kStatus, 0x10);
    // A bounded wait with its count in RAM, as unoptimised code keeps it.
    const Thumb wait = loop(
        [](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(NE, "exit").ldr(6, 5, 0).subs(6, 1).str(6, 5, 0).b(NE, "head"); });
    load(wait);
    LoopPathCache cache;
    auto both = [&](const LoopState& start, u64 budget, const std::string& what) {
        const LoopSkip kept = skip_loop(kHead, start, board, cost, budget, {}, &cache);
        expect_same_skip(kept, skip_loop(kHead, start, board, cost, budget), what);
        return kept;
    };
    const LoopState start = regs({{2, kPeriph}, {3, 1}, {5, kData}, {9, 0x99}});
    board.ram_word(kData, 500);
    const u64 budget = cost.cycles * 100000;
    const LoopSkip first = both(start, budget, "first");
    EXPECT_EQ(first.rounds, 499u);
    both(start, budget, "the same again");
    both(start, cost.cycles * 40 + 3, "a shorter budget");
    both(start, cost.cycles, "a budget of one round");

    LoopState other_unnamed = start;
    other_unnamed.r[9] = 0x1234;  // a register the loop never names: passes through
    EXPECT_EQ(both(other_unnamed, budget, "r9 differs").state.r[9], 0x1234u);
    LoopState other_named = start;
    other_named.r[3] = 2;  // another awaited bit
    both(other_named, budget, "r3 differs");

    board.ram_word(kData, 70);
    EXPECT_EQ(both(start, budget, "the count in RAM differs").rounds, 69u);
    board.periph_word(kStatus, 0x11);
    EXPECT_EQ(both(start, budget, "the flag is up").rounds, 0u);
    board.periph_word(kStatus, 0x10);
    LoopState flags = start;
    flags.xpsr = 0x80000000;
    both(flags, budget, "other flags on entry");
    board.stable.clear();
    EXPECT_EQ(both(start, budget, "the status read has effects now").rounds, 0u);
    board.stable.insert(kStatus);
    EXPECT_EQ(both(start, budget, "and stable again").rounds, 69u);

    // More shapes than the cache keeps per path: the oldest go, answers stay right.
    for (u32 count = 10; count < 40; ++count) {
        board.ram_word(kData, count);
        EXPECT_EQ(both(start, budget, "count " + std::to_string(count)).rounds, count - 1);
    }
}

// A skip cut short by an event goes on from the same start past it only
// while every peripheral read of its rounds answers as before: the rounds
// after the event then do what the analysed ones did, and the answer is the
// one a try with the longer budget gives.
TEST_F(LoopSkipTest, ASkipResumedPastAnEventGoesOnOnlyWhileItsReadsAnswerAsBefore) {
    constexpr u32 kStatus = kPeriph + 4, kOther = kPeriph + 8;
    board.stable = {kStatus, kOther};
    // A bounded wait reading two status registers, its count in RAM.
    const Thumb wait = loop([](Thumb& t) {
        t.ldr(1, 2, 4).tst_r(1, 3).b(NE, "exit").ldr(7, 2, 8).ldr(6, 5, 0).subs(6, 1).str(6, 5, 0).b(NE, "head");
    });
    load(wait);
    const auto set_up = [&] {
        board.periph_word(kStatus, 0x10);
        board.periph_word(kOther, 0x3);
        board.ram_word(kData, 5000);
    };
    set_up();
    LoopPathCache cache;
    const LoopState start = regs({{2, kPeriph}, {3, 1}, {5, kData}});
    const u64 short_budget = cost.cycles * 100 + 3, longer = cost.cycles * 250 + 7;
    const LoopSkip first = skip_loop(kHead, start, board, cost, short_budget, {}, &cache);
    ASSERT_EQ(first.rounds, 100u);
    ASSERT_TRUE(first.budget_spent);
    ASSERT_TRUE(first.reads_known);
    ASSERT_EQ(first.reads.size(), 2u);
    EXPECT_EQ(first.most, 4999u) << "up to the count's end";

    EXPECT_EQ(resumable_rounds(first, board, cost, longer), 250u);
    LoopSkip resumed;
    ASSERT_TRUE(resume_loop(resumed, first, 250, kHead, start, board, cost, {}, cache));
    expect_same_skip(resumed, skip_loop(kHead, start, board, cost, longer), "every read as it was");
    EXPECT_EQ(resumed.state.r[6], 5000u - 250u);
    EXPECT_EQ(resumable_rounds(first, board, cost, cost.cycles * 100000), 4999u) << "no further than the count";
    ASSERT_TRUE(resume_loop(resumed, first, 4999, kHead, start, board, cost, {}, cache));
    expect_same_skip(resumed, skip_loop(kHead, start, board, cost, cost.cycles * 4999), "to the count's end");
    EXPECT_EQ(resumed.state.r, skip_loop(kHead, start, board, cost, cost.cycles * 100000).state.r);
    EXPECT_EQ(resumable_rounds(first, board, cost, short_budget), 100u) << "no more budget";

    struct Changed {
        const char* what;
        u32 address, value;
    };
    for (const Changed& c :
         {Changed{"the awaited bit is up", kStatus, 0x11}, Changed{"a bit the loop does not test", kStatus, 0x30},
          Changed{"the other register", kOther, 0x2}}) {
        set_up();
        board.periph_word(c.address, c.value);
        EXPECT_EQ(resumable_rounds(first, board, cost, longer), 100u) << c.what;
        // Resumed to where the reads held, the rounds read what they read then.
        ASSERT_TRUE(resume_loop(resumed, first, 100, kHead, start, board, cost, {}, cache)) << c.what;
        set_up();
        expect_same_skip(resumed, first, c.what);
    }
    set_up();
    board.stable = {kStatus};
    EXPECT_EQ(resumable_rounds(first, board, cost, longer), 100u) << "a read its model no longer vouches for";
    board.stable = {kStatus, kOther};

    // A wait that only its flag ends goes on to any budget.
    const Thumb unbounded = loop([](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(EQ, "head"); });
    load(unbounded);
    LoopPathCache other;
    const LoopState waiting = regs({{2, kPeriph}, {3, 1}});
    LoopSkip one;
    skip_loop(one, kHead, waiting, board, cost, cost.cycles, {}, &other, true);
    ASSERT_EQ(one.rounds, 1u);
    EXPECT_EQ(one.most, ~u64{0}) << "a budget of one round looked ahead";
    EXPECT_EQ(resumable_rounds(one, board, cost, cost.cycles * 77777), 77777u);
    EXPECT_EQ(skip_loop(kHead, waiting, board, cost, cost.cycles, {}, &other).most, 1u) << "not looked ahead";
    const LoopSkip uncached = skip_loop(kHead, waiting, board, cost, short_budget);
    EXPECT_FALSE(uncached.reads_known);
    EXPECT_EQ(resumable_rounds(uncached, board, cost, longer), uncached.rounds) << "reads not known: nothing to check";
}

// The caller may read only the registers the loop's code names: the others
// may hold anything in the start and come back as they were.
TEST_F(LoopSkipTest, OnlyTheRegistersItsCodeNamesAreRead) {
    constexpr u32 kStatus = kPeriph + 4;
    board.stable.insert(kStatus);
    board.periph_word(kStatus, 0x10);
    load(loop([](Thumb& t) { t.ldr(1, 2, 4).tst_r(1, 3).b(NE, "exit").subs(0, 1).b(NE, "head"); }));
    LoopPathCache cache;
    EXPECT_EQ(loop_registers(kHead, board, {}, &cache), 0b1111u);
    EXPECT_EQ(cache.size(), 1u) << "the path is kept for the try that follows";
    LoopState full = regs({{0, 300}, {2, kPeriph}, {3, 1}, {4, 44}, {12, 0x1212}});
    full.r[14] = 0x0800'0123;
    LoopState named_only = regs({{0, 300}, {2, kPeriph}, {3, 1}});
    named_only.r[13] = 0;  // not named either
    const u64 budget = ~u64{0} / 2;
    const LoopSkip a = skip_loop(kHead, full, board, cost, budget, {}, &cache);
    const LoopSkip b = skip_loop(kHead, named_only, board, cost, budget, {}, &cache);
    EXPECT_EQ(a.rounds, 299u);
    EXPECT_EQ(b.rounds, a.rounds);
    for (std::size_t i = 0; i < 15; ++i) {
        if (i < 4)
            EXPECT_EQ(b.state.r[i], a.state.r[i]) << "r" << i;
        else
            EXPECT_EQ(b.state.r[i], named_only.r[i]) << "r" << i << " comes back as it was";
    }
    EXPECT_EQ(a.state.r[4], 44u);
    EXPECT_EQ(a.state.r[14], 0x0800'0123u);

    // Code the analyser does not take, or no cache: every register.
    load(loop([](Thumb& t) { t.raw(0xBF30).b("head"); }));  // WFI
    cache.clear();
    EXPECT_EQ(loop_registers(kHead, board, {}, &cache), 0x7FFFu);
    EXPECT_EQ(loop_registers(kHead, board, {}, nullptr), 0x7FFFu);
}

TEST_F(LoopSkipTest, RandomLoopsMatchTheEngine) {
    std::mt19937 rng(20261222);
    auto pick = [&](u32 n) { return static_cast<unsigned>(rng() % n); };
    auto value = [&]() -> u32 {
        switch (pick(5)) {
            case 0: return pick(1000);
            case 1: return 0x7FFFFF00u + pick(512);
            case 2: return 0xFFFFFF00u + pick(512);
            case 3: return 0u - pick(1000);
            default: return static_cast<u32>(rng());
        }
    };
    unsigned skipped = 0, exits_found = 0;
    constexpr unsigned kLoops = 600;
    for (unsigned i = 0; i < kLoops; ++i) {
        std::ostringstream trace;
        // Half plain draws, half a counter in r0 toward a bound in r5 with
        // other work around it (which leaves r0 and r5 alone).
        const bool counter = pick(2);
        const unsigned step = 1 + pick(8);
        const Thumb code = loop([&](Thumb& t) {
            const unsigned length = (counter ? 0 : 1) + pick(counter ? 4 : 6);
            for (unsigned j = 0; j < length; ++j) {
                const unsigned rd = counter ? 1 + pick(4) : pick(6), rn = pick(8), rm = pick(8), imm = 1 + pick(255);
                switch (pick(counter ? 23 : 24)) {
                    case 0: t.adds(rd, imm); break;
                    case 1: t.subs(rd, imm); break;
                    case 2: t.cmp(rd, imm); break;
                    case 3: t.adds_r(rd, rn, rm); break;
                    case 4: t.subs_r(rd, rn, rm); break;
                    case 5: t.cmp_r(rn, rm); break;
                    case 6: t.cmn_r(rn, rm); break;
                    case 7: t.ldr(rd, 6, 4 * pick(4)); break;
                    case 8: t.str(rn, 6, 4 * pick(4)); break;
                    case 9: t.ldrb(rd, 6, 16 + pick(4)); break;
                    case 10: t.strb(rn, 6, 16 + pick(4)); break;
                    case 11: t.ldrh_w(rd, 6, 20 + 2 * pick(2)); break;
                    case 12: t.tst_r(rn, 7); break;
                    case 13: t.add_w(rd, rn, imm); break;
                    case 14: t.movs(rd, imm); break;
                    case 15: t.lsls(rd, rn, pick(32)); break;
                    case 16: t.lsrs(rd, rn, pick(32)); break;
                    case 18: t.ands_r(rd, rm); break;
                    case 19: t.orrs_r(rd, rm); break;
                    case 20: t.muls(rd, rn); break;
                    case 21: t.mvns(rd, rm); break;
                    case 22: t.tst_w_top(rn); break;
                    case 17:
                        t.it(pick(14), pick(2) ? "" : "e").adds(rd, imm);
                        if (pick(2) == 0)
                            t.subs(rd, 1);
                        else
                            t.nop();
                        break;
                    default:
                        if (pick(2))
                            t.nop();
                        else
                            t.b(pick(14), "exit");
                        break;  // 23
                }
            }
            if (counter) {
                if (pick(2))
                    t.adds(0, step);
                else
                    t.subs(0, step);
                switch (pick(4)) {
                    case 0: t.cmp_r(0, 5); break;
                    case 1: t.cmn_r(0, 5); break;
                    case 2: t.subs_w(1, 0, 5); break;
                    default: break;  // the flags of the step itself
                }
            }
            t.b(pick(14), "head");
        });
        const u32 bound = value();
        const u32 distance = step * pick(6000);
        LoopState start = regs({{0, pick(2) ? bound + distance : bound - distance},
                                {1, value()},
                                {2, value()},
                                {3, value()},
                                {4, value()},
                                {5, counter ? bound : value()},
                                {6, kData},
                                {7, 1u << pick(32)}},
                               static_cast<u32>(pick(16)) << 28);
        if (counter && pick(3) == 0) start.r[5] = 0u - start.r[5];  // CMN's bound
        board.ram.assign(kRamSize, 0);
        for (u32 a = 0; a < 24; a += 4) board.ram_word(kData + a, value());
        const u64 budget = cost.cycles * (1 + pick(8000)) + pick(static_cast<u32>(cost.cycles));
        load(code);
        for (std::size_t b = 0; b < 24; b += 2)
            trace << std::hex << " " << (board.flash[0x100 + b] | board.flash[0x101 + b] << 8);
        SCOPED_TRACE("loop " + std::to_string(i) + ":" + trace.str());

        const LoopSkip s = skip(code, start, budget);
        if (s.rounds > 1) ++skipped;
        bool left = false;
        const u64 ran = engine_rounds(start, s.rounds + 1, left);
        if (s.reason == "the loop ends in the next round" || s.reason == "the loop ends in this round") {
            ++exits_found;
            EXPECT_TRUE(left);
            EXPECT_EQ(ran, s.rounds);
        } else if (s.rounds > 0) {
            EXPECT_GE(ran, s.rounds);
        }
        if (s.budget_spent) {
            EXPECT_EQ(s.rounds, budget / cost.cycles) << "cut by the budget: all of it used";
        }
    }
    // The draw must exercise the skip, not only the refusals.
    EXPECT_GT(skipped, kLoops / 5);
    EXPECT_GT(exits_found, kLoops / 5);
}

// The detector on block streams made up here.
TEST(LoopDetectorTest, OffersAHeadAfterEachWholeRoundWithThatRoundsCost) {
    LoopDetector d;
    EXPECT_FALSE(d.on_block(0x100, 8, 10, 4));  // straight code
    EXPECT_FALSE(d.on_block(0x108, 6, 16, 7));
    EXPECT_FALSE(d.on_block(0x104, 4, 20, 9));  // a backward branch: a head
    EXPECT_FALSE(d.on_block(0x10C, 2, 23, 10));
    const auto round = d.on_block(0x104, 4, 27, 12);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->head, 0x104u);
    EXPECT_EQ(round->cost.cycles, 7u);
    EXPECT_EQ(round->cost.instructions, 3u);
    // The round ran 0x104-0x107 and 0x10C-0x10D.
    LoopSkip skip;
    skip.round = {{0x104, 2, true}, {0x106, 2, true}, {0x10C, 2, true}};
    EXPECT_TRUE(d.same_path(skip));
    skip.round = {{0x104, 4, true}, {0x10C, 2, true}};
    EXPECT_TRUE(d.same_path(skip));
    skip.round = {{0x104, 2, true}, {0x106, 2, true}, {0x10E, 2, true}};
    EXPECT_FALSE(d.same_path(skip)) << "another block";
    skip.round = {{0x104, 2, true}, {0x106, 2, true}};
    EXPECT_FALSE(d.same_path(skip)) << "a block more than the path";

    // Another backward target takes the place of the head.
    EXPECT_FALSE(d.on_block(0x0F0, 4, 30, 14));
    EXPECT_FALSE(d.on_block(0x104, 4, 34, 16));
    EXPECT_TRUE(d.on_block(0x0F0, 4, 38, 18));
    // A skip applied there moves the round's start on by its cycles.
    LoopSkip applied;
    applied.rounds = 3;
    applied.cycles = 24;
    applied.instructions = 12;
    d.tried(0x0F0, applied);
    const auto after = d.on_block(0x0F0, 4, 38 + 24 + 8, 18 + 12 + 4);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->cost.cycles, 8u);
    EXPECT_EQ(after->cost.instructions, 4u);

    // A block that ends by branching back into itself (its entry code, then
    // the loop): the loop's block is a head when first entered, and the
    // round after it is offered.
    EXPECT_FALSE(d.on_block(0x200, 12, 50, 20));  // 0x200-0x20B, the branch at 0x20A goes to 0x204
    EXPECT_FALSE(d.on_block(0x204, 8, 55, 23));
    EXPECT_TRUE(d.on_block(0x204, 8, 60, 26));
}

TEST(LoopDetectorTest, ALoopsLastRoundOrAnEventWithinItMakesNoWait) {
    LoopDetector d;
    std::uint64_t t = 0;
    auto block = [&](std::uint32_t at) {
        t += 5;
        return d.on_block(at, 4, t, t).has_value();
    };
    LoopSkip ending;
    ending.transient = true;
    ending.reason = "the loop ends in this round";
    EXPECT_FALSE(block(0x200));  // the head
    ASSERT_TRUE(block(0x200));
    d.tried(0x200, ending);
    // It did leave: other code, then the loop entered again.
    EXPECT_FALSE(block(0x300));
    EXPECT_FALSE(block(0x100));
    EXPECT_FALSE(block(0x300));
    EXPECT_FALSE(block(0x200));  // a backward branch to it: its head again
    EXPECT_TRUE(block(0x200)) << "tried at its first round again";
    d.tried(0x200, ending);
    EXPECT_TRUE(block(0x200)) << "and at the next after one such refusal";
    d.tried(0x200, ending);
    // Two in a row at one head: the round did not leave; it waits as any refusal.
    EXPECT_FALSE(block(0x200));
    EXPECT_TRUE(block(0x200));
    LoopSkip done;
    done.rounds = 5;
    d.tried(0x200, done);
    EXPECT_TRUE(block(0x200));
    d.tried(0x200, ending);
    EXPECT_TRUE(block(0x200)) << "a skip between starts the count again";

    // A skip the budget cut short: the event due comes within the next
    // round, which is not tried; the one after it is.
    LoopSkip cut = done;
    cut.budget_spent = true;
    d.tried(0x200, cut);
    EXPECT_FALSE(block(0x200));
    EXPECT_TRUE(block(0x200));
    // An event its last round already passed: the next round sees it.
    d.tried(0x200, cut, true);
    EXPECT_TRUE(block(0x200));
    // The wait is for the round after the skip: a loop left and entered
    // again is tried at its first round.
    d.tried(0x200, cut);
    EXPECT_FALSE(block(0x300));
    EXPECT_FALSE(block(0x200));  // its head again
    EXPECT_TRUE(block(0x200));
}

TEST(LoopDetectorTest, RefusalsWaitLongerEachTimeAndForGoodUntilTheCodeChanges) {
    LoopDetector d;
    std::uint64_t t = 0;
    auto offered = [&] {
        t += 5;
        return d.on_block(0x200, 4, t, t).has_value();
    };
    LoopSkip refused;
    refused.reason = "a read with effects";
    refused.for_now = true;   // what a model vouches for may change: never held against the route
    EXPECT_FALSE(offered());  // the head
    std::vector<int> pattern;
    for (int i = 0; i < 12; ++i) {
        const bool o = offered();
        pattern.push_back(o);
        if (o) d.tried(0x200, refused);
    }
    EXPECT_EQ(pattern, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0})) << "waits of 1, 2, 4 rounds";
    LoopSkip done;
    done.rounds = 5;
    while (!offered()) {
    }
    d.tried(0x200, done);
    EXPECT_TRUE(offered()) << "a skip ends the waiting";
    LoopSkip never;
    never.never = true;
    d.tried(0x200, never);
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(offered());
    d.forget();
    EXPECT_FALSE(offered());  // the head again
    EXPECT_TRUE(offered());
}

// A refusal the code's own data explains, a few times at one route: that
// route is offered no more, another at the same head still is, and a
// change of the code brings the first back.
TEST(LoopDetectorTest, ARouteRefusedAFewTimesIsOfferedNoMoreAndAnotherStillIs) {
    LoopDetector d;
    std::uint64_t t = 0;
    // A round by the head alone, or by the head and a block after it.
    auto offered = [&](bool longer) {
        t += 5;
        if (longer) d.on_block(0x210, 4, t, t);
        t += 5;
        return d.on_block(0x200, 4, t, t).has_value();
    };
    LoopSkip refused;
    refused.reason = "a bitwise operation on a value that changes from round to round";
    LoopSkip done;
    done.rounds = 5;
    EXPECT_FALSE(offered(false));  // the head
    unsigned tries = 0;
    for (int i = 0; i < 5000; ++i) {
        if (!offered(false)) continue;
        ++tries;
        d.tried(0x200, refused);
    }
    EXPECT_EQ(tries, LoopDetector::kRefusalsPerRoute);
    int rounds = 0;
    while (!offered(true)) ASSERT_LT(++rounds, 2000) << "the other route is offered";
    d.tried(0x200, done);
    for (int i = 0; i < 5000; ++i) ASSERT_FALSE(offered(false)) << "round " << i;
    EXPECT_TRUE(offered(true));
    d.forget();
    EXPECT_FALSE(offered(false));  // the head again
    EXPECT_TRUE(offered(false));
}

// A head whose round of itself alone is given up on says so, once: the core
// may then leave it unseen. A round with a block unseen in it is never
// offered, straight code after one makes no head, and the next backward
// branch makes one as the first block did.
TEST(LoopDetectorTest, AHeadGivenUpOnItselfAloneMayGoUnseenAndNoRoundSpansWhatWasUnseen) {
    LoopDetector d;
    std::uint64_t t = 0;
    auto offered = [&](std::uint32_t at) {
        t += 5;
        return d.on_block(at, 4, t, t).has_value();
    };
    LoopSkip refused;
    refused.reason = "a bitwise operation on a value that changes from round to round";
    // Two heads: one looping through a second block (never quiet), one alone.
    EXPECT_FALSE(offered(0x300));
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(offered(0x310));
        if (offered(0x300)) d.tried(0x300, refused);
        ASSERT_FALSE(d.take_quiet()) << "a round of two blocks, round " << i;
    }
    EXPECT_FALSE(offered(0x200));
    unsigned tries = 0, quiet = 0;
    for (int i = 0; i < 200; ++i) {
        if (offered(0x200)) {
            ++tries;
            d.tried(0x200, refused);
        }
        quiet += d.take_quiet();
    }
    EXPECT_EQ(tries, LoopDetector::kRefusalsPerRoute);
    EXPECT_GT(quiet, 0u);
    EXPECT_FALSE(d.take_quiet()) << "the answer is taken";

    // A loop of 0x100 and 0x110, and a block unseen inside one of its rounds.
    EXPECT_FALSE(offered(0x100));
    EXPECT_FALSE(offered(0x110));
    EXPECT_TRUE(offered(0x100));
    d.tried(0x100, LoopSkip{});  // nothing skipped (no reason: tried again at once)
    EXPECT_FALSE(offered(0x110));
    d.unseen();
    EXPECT_FALSE(offered(0x100)) << "the round had a block unseen";
    EXPECT_FALSE(offered(0x110));
    EXPECT_FALSE(offered(0x100)) << "a backward branch after the unseen block: a head, not a round";
    const std::uint64_t round_start = t;
    EXPECT_FALSE(offered(0x110));
    t += 5;
    const auto round = d.on_block(0x100, 4, t, t);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->cost.cycles, t - round_start);
    // Straight code after an unseen block makes no head of its own.
    d.unseen();
    EXPECT_FALSE(offered(0x400));
    EXPECT_FALSE(offered(0x410));
    EXPECT_FALSE(offered(0x400)) << "a backward branch: the head";
    EXPECT_FALSE(offered(0x410));
    EXPECT_TRUE(offered(0x400));
}

// A miniature of the core: a block hook that counts time and instructions
// (a fixed cost per block), feeds the detector and applies every skip it
// may. Stopped at any board time, it must stand exactly where the same
// engine without skips stands.
class Runner {
public:
    // `routed`: through the detector's own try, which hands the analyser
    // the round's blocks and keeps decoded paths.
    Runner(const Board& board, bool fast, bool routed = false) : board_(board), fast_(fast), routed_(routed) {
        uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map_ptr(uc_, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, board_.flash.data());
        uc_mem_map_ptr(uc_, kRam, kRamSize, UC_PROT_ALL, board_.ram.data());
        uc_mem_map_ptr(uc_, kPeriph, kPeriphSize, UC_PROT_READ | UC_PROT_WRITE, board_.periph.data());
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Runner::on_block), this, 1, 0);
    }
    ~Runner() { uc_close(uc_); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void run(const LoopState& start, u64 until) {
        until_ = until;
        for (int i = 0; i < 13; ++i) uc_reg_write(uc_, UC_ARM_REG_R0 + i, &start.r[static_cast<std::size_t>(i)]);
        uc_reg_write(uc_, UC_ARM_REG_SP, &start.r[13]);
        const uc_err err = uc_emu_start(uc_, kHead | 1, 0xFFFFFFF0u, 0, 0);
        EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
    }
    LoopState state() const {
        LoopState s;
        for (int i = 0; i < 13; ++i) uc_reg_read(uc_, UC_ARM_REG_R0 + i, &s.r[static_cast<std::size_t>(i)]);
        uc_reg_read(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &s.r[14]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &s.xpsr);
        return s;
    }
    u32 pc() const {
        u32 v = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &v);
        return v;
    }
    const Board& board() const { return board_; }
    u64 now = 0, instructions = 0, skipped = 0;

private:
    static void on_block(uc_engine* uc, u64 address, u32 size, void* self_ptr) {
        auto* self = static_cast<Runner*>(self_ptr);
        u32 count = 0;
        for (u32 i = 0; i < size; ++count) {
            const u32 hw = self->board_.read(static_cast<u32>(address) + i, 2);
            i += (hw >> 11) >= 0x1D ? 4 : 2;
        }
        self->now += 2 + count;
        self->instructions += count;
        if (self->now >= self->until_) {
            uc_emu_stop(uc);
            return;
        }
        if (!self->fast_) return;
        const auto round = self->detector_.on_block(static_cast<u32>(address), size, self->now, self->instructions);
        if (!round) return;
        const LoopState start = self->state();
        const u64 budget = self->until_ - self->now - 1;
        LoopSkip s = self->routed_ ? self->detector_.skip(*round, start, self->board_, budget)
                                   : skip_loop(round->head, start, self->board_, round->cost, budget);
        if (s.rounds > 0 && !self->detector_.same_path(s)) s = LoopSkip{};  // the round measured went elsewhere
        self->detector_.tried(round->head, s);
        if (s.rounds == 0) return;
        for (int i = 0; i < 13; ++i) uc_reg_write(uc, UC_ARM_REG_R0 + i, &s.state.r[static_cast<std::size_t>(i)]);
        uc_reg_write(uc, UC_ARM_REG_SP, &s.state.r[13]);
        uc_reg_write(uc, UC_ARM_REG_LR, &s.state.r[14]);
        uc_reg_write(uc, UC_ARM_REG_XPSR, &s.state.xpsr);
        for (const auto& w : s.writes) uc_mem_write(uc, w.address, &w.value, w.size);
        for (const auto& f : s.fills)
            for (u64 i = 0; i < f.count; ++i) {
                const u32 v = f.value_at(i);
                uc_mem_write(uc, f.slot(i), &v, f.size);
            }
        self->now += s.cycles;
        self->instructions += s.instructions;
        self->skipped += s.rounds;
    }

    Board board_;
    bool fast_, routed_;
    uc_engine* uc_ = nullptr;
    u64 until_ = 0;
    LoopDetector detector_;
};

// Two runs of the same program stopped at the same board time, one with
// skips and one without: the same in time, count, PC, registers, flags and RAM.
void expect_same_stop(Runner& fast, Runner& slow) {
    EXPECT_EQ(fast.now, slow.now);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.pc(), slow.pc());
    const LoopState a = fast.state(), b = slow.state();
    for (std::size_t r = 0; r < 15; ++r) EXPECT_EQ(a.r[r], b.r[r]) << "r" << r;
    EXPECT_EQ(a.xpsr, b.xpsr);
    EXPECT_TRUE(fast.board().ram == slow.board().ram) << "RAM differs";
}

TEST_F(LoopSkipTest, AProgramOfLoopsStopsInTheSameStateWithSkipsAsWithout) {
    Thumb t;
    t.label("down");  // a register count
    t.subs(0, 1).b(NE, "down").movs(1, 0);
    t.label("ram");  // a RAM counter with a signed bound beside it
    t.ldr(3, 2, 0).adds(3, 3).str(3, 2, 0).adds(1, 1).cmp_r(1, 5).b(LT, "ram");
    t.label("poll");  // a bounded poll of a stable status, which times out
    t.ldr(4, 6, 4).tst_r(4, 7).b(NE, "done").subs(5, 1).b(NE, "poll");
    t.label("done");
    t.movs(0, 200);
    t.label("it");  // a conditional add by an IT block, a byte counter in RAM
    t.ldrb(3, 2, 8).cmp(0, 100).it(HI).adds(3, 1).strb(3, 2, 8).subs(0, 1).b(NE, "it");
    t.label("end");
    t.b("end");  // parked
    board.load(t.finish());
    board.stable.insert(kPeriph + 4);
    board.periph_word(kPeriph + 4, 0x10);
    const LoopState start = regs({{0, 30000}, {2, kData}, {5, 12000}, {6, kPeriph}, {7, 1}});

    std::mt19937 rng(7);
    std::vector<u64> stops{1, 50, 60001, 150000, 400000, 1000000};
    for (int i = 0; i < 12; ++i) stops.push_back(rng() % 400000);
    for (const u64 stop : stops) {
        SCOPED_TRACE("stopped at " + std::to_string(stop));
        Runner slow(board, false), fast(board, true);
        slow.run(start, stop);
        fast.run(start, stop);
        expect_same_stop(fast, slow);
        if (stop >= 400000) {
            EXPECT_GT(fast.skipped, 50000u) << "the loops were fast-forwarded";
        }
    }
}

TEST_F(LoopSkipTest, TakenBranchesAndWalkingStoresStopInTheSameStateWithSkipsAsWithout) {
    Thumb t;
    t.label("scan");  // a RAM count up to a signed bound, staying by a taken BLT to its body
    t.ldr(3, 2, 0).adds(3, 1).str(3, 2, 0).cmp_r(3, 5).b(LT, "body").b("filling").label("body");
    t.adds(1, 1).b("scan");
    t.label("filling");
    t.movs(0, 250);
    t.label("fill");  // words filled upward with the count so far, growing by two
    t.str(1, 6, 0).adds(6, 4).adds(1, 2).subs(0, 1).b(NE, "fill");
    t.label("end");
    t.b("end");  // parked
    board.load(t.finish());
    board.ram_word(kData, static_cast<u32>(-20000));
    const LoopState start = regs({{2, kData}, {5, 30000}, {6, kData + 0x100}});

    std::mt19937 rng(11);
    std::vector<u64> stops{1, 40, 20000, 200000, 450000, 451000, 452000, 600000};
    for (int i = 0; i < 12; ++i) stops.push_back(rng() % 460000);
    for (const u64 stop : stops) {
        SCOPED_TRACE("stopped at " + std::to_string(stop));
        Runner slow(board, false), fast(board, true, true);
        slow.run(start, stop);
        fast.run(start, stop);
        expect_same_stop(fast, slow);
        if (stop >= 600000) {
            EXPECT_GT(fast.skipped, 49000u) << "both loops were fast-forwarded";
        }
    }
}

}  // namespace
}  // namespace tw
