// The USART2 console: set-up, the byte path, and the timing on the line.
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kRccApb2enr = 0x40021018, kRccApb1enr = 0x4002101C;
constexpr std::uint32_t kGpioaCrl = 0x40010800, kAfioMapr = 0x40010004;
constexpr std::uint32_t kUsart2Dr = 0x40004404, kUsart2Brr = 0x40004408, kUsart2Cr1 = 0x4000440C;
constexpr Cycles kFrame = 690;  // 10 bits at BRR 69

class Console : public ImageTest {
protected:
    // Records the values written to the data register, not the bytes sent, in write order and from
    // this call on.
    void watch_dr() {
        board().mmio().add_observer([this](const RegisterAccess& a) {
            if (a.write && a.address == kUsart2Dr) dr_writes_.push_back(a.value);
        });
    }
    std::vector<std::uint32_t> dr_writes_;
};

TEST_P(Console, InitSetsUpPa2AndUsart2AndLeavesEverythingElseAsItWas) {
    boot_to_main();
    // Give the pins and the remap register other contents first.
    board().cpu().write32(kRccApb2enr, 0x5);
    board().cpu().write32(kGpioaCrl, 0x12345678);
    board().cpu().write32(kAfioMapr, 0x0000001Bu);
    // With both clocks off again, the check for 0x5 below passes only if uart2_init turns them on
    // itself.
    board().cpu().write32(kRccApb2enr, 0);

    call("uart2_init");
    EXPECT_EQ(read32(kUsart2Brr), 69u);
    const std::uint32_t cr1 = read32(kUsart2Cr1);
    EXPECT_TRUE(cr1 & 0x8) << "TE";
    EXPECT_TRUE(cr1 & 0x2000) << "UE";
    EXPECT_FALSE(cr1 & 0x4) << "RE";
    EXPECT_EQ(read32(kGpioaCrl), 0x12345B78u);  // bits 11:8 = 0b1011, the rest as before
    EXPECT_EQ(read32(kAfioMapr), 0x00000013u);  // bit 3 cleared alone
    EXPECT_EQ(read32(kRccApb2enr) & 0x5u, 0x5u);
    EXPECT_TRUE(read32(kRccApb1enr) & (1u << 17));
}

TEST_P(Console, BaudDividerRoundsToTheNearestWithHalvesUp) {
    boot_to_main();
    struct Case {
        std::uint32_t clock, baud, brr;
    };
    // 8000000/57600 is 138.9 and gives 139, 8000000/115200 is 69.4 and gives 69, and the half in
    // 5/2 goes up to 3. 80000 - 65536 leaves 14464.
    for (const Case c : {Case{8000000, 115200, 69}, Case{8000000, 9600, 833}, Case{8000000, 57600, 139}, Case{5, 2, 3},
                         Case{8000000, 100, 14464} /* 80000 cut to 16 bits */})
        EXPECT_EQ(call("compute_uart_bd", {c.clock, c.baud}), c.brr) << c.clock << "/" << c.baud;
}

TEST_P(Console, OnlyTheLowByteReachesTheLineAndPutcharReturnsItsArgument) {
    boot_to_main();
    call("uart2_init");
    watch_dr();
    EXPECT_EQ(call("__io_putchar", {0x1FF}), 0x1FFu);
    EXPECT_EQ(call_signed("__io_putchar", {0xFFFFFFFFu}), -1);
    call("uart2_write", {0x141});
    // The register writes show that the firmware itself masks to eight bits: 0x141 arrives as
    // 0x41. The console text alone could not tell.
    EXPECT_EQ(dr_writes_, (std::vector<std::uint32_t>{0xFF, 0xFF, 0x41}));
    board().time().advance(milliseconds(1));
    // The literal is split because a hex escape takes every hex digit after it, so an A straight
    // after \xFF would join the escape.
    EXPECT_EQ(board().console_text(),
              "\xFF\xFF"
              "A");
}

TEST_P(Console, BytesWrittenBackToBackGoOutOneFrameApartInCallOrder) {
    boot_to_main();
    call("uart2_init");
    board().time().advance(milliseconds(1));  // the idle frame after enabling
    call("uart2_write", {'x'});
    call("uart2_write", {'y'});
    call("uart2_write", {'z'});
    board().time().advance(milliseconds(1));
    const auto& bytes = board().console_bytes();
    // Fatal on a mismatch, since the lines below index three bytes.
    ASSERT_EQ(board().console_text(), "xyz");
    EXPECT_EQ(bytes[1].time - bytes[0].time, kFrame);
    EXPECT_EQ(bytes[2].time - bytes[1].time, kFrame);
}

TEST_P(Console, APrintedLineReachesTheConsoleWholeItsBytesOneFrameApart) {
    boot();
    board().run_for(milliseconds(400));
    const std::string text = board().console_text();
    const std::size_t start = text.find("RTC time is: ");
    ASSERT_NE(start, std::string::npos) << text;
    const std::size_t end = text.find("\r\n", start);
    // Must stop the test here: with npos, end + 1 wraps to 0 and the loop below would check
    // nothing.
    ASSERT_NE(end, std::string::npos);
    const auto& bytes = board().console_bytes();
    // Text and bytes share indices; end + 1 is the line feed, so the last gap checked is the one
    // between \r and \n.
    for (std::size_t i = start + 1; i <= end + 1; ++i)
        ASSERT_EQ(bytes[i].time - bytes[i - 1].time, kFrame) << "byte " << i << " of " << text;
}

TW_INSTANTIATE_BUILDS(Console);

}  // namespace
}  // namespace tw::test
