/*
 * Alternates between serving the parties and running one slice, until one of the end conditions
 * checked between slices holds. A party that holds the board keeps the loop from running a slice;
 * one that drives runs the slice in the loop's place. The end is also set on the shared
 * RunControl, so a driving party's runs through it stop there too.
 */
#include "board/run_loop.h"

#include <algorithm>
#include <thread>

namespace tw {

RunLoop::RunLoop(RunControl& control, Config config)
    : board_(control.board()), control_(control), config_(std::move(config)) {
    control_.set_end(config_.end);
}

void RunLoop::Party::wait(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
}

RunLoop::Party* RunLoop::holder() const {
    for (Party* p : parties_)
        if (p->holds()) return p;
    return nullptr;
}

RunLoop::Party* RunLoop::driver() const {
    for (Party* p : parties_)
        if (p->drives()) return p;
    return nullptr;
}

bool RunLoop::ended() const {
    return std::any_of(parties_.begin(), parties_.end(), [](const Party* p) { return p->ended(); });
}

RunLoop::Outcome RunLoop::stuck(const RunResult& r) {
    // Let the frame on the line finish before the report.
    const Cycles now = board_.time().now();
    // Up to 1 ms more, but not past the end; the inner max keeps the target from falling before
    // `now`.
    board_.time().advance_to(std::min(now + milliseconds(1), std::max(now, config_.end)));
    return {End::Stuck, r};
}

RunLoop::Outcome RunLoop::run() {
    const Cycles slice = config_.realtime ? kPacedSlice : kFastSlice;
    WallPacer pacer(board_.time().now(), WallPacer::Clock::now());
    bool held = false;
    for (;;) {
        for (Party* p : parties_) p->serve();
        if (config_.stop_requested && config_.stop_requested()) return {End::Stopped};
        if (ended()) return {End::Ended};
        if (!board_.diagnostics().strict_stop().empty()) return {End::Strict};
        const Cycles now = board_.time().now();
        if (now >= config_.end) return {End::TimeUp};
        if (Party* h = holder()) {
            // The wait is short and the loop then starts over, so the other parties and the stop
            // request still get their turn.
            h->wait(kHeldWait);
            held = true;
            continue;
        }
        if (held) {
            // Board time stood still while held: the pace goes on from here.
            pacer = WallPacer(now, WallPacer::Clock::now());
            held = false;
        }
        Cycles limit = std::min(slice, config_.end - now);
        // At least one cycle is granted: a slice_end() already reached would otherwise give an
        // empty slice or wrap the subtraction.
        for (const Party* p : parties_) limit = std::min(limit, std::max(p->slice_end(), now + 1) - now);
        if (Party* d = driver()) {
            d->run_slice();
        } else {
            const RunResult r = control_.run_for(limit);
            // The unmodelled access came first, whatever the core did after it.
            if (!board_.diagnostics().strict_stop().empty()) return {End::Strict};
            const bool stuck_core = r.reason == StopReason::Parked || r.reason == StopReason::Lockup;
            // A reset to come frees the core: the next slices wait for it.
            if (stuck_core && board_.next_reset() >= config_.end) return stuck(r);
        }
        if (config_.realtime) pacer.wait_for(board_.time().now());
    }
}

}  // namespace tw
