// Register-addressed transfers, seen on the bus and at the registers.
#include <cstdio>

#include "board/faults.h"
#include "bus/ds1307.h"
#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kCr1 = 0x40005400, kDr = 0x40005410, kSr1 = 0x40005414, kSr2 = 0x40005418;
constexpr std::uint32_t kAck = 1u << 10, kStop = 1u << 9, kRxne = 1u << 6, kBtf = 1u << 2, kAf = 1u << 10;
constexpr std::uint32_t kBuffer = 0x20003000;

using Kind = I2cEvent::Kind;

class Transfers : public ImageTest {
protected:
    void SetUp() override {
        BoardConfig config;
        config.rtc_hours = 12;
        config.rtc_minutes = 34;
        config.rtc_seconds = 56;
        boot_to_main(config);
        call("uart2_init");  // the scan prints
        call("i2c_init");
        board().mmio().add_observer([this](const RegisterAccess& a) {
            if (a.address >= kCr1 && a.address <= kSr2) regs_.push_back(a);
        });
        write_bytes(kBuffer, std::vector<std::uint8_t>(8, 0xEE));
    }
    bool read(std::uint8_t maddr, std::uint8_t length) {
        return call("i2c1_readMemoryMulti", {0x68, maddr, kBuffer, length}) & 0xFF;
    }
    bool write(std::uint8_t maddr, const std::vector<std::uint8_t>& bytes) {
        write_bytes(kBuffer, bytes);
        regs_.clear();
        return call("i2c1_writeMemoryMulti", {0x68, maddr, kBuffer, static_cast<std::uint32_t>(bytes.size())}) & 0xFF;
    }
    std::vector<std::uint32_t> dr_writes() const {
        std::vector<std::uint32_t> out;
        for (const auto& a : regs_)
            if (a.write && a.address == kDr) out.push_back(a.value);
        return out;
    }
    // Index in regs_ of the n-th access matching `pred`.
    template <typename Pred>
    std::size_t nth(unsigned n, Pred pred) const {
        for (std::size_t i = 0; i < regs_.size(); ++i)
            if (pred(regs_[i]) && n-- == 0) return i;
        return regs_.size();
    }
    // Index of the first access after `from` matching `pred`.
    template <typename Pred>
    std::size_t first_after(std::size_t from, Pred pred) const {
        for (std::size_t i = from + 1; i < regs_.size(); ++i)
            if (pred(regs_[i])) return i;
        return regs_.size();
    }
    static bool dr_read(const RegisterAccess& a) { return !a.write && a.address == kDr; }
    static bool ack_set(const RegisterAccess& a) { return a.write && a.address == kCr1 && (a.value & kAck); }
    static bool ack_cleared(const RegisterAccess& a) { return a.write && a.address == kCr1 && !(a.value & kAck); }
    static bool stop_set(const RegisterAccess& a) { return a.write && a.address == kCr1 && (a.value & kStop); }

    std::vector<RegisterAccess> regs_;
};

TEST_P(Transfers, ReadOfThreeRegistersAcksTwoBytesAndStopsAfterTheSecondIsStored) {
    BusLog log(board().i2c_bus());
    ASSERT_TRUE(read(0, 3));
    EXPECT_EQ(dr_writes(), (std::vector<std::uint32_t>{0xD0, 0x00, 0xD1}));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 4), (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xEE}));

    const std::size_t first_ack = nth(0, ack_set), byte0 = nth(0, dr_read), byte1 = nth(1, dr_read),
                      byte2 = nth(2, dr_read), ack_off = first_after(first_ack, ack_cleared),
                      stop = first_after(first_ack, stop_set);
    ASSERT_LT(byte2, regs_.size());
    EXPECT_LT(first_ack, byte0);
    EXPECT_GT(ack_off, byte1);
    EXPECT_LT(ack_off, stop);
    EXPECT_LT(stop, byte2);
    EXPECT_EQ(nth(3, dr_read), regs_.size()) << "a fourth byte was taken";

    board().time().advance(milliseconds(1));  // the STOP goes out after the call returns
    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 1u);
    std::vector<Kind> kinds;
    for (const auto& e : t[0].events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Start, Kind::Address, Kind::Write, Kind::RepeatedStart, Kind::Address,
                                        Kind::Read, Kind::Read, Kind::Read, Kind::Stop}));
    EXPECT_EQ(t[0].read(), (std::vector<std::uint8_t>{0x56, 0x34, 0x12}));
    EXPECT_TRUE(t[0].events[5].ack);
    EXPECT_TRUE(t[0].events[6].ack);
    EXPECT_FALSE(t[0].events[7].ack) << "the last byte goes unacknowledged";
}

TEST_P(Transfers, ReadOfOneByteClearsAckAndRequestsStopBeforeAwaitingIt) {
    BusLog log(board().i2c_bus());
    ASSERT_TRUE(read(1, 1));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 2), (std::vector<std::uint8_t>{0x34, 0xEE}));
    const std::size_t first_ack = nth(0, ack_set);
    const std::size_t ack_off = first_after(first_ack, ack_cleared), stop = first_after(first_ack, stop_set);
    const std::size_t first_rxne =
        nth(0, [](const RegisterAccess& a) { return !a.write && a.address == kSr1 && (a.value & kRxne); });
    EXPECT_LT(ack_off, stop);
    EXPECT_LT(stop, first_rxne);
    EXPECT_EQ(nth(1, dr_read), regs_.size());
    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].read(), std::vector<std::uint8_t>{0x34});
    EXPECT_FALSE(t[0].events[5].ack);
}

TEST_P(Transfers, WriteOfNoBytesSendsAddressAndRegisterThenStops) {
    BusLog log(board().i2c_bus());
    ASSERT_TRUE(write(0x08, {}));
    EXPECT_EQ(dr_writes(), (std::vector<std::uint32_t>{0xD0, 0x08}));
    // After the register address, the wait for TXE ends at its first sight
    // and the STOP request follows with no further status poll.
    const std::size_t maddr = nth(1, [](const RegisterAccess& a) { return a.write && a.address == kDr; });
    const std::size_t txe = first_after(
        maddr, [](const RegisterAccess& a) { return !a.write && a.address == kSr1 && (a.value & (1u << 7)); });
    const std::size_t next_sr1 =
        first_after(txe, [](const RegisterAccess& a) { return !a.write && a.address == kSr1; });
    EXPECT_LT(first_after(txe, stop_set), next_sr1);
    board().time().advance(milliseconds(1));
    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].written(), std::vector<std::uint8_t>{0x08});
    EXPECT_EQ(t[0].events.back().kind, Kind::Stop);
}

TEST_P(Transfers, WriteOfThreeBytesWaitsForBtfAfterEachThenStops) {
    BusLog log(board().i2c_bus());
    ASSERT_TRUE(write(0x08, {0x11, 0x22, 0x33}));
    EXPECT_EQ(dr_writes(), (std::vector<std::uint32_t>{0xD0, 0x08, 0x11, 0x22, 0x33}));
    auto dr_write = [](const RegisterAccess& a) { return a.write && a.address == kDr; };
    auto btf = [](const RegisterAccess& a) { return !a.write && a.address == kSr1 && (a.value & kBtf); };
    for (unsigned i = 0; i < 3; ++i) {
        const std::size_t data = nth(2 + i, dr_write);
        const std::size_t next = i < 2 ? nth(3 + i, dr_write) : nth(0, stop_set);
        bool waited = false;
        for (std::size_t k = data + 1; k < next; ++k) waited = waited || btf(regs_[k]);
        EXPECT_TRUE(waited) << "BTF awaited after data byte " << i;
    }
    EXPECT_EQ(log.transactions().at(0).written(), (std::vector<std::uint8_t>{0x08, 0x11, 0x22, 0x33}));
    for (const auto& a : regs_) {
        if (a.write && a.address == kCr1) {
            EXPECT_FALSE(a.value & kAck) << "a write leaves ACK alone (clear since reset)";
        }
    }
    board().time().advance(milliseconds(1));
    auto* rtc = board().rtc();
    EXPECT_EQ(rtc->peek(0x08), 0x11);
    EXPECT_EQ(rtc->peek(0x0A), 0x33);
}

TEST_P(Transfers, ATransferToAnAbsentDeviceFailsAndLeavesTheBusFreeAndAfClear) {
    board().i2c_bus().detach(0x68);
    EXPECT_FALSE(read(0, 3));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 1)[0], 0xEE);
    EXPECT_FALSE(write(0, {1, 2, 3}));
    board().time().advance(milliseconds(1));
    EXPECT_EQ(read32(kSr1) & kAf, 0u);
    EXPECT_EQ(read32(kSr2) & 2u, 0u) << "BUSY";
}

TEST_P(Transfers, AReadAfterTheScanSucceedsThoughTheScanLeftAfSet) {
    board().call("i2c1_scan_bus", {}, seconds(2));
    EXPECT_NE(read32(kSr1) & kAf, 0u);
    EXPECT_TRUE(read(0, 3));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 3), (std::vector<std::uint8_t>{0x56, 0x34, 0x12}));
}

// AF, BERR and ARLO are cleared by a plain store to SR1: no SR1 read just
// before it (that read would arm the SR1-then-SR2 and SR1-then-DR clearing
// sequences), and every other error flag written as 1, which keeps it.
TEST_P(Transfers, AfBerrAndArloAreClearedByAStoreThatKeepsTheOtherErrorFlags) {
    board().call("i2c1_scan_bus", {}, seconds(2));
    ASSERT_NE(board().bus_master().peek(I2c::SR1) & kAf, 0u);
    regs_.clear();
    ASSERT_TRUE(read(0, 3));
    board().i2c_bus().detach(0x68);
    EXPECT_FALSE(read(0, 3));  // the abort clears AF too
    unsigned stores = 0;
    for (std::size_t i = 0; i < regs_.size(); ++i) {
        if (!regs_[i].write || regs_[i].address != kSr1) continue;
        ++stores;
        EXPECT_EQ(regs_[i].value, 0xD800u) << "SR1 store " << stores;
        ASSERT_GT(i, 0u);
        EXPECT_FALSE(!regs_[i - 1].write && regs_[i - 1].address == kSr1) << "SR1 read before store " << stores;
    }
    EXPECT_GE(stores, 2u);
    EXPECT_EQ(board().bus_master().peek(I2c::SR1) & kAf, 0u);
}

// A START that never made I2C1 master (here: no SCL clock at CCR 0) must
// not leave a STOP request behind: not being master, I2C1 keeps it and
// would end the next transfer right after its START. Nor a START request.
TEST_P(Transfers, AFailedStartLeavesNoRequestPending) {
    constexpr std::uint32_t kCcr = 0x4000541C;
    board().cpu().write32(kCcr, 0);
    EXPECT_FALSE(read(0, 3));
    EXPECT_EQ(board().bus_master().peek(I2c::CR1) & (kStop | I2c::kCr1Start), 0u);
    board().cpu().write32(kCcr, 40);  // the clock back, the interface still enabled

    BusLog log(board().i2c_bus());
    ASSERT_TRUE(read(0, 3));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 3), (std::vector<std::uint8_t>{0x56, 0x34, 0x12}));
    board().time().advance(milliseconds(1));
    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].is_register_read(0x68));
    EXPECT_EQ(t[0].read().size(), 3u);
}

// The failure paths no healthy chip takes: each ends with false, the bus
// free and no flag left for the next transfer.
class WriteOnlyChip : public I2cDevice {
public:
    std::string kind() const override { return "write-only"; }
    bool on_address(bool read) override { return !read; }
    bool on_write(std::uint8_t) override { return true; }
    std::uint8_t on_read() override { return 0x00; }
};

// A board time as the fault grammar writes it: microseconds to the cycle.
std::string at_us(Cycles when) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03lluus", static_cast<unsigned long long>(when / 8),
                  static_cast<unsigned long long>(when % 8 * 125));
    return text;
}

TEST_P(Transfers, AReadOfNoBytesIsRefusedWithNothingOnTheBus) {
    BusLog log(board().i2c_bus());
    EXPECT_FALSE(read(0, 0));
    board().time().advance(milliseconds(1));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 1)[0], 0xEE);
}

TEST_P(Transfers, AReadWhoseReadAddressIsRefusedFailsAfterItsRegisterPhase) {
    board().i2c_bus().attach(0x68, std::make_shared<WriteOnlyChip>());
    BusLog log(board().i2c_bus());
    EXPECT_FALSE(read(0, 3));
    board().time().advance(milliseconds(1));
    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].written(), std::vector<std::uint8_t>{0x00});
    ASSERT_EQ(t[0].addresses().size(), 2u);
    EXPECT_TRUE(t[0].addresses()[1].read);
    EXPECT_FALSE(t[0].addresses()[1].ack);
    EXPECT_EQ(board().bus_master().peek(I2c::SR1), 0u);
    EXPECT_EQ(board().bus_master().peek(I2c::SR2), 0u);
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 1)[0], 0xEE);
}

// SCL held low by another part just after the second byte: the last byte
// never arrives, and the read gives up with its STOP already requested.
TEST_P(Transfers, ALastByteThatNeverArrivesEndsTheReadWithItsStopRequested) {
    // Where the second byte ends, counted from the call's start (a transfer
    // from an idle interface takes the same time whenever it starts).
    BusLog probe(board().i2c_bus());
    const Cycles probe_start = board().time().now();
    ASSERT_TRUE(read(0, 3));
    Cycles second_byte = 0;
    unsigned reads = 0;
    for (const auto& e : probe.events())
        if (e.kind == Kind::Read && ++reads == 2) second_byte = e.time - probe_start;
    ASSERT_EQ(reads, 3u);
    board().time().advance(milliseconds(1));

    write_bytes(kBuffer, std::vector<std::uint8_t>(8, 0xEE));
    board().faults().add("scl-low:at=" + at_us(board().time().now() + second_byte + microseconds(2)) + ",for=20ms");
    regs_.clear();
    EXPECT_FALSE(read(0, 3));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 3), (std::vector<std::uint8_t>{0x56, 0x34, 0xEE}));
    EXPECT_NE(nth(0, stop_set), regs_.size()) << "the STOP was asked for before the last byte";
    board().time().advance(milliseconds(30));  // the hold ends
    EXPECT_TRUE(read(0, 3));
    EXPECT_EQ(board().cpu().read_memory(kBuffer, 3), (std::vector<std::uint8_t>{0x56, 0x34, 0x12}));
}

TEST_P(Transfers, AWriteOnABusyBusFailsAndTheNextOneGoesThrough) {
    board().faults().add("scl-low:at=" + at_us(board().time().now() + microseconds(10)) + ",for=20ms");
    board().time().advance(microseconds(20));
    BusLog log(board().i2c_bus());
    EXPECT_FALSE(write(0, {0x00, 0x13, 0x03}));
    EXPECT_TRUE(log.transactions().empty()) << "nothing went to the chip";
    // Once the hold is over, the bus is recovered by the next failing
    // transfer at the latest, and the one after it goes through.
    board().time().advance(milliseconds(30));
    const bool first = write(0, {0x00, 0x13, 0x03});
    EXPECT_TRUE(first || write(0, {0x00, 0x13, 0x03}));
    board().time().advance(milliseconds(1));
    EXPECT_EQ(board().rtc()->peek(Ds1307::Minutes), 0x13);
}

TW_INSTANTIATE_BUILDS(Transfers);

class SingleByte : public ImageTest {};

TEST_P(SingleByte, EachOperationDoesWhatItsNameSays) {
    boot({}, "single-byte-ops");
    ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
    call("i2c_init");
    BusLog log(board().i2c_bus());
    const std::uint32_t out = 0x20003000;

    EXPECT_EQ(call("i2c1_MemoryWrite_Byte", {0x68, 0x10, 0x5A}) & 0xFF, 1u);
    write_bytes(out, {0});
    EXPECT_EQ(call("i2c1_readMemoryByte", {0x68, 0x10, out}) & 0xFF, 1u);
    EXPECT_EQ(read8(out), 0x5A);

    // Set the register pointer alone, then read where it points.
    EXPECT_EQ(call("i2c1_Write_Byte", {0x68, 0x10}) & 0xFF, 1u);
    write_bytes(out, {0});
    EXPECT_EQ(call("i2c1_readByte", {0x68, out}) & 0xFF, 1u);
    EXPECT_EQ(read8(out), 0x5A);
    board().time().advance(milliseconds(1));

    const auto t = log.transactions();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].written(), (std::vector<std::uint8_t>{0x10, 0x5A}));
    EXPECT_TRUE(t[1].repeated_start());
    EXPECT_EQ(t[1].read(), std::vector<std::uint8_t>{0x5A});
    EXPECT_EQ(t[2].written(), std::vector<std::uint8_t>{0x10});
    ASSERT_EQ(t[3].addresses().size(), 1u);
    EXPECT_TRUE(t[3].addresses()[0].read);
    EXPECT_EQ(t[3].read(), std::vector<std::uint8_t>{0x5A});
    for (const auto& tr : t) EXPECT_EQ(tr.events.back().kind, I2cEvent::Kind::Stop);

    // And each says so when nobody answers.
    board().i2c_bus().detach(0x68);
    EXPECT_EQ(call("i2c1_MemoryWrite_Byte", {0x68, 0x10, 0x5A}) & 0xFF, 0u);
    EXPECT_EQ(call("i2c1_readByte", {0x68, out}) & 0xFF, 0u);
}

TW_INSTANTIATE_BUILDS(SingleByte);

class Pins : public ImageTest {};

TEST_P(Pins, WithoutItsPinsI2c1ReachesNothingAndTheTransferFails) {
    boot_to_main();
    call("i2c_init");
    board().cpu().write32(0x40010C00, 0x44444444);  // PB0-PB7 back to floating inputs
    BusLog log(board().i2c_bus());
    EXPECT_EQ(call("i2c1_readMemoryMulti", {0x68, 0, 0x20003000, 3}) & 0xFF, 0u);
    EXPECT_TRUE(log.events().empty());
    EXPECT_NE(diagnostics().find("PB6/PB7"), std::string::npos) << diagnostics();
}

TW_INSTANTIATE_BUILDS(Pins);

class Timeouts : public ImageTest {};

TEST_P(Timeouts, WithI2c1SilentEveryWaitEndsAndNothingHangs) {
    boot_to_main();
    call("uart2_init");
    call("i2c_init");
    // I2C1's clock off: its registers read 0 and take no writes, so no flag
    // ever comes and every wait runs to its time-out.
    board().cpu().write32(0x4002101C, read32(0x4002101C) & ~(1u << 21));
    const Cycles start = board().time().now();
    EXPECT_EQ(board().call("i2c1_readMemoryMulti", {0x68, 0, 0x20003000, 3}, milliseconds(50)) & 0xFF, 0u);
    EXPECT_EQ(board().call("i2c1_writeMemoryMulti", {0x68, 0, 0x20003000, 3}, milliseconds(50)) & 0xFF, 0u);
    const Cycles two_transfers = board().time().now() - start;
    // Each gave up after a real wait, and a wait lasts a few milliseconds.
    EXPECT_GE(two_transfers, 2 * milliseconds(1)) << two_transfers;
    EXPECT_LE(two_transfers, 2 * milliseconds(5)) << two_transfers;

    // The scan returns after its 128 probes, each bounded, and finds nobody.
    board().call("i2c1_scan_bus", {}, seconds(3));
    board().time().advance(milliseconds(1));
    EXPECT_EQ(board().console_text(), "");
}

TW_INSTANTIATE_BUILDS(Timeouts);

}  // namespace
}  // namespace tw::test
