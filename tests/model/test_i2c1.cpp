// I2C1 as single master, driven register by register on a virtual clock,
// with the bus traffic recorded. At CCR=40 and 8 MHz one SCL period is 80
// cycles: START or STOP setup 40, a START 80 in all, a byte with its
// acknowledge bit 720.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/devices.h"
#include "bus/i2c_bus.h"
#include "bus_master.h"
#include "core/diagnostics.h"
#include "periph/i2c.h"
#include "time/scheduler.h"
#include "trace/i2c_trace.h"

namespace tw {
namespace {

constexpr Cycles kHalfBit = 40;
constexpr Cycles kStart = 80;
constexpr Cycles kByte = 720;

constexpr std::uint8_t kPresent = 0x68;
constexpr std::uint8_t kAbsent = 0x50;

std::uint8_t write_address(std::uint8_t address) {
    return static_cast<std::uint8_t>(address << 1);
}
std::uint8_t read_address(std::uint8_t address) {
    return static_cast<std::uint8_t>((address << 1) | 1);
}

// A slave whose answers the test sets.
class ScriptedDevice : public I2cDevice {
public:
    static constexpr std::array<std::uint8_t, 4> kDefaultReads{0x05, 0x34, 0x12, 0x77};

    std::string kind() const override { return "scripted"; }
    void on_start() override { ++starts; }
    bool on_address(bool) override { return ack_address; }
    bool on_write(std::uint8_t byte) override {
        written.push_back(byte);
        return written.size() <= writes_acked;
    }
    std::uint8_t on_read() override { return to_read.at(reads_done++ % to_read.size()); }
    void on_master_ack(bool ack) override { master_acks.push_back(ack); }
    void on_stop() override { ++stops; }

    bool ack_address = true;
    std::size_t writes_acked = 1000;
    std::vector<std::uint8_t> to_read = std::vector<std::uint8_t>(kDefaultReads.begin(), kDefaultReads.end());
    std::size_t reads_done = 0;
    std::vector<std::uint8_t> written;
    std::vector<bool> master_acks;
    int starts = 0, stops = 0;
};

std::string describe(const I2cEvent& e) {
    std::ostringstream out;
    out << std::uppercase;
    switch (e.kind) {
        case I2cEvent::Kind::Start: out << "S"; break;
        case I2cEvent::Kind::RepeatedStart: out << "Sr"; break;
        case I2cEvent::Kind::Address:
            out << "A" << std::hex << unsigned{e.address} << (e.read ? "R" : "W") << (e.ack ? "+" : "-");
            break;
        case I2cEvent::Kind::Write: out << "W" << std::hex << unsigned{e.byte} << (e.ack ? "+" : "-"); break;
        case I2cEvent::Kind::Read: out << "R" << std::hex << unsigned{e.byte} << (e.ack ? "+" : "-"); break;
        case I2cEvent::Kind::Stop: out << "P"; break;
    }
    out << std::dec << "@" << e.time;
    return out.str();
}

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

class I2c1Test : public ::testing::Test {
protected:
    I2c1Test() {
        bus.attach(kPresent, device);
        bus.add_observer([this](const I2cEvent& e) { events.push_back(describe(e)); });
    }

    void enable(std::uint32_t ccr = 40, std::uint32_t freq = 8) {
        i2c.write(I2c::CR2, freq);
        i2c.write(I2c::CCR, ccr);
        i2c.write(I2c::TRISE, freq + 1);
        i2c.write(I2c::CR1, I2c::kCr1Pe);
    }
    void set_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) | bits); }
    void clear_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) & ~bits); }
    std::uint32_t sr1() { return i2c.read(I2c::SR1); }
    std::uint32_t sr2() { return i2c.read(I2c::SR2); }
    bool sr1_has(std::uint32_t bits) { return (sr1() & bits) == bits; }
    void advance(Cycles cycles) { time.advance(cycles); }

    // START from a free or stalled bus, up to SB.
    void start() {
        set_cr1(I2c::kCr1Start);
        advance(kStart);
        ASSERT_TRUE(sr1_has(I2c::kSr1Sb));
    }
    // Writes the address byte the way firmware does: SR1 read, then DR.
    void send_address(std::uint8_t byte) {
        sr1();
        i2c.write(I2c::DR, byte);
    }
    void clear_addr() {
        sr1();
        sr2();
    }
    // Enabled, then a whole address byte to nobody: AF is set, SCL stalled.
    void probe_absent() {
        enable();
        start();
        send_address(write_address(kAbsent));
        advance(kByte);
    }
    // START, address acknowledged, ADDR cleared: the data phase begins now.
    void open(std::uint8_t address_byte) {
        start();
        send_address(address_byte);
        advance(kByte);
        ASSERT_TRUE(sr1_has(I2c::kSr1Addr));
        clear_addr();
    }

    Scheduler time;
    I2cBus bus{time};
    std::ostringstream diag_text;
    Diagnostics diag{diag_text};
    I2c i2c{"I2C1", 0x40005400, time, bus, diag};
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    std::vector<std::string> events;
};

// ------------------------------------------------------------ registers

TEST_F(I2c1Test, RegistersResetToZeroExceptTrise) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {I2c::CR1, 0}, {I2c::CR2, 0}, {I2c::OAR1, 0}, {I2c::OAR2, 0},  {I2c::DR, 0},
        {I2c::SR1, 0}, {I2c::SR2, 0}, {I2c::CCR, 0},  {I2c::TRISE, 2},
    };
    enable();
    set_cr1(I2c::kCr1Start);
    advance(kStart);
    i2c.reset();
    for (const auto& [offset, value] : expected) EXPECT_EQ(i2c.read(offset), value) << "offset " << offset;
}

TEST_F(I2c1Test, ReservedOffsetsReadZeroAndAreReportedOnce) {
    i2c.write(0x24, 0xFFFF);
    EXPECT_EQ(i2c.read(0x24), 0u);
    EXPECT_EQ(i2c.read(0x3FC), 0u);
    EXPECT_EQ(i2c.read(0x3FC), 0u);
    EXPECT_EQ(diag.count(), 3u);  // write 0x24, read 0x24, read 0x3FC
}

TEST_F(I2c1Test, UnmodelledBitsAreReportedOnceWhenSet) {
    i2c.write(I2c::CR1, I2c::kCr1Smbus);
    i2c.write(I2c::CR1, 0);
    i2c.write(I2c::CR1, I2c::kCr1Smbus);
    EXPECT_EQ(diag.count(), 1u);
    i2c.write(I2c::CR2, 8 | I2c::kCr2Dmaen);
    EXPECT_EQ(diag.count(), 2u);
    EXPECT_NE(diag_text.str().find("DMAEN"), std::string::npos);
}

// The same words as every other model: register and field, the value, why.
TEST_F(I2c1Test, ReportsNameTheFieldOrOffsetLikeEveryModel) {
    i2c.write(I2c::OAR1, 0x4000 | 0x68 << 1);  // bit 14 kept at 1 is no report
    i2c.write(0x24, 1);
    i2c.read(0x3FC);
    EXPECT_EQ(diag_text.str(),
              "tickwell-sim: I2C1: OAR1.ADD1_7 = 0x68 is not modelled: slave mode is not modelled (the interface is "
              "only ever master)\n"
              "tickwell-sim: I2C1: write to reserved offset 0x24 (ignored)\n"
              "tickwell-sim: I2C1: read from reserved offset 0x3fc (reads 0)\n");
}

// A peek shows what a read would return without arming a clearing
// sequence or moving a received byte.
TEST_F(I2c1Test, PeekHasNoReadEffects) {
    enable();
    set_cr1(I2c::kCr1Ack);
    start();
    send_address(read_address(kPresent));
    advance(kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr);
    EXPECT_EQ(i2c.peek(I2c::SR2), I2c::kSr2Msl | I2c::kSr2Busy);
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr) << "SR1 then SR2 peeked: ADDR stays";
    sr1();
    sr2();
    advance(2 * kByte);  // two bytes in: one in DR, one held in the shift register
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Rxne | I2c::kSr1Btf);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(i2c.peek(I2c::DR), 0x05u) << "peek " << i;
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Rxne | I2c::kSr1Btf);
    advance(100'000);
    EXPECT_EQ(device->master_acks.size(), 2u) << "still stretched";
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
}

// What the loop fast-forward may count on: a repeated status read returns
// what repeat_read says and changes nothing, and an SR2 read that could
// clear ADDR is never vouched for.
TEST_F(I2c1Test, RepeatedStatusReadsAreVouchedForOnlyWhereTheyChangeNothing) {
    enable();
    set_cr1(I2c::kCr1Ack);
    start();
    EXPECT_EQ(i2c.repeat_read(I2c::SR1), std::optional<std::uint32_t>(I2c::kSr1Sb));
    EXPECT_EQ(i2c.repeat_read(I2c::DR), std::nullopt);
    send_address(read_address(kPresent));
    advance(kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr);
    EXPECT_EQ(i2c.repeat_read(I2c::SR2), std::nullopt) << "after an SR1 read it clears ADDR";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sr1(), *i2c.repeat_read(I2c::SR1)) << "read " << i;
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr) << "repeated SR1 reads clear nothing";
    sr2();
    ASSERT_EQ(i2c.peek(I2c::SR1) & I2c::kSr1Addr, 0u);
    const auto sr2_again = i2c.repeat_read(I2c::SR2);
    ASSERT_TRUE(sr2_again.has_value());
    EXPECT_EQ(sr2(), *sr2_again);
    EXPECT_EQ(sr2(), *sr2_again);
}

TEST_F(I2c1Test, ErrorFlagsClearOnlyByWritingZero) {
    probe_absent();
    ASSERT_TRUE(sr1_has(I2c::kSr1Af));

    i2c.write(I2c::SR1, 0xFFFF);  // ones leave every flag
    EXPECT_TRUE(sr1_has(I2c::kSr1Af));
    i2c.write(I2c::SR1, ~I2c::kSr1Af & 0xFFFF);
    EXPECT_FALSE(sr1_has(I2c::kSr1Af));
}

TEST_F(I2c1Test, StatusFlagsBelowBit8AreReadOnly) {
    enable();
    start();
    i2c.write(I2c::SR1, 0);
    EXPECT_TRUE(sr1_has(I2c::kSr1Sb));
}

// ------------------------------------------------------------ PE and reset

struct DisabledRequest {
    const char* name;
    std::uint32_t bit;
};
void PrintTo(const DisabledRequest& c, std::ostream* out) {
    *out << c.name;
}

class I2c1DisabledTest : public I2c1Test, public ::testing::WithParamInterface<DisabledRequest> {};

TEST_P(I2c1DisabledTest, RequestIsClearedAndNothingHappens) {
    enable();
    i2c.write(I2c::CR1, 0);
    i2c.write(I2c::CR1, GetParam().bit);
    EXPECT_EQ(i2c.read(I2c::CR1) & GetParam().bit, 0u);
    advance(100'000);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sr1(), 0u);
    EXPECT_EQ(sr2(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, I2c1DisabledTest,
                         ::testing::Values(DisabledRequest{"Start", I2c::kCr1Start},
                                           DisabledRequest{"Stop", I2c::kCr1Stop}, DisabledRequest{"Ack", I2c::kCr1Ack},
                                           DisabledRequest{"StartStopAck",
                                                           I2c::kCr1Start | I2c::kCr1Stop | I2c::kCr1Ack}),
                         CaseName{});

TEST_F(I2c1Test, PeClearedDuringAddressFinishesTheByteThenStopsAndResetsFlags) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(100);
    clear_cr1(I2c::kCr1Pe);
    EXPECT_EQ(sr2() & I2c::kSr2Msl, I2c::kSr2Msl);  // still master until the end
    advance(kByte - 100 + kHalfBit);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "P@840"}));
    EXPECT_EQ(sr1(), 0u);
    EXPECT_EQ(sr2(), 0u);
    EXPECT_NE(diag_text.str().find("PE cleared"), std::string::npos);
}

TEST_F(I2c1Test, PeClearedWhileIdleClearsStaleFlags) {
    probe_absent();
    set_cr1(I2c::kCr1Stop);
    advance(kHalfBit);
    ASSERT_TRUE(sr1_has(I2c::kSr1Af));
    clear_cr1(I2c::kCr1Pe);
    EXPECT_EQ(sr1(), 0u);
}

TEST_F(I2c1Test, SoftwareResetReleasesTheBusAndHoldsRegistersAtReset) {
    enable();
    start();
    i2c.write(I2c::CR1, I2c::kCr1Swrst);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "P@80"}));
    EXPECT_EQ(sr1(), 0u);
    EXPECT_EQ(sr2(), 0u);
    EXPECT_EQ(i2c.read(I2c::CR1), I2c::kCr1Swrst);
    i2c.write(I2c::CCR, 40);  // ignored while held in reset
    EXPECT_EQ(i2c.read(I2c::CCR), 0u);
    EXPECT_EQ(i2c.read(I2c::TRISE), I2c::kTriseReset);
    i2c.write(I2c::CR1, 0);
    i2c.write(I2c::CCR, 40);
    EXPECT_EQ(i2c.read(I2c::CCR), 40u);
}

// ------------------------------------------------------------ bus timing

struct TimingCase {
    const char* name;
    std::uint32_t ccr;  // CCR register value, FS and DUTY included
    Cycles bit;         // one SCL period in core cycles
};
void PrintTo(const TimingCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1TimingTest : public I2c1Test, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(I2c1TimingTest, AddressByteLastsNineBitsOfTheCcrPeriod) {
    const auto& c = GetParam();
    enable(c.ccr);
    EXPECT_EQ(i2c.bit_cycles(), c.bit);
    set_cr1(I2c::kCr1Start);
    advance(c.bit);  // a START is half a period of setup plus half of hold
    ASSERT_TRUE(sr1_has(I2c::kSr1Sb));
    send_address(write_address(kPresent));
    const Cycles sent = time.now();
    advance(9 * c.bit - 1);
    EXPECT_FALSE(sr1_has(I2c::kSr1Addr));
    advance(1);
    EXPECT_TRUE(sr1_has(I2c::kSr1Addr));
    EXPECT_EQ(events.back(), "A68W+@" + std::to_string(sent + 9 * c.bit));
}

INSTANTIATE_TEST_SUITE_P(Modes, I2c1TimingTest,
                         ::testing::Values(TimingCase{"Standard100k", 40, 80}, TimingCase{"StandardMinimum", 4, 8},
                                           TimingCase{"Fast", I2c::kCcrFs | 10, 30},
                                           TimingCase{"FastDuty", I2c::kCcrFs | I2c::kCcrDuty | 1, 25},
                                           TimingCase{"FastDutyIgnoredInStandard", I2c::kCcrDuty | 40, 80}),
                         CaseName{});

TEST(I2c1Clock, TimingFollowsTheRealPeripheralClock) {
    Scheduler time;
    I2cBus bus{time};
    std::ostringstream sink;
    Diagnostics diag{sink};
    I2c i2c{"I2C1", 0x40005400, time, bus, diag, 4'000'000};
    i2c.write(I2c::CCR, 20);  // 100 kHz at 4 MHz
    EXPECT_EQ(i2c.bit_cycles(), 80u);
}

// On PCLK1 at 36 MHz, CCR 180 is a 10 us bit and FREQ 36 is right; a
// change of PCLK1 in the middle of a bit counts its remaining cycles at the
// new rate from that instant.
TEST_F(I2c1Test, TheBusCountsOnThePeripheralClockAsItIsAtEachInstant) {
    i2c.set_bus_clock(36'000'000, fine_period(36'000'000));
    enable(180, 36);
    EXPECT_EQ(i2c.bit_cycles(), 80u);
    start();
    send_address(write_address(kPresent));
    advance(kByte);
    EXPECT_EQ(events.back(), "A68W+@" + std::to_string(kStart + kByte));
    EXPECT_EQ(diag.count(), 0u) << diag_text.str();
    i2c.write(I2c::CR1, I2c::kCr1Stop | I2c::kCr1Pe);
    advance(kByte);

    // At 8 MHz with CCR 40, then 16 MHz from the middle of bit 4's low
    // time: its last 20 + 40 cycles and the four bits after come at 16 MHz.
    i2c.set_bus_clock(8'000'000, kFinePerCycle);
    i2c.write(I2c::CR1, 0);
    enable(40, 8);
    start();
    send_address(write_address(kPresent));
    const Cycles sent = time.now();
    advance(4 * 80 + 20);
    i2c.set_bus_clock(16'000'000, fine_period(16'000'000));
    advance((60 + 4 * 80) / 2 - 1);
    EXPECT_FALSE(sr1_has(I2c::kSr1Addr));
    advance(1);
    EXPECT_TRUE(sr1_has(I2c::kSr1Addr));
    EXPECT_EQ(events.back(), "A68W+@" + std::to_string(sent + 4 * 80 + 20 + (60 + 4 * 80) / 2));
}

struct SetupCase {
    const char* name;
    std::uint32_t ccr, freq;
    const char* complaint;  // nullptr: a valid setup
};
void PrintTo(const SetupCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1SetupTest : public I2c1Test, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(I2c1SetupTest, BadSetupIsReportedAndTimingStillFollowsCcr) {
    const auto& c = GetParam();
    enable(c.ccr, c.freq);
    set_cr1(I2c::kCr1Start);
    advance(2 * c.ccr);
    EXPECT_TRUE(sr1_has(I2c::kSr1Sb));
    if (c.complaint) {
        EXPECT_EQ(diag.count(), 1u);
        EXPECT_NE(diag_text.str().find(c.complaint), std::string::npos) << diag_text.str();
    } else {
        EXPECT_EQ(diag.count(), 0u) << diag_text.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, I2c1SetupTest,
                         ::testing::Values(SetupCase{"Valid", 40, 8, nullptr},
                                           SetupCase{"CcrBelowMinimum", 3, 8, "below the minimum"},
                                           SetupCase{"FreqDisagrees", 40, 36, "FREQ"},
                                           SetupCase{"FreqTooLow", 40, 1, "FREQ"}),
                         CaseName{});

TEST_F(I2c1Test, CcrZeroGeneratesNothing) {
    enable(0);
    set_cr1(I2c::kCr1Start);
    advance(1'000'000);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sr1(), 0u);
    EXPECT_EQ(sr2(), 0u);
    EXPECT_NE(diag_text.str().find("CCR=0"), std::string::npos);
}

// ------------------------------------------------------------ START and address

// BUSY rises as SDA falls; MSL comes with SB, once the START is complete.
TEST_F(I2c1Test, StartOnFreeBusSetsBusyThenSbWithMsl) {
    enable();
    set_cr1(I2c::kCr1Start);
    advance(kHalfBit - 1);
    EXPECT_EQ(sr2(), 0u);
    advance(1);
    EXPECT_EQ(sr2(), I2c::kSr2Busy);
    EXPECT_EQ(sr1(), 0u);
    EXPECT_NE(i2c.read(I2c::CR1) & I2c::kCr1Start, 0u);
    advance(kStart - kHalfBit - 1);
    EXPECT_EQ(sr2(), I2c::kSr2Busy);
    EXPECT_EQ(sr1(), 0u);
    advance(1);
    EXPECT_EQ(sr1(), I2c::kSr1Sb);
    EXPECT_EQ(sr2(), I2c::kSr2Busy | I2c::kSr2Msl);
    EXPECT_EQ(i2c.read(I2c::CR1) & I2c::kCr1Start, 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40"}));
}

TEST_F(I2c1Test, SbClearsOnDrWriteAfterAnSr1Read) {
    enable();
    start();  // reads SR1
    i2c.write(I2c::DR, write_address(kPresent));
    EXPECT_FALSE(sr1_has(I2c::kSr1Sb));
}

TEST_F(I2c1Test, SbStaysWithoutAnSr1ReadBeforeTheDrWrite) {
    enable();
    set_cr1(I2c::kCr1Start);
    advance(kStart);
    i2c.write(I2c::DR, write_address(kPresent));
    EXPECT_TRUE(sr1_has(I2c::kSr1Sb));
}

// The reference manual's EV6 for a transmitter: SR1 = ADDR|TXE and SR2 =
// BUSY|MSL|TRA together ("master transmitter selected").
TEST_F(I2c1Test, AcknowledgedWriteAddressSetsAddrWithTxeAndTra) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(kByte - 1);
    EXPECT_EQ(sr1(), 0u);  // no TXE while the address goes out
    advance(1);
    const std::uint32_t status1 = sr1();
    const std::uint32_t status2 = sr2();  // this SR1-then-SR2 read clears ADDR
    EXPECT_EQ(status2 << 16 | status1, 0x0007'0082u);
    EXPECT_EQ(sr1(), I2c::kSr1Txe);
}

TEST_F(I2c1Test, ReadingSr1AgainAndAgainLeavesAddrSet) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(kByte);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sr1_has(I2c::kSr1Addr)) << "read " << i;
    advance(100'000);
    EXPECT_EQ(events.size(), 2u) << "still stretched";
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy | I2c::kSr2Tra);
    EXPECT_FALSE(sr1_has(I2c::kSr1Addr));
}

// Event-checking drivers read SR1 and SR2 together before they write DR:
// the SR2 read does not cancel the SR1-then-DR sequence. Only an SR1 read
// that returned the flag arms it: one made before the flag rose does not.
// A receiver's BTF is cleared the same way by a DR read.
struct DrSequenceCase {
    const char* name;
    bool sr1_early;  // SR1 read before the flag rises
    bool sr1_first, sr2_between;
    bool cleared;
};
void PrintTo(const DrSequenceCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1DrSequenceTest : public I2c1Test, public ::testing::WithParamInterface<DrSequenceCase> {
protected:
    void flag_rises_in(Cycles cycles) {
        if (GetParam().sr1_early) sr1();
        advance(cycles);
    }
    void status_reads() {
        if (GetParam().sr1_first) sr1();
        if (GetParam().sr2_between) sr2();
    }
    void access_then_write_dr(std::uint8_t byte) {
        status_reads();
        i2c.write(I2c::DR, byte);
    }
};

TEST_P(I2c1DrSequenceTest, ClearsSb) {
    enable();
    set_cr1(I2c::kCr1Start);
    flag_rises_in(kStart);
    access_then_write_dr(write_address(kPresent));
    EXPECT_EQ(i2c.peek(I2c::SR1) & I2c::kSr1Sb, GetParam().cleared ? 0u : I2c::kSr1Sb);
}

TEST_P(I2c1DrSequenceTest, ClearsTransmitterBtf) {
    enable();
    open(write_address(kPresent));
    i2c.write(I2c::DR, 0xA1);
    flag_rises_in(kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Txe | I2c::kSr1Btf);
    access_then_write_dr(0xA2);
    EXPECT_EQ(i2c.peek(I2c::SR1) & I2c::kSr1Btf, GetParam().cleared ? 0u : I2c::kSr1Btf);
    EXPECT_TRUE(i2c.peek(I2c::SR1) & I2c::kSr1Txe) << "a write while BTF is set leaves DR empty";
}

// Two bytes in, one in DR and one in the shift register: the DR read moves
// the second up (RXNE stays) and lets the clock go on whether or not it
// clears BTF.
TEST_P(I2c1DrSequenceTest, ClearsReceiverBtfOnADrRead) {
    enable();
    set_cr1(I2c::kCr1Ack);
    open(read_address(kPresent));
    flag_rises_in(2 * kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Rxne | I2c::kSr1Btf);
    status_reads();
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Rxne | (GetParam().cleared ? 0u : I2c::kSr1Btf));
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
    advance(kByte);
    // A third byte went over and was acknowledged; the device, told to go
    // on, has its fourth on SDA already.
    EXPECT_EQ(device->master_acks.size(), 3u);
    EXPECT_EQ(device->reads_done, 4u);
}

INSTANTIATE_TEST_SUITE_P(Orders, I2c1DrSequenceTest,
                         ::testing::Values(DrSequenceCase{"Sr1ThenDr", false, true, false, true},
                                           DrSequenceCase{"Sr1Sr2ThenDr", false, true, true, true},
                                           DrSequenceCase{"Sr2ThenDr", false, false, true, false},
                                           DrSequenceCase{"DrAlone", false, false, false, false},
                                           DrSequenceCase{"Sr1BeforeTheFlagThenDr", true, false, false, false},
                                           DrSequenceCase{"Sr1BeforeTheFlagSr2ThenDr", true, false, true, false},
                                           DrSequenceCase{"Sr1BeforeAndAfterTheFlag", true, true, false, true}),
                         CaseName{});

// A repeated START from a transmitter, driven by event checks: the address
// written after SB goes out, it is not lost to an SB left set.
TEST_F(I2c1Test, EventStyleRepeatedStartSendsTheReadAddress) {
    enable();
    start();
    sr2();
    i2c.write(I2c::DR, write_address(kPresent));
    advance(kByte);
    clear_addr();
    i2c.write(I2c::DR, 0x00);
    set_cr1(I2c::kCr1Start);
    advance(kByte + kStart);
    const std::uint32_t status1 = sr1();
    const std::uint32_t status2 = sr2();
    ASSERT_EQ(status2 << 16 | status1, 0x0003'0001u);  // EV5: BUSY|MSL, SB
    i2c.write(I2c::DR, read_address(kPresent));
    EXPECT_FALSE(sr1_has(I2c::kSr1Sb));
    advance(kByte);
    EXPECT_EQ(events.at(4), "A68R+@" + std::to_string(time.now()));
    const std::uint32_t addr1 = sr1();
    const std::uint32_t addr2 = sr2();
    EXPECT_EQ(addr2 << 16 | addr1, 0x0003'0002u);  // EV6, receiver: BUSY|MSL, ADDR
}

TEST_F(I2c1Test, ReadAddressLeavesTraClear) {
    enable();
    start();
    send_address(read_address(kPresent));
    advance(kByte);
    EXPECT_TRUE(sr1_has(I2c::kSr1Addr));
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy);
}

TEST_F(I2c1Test, AddrNeedsAnSr1ReadBeforeTheSr2Read) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(kByte);
    sr2();  // the SR1 read before DR was used by the DR write
    EXPECT_TRUE(sr1_has(I2c::kSr1Addr));
}

// Only an SR1 read that returned ADDR arms its clearing: an ADDR that rose
// after that read is still there for the next SR1 read to show.
TEST_F(I2c1Test, AddrStaysWhenSetAfterTheSr1Read) {
    enable();
    start();
    send_address(write_address(kPresent));
    sr1();
    advance(kByte);
    sr2();
    EXPECT_EQ(sr1(), I2c::kSr1Addr | I2c::kSr1Txe);
    sr2();
    EXPECT_EQ(sr1(), I2c::kSr1Txe);
}

// The reference manual's event check: SR1, then SR2, read on every poll and
// the pair compared with the event awaited. Polled from every phase of the
// address byte, some poll reads SR1 just before ADDR rises and SR2 just
// after: the event must still be seen, and the check that saw it clears
// ADDR, so that the transfer goes on.
struct EventCase {
    const char* name;
    bool read;
    std::uint32_t event;  // SR2 << 16 | SR1
};
void PrintTo(const EventCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1EventTest : public I2c1Test, public ::testing::WithParamInterface<EventCase> {
protected:
    static constexpr Cycles kGap = 4;    // from the SR1 read to the SR2 read
    static constexpr Cycles kPoll = 13;  // from the SR2 read to the next poll

    bool await_event(std::uint32_t event) {
        for (int polls = 0; polls < 200; ++polls) {
            const std::uint32_t status1 = sr1();
            advance(kGap);
            const std::uint32_t status2 = sr2();
            if (((status2 << 16 | status1) & event) == event) return true;
            advance(kPoll);
        }
        return false;
    }
};

TEST_P(I2c1EventTest, AddressAcknowledgedIsSeenFromEveryPhaseOfTheAddressByte) {
    constexpr std::uint32_t kMasterModeSelect = 0x0003'0001;  // EV5: BUSY|MSL, SB
    const auto& c = GetParam();
    enable();
    for (Cycles phase = 0; phase <= kByte; ++phase) {
        SCOPED_TRACE("polled from " + std::to_string(phase) + " cycles into the address byte");
        set_cr1(I2c::kCr1Start);
        ASSERT_TRUE(await_event(kMasterModeSelect));
        i2c.write(I2c::DR, c.read ? read_address(kPresent) : write_address(kPresent));
        const Cycles address_end = time.now() + kByte;
        advance(phase);
        ASSERT_TRUE(await_event(c.event));
        EXPECT_GE(time.now(), address_end);
        EXPECT_EQ(i2c.peek(I2c::SR1) & I2c::kSr1Addr, 0u) << "the check that saw ADDR cleared it";
        set_cr1(I2c::kCr1Stop);
        advance(kByte + kHalfBit);  // a receiver's byte, then the STOP
        ASSERT_EQ(i2c.peek(I2c::SR2), 0u);
        i2c.read(I2c::DR);
    }
    const auto acked = std::count_if(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("A68") && e.find("+@") != std::string::npos;
    });
    EXPECT_EQ(static_cast<Cycles>(acked), kByte + 1);
    EXPECT_EQ(device->reads_done, c.read ? kByte + 1 : 0u) << "a receiver's byte in every transfer";
}

INSTANTIATE_TEST_SUITE_P(Directions, I2c1EventTest,
                         ::testing::Values(EventCase{"TransmitterSelected", false, 0x0007'0082},  // EV6: +TRA, ADDR|TXE
                                           EventCase{"ReceiverSelected", true, 0x0003'0002}),     // EV6: ADDR
                         CaseName{});

TEST_F(I2c1Test, WhileAddrIsSetTheClockIsStretched) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(kByte);
    i2c.write(I2c::DR, 0x11);
    advance(100'000);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800"}));
    clear_addr();  // the waiting byte goes out now
    advance(kByte);
    EXPECT_EQ(events.back(), "W11+@" + std::to_string(time.now()));
}

TEST_F(I2c1Test, NackedAddressSetsAfAndStallsUntilStop) {
    probe_absent();
    EXPECT_EQ(sr1(), I2c::kSr1Af);
    i2c.write(I2c::DR, 0x11);
    advance(100'000);
    EXPECT_EQ(sr1(), I2c::kSr1Af);  // no ADDR, no TXE, nothing sent
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy);
    const Cycles asked = time.now();
    set_cr1(I2c::kCr1Stop);
    advance(kHalfBit);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A50W-@800", "P@" + std::to_string(asked + kHalfBit)}));
    EXPECT_EQ(sr2(), 0u);
    EXPECT_EQ(i2c.read(I2c::CR1) & I2c::kCr1Stop, 0u);
}

// The scan: a probe is START, address, STOP asked for while the address
// byte goes out, then a fixed wait and a look at ADDR. AF left over from an
// earlier absent address stays set through the next probes.
struct ProbeCase {
    const char* name;
    std::uint8_t address;
    bool present;
};
void PrintTo(const ProbeCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1ScanTest : public I2c1Test, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(I2c1ScanTest, ProbeWithStaleAf) {
    enable();
    start();
    send_address(write_address(kAbsent));
    set_cr1(I2c::kCr1Stop);
    advance(kByte + kHalfBit);
    ASSERT_EQ(sr1(), I2c::kSr1Af);
    ASSERT_EQ(sr2(), 0u);
    events.clear();

    const Cycles t0 = time.now();
    start();
    send_address(write_address(GetParam().address));
    // Waiting for ADDR or AF ends at once: AF is still set.
    EXPECT_TRUE(sr1_has(I2c::kSr1Af));
    EXPECT_FALSE(sr1_has(I2c::kSr1Addr));
    sr2();
    set_cr1(I2c::kCr1Stop);
    const Cycles address_end = t0 + kStart + kByte;
    time.advance_to(address_end + kHalfBit - 1);
    EXPECT_EQ(sr2() & I2c::kSr2Busy, I2c::kSr2Busy);  // the STOP waits for the address byte
    advance(1);
    EXPECT_EQ(sr2(), 0u);

    advance(2000);  // the firmware's fixed wait
    EXPECT_EQ(sr1_has(I2c::kSr1Addr), GetParam().present);
    EXPECT_TRUE(sr1_has(I2c::kSr1Af));
    EXPECT_FALSE(sr1_has(I2c::kSr1Txe));
    std::ostringstream address;
    address << std::hex << unsigned{GetParam().address};
    EXPECT_EQ(events, (std::vector<std::string>{"S@" + std::to_string(t0 + kHalfBit),
                                                "A" + address.str() + "W" + (GetParam().present ? "+" : "-") + "@" +
                                                    std::to_string(address_end),
                                                "P@" + std::to_string(address_end + kHalfBit)}));
}

INSTANTIATE_TEST_SUITE_P(Devices, I2c1ScanTest,
                         ::testing::Values(ProbeCase{"Present", kPresent, true}, ProbeCase{"Absent", 0x51, false}),
                         CaseName{});

// ------------------------------------------------------------ transmitter

TEST_F(I2c1Test, TransmitterTxeAndBtf) {
    enable();
    open(write_address(kPresent));
    const Cycles t = time.now();
    ASSERT_EQ(sr1(), I2c::kSr1Txe);

    i2c.write(I2c::DR, 0xA1);  // straight into the shift register
    EXPECT_EQ(sr1(), I2c::kSr1Txe);
    i2c.write(I2c::DR, 0xA2);  // waits in DR
    EXPECT_EQ(sr1(), 0u);
    advance(kByte - 1);
    EXPECT_EQ(sr1(), 0u);
    advance(1);
    EXPECT_EQ(sr1(), I2c::kSr1Txe);  // 0xA2 moved to the shift register
    advance(kByte);
    EXPECT_EQ(sr1(), I2c::kSr1Txe | I2c::kSr1Btf);
    advance(100'000);  // stretched
    EXPECT_EQ(events.size(), 4u);

    i2c.write(I2c::DR, 0xA3);  // after the SR1 read above: BTF clears
    EXPECT_EQ(sr1(), I2c::kSr1Txe);
    advance(kByte);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "WA1+@" + std::to_string(t + kByte),
                                                "WA2+@" + std::to_string(t + 2 * kByte),
                                                "WA3+@" + std::to_string(time.now())}));
}

// From a stalled transmitter (TXE and BTF set), each of START, STOP and
// PE=0 clears both flags in hardware; no DR access is involved.
struct HardwareClearCase {
    const char* name;
    std::uint32_t cr1;  // CR1 written, from PE alone
    Cycles after;       // until the condition is on the lines
    std::uint32_t sr1, sr2, cr1_after;
};
void PrintTo(const HardwareClearCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1HardwareClearTest : public I2c1Test, public ::testing::WithParamInterface<HardwareClearCase> {};

TEST_P(I2c1HardwareClearTest, ClearsTxeAndBtf) {
    const auto& c = GetParam();
    enable();
    open(write_address(kPresent));
    i2c.write(I2c::DR, 0xA1);
    advance(kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Txe | I2c::kSr1Btf);
    i2c.write(I2c::CR1, c.cr1);  // stalled: at once
    advance(c.after);
    EXPECT_EQ(i2c.peek(I2c::SR1), c.sr1);
    EXPECT_EQ(i2c.peek(I2c::SR2), c.sr2);
    EXPECT_EQ(i2c.peek(I2c::CR1), c.cr1_after);
}

INSTANTIATE_TEST_SUITE_P(Conditions, I2c1HardwareClearTest,
                         ::testing::Values(HardwareClearCase{"Start", I2c::kCr1Pe | I2c::kCr1Start, kStart, I2c::kSr1Sb,
                                                             I2c::kSr2Busy | I2c::kSr2Msl, I2c::kCr1Pe},
                                           HardwareClearCase{"Stop", I2c::kCr1Pe | I2c::kCr1Stop, kHalfBit, 0, 0,
                                                             I2c::kCr1Pe},
                                           HardwareClearCase{"PeCleared", 0, kHalfBit, 0, 0, 0}),
                         CaseName{});

// TXE stays set while DR is empty: for the first data byte, which goes
// straight to the shift register, also when written while ADDR is set.
TEST_F(I2c1Test, FirstDataByteLeavesTxeSetAndTheNextClearsIt) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(kByte);
    ASSERT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr | I2c::kSr1Txe);
    i2c.write(I2c::DR, 0xA1);
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr | I2c::kSr1Txe);
    i2c.write(I2c::DR, 0xA2);
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Addr);
    clear_addr();
    const Cycles t = time.now();
    advance(kByte);
    EXPECT_EQ(i2c.peek(I2c::SR1), I2c::kSr1Txe);  // 0xA2 moved up
    advance(kByte);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "WA1+@" + std::to_string(t + kByte),
                                                "WA2+@" + std::to_string(t + 2 * kByte)}));
}

TEST_F(I2c1Test, DataNackSetsAfAndSendsNothingMore) {
    device->writes_acked = 0;
    enable();
    open(write_address(kPresent));
    i2c.write(I2c::DR, 0xA1);
    i2c.write(I2c::DR, 0xA2);
    advance(kByte);
    EXPECT_EQ(sr1(), I2c::kSr1Af);  // no TXE, no BTF; 0xA2 stays in DR
    advance(100'000);
    EXPECT_EQ(device->written, (std::vector<std::uint8_t>{0xA1}));
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy | I2c::kSr2Tra);
}

TEST_F(I2c1Test, AfStaysSetThroughALaterTransfer) {
    device->writes_acked = 0;
    enable();
    open(write_address(kPresent));
    i2c.write(I2c::DR, 0xA1);
    advance(kByte);
    ASSERT_TRUE(sr1_has(I2c::kSr1Af));
    set_cr1(I2c::kCr1Start);  // repeated START and a good transfer
    advance(kStart);
    device->writes_acked = 1000;
    send_address(write_address(kPresent));
    advance(kByte);
    clear_addr();
    i2c.write(I2c::DR, 0xA2);
    advance(kByte);
    EXPECT_EQ(sr1(), I2c::kSr1Txe | I2c::kSr1Btf | I2c::kSr1Af);
}

TEST_F(I2c1Test, StopDuringAByteComesAfterItAndDropsTheWaitingByte) {
    enable();
    open(write_address(kPresent));
    const Cycles t = time.now();
    i2c.write(I2c::DR, 0xA1);
    i2c.write(I2c::DR, 0xA2);
    advance(100);
    set_cr1(I2c::kCr1Stop);
    advance(100'000);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "WA1+@" + std::to_string(t + kByte),
                                                "P@" + std::to_string(t + kByte + kHalfBit)}));
}

// ------------------------------------------------------------ repeated START

TEST_F(I2c1Test, RepeatedStartWaitsForTheByteUnderWay) {
    enable();
    open(write_address(kPresent));
    const Cycles t = time.now();
    i2c.write(I2c::DR, 0xA1);
    advance(100);
    set_cr1(I2c::kCr1Start);
    advance(kByte - 100 + kHalfBit - 1);
    EXPECT_EQ(events.back(), "WA1+@" + std::to_string(t + kByte));
    advance(1);
    EXPECT_EQ(events.back(), "Sr@" + std::to_string(t + kByte + kHalfBit));
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy);  // TRA cleared by the repeated START
    advance(kHalfBit);
    EXPECT_EQ(sr1(), I2c::kSr1Sb);  // BTF and TXE cleared
}

TEST_F(I2c1Test, RepeatedStartWaitsForTheAddressAcknowledge) {
    enable();
    start();
    send_address(write_address(kPresent));
    advance(10);
    set_cr1(I2c::kCr1Start);
    advance(kByte - 10 + kStart);
    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "Sr@840"}));
    EXPECT_EQ(sr1(), I2c::kSr1Sb | I2c::kSr1Addr);
}

TEST_F(I2c1Test, RepeatedStartWhileStretchedIsAtOnce) {
    enable();
    open(write_address(kPresent));
    i2c.write(I2c::DR, 0xA1);
    advance(kByte);
    ASSERT_TRUE(sr1_has(I2c::kSr1Btf));
    const Cycles asked = time.now();
    set_cr1(I2c::kCr1Start);
    advance(kStart);
    EXPECT_EQ(events.back(), "Sr@" + std::to_string(asked + kHalfBit));
    EXPECT_EQ(sr1(), I2c::kSr1Sb);
}

TEST_F(I2c1Test, StopAskedWhileNotMasterWaitsForTheNextStart) {
    enable();
    set_cr1(I2c::kCr1Stop);
    advance(100'000);
    EXPECT_TRUE(events.empty());
    EXPECT_NE(i2c.read(I2c::CR1) & I2c::kCr1Stop, 0u);
    set_cr1(I2c::kCr1Start);
    advance(kStart + kHalfBit);
    EXPECT_EQ(events, (std::vector<std::string>{"S@100040", "P@100120"}));
}

// ------------------------------------------------------------ receiver

// Register 0 of the device, then three bytes read back: the last one
// NACKed by clearing ACK and asking for STOP while it comes in.
TEST_F(I2c1Test, RegisterAddressedReadOfThreeBytes) {
    std::ostringstream trace_text;
    I2cTrace trace{trace_text};
    bus.add_observer(trace.observer());
    enable();
    set_cr1(I2c::kCr1Ack);

    open(write_address(kPresent));  // ADDR cleared at 800
    i2c.write(I2c::DR, 0x00);
    advance(kByte);
    ASSERT_EQ(sr1(), I2c::kSr1Txe | I2c::kSr1Btf);
    set_cr1(I2c::kCr1Start);
    advance(kStart);
    ASSERT_EQ(sr1(), I2c::kSr1Sb);
    send_address(read_address(kPresent));
    advance(kByte);  // 2320
    ASSERT_EQ(sr1(), I2c::kSr1Addr);
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy);  // clears ADDR: reception starts

    advance(kByte - 1);
    EXPECT_EQ(sr1(), 0u);
    advance(1);  // 3040
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    EXPECT_EQ(sr1(), 0u);
    advance(kByte);  // 3760: the second byte came in right after the first
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    clear_cr1(I2c::kCr1Ack);
    set_cr1(I2c::kCr1Stop);
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
    advance(kByte);  // 4480
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    EXPECT_EQ(sr2(), I2c::kSr2Msl | I2c::kSr2Busy);
    advance(kHalfBit);
    EXPECT_EQ(sr2(), 0u);
    EXPECT_EQ(i2c.read(I2c::DR), 0x12u);
    EXPECT_EQ(sr1(), 0u);
    advance(100'000);

    EXPECT_EQ(events, (std::vector<std::string>{"S@40", "A68W+@800", "W0+@1520", "Sr@1560", "A68R+@2320", "R5+@3040",
                                                "R34+@3760", "R12-@4480", "P@4520"}));
    EXPECT_EQ(device->master_acks, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(trace_text.str(),
              "i2c 0.000005 s: S 0x68 W ACK, 0x00 ACK, Sr 0x68 R ACK, 0x05 ACK, 0x34 ACK, 0x12 NACK, P\n");
}

TEST_F(I2c1Test, ReceiverHoldsTheClockWhileDrIsFull) {
    enable();
    set_cr1(I2c::kCr1Ack);
    open(read_address(kPresent));
    const Cycles t = time.now();
    advance(2 * kByte);
    EXPECT_EQ(sr1(), I2c::kSr1Rxne | I2c::kSr1Btf);
    advance(100'000);
    // No third byte while stretched (the device has its first bit on SDA).
    EXPECT_EQ(device->master_acks.size(), 2u);
    EXPECT_EQ(device->reads_done, 3u);

    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);  // the held byte moves up, clocking resumes
    const Cycles resumed = time.now();
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
    EXPECT_EQ(sr1(), 0u);
    advance(kByte);
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    EXPECT_EQ(i2c.read(I2c::DR), 0x12u);
    EXPECT_EQ(events[2], "R5+@" + std::to_string(t + kByte));
    EXPECT_EQ(events[3], "R34+@" + std::to_string(t + 2 * kByte));
    EXPECT_EQ(events[4], "R12+@" + std::to_string(resumed + kByte));
}

TEST_F(I2c1Test, StopWhileReceiverIsStretchedIsAtOnceAndKeepsTheHeldByte) {
    enable();
    set_cr1(I2c::kCr1Ack);
    open(read_address(kPresent));
    advance(2 * kByte);
    ASSERT_EQ(sr1(), I2c::kSr1Rxne | I2c::kSr1Btf);
    set_cr1(I2c::kCr1Stop);
    advance(kHalfBit);
    // Master no more; but the device acknowledged on has the first bit of
    // its third byte (0x12: a 0) on SDA, so no STOP reaches the lines and
    // the bus stays busy.
    EXPECT_EQ(sr2(), I2c::kSr2Busy);
    EXPECT_FALSE(bus.lines().level(I2cLine::Sda));
    EXPECT_EQ(sr1(), I2c::kSr1Rxne);
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    EXPECT_EQ(i2c.read(I2c::DR), 0x34u);
    EXPECT_EQ(sr1(), 0u);
    advance(100'000);
    EXPECT_EQ(device->master_acks.size(), 2u);
    EXPECT_EQ(device->reads_done, 3u);
}

struct AckCase {
    const char* name;
    bool ack_before;   // CR1.ACK when the first byte starts
    Cycles change_at;  // cycles into the first byte when ACK is flipped
    std::vector<bool> acks;
};
void PrintTo(const AckCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1AckTest : public I2c1Test, public ::testing::WithParamInterface<AckCase> {};

// The master's acknowledges as they went over the bus.
std::vector<bool> read_acks(const std::vector<std::string>& events) {
    std::vector<bool> acks;
    for (const auto& e : events)
        if (e.starts_with("R")) acks.push_back(e.find("+@") != std::string::npos);
    return acks;
}

// What ACK holds at the byte's 8th falling SCL edge (8 bit times in) decides.
TEST_P(I2c1AckTest, ByteIsAcknowledgedByAckAtItsEighthFallingEdge) {
    const auto& c = GetParam();
    enable();
    if (c.ack_before) set_cr1(I2c::kCr1Ack);
    open(read_address(kPresent));
    advance(c.change_at);
    if (c.ack_before)
        clear_cr1(I2c::kCr1Ack);
    else
        set_cr1(I2c::kCr1Ack);
    advance(kByte - c.change_at);  // the first byte in, the second under way
    set_cr1(I2c::kCr1Stop);
    advance(10'000);
    EXPECT_EQ(read_acks(events), c.acks);
}

constexpr Cycles kEighthFallingEdge = 8 * (kByte / 9);

INSTANTIATE_TEST_SUITE_P(
    Moments, I2c1AckTest,
    ::testing::Values(AckCase{"ClearedAtTheStart", true, 0, {false, false}},
                      AckCase{"ClearedJustBeforeTheEdge", true, kEighthFallingEdge - 1, {false, false}},
                      AckCase{"ClearedAtTheEdge", true, kEighthFallingEdge, {true, false}},
                      AckCase{"ClearedInTheAckBit", true, kByte - 1, {true, false}},
                      AckCase{"SetJustBeforeTheEdge", false, kEighthFallingEdge - 1, {true, true}},
                      AckCase{"SetAtTheEdge", false, kEighthFallingEdge, {false, true}}),
    CaseName{});

// The 2-byte receiver: ACK=1 while the address goes out, then ACK=0 with
// POS=1, before or (the other order) after ADDR is cleared; then BTF, STOP
// and two DR reads. POS=0 with the same steps NACKs the first byte.
struct PosCase {
    const char* name;
    bool pos;
    bool before_addr_clear;  // ACK=0 (and POS) written before ADDR is cleared
    std::vector<bool> acks;
    std::uint32_t second;  // the second byte read (0xFF: the slave let go after a NACK)
};
void PrintTo(const PosCase& c, std::ostream* out) {
    *out << c.name;
}

class I2c1PosTest : public I2c1Test, public ::testing::WithParamInterface<PosCase> {};

TEST_P(I2c1PosTest, TwoByteReception) {
    const auto& c = GetParam();
    enable();
    set_cr1(I2c::kCr1Ack);
    start();
    send_address(read_address(kPresent));
    advance(kByte);
    ASSERT_TRUE(sr1_has(I2c::kSr1Addr));
    const auto ack_off = [&] {
        clear_cr1(I2c::kCr1Ack);
        if (c.pos) set_cr1(I2c::kCr1Pos);
    };
    if (c.before_addr_clear) ack_off();
    sr2();  // clears ADDR (SR1 read above)
    if (!c.before_addr_clear) ack_off();
    int polls = 0;
    while (!sr1_has(I2c::kSr1Btf) && ++polls < 1000) advance(10);
    ASSERT_LT(polls, 1000);
    set_cr1(I2c::kCr1Stop);
    EXPECT_EQ(i2c.read(I2c::DR), 0x05u);
    EXPECT_EQ(i2c.read(I2c::DR), c.second);
    advance(kHalfBit);
    EXPECT_EQ(sr2(), 0u);
    EXPECT_EQ(read_acks(events), c.acks);
}

INSTANTIATE_TEST_SUITE_P(Orders, I2c1PosTest,
                         ::testing::Values(PosCase{"PosBeforeAddrCleared", true, true, {true, false}, 0x34},
                                           PosCase{"PosAfterAddrCleared", true, false, {true, false}, 0x34},
                                           PosCase{"NoPos", false, false, {false, false}, 0xFF}),
                         CaseName{});

// The firmware's scan: SR1 and SR2 polled together until both show
// something, STOP, a fixed wait, then ADDR tells whether anyone answered.
// AF from the first absent address stays set throughout.
TEST_F(I2c1Test, ScanFindsExactlyThePresentDevice) {
    enable();
    constexpr Cycles kPoll = 20;  // a poll's instructions
    const auto probe = [this](std::uint8_t address) {
        set_cr1(I2c::kCr1Start);
        int polls = 0;
        while (!(sr1() & I2c::kSr1Sb) && ++polls < 4000) advance(kPoll);
        i2c.write(I2c::DR, write_address(address));
        bool answered = false;
        for (polls = 0; polls < 4000 && !answered; ++polls) {
            advance(kPoll);
            const std::uint32_t status1 = sr1();
            const std::uint32_t status2 = sr2();
            answered = status1 != 0 && status2 != 0;
        }
        set_cr1(I2c::kCr1Stop);
        advance(4000);
        return answered && (sr1() & I2c::kSr1Addr) != 0;
    };
    std::vector<std::uint8_t> found;
    for (const std::uint8_t address : std::vector<std::uint8_t>{0x00, 0x50, 0x67, 0x68, 0x69, 0x68, 0x77})
        if (probe(address)) found.push_back(address);
    EXPECT_EQ(found, (std::vector<std::uint8_t>{0x68, 0x68}));
}

// ------------------------------------------------------------ bus, trace, devices

class I2cBusTest : public ::testing::Test {
protected:
    I2cBusTest() {
        bus.attach(0x68, clock);
        bus.attach(0x50, other);
        bus.add_observer([this](const I2cEvent& e) { events.push_back(describe(e)); });
    }
    Scheduler time;
    I2cBus bus{time};
    test::HandMaster master{bus};
    std::shared_ptr<ScriptedDevice> clock = std::make_shared<ScriptedDevice>();
    std::shared_ptr<ScriptedDevice> other = std::make_shared<ScriptedDevice>();
    std::vector<std::string> events;
};

TEST_F(I2cBusTest, RoutesToTheAddressedDeviceOnly) {
    time.advance(7);
    master.start();
    EXPECT_TRUE(master.address(0xD0));
    EXPECT_TRUE(master.write(0x2A));
    master.start();
    EXPECT_TRUE(master.address(0xD1));
    EXPECT_EQ(master.read(), 0x05u);
    master.master_ack(false);
    master.stop();
    EXPECT_EQ(clock->written, (std::vector<std::uint8_t>{0x2A}));
    EXPECT_EQ(clock->master_acks, (std::vector<bool>{false}));
    EXPECT_TRUE(other->written.empty());
    EXPECT_EQ(other->reads_done, 0u);
    // START and STOP reach every device.
    EXPECT_EQ(other->starts, 2);
    EXPECT_EQ(other->stops, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"S@7", "A68W+@7", "W2A+@7", "Sr@7", "A68R+@7", "R5-@7", "P@7"}));
    EXPECT_FALSE(bus.busy());
}

TEST_F(I2cBusTest, NobodyAnswersWithoutAnAcknowledgedAddress) {
    other->ack_address = false;
    for (const std::uint8_t address_byte : {std::uint8_t{0xA0}, std::uint8_t{0x22}}) {  // NACKing, absent
        master.start();
        EXPECT_FALSE(master.address(address_byte));
        EXPECT_FALSE(master.write(0x11));
        EXPECT_EQ(master.read(), 0xFFu);
        master.stop();
    }
    master.start();
    EXPECT_TRUE(master.address(0xD0));
    master.start();  // a START ends the selection
    EXPECT_FALSE(master.write(0x11));
    EXPECT_TRUE(other->written.empty());
    EXPECT_TRUE(clock->written.empty());
}

// After the master's NACK the slave transmitter lets go of SDA: the bus
// reads 0xFF and asks the device for nothing until the next START.
TEST_F(I2cBusTest, AfterANackTheSlaveSendsNoMoreUntilTheNextStart) {
    master.start();
    ASSERT_TRUE(master.address(0xD1));
    EXPECT_EQ(master.read(), 0x05u);
    master.master_ack(false);
    EXPECT_EQ(master.read(), 0xFFu);
    master.master_ack(true);
    EXPECT_EQ(master.read(), 0xFFu);
    master.master_ack(false);
    EXPECT_EQ(clock->reads_done, 1u);
    EXPECT_EQ(clock->master_acks, (std::vector<bool>{false}));
    master.start();
    ASSERT_TRUE(master.address(0xD1));
    EXPECT_EQ(master.read(), 0x34u);
    master.master_ack(false);
    master.stop();
    EXPECT_EQ(events, (std::vector<std::string>{"S@0", "A68R+@0", "R5-@0", "RFF+@0", "RFF-@0", "Sr@0", "A68R+@0",
                                                "R34-@0", "P@0"}));
}

TEST_F(I2cBusTest, DetachedDeviceNoLongerAnswers) {
    bus.detach(0x68);
    EXPECT_EQ(bus.device(0x68), nullptr);
    EXPECT_EQ(bus.device(0x50), other);
    master.start();
    EXPECT_FALSE(master.address(0xD0));
}

TEST(I2cTrace, WritesOneLinePerTransactionAtItsStopWithTheStartTime) {
    std::ostringstream out;
    I2cTrace trace{out};
    const Cycles t = seconds(1) + milliseconds(500) + microseconds(7);
    trace.on_event({.kind = I2cEvent::Kind::Start, .time = t});
    trace.on_event({.kind = I2cEvent::Kind::Address, .time = t + 720, .address = 0x50, .read = false, .ack = false});
    EXPECT_EQ(out.str(), "");
    trace.on_event({.kind = I2cEvent::Kind::Stop, .time = t + 760});
    trace.on_event({.kind = I2cEvent::Kind::Start, .time = seconds(2)});
    trace.on_event({.kind = I2cEvent::Kind::Address, .time = seconds(2), .address = 0x68, .read = true, .ack = true});
    trace.on_event({.kind = I2cEvent::Kind::Read, .time = seconds(2), .byte = 0xAB, .ack = false});
    trace.flush();
    EXPECT_EQ(out.str(), "i2c 1.500007 s: S 0x50 W NACK, P\ni2c 2.000000 s: S 0x68 R ACK, 0xab NACK\n");
}

TEST(I2cDevices, EveryListedKindCanBeMade) {
    Scheduler time;
    for (const auto& kind : i2c_device_kinds()) {
        const auto made = make_i2c_device(kind, time);
        ASSERT_NE(made, nullptr) << kind;
        EXPECT_EQ(made->kind(), kind);
    }
    EXPECT_EQ(make_i2c_device("ds3231", time), nullptr);
}

}  // namespace
}  // namespace tw
