// The register table machinery: what each access kind lets a write change,
// what a read clears, hooks, and the reports of reserved offsets and of
// unmodelled fields.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/format.h"
#include "core/registers.h"
#include "periph/afio.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/rcc.h"
#include "periph/timer.h"
#include "periph/usart.h"

namespace tw {
namespace {

using enum Access;

// One register of each kind, and a mixed one, with a gap at 0x10.
constexpr Register kTable[] = {
    {"CTRL", 0x00, 0x00000005, {{"EN", 0, 1, rw}, {"MODE", 1, 3, rw}, {"FAST", 8, 2, rw, "speed is fixed"}}},
    {"STAT", 0x04, 0x000000F1, {{"READY", 0, 1, r}, {"ERR", 4, 4, rc_w0}}},
    {"DATA", 0x08, 0x00000000, {{"BYTE", 0, 8, w}}},
    {"EVENT", 0x0C, 0x00000300, {{"HIT", 8, 2, rc_r}, {"COUNT", 12, 4, r}}},
    {"MIXED", 0x14, 0xF0000000, {{"LOW", 0, 8, rw}, {"DONE", 8, 4, rc_w1}, {"FLAGS", 28, 4, rc_w0}, {"KEY", 16, 4, w}}},
};

// Each test gets a new fixture, so the count of reports starts at zero and kTable at its reset
// values. The members are built in the order declared: the stream, the diagnostics that print to
// it, then the register file that reports through them. Keep that order, as each one takes the one
// before it in the constructor.
class RegisterFileTest : public ::testing::Test {
protected:
    RegisterFileTest() : diag_(log_), regs_("BLK", 0x400, kTable, diag_) {}
    std::ostringstream log_;
    Diagnostics diag_;
    RegisterFile regs_;
};

TEST_F(RegisterFileTest, WritesChangeOnlyWhatEachAccessKindAllows) {
    struct Case {
        std::uint32_t offset, written, seen;  // seen: what a read returns afterwards
    };
    for (const Case c : {
             Case{0x00, 0xFFFFFFFF, 0x0000030F},                                      // rw fields only
             Case{0x00, 0x00000000, 0x00000000}, Case{0x04, 0x00000000, 0x00000001},  // rc_w0 ERR cleared, r READY kept
             Case{0x04, 0xFFFFFFFF, 0x000000F1},  // writing 1 leaves rc_w0 bits, r READY not changed by the write
             Case{0x04, 0xFFFFFF5F, 0x00000051},  // two ERR bits written 0
             Case{0x08, 0x000001AB, 0x00000000},  // write-only reads 0
             Case{0x0C, 0x0000FFFF, 0x00000300},  // rc_r and r bits are not written
             Case{0x14, 0x5FFF12CD, 0x500000CD},  // rw LOW set, FLAGS bits 29 and 31 cleared, KEY write-only
         }) {
        regs_.reset();
        regs_.write(c.offset, c.written);
        EXPECT_EQ(regs_.peek(c.offset), c.seen) << std::hex << "offset 0x" << c.offset << " written 0x" << c.written;
    }
    // rc_w1: a 1 clears its bit, a 0 leaves it, and no write sets one.
    regs_.reset();
    regs_.set_bits(0x14, 0x00000F00);
    regs_.write(0x14, 0xF0000500);
    EXPECT_EQ(regs_.peek(0x14) & 0xF00u, 0xA00u);
    regs_.write(0x14, 0xF0000000);
    EXPECT_EQ(regs_.peek(0x14) & 0xF00u, 0xA00u);
    EXPECT_EQ(diag_.count(), 1u) << "only FAST, set by the first write, is reported: " << log_.str();
}

// HIT is the rc_r field at bits 8 and 9 (0x300) and COUNT the read-only one from bit 12. A read
// returns the old value and then clears HIT only, so 0x5300 is seen once and 0x5000 after it.
TEST_F(RegisterFileTest, ReadClearsRcRBitsAfterReturningThemAndPeekDoesNot) {
    EXPECT_EQ(regs_.peek(0x0C), 0x300u);
    EXPECT_EQ(regs_.peek(0x0C), 0x300u) << "peek has no effect";
    EXPECT_EQ(regs_.read(0x0C), 0x300u);
    EXPECT_EQ(regs_.read(0x0C), 0x000u);
    // Uses set because a write could change neither field: both HIT and COUNT ignore what is
    // written.
    regs_.set(0x0C, 0x5300u);  // the hardware sets HIT again, and COUNT
    EXPECT_EQ(regs_.read(0x0C), 0x5300u);
    EXPECT_EQ(regs_.read(0x0C), 0x5000u) << "read-only COUNT stays";
}

// read masks out the write-only fields while get returns the stored word. KEY holds 0xA at bits 16
// to 19, so get shows 0xF00A0000 and read 0xF0000000. FLAGS stays at 0xF because ones were written
// to it.
TEST_F(RegisterFileTest, WriteOnlyBitsAreHeldForTheModelButReadAsZero) {
    regs_.write(0x14, 0xF00A0000u);
    EXPECT_EQ(regs_.read(0x14), 0xF0000000u);
    EXPECT_EQ(regs_.get(0x14), 0xF00A0000u);
    regs_.write(0x08, 0x42);
    EXPECT_EQ(regs_.get(0x08), 0x42u);
    EXPECT_EQ(regs_.read(0x08), 0u);
}

TEST_F(RegisterFileTest, ResetRestoresEveryResetValue) {
    for (const Register& reg : kTable) regs_.set(reg.offset, 0x12345678u);
    regs_.reset();
    // Compares through get, since a read would hide write-only bits and clear the rc_r ones.
    for (const Register& reg : kTable) EXPECT_EQ(regs_.get(reg.offset), reg.reset) << reg.name;
}

// A write hook gets the raw word, before any access rule is applied, and the stored value from
// before the write. STAT starts at 0xF1, so the first call sees 0x0F and 0xF1. That write put
// zeros in ERR, which leaves 0x01 as the second call's earlier value.
TEST_F(RegisterFileTest, HooksSeeTheValueWrittenTheValueBeforeAndShapeTheRead) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    regs_.on_write(0x04, [&](std::uint32_t written, std::uint32_t before) { writes.push_back({written, before}); });
    int reads = 0;
    // What a read hook returns goes to the reader and is not stored: the read gives 0x80000005
    // while the register still holds 0x5.
    regs_.on_read(0x00, [&](std::uint32_t value) {
        ++reads;
        return value | 0x80000000u;
    });
    regs_.write(0x04, 0x0000000Fu);
    regs_.write(0x04, 0x00000000u);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (std::pair<std::uint32_t, std::uint32_t>{0x0F, 0xF1}));
    EXPECT_EQ(writes[1], (std::pair<std::uint32_t, std::uint32_t>{0x00, 0x01}));
    EXPECT_EQ(regs_.read(0x00), 0x80000005u);
    EXPECT_EQ(regs_.peek(0x00), 0x00000005u) << "peek does not run the read hook";
    EXPECT_EQ(reads, 1);
}

// Three rounds make twelve accesses but four reports: reads of 0x10 and 0x1000, writes of 0x10 and
// 0x3FC. A report is keyed by offset and direction, so a read of 0x10 does not silence the write
// to it. 0x3FC is the last word inside the 0x400 block, and 0x1000 lies beyond it.
TEST_F(RegisterFileTest, ReservedOffsetsReadZeroIgnoreWritesAndAreReportedOncePerDirection) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(regs_.read(0x10), 0u);
        regs_.write(0x10, 0xFFFFFFFFu);
        regs_.write(0x3FC, 1);
        EXPECT_EQ(regs_.read(0x1000), 0u) << "past the block: no crash, reported like a gap";
    }
    EXPECT_EQ(diag_.count(), 4u) << log_.str();
    EXPECT_NE(log_.str().find("BLK: read from reserved offset 0x10"), std::string::npos) << log_.str();
    EXPECT_NE(log_.str().find("BLK: write to reserved offset 0x10"), std::string::npos) << log_.str();
    EXPECT_NE(log_.str().find("BLK: write to reserved offset 0x3fc"), std::string::npos) << log_.str();
    for (const Register& reg : kTable) EXPECT_EQ(regs_.get(reg.offset), reg.reset) << reg.name;
}

TEST_F(RegisterFileTest, AnUnmodelledFieldIsReportedOnceWithItsValueAndOnlyWhenLeavingItsReset) {
    regs_.write(0x00, 0x00000000u);  // FAST stays at its reset value
    EXPECT_EQ(diag_.count(), 0u) << log_.str();
    // FAST is two bits wide from bit 8, so 0x200 is reported as the field value 0x2, not as the
    // whole word. The next write changes it to 0x1 and adds no report, because the field has
    // already been named once.
    regs_.write(0x00, 0x00000200u);
    regs_.write(0x00, 0x00000100u);
    EXPECT_EQ(diag_.count(), 1u) << log_.str();
    EXPECT_NE(log_.str().find("BLK: CTRL.FAST = 0x2 is not modelled: speed is fixed"), std::string::npos) << log_.str();
    EXPECT_EQ(regs_.get(0x00) & 0x300u, 0x100u) << "the field is still stored";
}

// Strict mode: the first access by the core stops the run (once) with its
// line; one with no PC (a debugger's) is only reported, as without it.
TEST_F(RegisterFileTest, StrictModeStopsAtTheCoresFirstUnmodelledAccessNotTheDebuggers) {
    std::optional<std::uint32_t> pc;  // none: the debugger's access
    int stops = 0;
    diag_.set_pc_source([&pc] { return pc; });
    diag_.set_strict([&stops] { ++stops; });
    regs_.write(0x10, 1);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(diag_.strict_stop(), "");
    EXPECT_NE(log_.str().find("BLK: write to reserved offset 0x10 (ignored)"), std::string::npos) << log_.str();
    pc = 0x08000124;
    regs_.write(0x00, 0x00000200u);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(diag_.strict_stop(),
              "BLK: write of 0x2 to CTRL.FAST (offset 0x0) at PC 0x8000124: a field not modelled (speed is fixed)");
    EXPECT_EQ(log_.str().find("CTRL.FAST"), std::string::npos) << "the stop's line is the run's, not a notice";
    regs_.read(0x10);
    EXPECT_EQ(stops, 1) << "only the first stops";
    EXPECT_NE(diag_.strict_stop().find("CTRL.FAST"), std::string::npos);
}

// A field whose read is not the chip's whatever was written: its register's
// reads are said only in strict mode, and there as every unmodelled access is.
TEST(RegisterFileReads, AFieldReadNotAsTheChipIsReportedOnlyInStrictMode) {
    static constexpr Register kSampled[] = {
        {"CTRL", 0x00, 0x00000000, {{"EN", 0, 1, rw}}},
        {"SAMPLE", 0x04, 0x00000000, {{"VALUE", 0, 16, r, nullptr, "0: nothing samples it"}, {"ON", 16, 1, rw}}},
    };
    std::ostringstream log;
    Diagnostics diag(log);
    RegisterFile regs("BLK", 0x400, kSampled, diag, 0x40001000);
    for (int i = 0; i < 3; ++i) {
        regs.read(0x04);
        regs.read(0x00);
    }
    EXPECT_EQ(log.str(), "") << "nothing without strict mode";
    EXPECT_EQ(diag.unmodelled_accesses(), 3u) << "each read of SAMPLE counted, none of CTRL";
    std::optional<std::uint32_t> pc;  // the debugger's first
    int stops = 0;
    diag.set_pc_source([&pc] { return pc; });
    diag.set_strict([&stops] { ++stops; });
    regs.read(0x00);
    regs.read(0x04);
    regs.read(0x04);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(log.str(),
              "tickwell-sim: BLK: read of SAMPLE.VALUE (offset 0x4, 0x40001004): a field not modelled (0: nothing "
              "samples it)\n")
        << "a debugger's read is told once";
    pc = 0x0800012a;
    regs.read(0x04);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(diag.strict_stop(),
              "BLK: read of SAMPLE.VALUE (offset 0x4, 0x40001004) at PC 0x800012a: a field not modelled (0: nothing "
              "samples it)");
    regs.read(0x04);
    EXPECT_EQ(stops, 1) << "only the first stops";
}

// A handle is the hardware's side: no access rule, hook or report applies.
TEST_F(RegisterFileTest, RegisterRefSetsAndReadsTheStoredValueAsTheHardware) {
    int hooked = 0;
    regs_.on_write(0x04, [&](std::uint32_t, std::uint32_t) { ++hooked; });
    // STAT goes from its reset value 0xF1 to 0x01 by the assignment, to 0x31 by the OR and to 0x30
    // by the AND. Each step changes bits that a write would have to leave alone.
    RegisterRef<> stat{regs_, 0x04};
    stat = 0x1u;  // read-only READY kept, rc_w0 ERR cleared, as only hardware can
    EXPECT_EQ(regs_.get(0x04), 0x01u);
    stat |= 0x30u;
    stat &= ~0x1u;
    EXPECT_EQ(static_cast<std::uint32_t>(stat), 0x30u);
    RegisterRef<> ctrl{regs_, 0x00};
    ctrl |= 0x200u;  // the unmodelled FAST, set by the model itself
    RegisterRef<std::uint8_t> data{regs_, 0x08};
    // The handle's type sets the width that is read: 0x1A5 does not fit a byte, and only 0xA5
    // comes back.
    data = 0x1A5u;
    EXPECT_EQ(std::uint8_t{data}, 0xA5u) << "read as a byte";
    EXPECT_EQ(hooked, 0);
    EXPECT_EQ(diag_.count(), 0u) << log_.str();
}

// The kind of block I2C1 is: flags cleared by read sequences and a data
// register with effects on read, built from hooks on the table.
class SequenceBlock final : public RegisterBlock {
public:
    static constexpr std::uint32_t SR1 = 0x00, SR2 = 0x04, DR = 0x08;
    // kAddr and kBusy are both bit 1 but belong to different registers, kAddr to SR1 and kBusy to
    // SR2. These masks repeat the bit positions in the table below, so the two must change
    // together.
    static constexpr std::uint32_t kAddr = 1u << 1, kRxne = 1u << 6, kAf = 1u << 10, kBusy = 1u << 1;
    static constexpr Register kTable[] = {
        {"SR1", SR1, 0, {{"ADDR", 1, 1, r}, {"RXNE", 6, 1, r}, {"AF", 10, 1, rc_w0}}},
        {"SR2", SR2, 0, {{"MSL", 0, 1, r}, {"BUSY", 1, 1, r}}},
        {"DR", DR, 0, {{"DR", 0, 8, rw}}},
    };
    // The hooks capture this, so they act on the very object that registered them.
    explicit SequenceBlock(Diagnostics& diag) : RegisterBlock("SEQ", 0x40006000, 0x400, kTable, diag) {
        // Arms the sequence and changes no flag, so reading SR1 twice still leaves ADDR set.
        regs_.on_read(SR1, [this](std::uint32_t v) {
            sr1_read_ = true;
            return v;
        });
        // Disarms whether or not ADDR was set, so each clearing needs its own SR1 read. The value
        // returned was taken before the hook ran.
        regs_.on_read(SR2, [this](std::uint32_t v) {
            if (sr1_read_) regs_.clear_bits(SR1, kAddr);  // ADDR: SR1 read, then SR2 read
            sr1_read_ = false;
            return v;
        });
        regs_.on_read(DR, [this](std::uint32_t v) {
            regs_.clear_bits(SR1, kRxne);
            return v;
        });
        // Written: the byte to send; the register keeps showing the received one.
        regs_.on_write(DR, [this](std::uint32_t written, std::uint32_t before) {
            // The hook runs after the write has been stored, which is why before is put back here:
            // if 0x5A was received and 0x33 is written, 0x33 goes to sent_ and DR shows 0x5A
            // again. It must use set, since a write would enter this hook again.
            sent_.push_back(static_cast<std::uint8_t>(written));
            regs_.set(DR, before);
        });
    }
    void address_acked() { regs_.set_bits(SR1, kAddr); }
    void received(std::uint8_t byte) {
        regs_.set(DR, byte);
        regs_.set_bits(SR1, kRxne);
    }
    void nacked() { regs_.set_bits(SR1, kAf); }
    std::vector<std::uint8_t> sent_;

private:
    // Called as part of the block's reset, for state that lives outside the register table.
    // Without it, an SR1 read from before the reset would let a later SR2 read clear a new ADDR.
    // sent_ is left as it is.
    void reset_state() override { sr1_read_ = false; }
    bool sr1_read_ = false;
};

// Goes through three effects in turn on one block: the SR1 and SR2 sequence, the data register and
// the flag cleared by writing 0. Each part leaves SR1 at zero for the next. The checks use peek
// wherever a read would itself arm the sequence or clear RXNE.
TEST(RegisterBlockHooks, ReadSequencesAndDataRegisterEffectsAsI2cNeedsThem) {
    std::ostringstream log;
    Diagnostics diag(log);
    SequenceBlock b(diag);
    b.address_acked();
    EXPECT_EQ(b.read(SequenceBlock::SR2), 0u);
    EXPECT_EQ(b.peek(SequenceBlock::SR1), SequenceBlock::kAddr) << "SR2 alone does not clear ADDR";
    EXPECT_EQ(b.peek(SequenceBlock::SR1), SequenceBlock::kAddr) << "nor does a peek arm the sequence";
    b.read(SequenceBlock::SR2);
    EXPECT_EQ(b.read(SequenceBlock::SR1), SequenceBlock::kAddr);
    EXPECT_EQ(b.read(SequenceBlock::SR1), SequenceBlock::kAddr) << "two SR1 reads do not clear it";
    b.read(SequenceBlock::SR2);
    EXPECT_EQ(b.peek(SequenceBlock::SR1), 0u) << "SR1 then SR2 does";

    b.received(0x5A);
    b.write(SequenceBlock::DR, 0x33);
    EXPECT_EQ(b.sent_, std::vector<std::uint8_t>{0x33});
    EXPECT_EQ(b.peek(SequenceBlock::DR), 0x5Au) << "a peek sees the received byte and leaves RXNE";
    EXPECT_EQ(b.peek(SequenceBlock::SR1), SequenceBlock::kRxne);
    EXPECT_EQ(b.read(SequenceBlock::DR), 0x5Au);
    EXPECT_EQ(b.peek(SequenceBlock::SR1), 0u) << "the read clears RXNE";

    b.nacked();
    // Every bit is written as 1 except AF and ADDR. AF is rc_w0 and falls; ADDR is read-only and
    // was already clear.
    b.write(SequenceBlock::SR1, 0xFFFFFFFFu & ~SequenceBlock::kAf & ~SequenceBlock::kAddr);
    EXPECT_EQ(b.peek(SequenceBlock::SR1), 0u) << "AF cleared by writing 0 to it alone";
    b.write(SequenceBlock::SR2, 0xFFFFFFFFu);
    EXPECT_EQ(b.peek(SequenceBlock::SR2), 0u) << "SR2 is read-only";
    b.address_acked();
    // Arms the sequence with ADDR set, then resets and sets ADDR again, so the SR2 read that
    // follows finds a flag to clear but nothing armed.
    b.read(SequenceBlock::SR1);
    b.reset();
    b.address_acked();
    b.read(SequenceBlock::SR2);
    EXPECT_EQ(b.peek(SequenceBlock::SR1), SequenceBlock::kAddr) << "a reset drops the armed sequence";
    EXPECT_EQ(diag.count(), 0u) << log.str();
}

// The masks are checked while compiling: MODE is three bits from bit 1, so 0b1110 = 0xE, and an
// unknown field name gives 0. Faults in a table are caught when a RegisterFile is built from it,
// with a logic_error.
TEST(RegisterTable, FieldMasksAndABadTableAreCaught) {
    static_assert(field_mask(kTable, 0x00, "MODE") == 0xEu);
    static_assert(field_mask(kTable, 0x14, "FLAGS") == 0xF0000000u);
    static_assert(field_mask(kTable, 0x14, "NONE") == 0u);
    static_assert(kTable[4].bits(Access::rc_w0) == 0xF0000000u);
    std::ostringstream log;
    Diagnostics diag(log);
    constexpr Register kTwice[] = {{"A", 0x00, 0, {{"X", 0}}}, {"B", 0x00, 0, {{"Y", 0}}}};
    EXPECT_THROW(RegisterFile("T", 0x400, kTwice, diag), std::logic_error);
    // Offsets in a 0x400 block end at 0x3FF, so 0x400 is the first one outside.
    constexpr Register kOutside[] = {{"A", 0x400, 0, {{"X", 0}}}};
    EXPECT_THROW(RegisterFile("T", 0x400, kOutside, diag), std::logic_error);
    RegisterFile regs("T", 0x400, kTable, diag);
    // 0x10 is the gap in kTable. A read or write there is only reported, as firmware may do it,
    // but set comes from the model's own code and throws.
    EXPECT_THROW(regs.set(0x10, 1), std::logic_error) << "a model setting a register it has not declared";
}

// The models' own tables: a field typed at the wrong bit shows as an overlap,
// a reset value with bits outside every field, or a repeated name.
TEST(RegisterTable, EveryModelsTableIsConsistent) {
    struct Table {
        const char* model;
        std::span<const Register> registers;
    };
    for (const Table t :
         {Table{"RCC", Rcc::kRegisters}, Table{"USART", Usart::kRegisters}, Table{"GPIO", Gpio::kRegisters},
          Table{"AFIO", Afio::kRegisters}, Table{"I2C", I2c::kRegisters}, Table{"TIM", Timer::kRegisters}}) {
        ASSERT_FALSE(t.registers.empty()) << t.model;
        std::uint32_t last_offset = 0;
        for (const Register& reg : t.registers) {
            const std::string where = std::string(t.model) + " " + std::string(reg.name);
            EXPECT_TRUE(&reg == &t.registers.front() || reg.offset > last_offset) << where << ": in offset order";
            last_offset = reg.offset;
            std::uint32_t covered = 0;
            for (const Field& f : reg.fields) {
                EXPECT_GE(f.width, 1u) << where << "." << f.name;
                EXPECT_LE(f.lsb + f.width, 32u) << where << "." << f.name;
                EXPECT_EQ(covered & f.mask(), 0u) << where << "." << f.name << " overlaps another field";
                covered |= f.mask();
                for (const Field& g : reg.fields)
                    EXPECT_TRUE(&f == &g || f.name != g.name) << where << "." << f.name << " named twice";
            }
            EXPECT_EQ(reg.reset & ~covered, 0u) << where << ": reset value outside its fields";
        }
    }
}

// Zero still gives one digit, and the last case shows that all 64 bits are printed.
TEST(Format, HexIsLowerCaseWithoutPadding) {
    struct Case {
        std::uint64_t value;
        const char* text;
    };
    for (const Case c : {Case{0, "0x0"}, Case{0x1C, "0x1c"}, Case{0x40004400, "0x40004400"},
                         Case{0xFFFFFFFF, "0xffffffff"}, Case{0x123456789ABCDEF0, "0x123456789abcdef0"}})
        EXPECT_EQ(hex(c.value), c.text);
}

}  // namespace
}  // namespace tw
