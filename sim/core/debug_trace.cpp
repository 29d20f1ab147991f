/*
 * Describes the registers of the DWT and CoreDebug blocks and keeps the DWT cycle counter. The
 * counter is not ticked: it is stored as a value plus the core cycle at which that value held, and
 * worked out when read. Register writes reach it through hooks that rebase it, and CoreDebug's
 * DEMCR write passes TRCENA on to the DWT, so the two blocks share the counter's enable state.
 * Much of the rest is table data, with notes on fields whose feature is not modelled.
 */
#include "core/debug_trace.h"

#include <array>

namespace tw {

namespace {
using enum Access;

// These texts fill the slot after a field's access mode, so fields that lack the same feature
// share one explanation.
constexpr const char* kNoTrace = "there is no trace output: the ITM and the trace port are not modelled";
constexpr const char* kNoProfiling = "the profiling counters are not modelled: they do not count";
constexpr const char* kNoMatch =
    "a comparator matches nothing here: the debugger's watchpoints are the emulator's own (GDB)";

// The registers ahead of the comparators; kDwtTable copies them first. CYCCNTENA carries no note
// because the cycle counter does work.
constexpr Register kDwtHead[] = {
    {"CTRL",
     Dwt::CTRL,
     0x40000000,  // NUMCOMP 4; the NO* bits 0: every feature is there
     {{"CYCCNTENA", 0, 1, rw},
      {"POSTPRESET", 1, 4, rw, kNoTrace},
      {"POSTINIT", 5, 4, rw, kNoTrace},
      {"CYCTAP", 9, 1, rw, kNoTrace},
      {"SYNCTAP", 10, 2, rw, kNoTrace},
      {"PCSAMPLENA", 12, 1, rw, kNoTrace},
      {"EXCTRCENA", 16, 1, rw, kNoTrace},
      {"CPIEVTENA", 17, 1, rw, kNoProfiling},
      {"EXCEVTENA", 18, 1, rw, kNoProfiling},
      {"SLEEPEVTENA", 19, 1, rw, kNoProfiling},
      {"LSUEVTENA", 20, 1, rw, kNoProfiling},
      {"FOLDEVTENA", 21, 1, rw, kNoProfiling},
      {"CYCEVTENA", 22, 1, rw, kNoTrace},
      {"NOPRFCNT", 24, 1, r},
      {"NOCYCCNT", 25, 1, r},
      {"NOEXTTRIG", 26, 1, r},
      {"NOTRCPKT", 27, 1, r},
      {"NUMCOMP", 28, 4, r}}},
    // Written through the hook; read as worked out from the time.
    {"CYCCNT", Dwt::CYCCNT, 0x00000000, {{"CYCCNT", 0, 32, rw}}},
    {"CPICNT", Dwt::CPICNT, 0x00000000, {{"CPICNT", 0, 8, rw, kNoProfiling}}},
    {"EXCCNT", Dwt::EXCCNT, 0x00000000, {{"EXCCNT", 0, 8, rw, kNoProfiling}}},
    {"SLEEPCNT", Dwt::SLEEPCNT, 0x00000000, {{"SLEEPCNT", 0, 8, rw, kNoProfiling}}},
    {"LSUCNT", Dwt::LSUCNT, 0x00000000, {{"LSUCNT", 0, 8, rw, kNoProfiling}}},
    {"FOLDCNT", Dwt::FOLDCNT, 0x00000000, {{"FOLDCNT", 0, 8, rw, kNoProfiling}}},
    // The PC sampler is trace: it reads 0 here.
    {"PCSR",
     Dwt::PCSR,
     0x00000000,
     {{"EIASAMPLE", 0, 32, r, nullptr, "0, not the sampled PC: the PC sampler is not modelled"}}},
};

// Three names per comparator in the order COMP, MASK, FUNCTION, which kDwtTable indexes as 3 * n,
// 3 * n + 1 and 3 * n + 2.
constexpr std::array<std::string_view, 12> kComparatorNames = {"COMP0",     "MASK0",     "FUNCTION0", "COMP1",
                                                               "MASK1",     "FUNCTION1", "COMP2",     "MASK2",
                                                               "FUNCTION2", "COMP3",     "MASK3",     "FUNCTION3"};

// Built at compile time, so an index past the names or the table stops the build. Comparators are
// 16 bytes apart: for n = 2, COMP2 is at COMP0 + 32, MASK2 at + 36 and FUNCTION2 at + 40, in slots
// kHead + 6 to kHead + 8.
constexpr auto kDwtTable = [] {
    constexpr std::size_t kHead = std::size(kDwtHead);
    std::array<Register, kHead + 3 * Dwt::kComparators> t{};
    for (std::size_t i = 0; i < kHead; ++i) t[i] = kDwtHead[i];
    for (unsigned n = 0; n < Dwt::kComparators; ++n) {
        const std::uint32_t at = Dwt::COMP0 + 16 * n;
        t[kHead + 3 * n] = {kComparatorNames[3 * n], at, 0, {{"COMP", 0, 32, rw}}};
        // The Cortex-M3's mask is 4 bits: up to 2^15 bytes ignored.
        t[kHead + 3 * n + 1] = {kComparatorNames[3 * n + 1], at + 4, 0, {{"MASK", 0, 4, rw}}};
        t[kHead + 3 * n + 2] = {kComparatorNames[3 * n + 2],
                                at + 8,
                                0,
                                {{"FUNCTION", 0, 4, rw, kNoMatch},
                                 {"EMITRANGE", 5, 1, rw},
                                 {"CYCMATCH", 7, 1, rw},
                                 {"DATAVMATCH", 8, 1, rw},
                                 {"DATAVSIZE", 10, 2, rw},
                                 {"DATAVADDR0", 12, 4, rw},
                                 {"DATAVADDR1", 16, 4, rw},
                                 {"MATCHED", 24, 1, rc_r}}};
    }
    return t;
}();

// Ties the constant used in code to the table's bit position, so the two cannot drift apart.
static_assert(field_mask(kDwtTable, Dwt::CTRL, "CYCCNTENA") == Dwt::kCycCntEna);

constexpr const char* kHaltingDebug = "halting debug is the emulator's: its debugger stops the core from outside";
constexpr const char* kVectorCatch = "vector catch halts for a debugger in halting debug, which is the emulator's";
constexpr const char* kNoMonitor = "the DebugMonitor exception is not modelled";

constexpr Register kCoreDebugTable[] = {
    // Software cannot set C_DEBUGEN, and the other control bits need it:
    // as firmware sees it, no debugger is attached and every write is ignored.
    {"DHCSR",
     CoreDebug::DHCSR,
     0x00000000,
     {{"C_DEBUGEN", 0, 1, r},
      {"C_HALT", 1, 1, r},
      {"C_STEP", 2, 1, r},
      {"C_MASKINTS", 3, 1, r},
      {"C_SNAPSTALL", 5, 1, r},
      {"S_REGRDY", 16, 1, r},
      {"S_HALT", 17, 1, r},
      {"S_SLEEP", 18, 1, r},
      {"S_LOCKUP", 19, 1, r},
      {"S_RETIRE_ST", 24, 1, r},
      {"S_RESET_ST", 25, 1, r}}},
    {"DCRSR", CoreDebug::DCRSR, 0x00000000, {{"REGSEL", 0, 5, w, kHaltingDebug}, {"REGWnR", 16, 1, w, kHaltingDebug}}},
    {"DCRDR", CoreDebug::DCRDR, 0x00000000, {{"DBGTMP", 0, 32, rw}}},
    {"DEMCR",
     CoreDebug::DEMCR,
     0x00000000,
     {{"VC_CORERESET", 0, 1, rw, kVectorCatch},
      {"VC_MMERR", 4, 1, rw, kVectorCatch},
      {"VC_NOCPERR", 5, 1, rw, kVectorCatch},
      {"VC_CHKERR", 6, 1, rw, kVectorCatch},
      {"VC_STATERR", 7, 1, rw, kVectorCatch},
      {"VC_BUSERR", 8, 1, rw, kVectorCatch},
      {"VC_INTERR", 9, 1, rw, kVectorCatch},
      {"VC_HARDERR", 10, 1, rw, kVectorCatch},
      {"MON_EN", 16, 1, rw, kNoMonitor},
      {"MON_PEND", 17, 1, rw, kNoMonitor},
      {"MON_STEP", 18, 1, rw, kNoMonitor},
      {"MON_REQ", 19, 1, rw, kNoMonitor},
      {"TRCENA", 24, 1, rw}}},
};

// The DEMCR hook tests kTrcEna, so it must be the bit the table calls TRCENA (bit 24, 0x01000000).
static_assert(field_mask(kCoreDebugTable, CoreDebug::DEMCR, "TRCENA") == CoreDebug::kTrcEna);

}  // namespace

Dwt::Dwt(Diagnostics& diag, Scheduler& time) : RegisterBlock("DWT", kBase, 0x1000, kDwtTable, diag), time_(time) {
    // A CTRL write may change whether the counter runs. Restarting from the present count keeps
    // what was counted so far.
    regs_.on_write(CTRL, [this](std::uint32_t, std::uint32_t) { restart(cycles()); });
    regs_.on_write(CYCCNT, [this](std::uint32_t written, std::uint32_t) { restart(written); });
    regs_.on_read(CYCCNT, [this](std::uint32_t) { return cycles(); });
}

// An origin of 0 does no harm: with running_ false, cycles() returns value_ alone, and restart()
// takes a new origin before counting resumes.
void Dwt::reset_state() {
    trace_enabled_ = false;
    running_ = false;
    value_ = 0;
    origin_ = 0;
}

void Dwt::set_trace_enabled(bool on) {
    if (on == trace_enabled_) return;
    // The count must be taken before restart() replaces the value, origin and running state it is
    // worked out from.
    const std::uint32_t now_value = cycles();
    trace_enabled_ = on;
    restart(now_value);
}

std::uint32_t Dwt::cycles() const {
    if (!running_) return value_;
    // The cast keeps the low 32 bits of the elapsed cycles. From a value of 0xFFFFFFF0, 0x20
    // cycles later reads 0x10.
    return value_ + static_cast<std::uint32_t>(time_.core_cycles() - origin_);  // wraps at 2^32
}

// Makes `value` the count as of now and decides afresh whether it advances. While stopped, the
// count stays at `value`.
void Dwt::restart(std::uint32_t value) {
    value_ = value;
    origin_ = time_.core_cycles();
    running_ = counting();
}

std::uint32_t Dwt::peek(std::uint32_t offset) const {
    // The count comes from the time, not from the stored register.
    if (offset == CYCCNT) return cycles();
    return RegisterBlock::peek(offset);
}

std::optional<std::uint32_t> Dwt::repeat_read(std::uint32_t offset) const {
    // CYCCNT can differ at each read, so no fixed value is offered for it, nor for an offset with
    // no register.
    if (offset == CYCCNT || !regs_.find(offset)) return std::nullopt;
    return RegisterBlock::peek(offset);
}

CoreDebug::CoreDebug(Diagnostics& diag, Dwt& dwt)
    : RegisterBlock("CoreDebug", kBase, 0x10, kCoreDebugTable, diag), dwt_(dwt) {
    // Reads DEMCR back instead of using the hook's arguments. A write that leaves TRCENA as it was
    // returns early in set_trace_enabled() and does not disturb the count.
    regs_.on_write(DEMCR, [this](std::uint32_t, std::uint32_t) { dwt_.set_trace_enabled(regs_.get(DEMCR) & kTrcEna); });
}

void CoreDebug::reset_state() {
    // Works in either order with the DWT's own reset: after it this call returns early, before it
    // the count is only frozen until that reset clears it.
    dwt_.set_trace_enabled(false);
}

}  // namespace tw
