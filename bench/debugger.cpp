/*
 * Times a debug session under many breakpoints by handing framed packets to a gdb::Session, which
 * drives a Board through a RunControl. Three wall-clock spans are taken in turn: inserting,
 * continuing, removing. The continue must follow the insertions, or it would have nothing to stop
 * at, and the removals walk the same address list.
 */
#include "debugger.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <vector>

#include "board/board.h"
#include "board/run_control.h"
#include "gdb/board_target.h"
#include "gdb/gdb_session.h"

namespace tw::bench {

BreakpointFigures measure_breakpoints(const std::string& image, unsigned count) {
    BreakpointFigures f;
    f.count = count;
    std::ostream quiet(nullptr);
    BoardConfig config;
    config.diagnostics = &quiet;
    Board board(config);
    board.load(image);
    RunControl control(board);
    gdb::BoardTarget target(control, false);
    gdb::Session session(target);
    auto packet = [&](const char* kind, std::uint32_t address) {
        char text[40];
        std::snprintf(text, sizeof text, "%s,%x,2", kind, address);
        session.receive(gdb::frame(text));
        (void)session.take_output();
    };
    // Every halfword of flash from the image's start, the reset vector's among them.
    std::vector<std::uint32_t> addresses;
    // A count of 3 gives 0x08000000, 0x08000002 and 0x08000004.
    for (std::uint32_t a = 0x08000000; addresses.size() < count; a += 2) addresses.push_back(a);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    auto t = Clock::now();
    for (const std::uint32_t a : addresses) packet("Z0", a);
    f.insert_ms = ms(t);
    t = Clock::now();
    session.receive(gdb::frame("c"));
    // The limit of 1000 slices ends a guest that reaches no breakpoint, and the note then says so.
    for (int i = 0; i < 1000 && session.running(); ++i) session.run_slice();
    f.continue_ms = ms(t);
    if (session.running()) f.note = "no breakpoint was reached";
    t = Clock::now();
    for (const std::uint32_t a : addresses) packet("z0", a);
    f.remove_ms = ms(t);
    return f;
}

}  // namespace tw::bench
