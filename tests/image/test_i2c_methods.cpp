// Drivers written from the reference manual's master procedures, run on the
// emulated board: they work because I2C1, the bus and the clock chip answer
// as the silicon does.
#include "bus/ds1307.h"
#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kBuffer = 0x20003000;
constexpr std::uint8_t kChip = 0x68;
constexpr std::uint8_t kRam = Ds1307::RamStart;
const std::vector<std::uint8_t> kRamBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

using Kind = I2cEvent::Kind;

// A slave that acknowledges its address and the first `acked` bytes written.
class NackingDevice : public I2cDevice {
public:
    explicit NackingDevice(std::size_t acked) : acked_(acked) {}
    std::string kind() const override { return "nacking"; }
    bool on_address(bool) override { return true; }
    bool on_write(std::uint8_t) override { return written_++ < acked_; }
    std::uint8_t on_read() override { return 0x00; }

private:
    std::size_t acked_, written_ = 0;
};

class Methods : public ImageTest {
protected:
    void SetUp() override {
        boot({}, "i2c-methods");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        call("methods_init");
        board().rtc()->set_registers(kRam, kRamBytes);
        write_bytes(kBuffer, std::vector<std::uint8_t>(16, 0xEE));
        log_ = std::make_unique<BusLog>(board().i2c_bus());
    }
    int run(const char* method, std::vector<std::uint32_t> args) {
        const auto result = static_cast<std::int32_t>(board().call(method, args, milliseconds(50)));
        board().time().advance(milliseconds(1));  // the STOP on the lines
        return result;
    }
    std::vector<std::uint32_t> seen_events() {
        const std::uint32_t count = read32(sym("seen_event_count"));
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(read32(sym("seen_events") + 4 * i));
        return out;
    }
    // The interface is idle and clean: no flag left, the bus free.
    void expect_idle() {
        EXPECT_EQ(board().bus_master().peek(I2c::SR1), 0u);
        EXPECT_EQ(board().bus_master().peek(I2c::SR2), 0u);
        EXPECT_EQ(board().bus_master().peek(I2c::CR1) & (I2c::kCr1Start | I2c::kCr1Stop), 0u);
    }
    std::unique_ptr<BusLog> log_;
};

struct ReadCase {
    const char* name;
    const char* method;
    std::uint32_t extra;  // fourth argument: the length, or read_two's order
    std::size_t length;
};

const std::vector<ReadCase> kReadCases = {
    {"OneByte", "read_one", 0, 1},
    {"TwoBytesPosBeforeAddrCleared", "read_two", 0, 2},
    {"TwoBytesPosAfterAddrCleared", "read_two", 1, 2},
    {"ThreeBytes", "read_n", 3, 3},
    {"SevenBytes", "read_n", 7, 7},
    {"TwoBytesByEvents", "read_by_events", 2, 2},
    {"FiveBytesByEvents", "read_by_events", 5, 5},
};

// Every method: the pointer written, a repeated START, the bytes in order,
// every one acknowledged but the last, no byte more clocked, then STOP.
TEST_P(Methods, EachReceiverMethodReadsItsBytesAndNacksOnlyTheLast) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        write_bytes(kBuffer, std::vector<std::uint8_t>(16, 0xEE));
        ASSERT_EQ(run(c.method, {kChip, kRam, kBuffer, c.extra}), 0);
        std::vector<std::uint8_t> expected(kRamBytes.begin(), kRamBytes.begin() + static_cast<long>(c.length));
        expected.push_back(0xEE);
        EXPECT_EQ(board().cpu().read_memory(kBuffer, c.length + 1), expected);

        const auto t = log_->transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_TRUE(t[0].is_register_read(kChip));
        EXPECT_EQ(t[0].written(), std::vector<std::uint8_t>{kRam});
        std::vector<bool> acks;
        for (const auto& e : t[0].events)
            if (e.kind == Kind::Read) acks.push_back(e.ack);
        std::vector<bool> expected_acks(c.length, true);
        expected_acks.back() = false;
        EXPECT_EQ(acks, expected_acks);
        EXPECT_EQ(t[0].events.back().kind, Kind::Stop);
        expect_idle();
    }
    EXPECT_EQ(diagnostics(), "");
}

// SR2 << 16 | SR1 as each check met it, against the manual's event values.
TEST_P(Methods, EventChecksSeeSr1AndSr2AsTheManualGivesThem) {
    constexpr std::uint32_t kEv5 = 0x0003'0001, kEv6Transmitter = 0x0007'0082, kEv8 = 0x0007'0080, kEv8_2 = 0x0007'0084,
                            kEv6Receiver = 0x0003'0002, kEv7 = 0x0003'0040;
    write_bytes(kBuffer, {0xA1, 0xA2, 0xA3});
    ASSERT_EQ(run("write_by_events", {kChip, kRam, kBuffer, 3}), 0);
    EXPECT_EQ(seen_events(), (std::vector<std::uint32_t>{kEv5, kEv6Transmitter, kEv8, kEv8, kEv8, kEv8_2}));
    EXPECT_EQ(board().rtc()->peek(kRam + 2), 0xA3);
    ASSERT_EQ(log_->register_writes(kChip).size(), 1u);
    EXPECT_EQ(log_->register_writes(kChip)[0].written(), (std::vector<std::uint8_t>{kRam, 0xA1, 0xA2, 0xA3}));
    expect_idle();

    ASSERT_EQ(run("read_by_events", {kChip, kRam, kBuffer, 3}), 0);
    EXPECT_EQ(seen_events(),
              (std::vector<std::uint32_t>{kEv5, kEv6Transmitter, kEv8_2, kEv5, kEv6Receiver, kEv7, kEv7}));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 3), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
    const auto reads = log_->register_reads(kChip);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].addresses().at(1).address, kChip) << "the read address after the repeated START went out";
    expect_idle();
}

// A driver that never clears ADDR: the clock stays stretched and nothing
// is received; ADDR survives its SR1 polls. The chip has put the first bit
// of the byte it sends on SDA as the acknowledge ended, so the STOP the
// driver then asks for cannot be made while that bit is a 0 (the seconds
// register's, from power-up): no STOP on the lines, and the bus stays busy.
TEST_P(Methods, AReadLeftWithAddrSetReceivesNothing) {
    constexpr int kBusBusy = -1;
    ASSERT_EQ(board().rtc()->peek(0) & 0x80u, 0u);
    ASSERT_EQ(run("read_left_with_addr", {kChip}), kBusBusy);
    const auto t = log_->transactions();
    ASSERT_EQ(t.size(), 1u);
    std::vector<Kind> kinds;
    for (const auto& e : t[0].events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Start, Kind::Address}));
    EXPECT_FALSE(board().i2c_bus().lines().level(I2cLine::Sda)) << "the chip holds its first bit";
    EXPECT_TRUE(board().bus_master().peek(I2c::SR2) & I2c::kSr2Busy);
    EXPECT_FALSE(board().bus_master().peek(I2c::SR1) & I2c::kSr1Rxne);
}

// The second data byte is NACKed: the transfer fails at once, STOP follows
// the NACKed byte, AF is cleared, and the next transfer works.
TEST_P(Methods, ANackedDataByteEndsTheWriteWithAStop) {
    constexpr std::uint8_t kNacking = 0x30;
    constexpr int kDataNack = -8;
    board().i2c_bus().attach(kNacking, std::make_shared<NackingDevice>(2));
    write_bytes(kBuffer, {0xB1, 0xB2, 0xB3});
    EXPECT_EQ(run("write_by_events", {kNacking, 0x00, kBuffer, 3}), kDataNack);
    const auto t = log_->transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].written(), (std::vector<std::uint8_t>{0x00, 0xB1, 0xB2}));
    EXPECT_FALSE(t[0].events.at(4).ack);
    EXPECT_EQ(t[0].events.back().kind, Kind::Stop);
    expect_idle();

    EXPECT_EQ(run("write_by_events", {kChip, kRam, kBuffer, 3}), 0);
    EXPECT_EQ(board().rtc()->peek(kRam + 1), 0xB2);
}

TW_INSTANTIATE_BUILDS(Methods);

}  // namespace
}  // namespace tw::test
