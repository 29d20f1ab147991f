// GPIOB's PB6 (SCL) and PB7 (SDA) on the board's bus lines: IDR reads the
// lines, general-purpose outputs drive them, so software can clock SCL by
// hand, or be the bus master itself. Through the peripheral bus, with no
// firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <span>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/faults.h"
#include "bus/ds1307.h"
#include "bus/line_faults.h"

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40021000, kGpiob = 0x40010C00, kI2c1 = 0x40005400;
constexpr std::uint32_t kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kCrl = kGpiob + 0x00, kIdr = kGpiob + 0x08, kOdr = kGpiob + 0x0C, kBsrr = kGpiob + 0x10,
                        kBrr = kGpiob + 0x14;
constexpr std::uint32_t kScl = 1u << 6, kSda = 1u << 7;

class BusPins : public ::testing::Test {
protected:
    BusPins() : board_(config()) {
        write(kApb2enr, read(kApb2enr) | (1u << 3) | 1u);  // IOPBEN, AFIOEN
        write(kApb1enr, read(kApb1enr) | (1u << 21));      // I2C1EN
    }
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }
    // PB6 and PB7 both set to one CNF/MODE nibble.
    void pins(std::uint32_t nibble) { write(kCrl, (read(kCrl) & 0x00FFFFFFu) | nibble << 24 | nibble << 28); }
    std::uint32_t idr() { return read(kIdr) & (kScl | kSda); }
    I2cLines& lines() { return board_.i2c_bus().lines(); }

    // A master made of GPIO writes, 100 kHz: each half period 5 us of board time.
    void half_period() { board_.time().advance(40); }
    void scl(bool high) {
        write(high ? kBsrr : kBrr, kScl);
        half_period();
    }
    void sda(bool high) { write(high ? kBsrr : kBrr, kSda); }
    bool sda_reads_high() { return (read(kIdr) & kSda) != 0; }
    void start() {
        sda(true);
        scl(true);
        sda(false);
        half_period();
        scl(false);
    }
    void stop() {
        sda(false);
        half_period();
        scl(true);
        sda(true);
        half_period();
    }
    void clock_bit(bool one) {
        sda(one);
        scl(true);
        scl(false);
    }
    // Returns the device's acknowledge.
    bool send(std::uint8_t byte) {
        for (int i = 7; i >= 0; --i) clock_bit((byte >> i) & 1u);
        sda(true);
        scl(true);
        const bool ack = !sda_reads_high();
        scl(false);
        return ack;
    }
    std::uint8_t receive(bool ack) {
        sda(true);
        unsigned byte = 0;
        for (int i = 0; i < 8; ++i) {
            scl(true);
            byte = byte << 1 | (sda_reads_high() ? 1u : 0u);
            scl(false);
        }
        clock_bit(!ack);
        sda(true);
        return static_cast<std::uint8_t>(byte);
    }
    // The bus events as text, one letter or byte each: S start, R repeated
    // start, P stop, A<addr><r|w><+|-> address, W<byte><+|-> write, D<byte><+|-> read.
    std::string& trace() {
        if (trace_handle_ == 0)
            trace_handle_ = board_.i2c_bus().add_observer([this](const I2cEvent& e) {
                char text[16] = {};
                const char ack = e.ack ? '+' : '-';
                switch (e.kind) {
                    case I2cEvent::Kind::Start: trace_ += "S "; return;
                    case I2cEvent::Kind::RepeatedStart: trace_ += "R "; return;
                    case I2cEvent::Kind::Stop: trace_ += "P "; return;
                    case I2cEvent::Kind::Address:
                        std::snprintf(text, sizeof text, "A%02x%c%c ", e.address, e.read ? 'r' : 'w', ack);
                        break;
                    case I2cEvent::Kind::Write: std::snprintf(text, sizeof text, "W%02x%c ", e.byte, ack); break;
                    case I2cEvent::Kind::Read: std::snprintf(text, sizeof text, "D%02x%c ", e.byte, ack); break;
                }
                trace_ += text;
            });
        return trace_;
    }

    std::ostringstream log_;
    Board board_;
    std::string trace_;
    int trace_handle_ = 0;
};

// I2C1 on PB6/PB7 (alternate-function open-drain) begins a current-address
// read of the clock chip, whose register 0 holds 0x35 (0 0 1 1 0 1 0 1):
// returns when the data byte's first bit begins, SCL low (ADDR cleared).
Cycles begin_i2c1_read(Board& board) {
    const std::uint8_t seconds = 0x35;
    board.rtc()->set_registers(0, std::span(&seconds, 1));
    auto& mmio = board.mmio();
    const auto wr = [&](std::uint32_t a, std::uint32_t v) { mmio.write(a, 4, v); };
    const auto rd = [&](std::uint32_t a) { return mmio.read(a, 4); };
    wr(kCrl, (rd(kCrl) & 0x00FFFFFFu) | 0xFFu << 24);
    wr(kI2c1 + 0x04, 8);            // CR2.FREQ
    wr(kI2c1 + 0x1C, 40);           // CCR: 80 cycles a bit
    wr(kI2c1 + 0x20, 9);            // TRISE
    wr(kI2c1 + 0x00, 1);            // PE
    wr(kI2c1 + 0x00, 1 | 1u << 8);  // START
    board.time().advance(80);
    EXPECT_TRUE(rd(kI2c1 + 0x14) & 1u) << "SB";
    wr(kI2c1 + 0x10, 0x68 << 1 | 1);
    board.time().advance(9 * 80);
    EXPECT_TRUE(rd(kI2c1 + 0x14) & 2u) << "ADDR";
    (void)rd(kI2c1 + 0x18);  // with the SR1 read above, clears ADDR: the byte begins
    return board.time().now();
}

// The chip's own bits are on the lines: IDR reads them where I2C1 samples.
TEST_F(BusPins, IdrReadsTheClockChipsBitsWhileI2c1ReadsThem) {
    const Cycles t0 = begin_i2c1_read(board_);
    unsigned seen = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        board_.time().advance_to(t0 + 80 * bit + 60);  // half-way through SCL high
        EXPECT_TRUE(idr() & kScl) << bit;
        seen = seen << 1 | (sda_reads_high() ? 1u : 0u);
    }
    EXPECT_EQ(seen, 0x35u);
}

// Pins taken off I2C1 in the middle of the byte the chip sends leave the
// chip with that byte, as I2C1's reset does: it holds its 0 on SDA, and
// clocks by hand take the rest of the byte out of it, bit by bit.
TEST_F(BusPins, PinsTakenOffI2c1InAByteTheChipSendsLeaveItHoldingItsBit) {
    const Cycles t0 = begin_i2c1_read(board_);
    board_.time().advance_to(t0 + 80 + 20);  // bit 1 (a 0), SCL low
    write(kBsrr, kScl | kSda);
    pins(0x7);  // general-purpose open-drain outputs, let go
    EXPECT_FALSE(sda_reads_high()) << "the chip's bit 1";
    unsigned rest = 0;
    for (int bit = 1; bit < 8; ++bit) {
        scl(true);
        rest = rest << 1 | (sda_reads_high() ? 1u : 0u);
        scl(false);
    }
    EXPECT_EQ(rest, 0x35u & 0x7Fu);
    clock_bit(true);  // no acknowledge: the chip lets go
    EXPECT_TRUE(sda_reads_high());
}

TEST_F(BusPins, OutputsDriveTheLinesAndIdrReadsThem) {
    struct Case {
        const char* name;
        std::uint32_t nibble;  // CNF and MODE of both pins
        std::uint32_t odr;
        std::uint32_t idr;  // lines as read back
    };
    const Case cases[] = {
        {"open-drain, released", 0x7, kScl | kSda, kScl | kSda},
        {"open-drain, SCL low", 0x7, kSda, kSda},
        {"open-drain, both low", 0x7, 0, 0},
        {"push-pull low", 0x3, kScl, kScl},
        {"floating inputs", 0x4, 0, kScl | kSda},
        {"alternate function, I2C1 idle", 0xF, 0, kScl | kSda},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(kOdr, c.odr);
        pins(c.nibble);
        EXPECT_EQ(idr(), c.idr);
        EXPECT_EQ(lines().level(I2cLine::Scl), (c.idr & kScl) != 0);
        EXPECT_EQ(lines().level(I2cLine::Sda), (c.idr & kSda) != 0);
    }
    // Another driver's low shows on a pin whose own output lets go.
    StuckSdaSlave stuck(lines());
    pins(0x7);
    write(kOdr, kScl | kSda);
    stuck.engage();
    EXPECT_EQ(idr(), kScl);
}

TEST_F(BusPins, NineClocksByHandFreeAStuckSlaveAndAStopClearsBusy) {
    // I2C1 enabled on its pins sees the stuck SDA and is busy.
    write(kI2c1 + 0x04, 8);
    write(kI2c1 + 0x1C, 40);
    write(kI2c1 + 0x00, 1);
    StuckSdaSlave stuck(lines());
    stuck.engage();
    pins(0xF);
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u) << "BUSY";
    // The pins as open-drain outputs, released, then SCL clocked by BRR/BSRR.
    write(kBsrr, kScl | kSda);
    pins(0x7);
    unsigned clocks = 0;
    while (!(idr() & kSda) && clocks < 12) {
        write(kBrr, kScl);
        EXPECT_EQ(idr() & kScl, 0u);
        board_.time().advance(40);
        write(kBsrr, kScl);
        EXPECT_TRUE(idr() & kScl);
        board_.time().advance(40);
        ++clocks;
    }
    // Let go at the falling edge after the ninth clock: seen at the tenth check.
    EXPECT_EQ(clocks, 10u);
    EXPECT_FALSE(stuck.holding());
    // The lines were the GPIO's: I2C1 still busy. A STOP made by hand,
    // seen on the lines I2C1 watches, clears it.
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u);
    write(kBrr, kScl);
    write(kBrr, kSda);
    write(kBsrr, kScl);
    EXPECT_TRUE(read(kI2c1 + 0x18) & 2u);
    write(kBsrr, kSda);
    EXPECT_FALSE(read(kI2c1 + 0x18) & 2u);
}

TEST_F(BusPins, ARemapMovesTheLinesToThePinsItNamesAtOnce) {
    // PB8 and PB9 open-drain outputs driving low, PB6 and PB7 released:
    // the lines follow whichever pair the remap bit names, from the write
    // to MAPR on (no GPIO write in between), and back after an AFIO reset.
    constexpr std::uint32_t kCrh = kGpiob + 0x04, kMapr = 0x40010000 + 0x04, kApb2rstr = kRcc + 0x0C;
    pins(0x7);
    write(kCrh, (read(kCrh) & ~0xFFu) | 0x77u);
    write(kOdr, kScl | kSda);  // PB6, PB7 high; PB8, PB9 low
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
    write(kMapr, 1u << 1);  // I2C1_REMAP
    EXPECT_FALSE(lines().level(I2cLine::Scl));
    EXPECT_FALSE(lines().level(I2cLine::Sda));
    EXPECT_EQ(read(kGpiob + 0x08) & (3u << 8), 0u) << "PB8/PB9 read the lines";
    write(kMapr, 0);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
    write(kMapr, 1u << 1);
    write(kApb2rstr, 1u);  // AFIORST: MAPR back to 0
    write(kApb2rstr, 0);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
}

TEST_F(BusPins, ThePairTheBusIsOnAreItsLinesTheOtherPairAreFreePins) {
    // The bus is on PB6/PB7, or on PB8/PB9 with I2C1_REMAP. Each pin an
    // input with pull-up (CNF 10, ODR 1): a free pin reads its pull and a
    // drive from outside; a pin on the bus reads the line, and a drive from
    // outside is one more driver of it (0 pulls it low, 1 and z let go).
    constexpr std::uint32_t kCrh = kGpiob + 0x04, kMapr = 0x40010000 + 0x04;
    pins(0x8);
    write(kCrh, (read(kCrh) & ~0xFFu) | 0x88u);
    write(kOdr, 0xFu << 6);
    const auto idr_bit = [this](unsigned pin) { return (read(kIdr) >> pin) & 1u; };
    for (const bool remapped : {false, true}) {
        SCOPED_TRACE(remapped ? "remapped" : "default");
        write(kMapr, remapped ? 1u << 1 : 0);
        const unsigned scl = remapped ? 8 : 6, free_scl = remapped ? 6 : 8;
        const auto drive = [this](unsigned pin, PinLevel level) { board_.drive_pin({{'B', pin}, level}); };
        EXPECT_EQ(idr_bit(scl), 1u);
        EXPECT_EQ(idr_bit(free_scl), 1u) << "the pull-up";
        drive(free_scl, PinLevel::Low);
        EXPECT_EQ(idr_bit(free_scl), 0u);
        EXPECT_TRUE(lines().level(I2cLine::Scl)) << "a free pin is not on the line";
        write(kOdr, 0xFu << 6 & ~(1u << free_scl));  // pull-down now
        drive(free_scl, PinLevel::Released);
        EXPECT_EQ(idr_bit(free_scl), 0u) << "the pull-down";
        write(kOdr, 0xFu << 6);
        drive(scl, PinLevel::Low);
        EXPECT_FALSE(lines().level(I2cLine::Scl));
        EXPECT_EQ(idr_bit(scl), 0u);
        EXPECT_TRUE(lines().level(I2cLine::Sda));
        drive(scl, PinLevel::High);
        EXPECT_TRUE(lines().level(I2cLine::Scl)) << "a 1 lets the line go";
        // Held low by the drive, the line follows the pin off the bus and back.
        drive(scl, PinLevel::Low);
        write(kMapr, remapped ? 0 : 1u << 1);
        EXPECT_TRUE(lines().level(I2cLine::Scl));
        EXPECT_EQ(idr_bit(scl), 0u) << "off the bus, the pin reads the drive";
        write(kMapr, remapped ? 1u << 1 : 0);
        EXPECT_FALSE(lines().level(I2cLine::Scl));
        drive(scl, PinLevel::Released);
        EXPECT_TRUE(lines().level(I2cLine::Scl));
    }
    EXPECT_EQ(log_.str(), "");
}

TEST_F(BusPins, ExtiAndTim4SeeTheEdgesOfEachPinOnTheBusOrOff) {
    // EXTI lines 6 and 8 on port B, falling edges; TIM4 CH1 (PB6) and CH3
    // (PB8) capturing falling edges on a 1 MHz count. PB6 is on the bus and
    // a floating input: another driver pulling SCL low is its edge. PB8 is
    // free, an input with pull-up, driven low from outside at its time.
    constexpr std::uint32_t kCrh = kGpiob + 0x04, kAfio = 0x40010000, kExti = 0x40010400;
    pins(0x4);
    write(kCrh, (read(kCrh) & ~0xFu) | 0x8u);
    write(kOdr, 1u << 8);
    write(kAfio + 0x0C, 1u << 8);  // EXTICR2: EXTI6 on PB6
    write(kAfio + 0x10, 1u);       // EXTICR3: EXTI8 on PB8
    write(kExti + 0x0C, 1u << 6 | 1u << 8);
    Timer& tim4 = board_.model<Timer>("TIM4");
    tim4.write(Timer::CCMR1, 1);                // CC1S 01
    tim4.write(Timer::CCMR2, 1);                // CC3S 01
    tim4.write(Timer::CCER, 0x3u | 0x3u << 8);  // CC1E, CC1P, CC3E, CC3P: falling
    tim4.write(Timer::PSC, 7);
    tim4.write(Timer::EGR, Timer::kEgrUg);
    tim4.write(Timer::SR, 0);
    const Cycles t0 = board_.time().now();
    tim4.write(Timer::CR1, Timer::kCr1Cen);
    const I2cLines::Driver other = lines().add_driver("another master");
    const Cycles scl_falls = t0 + 8 * 100, pb8_falls = t0 + 8 * 250;
    board_.time().at(scl_falls, [&] { lines().hold(other, I2cLine::Scl, true); });
    board_.drive_pin({{'B', 8}, PinLevel::Low, pb8_falls});
    board_.time().advance_to(scl_falls - 1);
    EXPECT_EQ(read(kExti + 0x14), 0u);
    board_.time().advance_to(scl_falls);
    EXPECT_EQ(read(kExti + 0x14), 1u << 6) << "SCL's fall on PB6";
    EXPECT_EQ(tim4.read(Timer::CCR1), 100u);
    board_.time().advance_to(pb8_falls - 1);
    EXPECT_EQ(read(kExti + 0x14), 1u << 6);
    board_.time().advance_to(pb8_falls);
    EXPECT_EQ(read(kExti + 0x14), 1u << 6 | 1u << 8) << "PB8's drive";
    EXPECT_EQ(tim4.read(Timer::CCR3), 250u);
    EXPECT_EQ(tim4.peek(Timer::SR) & Timer::cc_flag(1), 0u) << "PB7: SDA did not move";
}

TEST_F(BusPins, AMasterClockedByHandSetsAndReadsTheClockChip) {
    write(kBsrr, kScl | kSda);
    pins(0x7);
    trace();
    // Set 23:59:45, then read it back from register 0 with a repeated START.
    start();
    EXPECT_TRUE(send(0x68 << 1));
    for (const unsigned b : {0x00u, 0x45u, 0x59u, 0x23u}) EXPECT_TRUE(send(static_cast<std::uint8_t>(b)));
    stop();
    start();
    EXPECT_TRUE(send(0x68 << 1));
    EXPECT_TRUE(send(0x00));
    start();
    EXPECT_TRUE(send(0x68 << 1 | 1));
    EXPECT_EQ(receive(true), 0x45);
    EXPECT_EQ(receive(true), 0x59);
    EXPECT_EQ(receive(false), 0x23);
    // After the master's NACK the chip has let SDA go.
    EXPECT_TRUE(sda_reads_high());
    stop();
    EXPECT_EQ(trace_, "S A68w+ W00+ W45+ W59+ W23+ P S A68w+ W00+ R A68r+ D45+ D59+ D23- P ");
    EXPECT_FALSE(read(kI2c1 + 0x18) & 2u) << "the bus is free again";
}

TEST_F(BusPins, ByHandNobodyAnswersAnAbsentAddressAStopMidByteWritesNothingAChipTakenOffLetsGo) {
    write(kBsrr, kScl | kSda);
    pins(0x7);
    Ds1307& rtc = *board_.rtc();
    const std::uint8_t ram_before = rtc.peek(0x08);
    trace();
    start();
    EXPECT_FALSE(send(0x50 << 1));
    // Nobody takes part until the next START: a byte sent now is answered by nobody.
    EXPECT_FALSE(send(0x00));
    stop();
    // The pointer set to RAM, then three bits of a data byte and a STOP.
    start();
    EXPECT_TRUE(send(0x68 << 1));
    EXPECT_TRUE(send(0x08));
    clock_bit(true);
    clock_bit(false);
    clock_bit(true);
    stop();
    EXPECT_EQ(rtc.peek(0x08), ram_before);
    EXPECT_EQ(rtc.pointer(), 0x08);
    // The byte after the unanswered address goes over the lines unanswered;
    // the three bits cut off by the STOP are no byte.
    EXPECT_EQ(trace_, "S A50w- W00- P S A68w+ W08+ P ");
    // A read of RAM byte 0x08 (0x00): the chip pulls SDA low for its first
    // bit right after acknowledging, and lets go when it is taken off.
    start();
    EXPECT_TRUE(send(0x68 << 1 | 1));
    EXPECT_FALSE(sda_reads_high());
    board_.i2c_bus().detach(0x68);
    EXPECT_TRUE(sda_reads_high());
}

TEST_F(BusPins, ByHandAByteReadIsHeardAsTheLinesHadIt) {
    // RAM byte 0x08 set to 0xFF; another driver holds SDA low over the
    // first four bits of its read: the master clocks in 0x0F, and that is
    // what the bus tells.
    write(kBsrr, kScl | kSda);
    pins(0x7);
    start();
    ASSERT_TRUE(send(0x68 << 1));
    ASSERT_TRUE(send(0x08));
    ASSERT_TRUE(send(0xFF));
    stop();
    start();
    ASSERT_TRUE(send(0x68 << 1));
    ASSERT_TRUE(send(0x08));
    start();
    ASSERT_TRUE(send(0x68 << 1 | 1));
    trace();
    const I2cLines::Driver other = lines().add_driver("other");
    lines().hold(other, I2cLine::Sda, true);
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (bit == 4) lines().hold(other, I2cLine::Sda, false);
        scl(true);
        byte = byte << 1 | (sda_reads_high() ? 1u : 0u);
        scl(false);
    }
    clock_bit(true);  // no acknowledge
    stop();
    EXPECT_EQ(byte, 0x0Fu);
    EXPECT_EQ(trace_, "D0f- P ");
}

TEST_F(BusPins, TheClockChipLosingPowerWhileItSendsLetsGoOfSda) {
    write(kBsrr, kScl | kSda);
    pins(0x7);
    start();
    ASSERT_TRUE(send(0x68 << 1));
    ASSERT_TRUE(send(0x08));  // RAM: 0x00 at power-up
    start();
    ASSERT_TRUE(send(0x68 << 1 | 1));
    ASSERT_FALSE(sda_reads_high()) << "its first 0";
    FaultPlan plan(board_);
    plan.add("rtc-power-loss:at=" + std::to_string(board_.time().now() / 8 + 1) + "us");
    board_.time().advance(16);
    EXPECT_TRUE(sda_reads_high());
    // Back, it answers the next transfer.
    EXPECT_EQ(receive(false), 0xFF) << "it sends nothing more of this one";
    stop();
    start();
    EXPECT_TRUE(send(0x68 << 1));
    stop();
}

TEST_F(BusPins, AStartMadeByAnotherDriverIsAStartWhoeverHasThePins) {
    // SDA pulled low and let go by someone else while SCL is high (a
    // glitch) is a START and a STOP on the lines, with the pins on I2C1 or
    // as GPIO outputs: the devices and the trace read the lines, not who
    // drove them.
    const I2cLines::Driver other = lines().add_driver("other");
    write(kBsrr, kScl | kSda);
    trace();
    for (const auto& [nibble, events] : {std::pair{0xFu, "S P "}, std::pair{0x7u, "S P "}}) {
        SCOPED_TRACE(nibble);
        trace_.clear();
        pins(nibble);
        lines().hold(other, I2cLine::Sda, true);
        lines().hold(other, I2cLine::Sda, false);
        EXPECT_EQ(trace_, events);
    }
}

TEST_F(BusPins, AfterAnyWigglingOfTheLinesARecoveryAndAReadFindTheChipInStep) {
    // Random edges on both lines mixed with pieces of transfers to the chip
    // (a START, its address to read or write cut off at any bit, clocks
    // with SDA let go, a read cut off), then a recovery as a driver makes it
    // (SCL clocked until SDA reads high, at most nine times, then a STOP)
    // and a read of two RAM bytes: the chip is back in step whatever the
    // wiggling left it doing.
    write(kBsrr, kScl | kSda);
    pins(0x7);
    Ds1307& rtc = *board_.rtc();
    std::mt19937 rng(20261222);
    const auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    unsigned recoveries = 0;
    trace();
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        for (unsigned piece = 0, pieces = 1 + below(6); piece < pieces; ++piece) {
            switch (below(4)) {
                case 0:
                    for (unsigned e = 0, edges = 1 + below(20); e < edges; ++e) {
                        write(below(2) ? kBsrr : kBrr, below(2) ? kScl : kSda);
                        board_.time().advance(1 + below(80));
                    }
                    break;
                case 1: start(); break;
                case 2: {
                    const unsigned byte = 0x68u << 1 | below(2);
                    for (unsigned bit = 0, bits = 1 + below(9); bit < bits; ++bit)
                        clock_bit(bit < 8 ? ((byte >> (7 - bit)) & 1u) != 0 : true);
                    break;
                }
                case 3:
                    for (unsigned c = 0, count = 1 + below(12); c < count; ++c) clock_bit(true);
                    break;
            }
        }
        if (below(2)) {
            // Often the last piece is a read cut off in the middle: the
            // chip is left sending.
            start();
            send(0x68 << 1 | 1);
            for (unsigned c = 0, count = below(9); c < count; ++c) clock_bit(true);
        }
        // A recovery may stop clocking at a 1 the chip sends and its STOP
        // then meet the chip's next 0: the driver tries again.
        sda(true);
        for (int attempt = 0; attempt < 3 && (attempt == 0 || !sda_reads_high()); ++attempt) {
            unsigned clocks = 0;
            for (; clocks < 9 && !sda_reads_high(); ++clocks) {
                scl(false);
                scl(true);
            }
            recoveries += clocks > 0;
            scl(false);
            stop();
        }
        ASSERT_TRUE(sda_reads_high()) << trace_;
        trace_.clear();
        const auto reg = static_cast<std::uint8_t>(0x08 + below(50));
        const std::uint8_t first = rtc.peek(reg), second = rtc.peek(static_cast<std::uint8_t>(reg + 1));
        start();
        ASSERT_TRUE(send(0x68 << 1));
        ASSERT_TRUE(send(reg));
        start();
        ASSERT_TRUE(send(0x68 << 1 | 1));
        EXPECT_EQ(receive(true), first);
        EXPECT_EQ(receive(false), second);
        stop();
        EXPECT_TRUE(sda_reads_high());
    }
    // The pieces left the chip holding SDA often enough to need the clocks.
    EXPECT_GT(recoveries, 100u) << recoveries;
}

}  // namespace
}  // namespace tw
