// The USART transmitter's timing and flags, and what the peripheral bus does
// for every model (clock gating, narrow accesses, unmodelled addresses).
#include <gtest/gtest.h>

#include <sstream>

#include "chip/stm32f103c8.h"
#include "core/mmio_bus.h"
#include "periph/usart.h"

namespace tw {
namespace {

// Drives one USART directly through its register calls, with no bus or pins in between. Simulated
// time moves only where a test calls advance_to, so every expected time is a whole number of
// frames: 690 cycles each with the default settings.
class UsartTest : public ::testing::Test {
protected:
    UsartTest() : diag_(log_), usart_("USART2", 0x40004400, time_, diag_) {
        // The handler keeps each byte with the time the model reports for it, which the tests show
        // to be the end of its stop bit.
        usart_.sent().connect([this](std::uint8_t b, Cycles t) { sent_.push_back({b, t}); });
    }
    // BRR and CR2 are set before UE, so the idle frame that starts with the last write already has
    // the right length. The default BRR of 69 gives 69 * 10 = 690 cycles for a start bit, eight
    // data bits and one stop bit.
    void enable(std::uint32_t brr = 69, std::uint32_t cr1_extra = 0, std::uint32_t cr2 = 0) {
        usart_.write(Usart::BRR, brr);
        usart_.write(Usart::CR2, cr2);
        usart_.write(Usart::CR1, Usart::kCr1Te | cr1_extra);
        usart_.write(Usart::CR1, Usart::kCr1Te | Usart::kCr1Ue | cr1_extra);
    }
    // This read has a side effect: it is the first half of the sequence that clears TC. A test
    // that must leave that sequence alone uses peek instead.
    std::uint32_t sr() { return usart_.read(Usart::SR); }

    std::ostringstream log_;
    // Declaration order matters here: the diagnostics need the log, and the USART needs both the
    // diagnostics and the scheduler, so each is built before its user and destroyed after it.
    Diagnostics diag_;
    Scheduler time_;
    Usart usart_;
    std::vector<std::pair<std::uint8_t, Cycles>> sent_;
};

TEST_F(UsartTest, FrameLengthFollowsBrrWordLengthAndStopBits) {
    struct Case {
        std::uint32_t brr, cr1, cr2;
        Cycles frame;
    };
    // Expected lengths are BRR times the bits in a frame. The M bit or a second stop bit makes 11
    // bits, 69 * 11 = 759; half a stop bit makes 9.5, and 70 * 9.5 = 665 stays whole because 70 is
    // even.
    for (const Case c : {Case{69, 0, 0, 690},
                         {833, 0, 0, 8330},
                         {69, Usart::kCr1M, 0, 759},
                         {69, 0, 2u << 12, 759} /* 2 stop bits */,
                         {70, 0, 1u << 12, 665} /* half a stop bit */}) {
        usart_.reset();
        enable(c.brr, c.cr1, c.cr2);
        EXPECT_EQ(usart_.frame_cycles(), c.frame) << c.brr << " " << c.cr1 << " " << c.cr2;
    }
}

TEST_F(UsartTest, IdleFrameFirstThenEachByteAtItsStopBitWithDoubleBuffering) {
    EXPECT_EQ(sr() & (Usart::kSrTxe | Usart::kSrTc), Usart::kSrTxe | Usart::kSrTc);  // reset value
    enable();
    usart_.write(Usart::DR, 'a');  // waits behind the idle frame
    EXPECT_FALSE(sr() & Usart::kSrTxe);
    time_.advance_to(690);
    EXPECT_TRUE(sent_.empty()) << "the idle frame carries no byte";
    EXPECT_TRUE(sr() & Usart::kSrTxe) << "'a' moved into the shift register";
    usart_.write(Usart::DR, 'b');
    EXPECT_FALSE(sr() & Usart::kSrTxe);
    // The idle frame ends at 690, 'a' at 1380 and 'b' at 2070. No gap appears between the bytes
    // because 'b' was already waiting in DR when 'a' finished.
    time_.advance_to(690 * 3);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0], (std::pair<std::uint8_t, Cycles>{'a', 1380}));
    EXPECT_EQ(sent_[1], (std::pair<std::uint8_t, Cycles>{'b', 2070}));
    EXPECT_TRUE(sr() & Usart::kSrTc);
    // TC clears by an SR read followed by a DR write.
    usart_.write(Usart::DR, 'c');
    EXPECT_FALSE(sr() & Usart::kSrTc);
}

TEST_F(UsartTest, StatusPollsLetNoTimePassAndSeeTxeAtTheFrameEnd) {
    enable();
    time_.advance_to(690);
    // The line is idle by now, so 'x' goes straight to the shift register and leaves DR free for
    // 'y', which then holds TXE low for one full frame.
    usart_.write(Usart::DR, 'x');
    usart_.write(Usart::DR, 'y');
    const Cycles before = time_.now();
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(sr() & Usart::kSrTxe) << "poll " << i;
    EXPECT_EQ(time_.now(), before) << "a poll is a read, not a wait";
    time_.advance_to(before + 689);
    EXPECT_FALSE(sr() & Usart::kSrTxe) << "'y' waits until 'x' has gone out";
    time_.advance_to(before + 690);
    EXPECT_TRUE(sr() & Usart::kSrTxe);
}

TEST_F(UsartTest, TcClearsOnlyBySrReadThenDrWriteOrByWritingZero) {
    enable();
    time_.advance_to(690);  // idle frame out: TXE and TC set
    usart_.write(Usart::DR, 'a');
    // Peeking matters: a real SR read here would arm the clearing sequence and blur which later
    // step cleared TC.
    EXPECT_TRUE(usart_.peek(Usart::SR) & Usart::kSrTc) << "a DR write without the SR read leaves TC";
    time_.advance_to(690 * 2);
    EXPECT_TRUE(sr() & Usart::kSrTc);
    usart_.write(Usart::DR, 'b');  // after the read: clears TC
    EXPECT_FALSE(usart_.peek(Usart::SR) & Usart::kSrTc);
    time_.advance_to(690 * 3);
    EXPECT_TRUE(usart_.peek(Usart::SR) & Usart::kSrTc) << "set again when 'b' is out";
    // Writing 1 to TC and to the read-only TXE changes nothing; 0 to TC clears it.
    usart_.write(Usart::SR, 0xFFFFFFFFu);
    EXPECT_EQ(usart_.peek(Usart::SR), Usart::kSrTxe | Usart::kSrTc);
    usart_.write(Usart::SR, 0);
    EXPECT_EQ(usart_.peek(Usart::SR), Usart::kSrTxe) << "TXE is read-only";
}

TEST_F(UsartTest, SettingTeSendsAnIdleFrameWhateverTheOrderOfUeAndTe) {
    struct Case {
        const char* what;
        std::uint32_t first, second;
    };
    for (const Case c : {Case{"TE then UE", Usart::kCr1Te, Usart::kCr1Te | Usart::kCr1Ue},
                         Case{"UE then TE", Usart::kCr1Ue, Usart::kCr1Te | Usart::kCr1Ue},
                         Case{"both at once", Usart::kCr1Te | Usart::kCr1Ue, Usart::kCr1Te | Usart::kCr1Ue}}) {
        usart_.reset();
        sent_.clear();
        // Resetting the USART does not turn the scheduler back, so each case measures from its own
        // start.
        const Cycles start = time_.now();
        usart_.write(Usart::BRR, 69);
        usart_.write(Usart::CR1, c.first);
        // In the last case this repeats the first value. Since TE does not rise again, it must not
        // queue a second idle frame, which would push the byte out to three frames.
        usart_.write(Usart::CR1, c.second);
        usart_.write(Usart::DR, 'i');
        time_.advance_to(start + 690 * 2);
        ASSERT_EQ(sent_.size(), 1u) << c.what;
        EXPECT_EQ(sent_[0].second, start + 690 * 2) << c.what << ": the byte follows one idle frame";
    }
}

TEST_F(UsartTest, NothingGoesOutWhileTheTransmitterIsDisabled) {
    usart_.write(Usart::BRR, 69);
    usart_.write(Usart::CR1, Usart::kCr1Ue);  // TE left clear
    usart_.write(Usart::DR, 'q');
    time_.advance_to(seconds(1));
    EXPECT_TRUE(sent_.empty());
    EXPECT_NE(log_.str().find("transmitter is disabled"), std::string::npos) << log_.str();
}

TEST_F(UsartTest, AByteIsLostWhenTheTxPinIsNotRouted) {
    usart_.set_tx_routed(false);
    enable();
    usart_.write(Usart::DR, '1');
    time_.advance_to(690 * 2);
    // '1' finished at 1380 with the pin unrouted. Routing it now must not bring that byte back, so
    // only '2', sent from 1380 to 2070, is recorded.
    usart_.set_tx_routed(true);
    usart_.write(Usart::DR, '2');
    time_.advance_to(690 * 4);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, '2');
}

// A block with a single word at offset 0. The value is public so a test can check what reached the
// block without going through the bus.
class Register final : public Peripheral {
public:
    Register() : Peripheral("TEST", 0x40006000, 0x400) {}
    std::uint32_t read(std::uint32_t offset) override { return offset == 0 ? value : 0; }
    std::uint32_t peek(std::uint32_t offset) const override { return offset == 0 ? value : 0; }
    void write(std::uint32_t offset, std::uint32_t v) override {
        if (offset == 0) value = v;
    }
    void reset() override { value = 0; }
    std::uint32_t value = 0x11223344;
};

TEST(MmioBus, GatesClocksSplitsNarrowReadsAndReportsUnmodelledAddressesOnce) {
    std::ostringstream log;
    Diagnostics diag(log);
    Scheduler time;
    MmioBus bus(time, diag, kStm32f103c8.peripherals);
    Register reg;
    bool clock = false;
    // The bus asks this callback about the clock at access time, so changing the local variable
    // takes effect without adding the block again.
    bus.add(reg, [&] { return clock; });
    std::vector<RegisterAccess> seen;
    bus.add_observer([&](const RegisterAccess& a) { seen.push_back(a); });

    EXPECT_EQ(bus.read(0x40006000, 4), 0u) << "clock off reads 0";
    bus.write(0x40006000, 4, 0xDEAD);
    EXPECT_EQ(reg.value, 0x11223344u) << "clock off ignores writes";

    clock = true;
    EXPECT_EQ(bus.read(0x40006000, 4), 0x11223344u);
    // Bytes are numbered from the low end: in 0x11223344, offset 1 holds 0x33 and the halfword at
    // offset 2 holds 0x1122.
    EXPECT_EQ(bus.read(0x40006001, 1), 0x33u);
    EXPECT_EQ(bus.read(0x40006002, 2), 0x1122u);

    EXPECT_EQ(bus.read(0x40007000, 4), 0u);
    bus.write(0x40007000, 4, 1);
    bus.read(0x40007000, 4);
    EXPECT_NE(log.str().find("0x40007000"), std::string::npos);
    // Three accesses to the same unmodelled address give one report, and the two made with the
    // clock off give none.
    EXPECT_EQ(diag.count(), 1u) << log.str();

    // Two gated accesses, three clocked reads and three to the unmodelled address make eight:
    // observers also hear those that reach no block. Entry 3 shows that they get the narrowed
    // value, not the whole word.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_TRUE(seen[1].write);
    EXPECT_EQ(seen[1].value, 0xDEADu);
    EXPECT_EQ(seen[3].value, 0x33u);
}

TEST(MmioBus, PeekReadsLikeTheCoreButLeavesNoTrace) {
    std::ostringstream log;
    Diagnostics diag(log);
    Scheduler time;
    MmioBus bus(time, diag, kStm32f103c8.peripherals);
    Register reg;
    bool clock = true;
    bus.add(reg, [&] { return clock; });
    int seen = 0;
    bus.add_observer([&](const RegisterAccess&) { ++seen; });

    EXPECT_EQ(bus.peek(0x40006000, 4), 0x11223344u);
    // Peeks narrow in the same way: offset 3 is the top byte of the word.
    EXPECT_EQ(bus.peek(0x40006003, 1), 0x11u);
    EXPECT_EQ(bus.peek(0x40007000, 4), 0u) << "nothing there reads 0";
    clock = false;
    EXPECT_EQ(bus.peek(0x40006000, 4), 0u) << "a block without its clock reads 0";
    EXPECT_EQ(seen, 0) << "observers hear only the core's accesses";
    EXPECT_EQ(diag.count(), 0u) << log.str();
}

// Every word reads as its tag plus its offset.
class Tagged final : public Peripheral {
public:
    Tagged(std::uint32_t base, std::uint32_t tag) : Peripheral("TAGGED", base, 0x400), tag_(tag) {}
    std::uint32_t read(std::uint32_t offset) override { return tag_ + offset; }
    std::uint32_t peek(std::uint32_t offset) const override { return tag_ + offset; }
    // Keeps offsets in arrival order, showing both which block got a write and that the base
    // address was subtracted.
    void write(std::uint32_t offset, std::uint32_t v) override { writes.emplace_back(offset, v); }
    void reset() override {}
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;

private:
    std::uint32_t tag_;
};

TEST(MmioBus, EachAddressReachesItsOwnBlockWhicheverWasUsedLast) {
    std::ostringstream log;
    Diagnostics diag(log);
    Scheduler time;
    MmioBus bus(time, diag, kStm32f103c8.peripherals);
    // The top digit of a value read tells which block answered, and the low digits give the
    // offset. Each block spans 0x400 bytes, so the first one's last word is at 0x400057FC and
    // 0x40005800 is already outside.
    Tagged a(0x40005400, 0xA0000000), b(0x40010C00, 0xB0000000);
    bus.add(a);
    bus.add(b);
    // Alternating between the blocks, between the ends of one, and into
    // the gaps next to them.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x40005400, 0xA0000000}, {0x40010C08, 0xB0000008}, {0x400057FC, 0xA00003FC}, {0x40005400, 0xA0000000},
        {0x40010FFC, 0xB00003FC}, {0x40011000, 0},          {0x40010C04, 0xB0000004}, {0x40005800, 0},
        {0x40005414, 0xA0000014}, {0x40010BFC, 0},          {0x400053FC, 0},          {0x40005404, 0xA0000004},
    };
    // A lookup that reused the previous block without checking its range would fail on the gap
    // addresses, several of which directly follow an access to the neighbouring block.
    for (const auto& [address, want] : cases) EXPECT_EQ(bus.read(address, 4), want) << std::hex << address;
    bus.write(0x40010C10, 4, 1);
    bus.write(0x40005410, 4, 2);
    bus.write(0x40010C14, 4, 3);
    EXPECT_EQ(a.writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x10, 2}}));
    EXPECT_EQ(b.writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x10, 1}, {0x14, 3}}));
    EXPECT_EQ(diag.count(), 4u) << "one report for each gap address: " << log.str();
}

}  // namespace
}  // namespace tw
