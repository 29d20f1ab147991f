/*
 * Shows the exception model's state as the processor's system registers and turns CPU writes to
 * them into calls on that model. In the interrupt and system control blocks a write hook passes
 * the change to the model, the model's change callback marks the view stale, and the next read,
 * write or peek has show() rebuild the stored registers first. The identification and software
 * trigger blocks keep no such view. The last class owns the blocks and, on reset, publishes both
 * views again.
 */
#include "core/system_control.h"

#include <algorithm>
#include <array>

namespace tw {

namespace {
using enum Access;

constexpr const char* kNoDeepSleep = "deep sleep sleeps as sleep: the clocks run on (no Stop or Standby mode)";
constexpr const char* kPrivileged = "the core runs privileged throughout: nothing is refused to Thread mode";
constexpr const char* kNoTraps = "the engine does not trap these accesses";
constexpr const char* kCoreTuning = "it changes the core's timing only, which the cycle table does not follow";

constexpr Register kIdTable[] = {
    // Lines in groups of 32, less one: two groups hold the chip's 43.
    {"ICTR", 0x04, 0x00000001, {{"INTLINESNUM", 0, 4, r}}},
    {"ACTLR",
     0x08,
     0x00000000,
     {{"DISMCYCINT", 0, 1, rw, kCoreTuning},
      {"DISDEFWBUF", 1, 1, rw, kCoreTuning},
      {"DISFOLD", 2, 1, rw, kCoreTuning}}},
};

// One NVIC bit register of each kind per 32 lines; the second holds lines
// 32-42. The registers read as the model's state, whatever kind of write
// changes it (set by 1s, cleared by 1s).
constexpr Register bits_register(std::string_view name, std::uint32_t offset, std::string_view field, unsigned lines) {
    // Declared read-only so that a write stores nothing by itself: the hook gets the written 1s,
    // and the stored word comes from show().
    return {name, offset, 0, {{field, 0, lines, r}}};
}

constexpr std::array<std::string_view, 44> kPriorityNames = {
    "PRI_0",  "PRI_1",  "PRI_2",  "PRI_3",  "PRI_4",  "PRI_5",  "PRI_6",  "PRI_7",  "PRI_8",  "PRI_9",  "PRI_10",
    "PRI_11", "PRI_12", "PRI_13", "PRI_14", "PRI_15", "PRI_16", "PRI_17", "PRI_18", "PRI_19", "PRI_20", "PRI_21",
    "PRI_22", "PRI_23", "PRI_24", "PRI_25", "PRI_26", "PRI_27", "PRI_28", "PRI_29", "PRI_30", "PRI_31", "PRI_32",
    "PRI_33", "PRI_34", "PRI_35", "PRI_36", "PRI_37", "PRI_38", "PRI_39", "PRI_40", "PRI_41", "PRI_42", "PRI_43"};
constexpr std::array<std::string_view, 11> kIprNames = {"IPR0", "IPR1", "IPR2", "IPR3", "IPR4", "IPR5",
                                                        "IPR6", "IPR7", "IPR8", "IPR9", "IPR10"};

// Four lines a word, the top 4 bits of each byte implemented.
constexpr Register priority_register(unsigned word) {
    Register reg{kIprNames[word], Nvic::IPR + 4 * word, 0, {}};
    for (unsigned i = 0; i < 4 && 4 * word + i < Nvic::kLines; ++i)
        reg.fields.items[reg.fields.count++] = {kPriorityNames[4 * word + i], 8 * i + 4, 4, rw};
    return reg;
}

// Built at compile time with static storage, which matters because the register file keeps
// pointers to the rows. The priority words follow the ten bit registers, hence index 10 + w.
constexpr auto kNvicTable = [] {
    constexpr unsigned kHigh = Nvic::kLines - 32;
    std::array<Register, 10 + 11> t{
        bits_register("ISER0", Nvic::ISER, "SETENA", 32),  bits_register("ISER1", Nvic::ISER + 4, "SETENA", kHigh),
        bits_register("ICER0", Nvic::ICER, "CLRENA", 32),  bits_register("ICER1", Nvic::ICER + 4, "CLRENA", kHigh),
        bits_register("ISPR0", Nvic::ISPR, "SETPEND", 32), bits_register("ISPR1", Nvic::ISPR + 4, "SETPEND", kHigh),
        bits_register("ICPR0", Nvic::ICPR, "CLRPEND", 32), bits_register("ICPR1", Nvic::ICPR + 4, "CLRPEND", kHigh),
        bits_register("IABR0", Nvic::IABR, "ACTIVE", 32),  bits_register("IABR1", Nvic::IABR + 4, "ACTIVE", kHigh),
    };
    for (unsigned w = 0; w < 11; ++w) t[10 + w] = priority_register(w);
    return t;
}();

using Scb = SystemControlBlock;
// Here r means that the register file leaves the field alone, not that software cannot change it:
// PRIGROUP and the SHCSR bits are r, yet their write hooks pass the written value to the exception
// model and show() stores the outcome.
constexpr Register kScbTable[] = {
    {"CPUID",
     Scb::CPUID,
     Scb::kCpuid,
     {{"Revision", 0, 4, r},
      {"PartNo", 4, 12, r},
      {"Constant", 16, 4, r},
      {"Variant", 20, 4, r},
      {"Implementer", 24, 8, r}}},
    {"ICSR",
     Scb::ICSR,
     0x00000000,
     {{"VECTACTIVE", 0, 9, r},
      {"RETTOBASE", 11, 1, r},
      {"VECTPENDING", 12, 10, r},
      {"ISRPENDING", 22, 1, r},
      {"ISRPREEMPT", 23, 1, r},
      {"PENDSTCLR", 25, 1, w},
      {"PENDSTSET", 26, 1, r},
      {"PENDSVCLR", 27, 1, w},
      {"PENDSVSET", 28, 1, r},
      {"NMIPENDSET", 31, 1, r}}},
    // Bit 29 chooses the code or the SRAM region.
    {"VTOR", Scb::VTOR, 0x00000000, {{"TBLOFF", 9, 21, rw}}},
    {"AIRCR",
     Scb::AIRCR,
     0xFA050000,
     {{"VECTRESET", 0, 1, w, "a reset of the core alone is a debugger's"},
      {"VECTCLRACTIVE", 1, 1, w},
      {"SYSRESETREQ", 2, 1, w},
      {"PRIGROUP", 8, 3, r},
      {"ENDIANESS", 15, 1, r},
      {"VECTKEY", 16, 16, r}}},
    {"SCR",
     Scb::SCR,
     0x00000000,
     {{"SLEEPONEXIT", 1, 1, rw}, {"SLEEPDEEP", 2, 1, rw, kNoDeepSleep}, {"SEVONPEND", 4, 1, rw}}},
    {"CCR",
     Scb::CCR,
     0x00000200,
     {{"NONBASETHRDENA", 0, 1, rw},
      {"USERSETMPEND", 1, 1, rw, kPrivileged},
      {"UNALIGN_TRP", 3, 1, rw, kNoTraps},
      {"DIV_0_TRP", 4, 1, rw, kNoTraps},
      {"BFHFNMIGN", 8, 1, rw, "a BusFault at priority -1 or -2 locks the core up"},
      {"STKALIGN", 9, 1, rw}}},
    {"SHPR1", Scb::SHPR1, 0x00000000, {{"PRI_4", 4, 4, rw}, {"PRI_5", 12, 4, rw}, {"PRI_6", 20, 4, rw}}},
    {"SHPR2", Scb::SHPR2, 0x00000000, {{"PRI_11", 28, 4, rw}}},
    {"SHPR3", Scb::SHPR3, 0x00000000, {{"PRI_12", 4, 4, rw}, {"PRI_14", 20, 4, rw}, {"PRI_15", 28, 4, rw}}},
    {"SHCSR",
     Scb::SHCSR,
     0x00000000,
     {{"MEMFAULTACT", 0, 1, r},
      {"BUSFAULTACT", 1, 1, r},
      {"USGFAULTACT", 3, 1, r},
      {"SVCALLACT", 7, 1, r},
      {"MONITORACT", 8, 1, r},
      {"PENDSVACT", 10, 1, r},
      {"SYSTICKACT", 11, 1, r},
      {"USGFAULTPENDED", 12, 1, r},
      {"MEMFAULTPENDED", 13, 1, r},
      {"BUSFAULTPENDED", 14, 1, r},
      {"SVCALLPENDED", 15, 1, r},
      {"MEMFAULTENA", 16, 1, r},
      {"BUSFAULTENA", 17, 1, r},
      {"USGFAULTENA", 18, 1, r}}},
    // Written 1s clear their bits (the write hook).
    {"CFSR",
     Scb::CFSR,
     0x00000000,
     {{"IACCVIOL", 0, 1, r},
      {"DACCVIOL", 1, 1, r},
      {"MUNSTKERR", 3, 1, r},
      {"MSTKERR", 4, 1, r},
      {"MMARVALID", 7, 1, r},
      {"IBUSERR", 8, 1, r},
      {"PRECISERR", 9, 1, r},
      {"IMPRECISERR", 10, 1, r},
      {"UNSTKERR", 11, 1, r},
      {"STKERR", 12, 1, r},
      {"BFARVALID", 15, 1, r},
      {"UNDEFINSTR", 16, 1, r},
      {"INVSTATE", 17, 1, r},
      {"INVPC", 18, 1, r},
      {"NOCP", 19, 1, r},
      {"UNALIGNED", 24, 1, r},
      {"DIVBYZERO", 25, 1, r}}},
    {"HFSR", Scb::HFSR, 0x00000000, {{"VECTTBL", 1, 1, r}, {"FORCED", 30, 1, r}, {"DEBUGEVT", 31, 1, r}}},
    {"DFSR",
     Scb::DFSR,
     0x00000000,
     {{"HALTED", 0, 1, r}, {"BKPT", 1, 1, r}, {"DWTTRAP", 2, 1, r}, {"VCATCH", 3, 1, r}, {"EXTERNAL", 4, 1, r}}},
    {"MMFAR", Scb::MMFAR, 0x00000000, {{"ADDRESS", 0, 32, rw}}},
    {"BFAR", Scb::BFAR, 0x00000000, {{"ADDRESS", 0, 32, rw}}},
    {"AFSR", Scb::AFSR, 0x00000000, {}},
};

constexpr Register kStirTable[] = {{"STIR", 0x00, 0x00000000, {{"INTID", 0, 9, w}}}};

constexpr unsigned kIrq0 = exc::kFirstInterrupt;

// The bit of `number` in a word holding 32 lines from `first`.
std::uint32_t line_bits(const ExceptionModel& e, unsigned first, bool (ExceptionModel::*state)(unsigned) const) {
    std::uint32_t bits = 0;
    for (unsigned i = 0; i < 32 && first + i < kIrq0 + Nvic::kLines; ++i)
        if ((e.*state)(first + i)) bits |= 1u << i;
    return bits;
}

}  // namespace

SystemControlId::SystemControlId(Diagnostics& diag) : RegisterBlock("SCS", kBase, 0x10, kIdTable, diag) {}

ExceptionStateView::ExceptionStateView(std::string name, std::uint32_t base, std::uint32_t size,
                                       std::span<const Register> table, Diagnostics& diag, ExceptionModel& exceptions)
    : RegisterBlock(std::move(name), base, size, table, diag), exceptions_(exceptions) {
    // The callback holds `this`, so the view must live as long as the model may call it. It only
    // sets a flag, so many changes between two accesses cost one rebuild.
    exceptions_.on_change([this] { stale_ = true; });
}

void ExceptionStateView::bring_up_to_date() const {
    // The registers are a view of the model's state, kept as data.
    if (stale_) const_cast<ExceptionStateView*>(this)->publish();
}

void ExceptionStateView::publish() {
    // Cleared first, so that a change announced while show() runs still marks the view stale.
    stale_ = false;
    show(exceptions_);
}

std::uint32_t ExceptionStateView::read(std::uint32_t offset) {
    bring_up_to_date();
    return RegisterBlock::read(offset);
}

void ExceptionStateView::write(std::uint32_t offset, std::uint32_t value) {
    // The refresh comes first because the register file keeps the bits a write may not change and
    // hands the hook the old value; both have to come from the model's present state.
    bring_up_to_date();
    RegisterBlock::write(offset, value);
}

std::uint32_t ExceptionStateView::peek(std::uint32_t offset) const {
    bring_up_to_date();
    return RegisterBlock::peek(offset);
}

Nvic::Nvic(Diagnostics& diag, ExceptionModel& exceptions)
    : ExceptionStateView("NVIC", kBase, 0xC00, kNvicTable, diag, exceptions) {
    for (unsigned word = 0; word < 2; ++word) {
        const unsigned first = kIrq0 + 32 * word;
        const auto for_each_line = [first](std::uint32_t written, auto&& fn) {
            for (unsigned i = 0; i < 32 && first + i < kIrq0 + kLines; ++i)
                if (written & (1u << i)) fn(first + i);
        };
        regs_.on_write(ISER + 4 * word, [this, for_each_line](std::uint32_t written, std::uint32_t) {
            for_each_line(written, [this](unsigned n) { exceptions_.set_enabled(n, true); });
        });
        regs_.on_write(ICER + 4 * word, [this, for_each_line](std::uint32_t written, std::uint32_t) {
            for_each_line(written, [this](unsigned n) { exceptions_.set_enabled(n, false); });
        });
        regs_.on_write(ISPR + 4 * word, [this, for_each_line](std::uint32_t written, std::uint32_t) {
            for_each_line(written, [this](unsigned n) { exceptions_.set_pending(n, true); });
        });
        regs_.on_write(ICPR + 4 * word, [this, for_each_line](std::uint32_t written, std::uint32_t) {
            for_each_line(written, [this](unsigned n) { exceptions_.set_pending(n, false); });
        });
    }
    for (unsigned word = 0; word < 11; ++word)
        regs_.on_write(IPR + 4 * word, [this, word](std::uint32_t, std::uint32_t) {
            const std::uint32_t value = regs_.get(IPR + 4 * word);
            for (unsigned i = 0; i < 4 && 4 * word + i < kLines; ++i)
                exceptions_.set_priority(kIrq0 + 4 * word + i, value >> (8 * i));
        });
}

void Nvic::show(const ExceptionModel& e) {
    for (unsigned word = 0; word < 2; ++word) {
        const unsigned first = kIrq0 + 32 * word;
        const std::uint32_t enabled = line_bits(e, first, &ExceptionModel::enabled);
        const std::uint32_t pending = line_bits(e, first, &ExceptionModel::pending);
        // Both registers of a set and clear pair read as the same state. set() runs no hook, so
        // publishing does not feed back into the model.
        regs_.set(ISER + 4 * word, enabled);
        regs_.set(ICER + 4 * word, enabled);
        regs_.set(ISPR + 4 * word, pending);
        regs_.set(ICPR + 4 * word, pending);
        regs_.set(IABR + 4 * word, line_bits(e, first, &ExceptionModel::active));
    }
    for (unsigned word = 0; word < 11; ++word) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < 4 && 4 * word + i < kLines; ++i)
            value |= static_cast<std::uint32_t>(e.priority(kIrq0 + 4 * word + i)) << (8 * i);
        regs_.set(IPR + 4 * word, value);
    }
}

namespace {

// SHCSR's bits: an exception's active, pending and enable bits.
struct HandlerBits {
    unsigned number;
    int active, pending, enable;  // bit numbers, -1 for none
};
// The SHCSR write hook and show() both walk this table, so a row changed here changes both
// directions. UsageFault, for example, has active bit 3, pending bit 12 and enable bit 18.
constexpr HandlerBits kShcsr[] = {
    {exc::kMemManage, 0, 13, 16},    {exc::kBusFault, 1, 14, 17}, {exc::kUsageFault, 3, 12, 18}, {exc::kSvc, 7, 15, -1},
    {exc::kDebugMonitor, 8, -1, -1}, {exc::kPendSv, 10, -1, -1},  {exc::kSysTick, 11, -1, -1},
};

// SHPR1-3: four exceptions a word from 4, the byte of each.
constexpr unsigned kShprFirst = exc::kMemManage;

// Keeps bits 9 to 29, the TBLOFF field, so the table address is a multiple of 512: 0x08004321
// becomes 0x08004200.
constexpr std::uint32_t kVtorMask = 0x3FFFFE00;
constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05;
constexpr std::uint32_t kPendStClr = 1u << 25, kPendStSet = 1u << 26, kPendSvClr = 1u << 27, kPendSvSet = 1u << 28,
                        kNmiPendSet = 1u << 31;

}  // namespace

SystemControlBlock::SystemControlBlock(Diagnostics& diag, ExceptionModel& exceptions,
                                       std::function<void()> system_reset)
    : ExceptionStateView("SCB", kBase, 0x90, kScbTable, diag, exceptions), system_reset_(std::move(system_reset)) {
    // The steps run in order, so a write with both the set and the clear bit of PendSV or SysTick
    // ends with the clear. NMI has no clear bit here.
    regs_.on_write(ICSR, [this](std::uint32_t written, std::uint32_t) {
        if (written & kNmiPendSet) exceptions_.set_pending(exc::kNmi, true);
        if (written & kPendSvSet) exceptions_.set_pending(exc::kPendSv, true);
        if (written & kPendSvClr) exceptions_.set_pending(exc::kPendSv, false);
        if (written & kPendStSet) exceptions_.set_pending(exc::kSysTick, true);
        if (written & kPendStClr) exceptions_.set_pending(exc::kSysTick, false);
        // The write rule has stored PENDSTCLR and PENDSVCLR, which are write-only; rebuilding at
        // once removes them even when the model had nothing to change.
        publish();
    });
    regs_.on_write(VTOR,
                   [this](std::uint32_t written, std::uint32_t) { exceptions_.set_vector_table(written & kVtorMask); });
    regs_.on_write(AIRCR, [this](std::uint32_t written, std::uint32_t) {
        // Without the key the write is ignored.
        if ((written >> 16) != kVectKey) return;
        // The group is taken from each write that has the key, so 0x05FA0004 asks for a reset and
        // also sets the group to 0, while 0x05FA0500 sets it to 5.
        exceptions_.set_priority_group((written >> 8) & 7u);
        if (written & (1u << 1)) exceptions_.clear_active();
        publish();
        // The reset request comes last, so publish() cannot overwrite what the callback does to
        // the registers. With no callback given, the request does nothing.
        if ((written & (1u << 2)) && system_reset_) system_reset_();
    });
    regs_.on_write(SCR, [this](std::uint32_t, std::uint32_t) {
        // show() does not rebuild SCR or CCR: the stored register holds the CPU's value and the
        // model gets the bits passed on here, SLEEPONEXIT (bit 1) and then SEVONPEND (bit 4).
        const std::uint32_t scr = regs_.get(SCR);
        exceptions_.set_sleep_control((scr & (1u << 1)) != 0, (scr & (1u << 4)) != 0);
    });
    regs_.on_write(CCR, [this](std::uint32_t, std::uint32_t) {
        const std::uint32_t ccr = regs_.get(CCR);
        exceptions_.set_nonbase_thread(ccr & 1u);
        exceptions_.set_stack_align(ccr & (1u << 9));
    });
    for (const Offset shpr : {SHPR1, SHPR2, SHPR3})
        regs_.on_write(shpr, [this, shpr](std::uint32_t, std::uint32_t) {
            const std::uint32_t value = regs_.get(shpr);
            // SHPR1, SHPR2 and SHPR3 start at exceptions 4, 8 and 12. Bytes with no field in the
            // table are stored as 0 and passed on as 0. Writing 0xA0000000 to SHPR2 gives
            // exception 11 priority 0xA0.
            const unsigned first = kShprFirst + 4 * ((shpr - SHPR1) / 4);
            for (unsigned i = 0; i < 4; ++i) exceptions_.set_priority(first + i, value >> (8 * i));
        });
    regs_.on_write(SHCSR, [this](std::uint32_t written, std::uint32_t) {
        // A 0 counts as much as a 1: writing just 0x00010000 enables MemManage, but also turns off
        // the active state of all seven handlers and every pending and other enable bit in the
        // table. Software that wants to keep them has to read, modify and write back.
        for (const HandlerBits& h : kShcsr) {
            if (h.active >= 0) exceptions_.set_active(h.number, written & (1u << h.active));
            if (h.pending >= 0) exceptions_.set_pending(h.number, written & (1u << h.pending));
            if (h.enable >= 0) exceptions_.set_enabled(h.number, written & (1u << h.enable));
        }
    });
    regs_.on_write(CFSR, [this](std::uint32_t written, std::uint32_t) { exceptions_.clear_fault_status(written, 0); });
    regs_.on_write(HFSR, [this](std::uint32_t written, std::uint32_t) { exceptions_.clear_fault_status(0, written); });
    regs_.on_write(MMFAR, [this](std::uint32_t written, std::uint32_t) {
        // The model takes both addresses in one call, so the one not written is passed back
        // unchanged.
        exceptions_.set_fault_addresses(written, exceptions_.fault_status().bfar);
    });
    regs_.on_write(BFAR, [this](std::uint32_t written, std::uint32_t) {
        exceptions_.set_fault_addresses(exceptions_.fault_status().mmfar, written);
    });
}

void SystemControlBlock::show(const ExceptionModel& e) {
    const unsigned active = e.current();
    std::uint32_t icsr = active;
    // RETTOBASE: no exception active but the one in IPSR (in Thread mode, none), as the Cortex-M3 TRM gives it.
    if (e.one_active()) icsr |= 1u << 11;
    // The exception number goes into bits 12 to 21: if the highest pending one is 21, this adds
    // 0x15000.
    icsr |= (e.highest_pending() & 0x3FFu) << 12;
    for (unsigned n = kIrq0; n < kIrq0 + Nvic::kLines; ++n)
        if (e.pending(n)) icsr |= 1u << 22;  // ISRPENDING
    if (e.pending(exc::kSysTick)) icsr |= kPendStSet;
    if (e.pending(exc::kPendSv)) icsr |= kPendSvSet;
    if (e.pending(exc::kNmi)) icsr |= kNmiPendSet;
    regs_.set(ICSR, icsr);
    regs_.set(VTOR, e.vector_table());
    regs_.set(AIRCR, kVectKeyStat << 16 | e.priority_group() << 8);
    for (const Offset shpr : {SHPR1, SHPR2, SHPR3}) {
        const unsigned first = kShprFirst + 4 * ((shpr - SHPR1) / 4);
        std::uint32_t value = 0;
        // A negative priority counts as 0, since -1 widened to 32 bits would fill the higher bytes
        // as well.
        for (unsigned i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(std::max(e.priority(first + i), 0)) << (8 * i);
        // set() obeys no field limits, so the mask has to match the fields in kScbTable: the low
        // three bytes for SHPR1, the top one for SHPR2, and bytes 0, 2 and 3 for SHPR3.
        regs_.set(shpr, value & (shpr == SHPR1 ? 0x00F0F0F0u : shpr == SHPR2 ? 0xF0000000u : 0xF0F000F0u));
    }
    std::uint32_t shcsr = 0;
    for (const HandlerBits& h : kShcsr) {
        if (h.active >= 0 && e.active(h.number)) shcsr |= 1u << h.active;
        if (h.pending >= 0 && e.pending(h.number)) shcsr |= 1u << h.pending;
        if (h.enable >= 0 && e.enabled(h.number)) shcsr |= 1u << h.enable;
    }
    regs_.set(SHCSR, shcsr);
    const ExceptionModel::FaultStatus& status = e.fault_status();
    regs_.set(CFSR, status.cfsr);
    regs_.set(HFSR, status.hfsr);
    regs_.set(MMFAR, status.mmfar);
    regs_.set(BFAR, status.bfar);
}

SoftwareTrigger::SoftwareTrigger(Diagnostics& diag, ExceptionModel& exceptions)
    : RegisterBlock("STIR", kBase, 0x100, kStirTable, diag) {
    regs_.on_write(0x00, [&exceptions](std::uint32_t written, std::uint32_t) {
        // INTID reaches 511, but numbers beyond the last line are ignored: 42 pends a line, 43
        // does nothing. The model is captured by reference and must outlive this block's use.
        const unsigned line = written & 0x1FFu;
        if (line < Nvic::kLines) exceptions.set_pending(kIrq0 + line, true);
    });
}

}  // namespace tw

namespace tw {

SystemControlSpace::SystemControlSpace(Diagnostics& diag, Scheduler& time, ExceptionModel& exceptions,
                                       std::function<void()> system_reset)
    : id_(diag),
      systick_(diag, time, exceptions),
      nvic_(diag, exceptions),
      scb_(diag, exceptions, std::move(system_reset)),
      stir_(diag, exceptions),
      dwt_(diag, time),
      debug_(diag, dwt_) {}

void SystemControlSpace::reset() {
    for (Peripheral* block : blocks()) block->reset();
    // RegisterFile::reset() loads the table's values without running hooks or marking a view
    // stale, so both views are rebuilt from the model's state. Publishing before the resets would
    // be undone by them.
    nvic_.publish();
    scb_.publish();
}

}  // namespace tw
