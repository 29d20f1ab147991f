// EXTI on its own (edges, the software trigger, the pending bits, the masks
// toward the NVIC and the event input), and on the board: lines 0-15 follow
// the pins AFIO's EXTICR chooses, at the instant their input level changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "board/board.h"
#include "periph/exti.h"

namespace tw {
namespace {

using Output = Exti::Output;

class ExtiModel : public ::testing::Test {
protected:
    ExtiModel() : diag_(log_), exti_(0x40010400, diag_) {
        exti_.reset();
        exti_.event().connect([this](unsigned line) { events_.push_back(line); });
    }
    std::ostringstream log_;
    Diagnostics diag_;
    Exti exti_;
    // The outputs requesting now, as a mask by Output.
    unsigned requests() const {
        unsigned mask = 0;
        for (unsigned k = 0; k < Exti::kOutputs; ++k)
            if (exti_.requesting(static_cast<Output>(k))) mask |= 1u << k;
        return mask;
    }
    static constexpr unsigned bit(Output o) { return 1u << static_cast<unsigned>(o); }
    std::vector<unsigned> events_;
};

TEST_F(ExtiModel, EachEdgeTheTriggersSelectSetsThePendingBit) {
    struct Case {
        const char* what;
        bool rising, falling;
        const char* levels;  // the line's levels in turn, from 0
        bool pending;
    };
    for (const Case c : {
             Case{"rising, 0 to 1", true, false, "1", true},
             Case{"rising, held high", true, false, "11", true},
             Case{"rising, 1 to 0 only", true, false, "", false},
             Case{"falling, 0 to 1", false, true, "1", false},
             Case{"falling, 1 to 0", false, true, "10", true},
             Case{"both, 0 to 1", true, true, "1", true},
             Case{"neither", false, false, "1010", false},
         }) {
        SCOPED_TRACE(c.what);
        for (const unsigned line : {0u, 13u, Exti::kRtcAlarmLine}) {
            exti_.set_line_level(line, false);
            exti_.reset();
            exti_.write(Exti::RTSR, c.rising ? 1u << line : 0);
            exti_.write(Exti::FTSR, c.falling ? 1u << line : 0);
            for (const char* l = c.levels; *l; ++l) exti_.set_line_level(line, *l == '1');
            EXPECT_EQ(exti_.read(Exti::PR), c.pending ? 1u << line : 0u) << "line " << line;
        }
    }
    EXPECT_EQ(requests(), 0u) << "IMR masks every line";
    EXPECT_TRUE(events_.empty()) << "EMR masks every line";
}

TEST_F(ExtiModel, PendingUnmaskedLinesRequestTheirOutputUntilClearedByWritingOne) {
    exti_.write(Exti::RTSR, 0x7FFFF);
    exti_.set_line_level(5, true);
    EXPECT_EQ(exti_.read(Exti::PR), 1u << 5) << "pending though masked";
    EXPECT_EQ(requests(), 0u);
    exti_.write(Exti::IMR, (1u << 5) | (1u << 7) | (1u << 2));
    EXPECT_EQ(requests(), bit(Output::Exti9_5)) << "unmasking a pending line requests";
    exti_.set_line_level(7, true);
    exti_.set_line_level(2, true);
    EXPECT_EQ(requests(), bit(Output::Exti9_5) | bit(Output::Exti2));
    exti_.write(Exti::PR, 0);  // a 0 leaves every bit
    EXPECT_EQ(exti_.read(Exti::PR), 0xA4u);
    exti_.write(Exti::PR, 1u << 5);
    EXPECT_EQ(requests(), bit(Output::Exti9_5) | bit(Output::Exti2)) << "line 7 still pending in the same group";
    exti_.write(Exti::PR, 1u << 7);
    EXPECT_EQ(requests(), bit(Output::Exti2));
    exti_.write(Exti::IMR, 0);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(exti_.read(Exti::PR), 1u << 2) << "masking does not clear";
    // Changing a line's sensitivity clears its pending bit.
    exti_.write(Exti::FTSR, 1u << 2);
    EXPECT_EQ(exti_.read(Exti::PR), 0u);
    // Every output and the lines it gathers.
    for (unsigned line = 0; line < Exti::kLines; ++line) {
        unsigned owners = 0;
        for (unsigned k = 0; k < Exti::kOutputs; ++k)
            if (Exti::lines_of(static_cast<Output>(k)) & (1u << line)) ++owners;
        EXPECT_EQ(owners, 1u) << "line " << line;
    }
    EXPECT_EQ(Exti::lines_of(Output::Exti15_10), 0xFC00u);
}

TEST_F(ExtiModel, TheSoftwareTriggerPendsOnceUntilThePendingBitIsCleared) {
    exti_.write(Exti::IMR, 1u << 16);
    exti_.write(Exti::EMR, (1u << 16) | (1u << 3));
    exti_.write(Exti::SWIER, 1u << 16);
    EXPECT_EQ(exti_.read(Exti::PR), 1u << 16) << "no edge trigger selected: the software trigger needs none";
    EXPECT_EQ(exti_.read(Exti::SWIER), 1u << 16);
    EXPECT_EQ(requests(), bit(Output::Pvd));
    exti_.write(Exti::PR, 1u << 16);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(exti_.read(Exti::SWIER), 0u) << "cleared with its pending bit";
    exti_.write(Exti::SWIER, 1u << 3);
    exti_.write(Exti::PR, 1u << 3);
    exti_.write(Exti::SWIER, 1u << 3);  // 0 to 1 again: a second trigger
    exti_.write(Exti::SWIER, 1u << 3);  // still 1: none
    EXPECT_EQ(events_, (std::vector<unsigned>{16, 3, 3}));
    EXPECT_EQ(requests(), 0u) << "IMR masks line 3";
    // An edge on an event line is an event too.
    exti_.write(Exti::RTSR, 1u << 3);
    exti_.set_line_level(3, true);
    EXPECT_EQ(events_.size(), 4u);
    exti_.reset();
    for (const std::uint32_t offset : {Exti::IMR, Exti::EMR, Exti::RTSR, Exti::FTSR, Exti::SWIER, Exti::PR})
        EXPECT_EQ(exti_.read(offset), 0u) << offset;
    EXPECT_EQ(exti_.read(Exti::IMR + 0x18), 0u);  // past PR: reserved
    EXPECT_NE(log_.str().find("EXTI: read from reserved offset 0x18"), std::string::npos) << log_.str();
}

// Through the board: AFIO chooses the port, GPIO gives the input level.
class ExtiOnTheBoard : public ::testing::Test {
protected:
    static constexpr std::uint32_t kExti = 0x40010400, kAfio = 0x40010000, kGpioa = 0x40010800, kGpiob = 0x40010C00,
                                   kApb2enr = 0x40021018;
    ExtiOnTheBoard() : board_(config()) {
        write(kApb2enr, (1u << 0) | (1u << 2) | (1u << 3));  // AFIO, GPIOA, GPIOB
        write(kExti + Exti::RTSR, 0xFFFF);
        write(kExti + Exti::FTSR, 0xFFFF);
    }
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }
    std::uint32_t pending_and_clear() {
        const std::uint32_t pr = read(kExti + Exti::PR);
        write(kExti + Exti::PR, pr);
        return pr;
    }
    std::ostringstream log_;
    Board board_;
};

TEST_F(ExtiOnTheBoard, TheLineFollowsThePinExticrChoosesAsItsSchmittTriggerSeesIt) {
    Gpio& a = board_.model<Gpio>("GPIOA");
    Gpio& b = board_.model<Gpio>("GPIOB");
    a.set_input_level(1, true);
    EXPECT_EQ(pending_and_clear(), 1u << 1) << "PA1 by default";
    b.set_input_level(1, true);
    EXPECT_EQ(pending_and_clear(), 0u) << "PB1 is not chosen";
    write(kAfio + 0x08, 0x1u << 4);  // EXTICR1: EXTI1 from port B
    EXPECT_EQ(pending_and_clear(), 0u) << "both high: no edge at the switch";
    b.set_input_level(1, false);
    EXPECT_EQ(pending_and_clear(), 1u << 1);
    write(kAfio + 0x08, 0);  // back to PA1, still high: the detector sees it rise
    EXPECT_EQ(pending_and_clear(), 1u << 1);

    // A pin's own output: an output's level is what its input sees.
    write(kAfio + 0x14, 0x1u << 8);    // EXTICR4: EXTI14 from port B
    write(kGpiob + 0x04, 0x03000000);  // PB14 push-pull output
    write(kGpiob + 0x10, 1u << 14);    // BS14
    EXPECT_EQ(pending_and_clear(), 1u << 14);
    write(kGpiob + 0x10, 1u << 30);  // BR14
    EXPECT_EQ(pending_and_clear(), 1u << 14);
    // A pull-up input rises; analog mode turns the Schmitt trigger off: 0.
    write(kGpiob + 0x04, 0x08000000);
    write(kGpiob + 0x0C, 1u << 14);
    EXPECT_EQ(pending_and_clear(), 1u << 14);
    write(kGpiob + 0x04, 0x00000000);
    EXPECT_EQ(pending_and_clear(), 1u << 14);
    EXPECT_EQ(read(kGpiob + 0x08) & (1u << 14), 0u);

    // The edge is heard at the board time the level changes.
    write(kExti + Exti::IMR, 1u << 1);
    board_.time().at(1234, [&] { a.set_input_level(1, false); });
    board_.time().advance_to(1233);
    EXPECT_EQ(read(kExti + Exti::PR), 0u);
    board_.time().advance_to(1234);
    EXPECT_EQ(read(kExti + Exti::PR), 1u << 1);
}

TEST_F(ExtiOnTheBoard, EachInterruptOutputPendsItsNvicLine) {
    // The vector table's numbers: EXTI0-4 at 6-10, 9:5 at 23, 15:10 at 40,
    // PVD at 1, the RTC alarm at 41, USB wakeup at 42.
    struct Case {
        unsigned line, irq;
    };
    write(kExti + Exti::IMR, Exti::kLineMask);
    for (const Case c : {Case{0, 6}, Case{4, 10}, Case{5, 23}, Case{9, 23}, Case{10, 40}, Case{15, 40}, Case{16, 1},
                         Case{17, 41}, Case{18, 42}}) {
        SCOPED_TRACE(c.line);
        const unsigned exception = 16 + c.irq;
        board_.cpu().exceptions().set_pending(exception, false);
        write(kExti + Exti::SWIER, 1u << c.line);
        EXPECT_TRUE(board_.cpu().exceptions().pending(exception));
        write(kExti + Exti::PR, 1u << c.line);
        board_.cpu().exceptions().set_pending(exception, false);
        EXPECT_FALSE(board_.cpu().exceptions().pending(exception)) << "the request ended with its pending bit";
    }
}

TEST_F(ExtiOnTheBoard, Pa3FollowsTheConsolesRxLineBitByBitFromItsStartBit) {
    // USART2 at 69 cycles a bit; 0x4B (LSB first 1101 0010) sent from the
    // host at `start`. PA3, a floating input, reads the line idle high, the
    // start bit at its very cycle and each bit after; EXTI3 takes the start
    // bit's fall. The line is the host's: the receiver off, it moves the same.
    constexpr std::uint32_t kUsart2 = 0x40004400, kApb1enr = 0x4002101C;
    constexpr Cycles kBit = 69;
    write(kApb1enr, 1u << 17);
    write(kUsart2 + Usart::BRR, kBit);
    write(kExti + Exti::RTSR, 0);
    const auto pa3 = [this] { return (read(kGpioa + 0x08) >> 3) & 1u; };
    for (const bool receiving : {true, false}) {
        SCOPED_TRACE(receiving ? "receiver on" : "receiver off");
        write(kUsart2 + Usart::CR1, receiving ? Usart::kCr1Ue | Usart::kCr1Re : 0);
        const Cycles start = board_.time().now() + 1001;
        const std::uint8_t byte = 0x4B;
        board_.console_input().send(std::span(&byte, 1), start);
        pending_and_clear();
        board_.time().advance_to(start - 1);
        EXPECT_EQ(pa3(), 1u) << "idle";
        EXPECT_EQ(read(kExti + Exti::PR), 0u);
        board_.time().advance_to(start);
        EXPECT_EQ(pa3(), 0u) << "the start bit";
        EXPECT_EQ(pending_and_clear(), 1u << 3);
        const char* bits = "0110100101";  // start, the data LSB first, stop
        for (unsigned k = 0; k < 10; ++k) {
            board_.time().advance_to(start + k * kBit);
            EXPECT_EQ(pa3(), bits[k] == '1' ? 1u : 0u) << "bit " << k << " at its first cycle";
            if (k > 0 && bits[k] == '0' && bits[k - 1] == '1') {
                EXPECT_EQ(pending_and_clear(), 1u << 3) << k;
            }
            board_.time().advance_to(start + (k + 1) * kBit - 1);
            EXPECT_EQ(pa3(), bits[k] == '1' ? 1u : 0u) << "bit " << k << " at its last cycle";
        }
        EXPECT_EQ(pending_and_clear(), 0u);
        board_.time().advance(10 * kBit);
        EXPECT_EQ(pa3(), 1u);
        if (receiving) {
            EXPECT_EQ(read(kUsart2 + Usart::DR), byte);
        }
    }
    EXPECT_THROW(board_.drive_pin({{'A', 3}, PinLevel::Low}), SimError);
}

TEST_F(ExtiOnTheBoard, DrivingAnOutputFromOutsideIsReportedOncePerPin) {
    Gpio& b = board_.model<Gpio>("GPIOB");
    write(kGpiob + 0x04, 0x00000053);  // PB8 push-pull output, PB9 open-drain output
    write(kGpiob + 0x0C, 1u << 8);     // PB8 drives 1, PB9 pulls low
    b.set_input_level(9, false);
    EXPECT_EQ(log_.str(), "") << "the outside pulling an open-drain low pin low is no fight";
    b.set_input_level(8, false);
    b.set_input_level(8, true);
    b.set_input_level(9, true);
    write(kGpiob + 0x0C, 0);
    EXPECT_EQ(read(kGpiob + 0x08) & 0x300u, 0u) << "IDR reads the pins' own outputs";
    const std::string said = log_.str();
    EXPECT_NE(said.find("PB8 is driven from outside while it is a push-pull output"), std::string::npos) << said;
    EXPECT_NE(said.find("PB9 is driven from outside while it is an open-drain output pulling it low"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

}  // namespace
}  // namespace tw
