// The board as a debugger's target, through the session as GDB speaks to it:
// the chip's breakpoint and watchpoint comparators, and thousands of points
// once the limits are lifted.
#include "board/run_control.h"
#include "gdb/board_target.h"
#include "gdb/gdb_session.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using gdb::BoardTarget;
using gdb::Session;

class BoardTargetTest : public ImageTest {
protected:
    void start(bool chip_limits) {
        boot();
        control_ = std::make_unique<RunControl>(board());
        target_ = std::make_unique<BoardTarget>(*control_, chip_limits);
        session_ = std::make_unique<Session>(*target_);
        ask("QStartNoAckMode");
    }
    // The payload of the reply to one packet.
    std::string ask(const std::string& packet) {
        session_->receive(gdb::frame(packet));
        std::vector<gdb::FrameEvent> events;
        gdb::PacketReader reader;
        reader.feed(session_->take_output(), events);
        return events.empty() ? "" : events.back().payload;
    }
    // A resume's stop reply, the registers left out.
    std::string run(const std::string& packet) {
        ask(packet);
        for (int i = 0; i < 2000 && session_->running(); ++i) session_->run_slice();
        std::vector<gdb::FrameEvent> events;
        gdb::PacketReader reader;
        reader.feed(session_->take_output(), events);
        if (events.empty()) return "";
        std::string reply = events.back().payload;
        const auto thread = reply.find("thread:");
        return reply.substr(0, 3) + (thread == std::string::npos ? "" : reply.substr(thread));
    }
    std::string hex(std::uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return text;
    }
    std::unique_ptr<RunControl> control_;
    std::unique_ptr<BoardTarget> target_;
    std::unique_ptr<Session> session_;
};

TEST_P(BoardTargetTest, BreakpointsAndWatchpointsAreTheChipsComparators) {
    start(true);
    const std::uint32_t main = sym("main") & ~1u;
    struct Case {
        std::string packet, reply;
    };
    const Case cases[] = {
        // Six comparators for flash, Z0 (no BKPT can be written there) and Z1 alike.
        {"Z0," + hex(main) + ",2", "OK"},
        {"Z0," + hex(main + 2) + ",2", "OK"},
        {"Z1," + hex(main + 4) + ",2", "OK"},
        {"Z0," + hex(main + 6) + ",2", "OK"},
        {"Z0," + hex(main + 8) + ",4", "OK"},
        {"Z0," + hex(main + 12) + ",2", "OK"},
        {"Z0," + hex(main + 14) + ",2", "E01"},
        {"Z1," + hex(main + 14) + ",2", "E01"},
        {"Z0," + hex(main) + ",2", "OK"},  // one already set takes none more
        // In RAM a BKPT is written: no comparator, no limit; the FPB cannot match there.
        {"Z0,20004000,2", "OK"},
        {"Z0,20004002,2", "OK"},
        {"Z1,20004004,2", "E01"},
        {"z0," + hex(main + 12) + ",2", "OK"},
        {"Z0," + hex(main + 14) + ",2", "OK"},
        // Four data comparators, each a power of two on an address of its size, up to 32 KiB.
        {"Z2,20000000,3", "E01"},
        {"Z2,20000004,8", "E01"},
        {"Z2,20000000,10000", "E01"},
        {"Z2,20000000,8000", "OK"},
        {"Z3,20000100,100", "OK"},
        {"Z4,20000010,4", "OK"},
        {"Z2,40005410,4", "OK"},
        {"Z2,20000020,1", "E01"},
        {"Z2,40005410,4", "OK"},  // the same again
        {"z4,20000010,4", "OK"},
        {"Z2,20000020,1", "OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
}

TEST_P(BoardTargetTest, WithTheLimitsLiftedThousandsOfBreakpointsGoInAndOutAndTheRightOneStops) {
    start(false);
    // Every halfword of flash from the image's start to main, and main.
    const std::uint32_t main = sym("main") & ~1u;
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t a = 0x08000000; addresses.size() < 10000 && a < main; a += 2) addresses.push_back(a);
    ASSERT_GT(addresses.size(), 5000u);
    for (const std::uint32_t a : addresses) ASSERT_EQ(ask("Z0," + hex(a) + ",2"), "OK") << hex(a);
    EXPECT_EQ(ask("Z0," + hex(main) + ",2"), "OK");
    EXPECT_EQ(ask("Z1,20004000,2"), "OK");
    EXPECT_EQ(ask("Z2,20000000,3"), "OK");
    // Held at the reset vector, which is one of them: the first stop is the next one reached.
    EXPECT_EQ(run("c"), "T05thread:1;");
    const std::uint32_t first_stop = control_->reg(Reg::PC);
    EXPECT_NE(first_stop, sym("Reset_Handler") & ~1u);
    EXPECT_EQ(control_->board().cpu().breakpoints().size(), addresses.size() + 2);
    for (const std::uint32_t a : addresses) ASSERT_EQ(ask("z0," + hex(a) + ",2"), "OK");
    EXPECT_EQ(ask("z2,20000000,3"), "OK");
    EXPECT_EQ(run("c"), "T05thread:1;");
    EXPECT_EQ(control_->reg(Reg::PC), main) << "only main's is left in flash";
    EXPECT_EQ(control_->board().cpu().breakpoints().size(), 2u);
}

TEST_P(BoardTargetTest, ADebuggersWriteToAnUnmodelledPeripheralIsToldAsTheDebuggers) {
    start(true);
    EXPECT_EQ(ask("M40003800,4:01000000"), "OK");
    EXPECT_NE(diagnostics().find("write to unmodelled peripheral address 0x40003800 by the debugger, not the firmware"),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(diagnostics().find("at PC"), std::string::npos) << diagnostics();
    // The firmware's own: str r1, [r0] from RAM, told with its PC.
    EXPECT_EQ(ask("M20004000,4:0160fee7"), "OK");
    EXPECT_EQ(ask("P0=00640040"), "OK");
    EXPECT_EQ(ask("Pf=00400020"), "OK");
    EXPECT_EQ(run("s"), "T05thread:1;");
    EXPECT_NE(diagnostics().find("write to unmodelled peripheral address 0x40006400 at PC 0x20004000"),
              std::string::npos)
        << diagnostics();
}

TW_INSTANTIATE_BUILDS(BoardTargetTest);

}  // namespace
}  // namespace tw::test
