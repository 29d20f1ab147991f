// Bit-banding as the core does it: a word of the SRAM alias (0x22000000) or
// the peripheral alias (0x42000000) reads one bit of its target as 0 or 1,
// and a write of bit 0 sets or clears that bit by a read and a write of the
// target, by byte, halfword and word instructions alike. For a peripheral
// the read and the write are the model's own, with their effects, and the
// bus's observers and reports see them at the target address.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kData = 0x20003000;
constexpr std::uint32_t kStack = 0x20004000;
constexpr std::uint32_t kCode = 0x20003800;  // the instructions under test, in RAM

constexpr std::uint32_t ram_alias(std::uint32_t address, unsigned bit) {
    return 0x22000000 + (address - 0x20000000) * 32 + bit * 4;
}
constexpr std::uint32_t peripheral_alias(std::uint32_t address, unsigned bit) {
    return 0x42000000 + (address - 0x40000000) * 32 + bit * 4;
}

constexpr std::uint32_t kRccApb1enr = 0x4002101C, kRccApb2enr = 0x40021018;
constexpr std::uint32_t kGpioaOdr = 0x4001080C, kIopaen = 1u << 2;
constexpr std::uint32_t kUsart2Sr = 0x40004400, kUsart2Brr = 0x40004408, kUsart2Cr1 = 0x4000440C,
                        kUsart2Clock = 1u << 17;
constexpr std::uint32_t kTxe = 1u << 7, kTc = 1u << 6, kUe = 1u << 13, kTe = 1u << 3;

// A store or load of r1 at [r0] of each size, then BX LR.
struct Sized {
    unsigned size;
    std::uint32_t store, load;  // the two halfwords, as one word
};
constexpr Sized kSizes[] = {{1, 0x47707001, 0x47707800}, {2, 0x47708001, 0x47708800}, {4, 0x47706001, 0x47706800}};

class BitBand : public ImageTest {
protected:
    void SetUp() override {
        boot({}, "loops");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        board().cpu().set_reg(Reg::SP, kStack);
    }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
    // The core's own access, by an instruction of `size` bytes.
    void store(const Sized& s, std::uint32_t address, std::uint32_t value) {
        write(kCode, s.store);
        board().cpu().call(kCode | 1u, {address, value}, milliseconds(1));
    }
    std::uint32_t load(const Sized& s, std::uint32_t address) {
        write(kCode + 4, s.load);
        return board().cpu().call((kCode + 4) | 1u, {address}, milliseconds(1));
    }
};

TEST_P(BitBand, EachBitOfARamByteSetAndClearedByEverySize) {
    for (const Sized& s : kSizes) {
        write(kData, 0xA5A5A5A5);
        write(kData + 4, 0);
        std::uint32_t expected = 0;
        // Byte 5 (in the second word), bit by bit: set, then cleared.
        for (const std::uint32_t value : {1u, 0u, 0xFFFFFFFEu, 3u}) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                store(s, ram_alias(kData + 5, bit), value);
                expected = (value & 1u) ? expected | 1u << (8 + bit) : expected & ~(1u << (8 + bit));
                ASSERT_EQ(read(kData + 4), expected) << s.size << "-byte write of " << value << " to bit " << bit;
                EXPECT_EQ(load(s, ram_alias(kData + 5, bit)), value & 1u) << s.size << "-byte read of bit " << bit;
            }
        }
        EXPECT_EQ(read(kData), 0xA5A5A5A5u) << "the word beside it untouched";
        for (unsigned bit = 0; bit < 32; ++bit)
            EXPECT_EQ(load(s, ram_alias(kData, bit)), (0xA5A5A5A5u >> bit) & 1u) << s.size << " bytes, bit " << bit;
    }
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(BitBand, AGpioOutputBitThroughThePeripheralAlias) {
    write(kRccApb2enr, read(kRccApb2enr) | kIopaen);
    write(kGpioaOdr, 0x0101);
    store(kSizes[2], peripheral_alias(kGpioaOdr, 13), 1);
    EXPECT_EQ(board().mmio().peek(kGpioaOdr, 4), 0x2101u);
    EXPECT_EQ(load(kSizes[2], peripheral_alias(kGpioaOdr, 8)), 1u);
    EXPECT_EQ(load(kSizes[2], peripheral_alias(kGpioaOdr, 9)), 0u);
    store(kSizes[2], peripheral_alias(kGpioaOdr, 0), 0);
    EXPECT_EQ(board().mmio().peek(kGpioaOdr, 4), 0x2100u);
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(BitBand, AUsartStatusFlagClearedThroughTheAliasByAReadAndAWriteOfTheRegister) {
    write(kRccApb1enr, read(kRccApb1enr) | kUsart2Clock);
    write(kUsart2Brr, 0x341);  // 9600 baud at 8 MHz
    write(kUsart2Cr1, kUe | kTe);
    board().run_for(milliseconds(2));  // the idle frame sets TC
    ASSERT_EQ(board().mmio().peek(kUsart2Sr, 4) & (kTxe | kTc), kTxe | kTc);
    std::vector<RegisterAccess> seen;
    const int watch = board().mmio().add_observer([&](const RegisterAccess& a) { seen.push_back(a); });
    // Writing 1 to an rc_w0 bit leaves it: the write back of what was read changes nothing.
    store(kSizes[2], peripheral_alias(kUsart2Sr, 6), 1);
    EXPECT_EQ(board().mmio().peek(kUsart2Sr, 4) & (kTxe | kTc), kTxe | kTc);
    // Writing 0 clears TC alone: TXE, read-only, is written back as read.
    store(kSizes[2], peripheral_alias(kUsart2Sr, 6), 0);
    EXPECT_EQ(board().mmio().peek(kUsart2Sr, 4) & (kTxe | kTc), kTxe);
    board().mmio().remove_observer(watch);
    ASSERT_EQ(seen.size(), 4u);
    const auto sr = board().mmio().peek(kUsart2Sr, 4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].address, kUsart2Sr) << i;
        EXPECT_EQ(seen[i].write, i % 2 == 1) << i;
        EXPECT_EQ(seen[i].size, 4u) << i;
        EXPECT_NE(seen[i].pc, 0u) << "at the store's PC";
    }
    EXPECT_EQ(seen[1].value, seen[0].value) << "the first write puts back what it read";
    EXPECT_EQ(seen[3].value, seen[2].value & ~kTc);
    EXPECT_EQ(seen[3].value, sr);
    EXPECT_EQ(diagnostics(), "");
}

TEST_P(BitBand, AnAliasOfNothingIsReportedAtItsTarget) {
    EXPECT_EQ(load(kSizes[2], peripheral_alias(0x40030000, 3)), 0u);
    store(kSizes[2], peripheral_alias(0x40030004, 3), 1);
    EXPECT_EQ(load(kSizes[0], ram_alias(0x20080000, 1)), 0u) << "beyond the chip's 20 KiB of RAM";
    const std::string reports = diagnostics();
    for (const char* expected : {"read from unmodelled peripheral address 0x40030000 at PC",
                                 "read from unmodelled peripheral address 0x40030004 at PC",
                                 "bit-band access to 0x20080000, where there is no RAM"})
        EXPECT_NE(reports.find(expected), std::string::npos) << expected << " in:\n" << reports;
}

TW_INSTANTIATE_BUILDS(BitBand);

}  // namespace
}  // namespace tw::test
