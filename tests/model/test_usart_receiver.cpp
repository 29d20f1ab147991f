// The USART receiver, by register sequences: a frame driven onto RX lands
// in DR at its stop bit's middle (RXNE), a second before DR is read is lost
// (ORE, RDR keeping the first), a frame of idle line after the last sets
// IDLE once, and UE/RE decide whether a frame is taken at all. The
// interrupt line follows RXNE, ORE and IDLE with their enables.
#include <gtest/gtest.h>

#include <sstream>

#include "core/interrupt_line.h"
#include "periph/usart.h"

namespace tw {
namespace {

constexpr std::uint32_t kRx = Usart::kCr1Ue | Usart::kCr1Re;

class UsartReceiver : public ::testing::Test {
protected:
    UsartReceiver() : diag_(log_), usart_("USART2", 0x40004400, time_, diag_) {}
    void enable(std::uint32_t cr1 = kRx, std::uint32_t brr = 69, std::uint32_t cr2 = 0) {
        usart_.write(Usart::BRR, brr);
        usart_.write(Usart::CR2, cr2);
        usart_.write(Usart::CR1, cr1);
    }
    void at(Cycles t) { time_.advance_to(t); }
    std::uint32_t sr() { return usart_.peek(Usart::SR); }
    bool line() { return usart_.interrupt_line(0)->level(); }

    std::ostringstream log_;
    Diagnostics diag_;
    Scheduler time_;
    Usart usart_;
};

TEST_F(UsartReceiver, AByteLandsInDrAtTheMiddleOfItsStopBit) {
    struct Case {
        const char* what;
        std::uint32_t cr1, cr2;
        Cycles frame, rxne;  // from the start bit
    };
    const Case cases[] = {
        {"8 data bits, 1 stop", kRx, 0, 690, 9 * 69 + 34},
        {"9 data bits", kRx | Usart::kCr1M, 0, 759, 10 * 69 + 34},
        {"2 stop bits: the first one's middle", kRx, 2u << 12, 759, 9 * 69 + 34},
    };
    for (const Case& c : cases) {
        usart_.reset();
        enable(c.cr1, 69, c.cr2);
        const Cycles start = time_.now() + 1000;
        at(start);
        EXPECT_EQ(usart_.receive_frame('x'), c.frame) << c.what;
        EXPECT_EQ(usart_.rx_line_free_at(), start + c.frame) << c.what;
        at(start + c.rxne - 1);
        EXPECT_FALSE(sr() & Usart::kSrRxne) << c.what;
        at(start + c.rxne);
        EXPECT_TRUE(sr() & Usart::kSrRxne) << c.what;
        EXPECT_EQ(usart_.peek(Usart::DR), 'x') << c.what;
        EXPECT_EQ(usart_.read(Usart::DR), 'x') << c.what;
        EXPECT_FALSE(sr() & Usart::kSrRxne) << c.what << ": the DR read clears RXNE";
        at(start + c.frame);
    }
    EXPECT_THROW(
        {
            usart_.receive_frame('1');
            usart_.receive_frame('2');
        },
        std::logic_error)
        << "a frame over one still on the line";
}

TEST_F(UsartReceiver, AByteCompleteBeforeDrIsReadIsLostWithOre) {
    enable(kRx | Usart::kCr1Rxneie);
    usart_.receive_frame('1');
    at(690);
    EXPECT_TRUE(line()) << "RXNE with RXNEIE";
    usart_.receive_frame('2');
    at(1380);
    EXPECT_EQ(sr() & (Usart::kSrRxne | Usart::kSrOre), Usart::kSrRxne | Usart::kSrOre);
    // A DR read without the SR read first: RXNE clears, ORE stays, and so
    // does the line (ORE with RXNEIE). RDR kept the first byte.
    EXPECT_EQ(usart_.read(Usart::DR), '1');
    EXPECT_EQ(sr() & (Usart::kSrRxne | Usart::kSrOre), Usart::kSrOre);
    EXPECT_TRUE(line()) << "ORE with RXNEIE";
    // SR read, then DR read: ORE clears.
    EXPECT_TRUE(usart_.read(Usart::SR) & Usart::kSrOre);
    (void)usart_.read(Usart::DR);
    EXPECT_FALSE(sr() & Usart::kSrOre);
    EXPECT_FALSE(line());
    // ORE that rose after the SR read is not cleared by the DR read.
    usart_.receive_frame('3');
    at(2070);
    (void)usart_.read(Usart::SR);  // RXNE only
    usart_.receive_frame('4');
    at(2760);
    EXPECT_EQ(usart_.read(Usart::DR), '3');
    EXPECT_TRUE(sr() & Usart::kSrOre) << "ORE came after the SR read";
    // Writing 0 clears RXNE (rc_w0), not ORE (read-only).
    usart_.write(Usart::SR, 0);
    EXPECT_TRUE(sr() & Usart::kSrOre);
}

// IDLE: one whole frame of idle line after a frame's end (and after the
// receiver is enabled), once until the next frame; cleared by an SR read
// then a DR read.
TEST_F(UsartReceiver, IdleSetsAFrameAfterTheLastFrameOnce) {
    enable(kRx | Usart::kCr1Idleie);
    at(689);
    EXPECT_FALSE(sr() & Usart::kSrIdle);
    at(690);
    EXPECT_TRUE(sr() & Usart::kSrIdle) << "a frame of idle line after enabling";
    EXPECT_TRUE(line());
    (void)usart_.read(Usart::SR);
    (void)usart_.read(Usart::DR);
    EXPECT_FALSE(sr() & Usart::kSrIdle);
    EXPECT_FALSE(line());
    at(5000);
    EXPECT_FALSE(sr() & Usart::kSrIdle) << "not again without a frame";

    // Two frames back to back: the idle frame counts from the second's end.
    usart_.receive_frame('a');
    at(5690);
    usart_.receive_frame('b');
    at(6380 + 689);
    EXPECT_FALSE(sr() & Usart::kSrIdle);
    at(6380 + 690);
    EXPECT_TRUE(sr() & Usart::kSrIdle);
    // Reading DR alone leaves IDLE (the SR read must come first).
    (void)usart_.read(Usart::DR);
    EXPECT_TRUE(sr() & Usart::kSrIdle);
    // A frame starting before the idle frame is complete puts IDLE off.
    (void)usart_.read(Usart::SR);
    (void)usart_.read(Usart::DR);
    usart_.receive_frame('c');
    at(8000);
    usart_.receive_frame('d');  // 8000 - 7760 = 240 cycles of idle: not a frame
    at(8000 + 690 + 689);
    EXPECT_FALSE(sr() & Usart::kSrIdle);
    at(8000 + 690 + 690);
    EXPECT_TRUE(sr() & Usart::kSrIdle);
}

TEST_F(UsartReceiver, NothingIsReceivedUnlessUeAndReHoldOverTheFrame) {
    struct Case {
        const char* what;
        std::uint32_t at_start, mid_frame;  // CR1 at the start bit and from 300 cycles on
    };
    const Case cases[] = {
        {"RE clear", Usart::kCr1Ue, Usart::kCr1Ue},
        {"UE clear", Usart::kCr1Re, Usart::kCr1Re},
        {"RE set after the start bit", Usart::kCr1Ue, kRx},
        {"RE cleared in the frame", kRx, Usart::kCr1Ue},
    };
    for (const Case& c : cases) {
        usart_.reset();
        const Cycles start = time_.now() + 1000;
        enable(c.at_start);
        at(start);
        usart_.receive_frame('z');
        at(start + 300);
        usart_.write(Usart::CR1, c.mid_frame);
        at(start + 690);
        EXPECT_FALSE(sr() & (Usart::kSrRxne | Usart::kSrOre)) << c.what;
    }
    EXPECT_NE(log_.str().find("receiver is disabled"), std::string::npos) << log_.str();
    usart_.reset();
    EXPECT_EQ(usart_.receive_frame('q'), 0u) << "BRR 0: no frame to time";
}

// A frame starting the instant the one before ends, from an event that
// fires before the first frame's own: the one before is sampled and drawn
// first, even with half a stop bit, whose sample point is the frame's end.
TEST_F(UsartReceiver, BackToBackFramesEachLandAndAreDrawnInTurn) {
    for (const std::uint32_t cr2 : {0u, 1u << 12}) {
        usart_.reset();
        std::vector<std::pair<bool, Cycles>> rx;
        const int listener = usart_.rx_line().connect([&](bool high, Cycles when) { rx.push_back({high, when}); });
        enable(kRx, 69, cr2);
        const Cycles start = time_.now() + 100, frame = usart_.frame_cycles();
        std::uint32_t first = 0;
        time_.at(start + frame, [&] {
            usart_.receive_frame(0x02);
            first = usart_.read(Usart::DR);
        });
        at(start);
        EXPECT_EQ(usart_.receive_frame(0x01), frame);
        at(start + frame);
        EXPECT_EQ(first, 0x01u) << cr2;
        at(start + 2 * frame);
        EXPECT_EQ(usart_.read(Usart::DR), 0x02) << cr2;
        EXPECT_FALSE(sr() & Usart::kSrOre) << cr2;
        // 0x01: start low, bit 0 high, bit 1 low to bit 7, stop high; 0x02 after it.
        const std::vector<std::pair<bool, Cycles>> want = {{false, start},
                                                           {true, start + 69},
                                                           {false, start + 138},
                                                           {true, start + 621},
                                                           {false, start + frame},
                                                           {true, start + frame + 138},
                                                           {false, start + frame + 207},
                                                           {true, start + frame + 621}};
        EXPECT_EQ(rx, want) << cr2;
        usart_.rx_line().disconnect(listener);
    }
}

// The RX line drawn as the TX line is for the same byte and settings.
TEST_F(UsartReceiver, TheRxLineCarriesTheFrameAsTxWouldSendIt) {
    std::vector<std::pair<bool, Cycles>> tx, rx;
    usart_.tx_line().connect([&](bool high, Cycles when) { tx.push_back({high, when}); });
    usart_.rx_line().connect([&](bool high, Cycles when) { rx.push_back({high, when}); });
    enable(kRx | Usart::kCr1Te);
    at(690);  // the transmitter's idle frame
    usart_.write(Usart::DR, 0xA5);
    usart_.receive_frame(0xA5);
    EXPECT_EQ(usart_.rx_line_settled(), 689u) << "the frame's edges come at its end";
    at(1380);
    EXPECT_EQ(usart_.rx_line_settled(), 1380u);
    ASSERT_FALSE(rx.empty());
    EXPECT_EQ(rx, tx);
    EXPECT_EQ(rx.front(), (std::pair<bool, Cycles>{false, 690}));
}

}  // namespace
}  // namespace tw
