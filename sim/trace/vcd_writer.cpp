#include "trace/vcd_writer.h"

#include <algorithm>

namespace tw {

static_assert(1'000'000'000 % kCoreHz == 0, "a core cycle is a whole number of nanoseconds");

namespace {
// Past this many changes held, a change makes the writer catch up, so that
// a long run with no flush in between stays small.
constexpr std::size_t kQueueLimit = 4096;
}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Window window) : out_(out), window_(window) {}

VcdWriter::Signal VcdWriter::add_signal(std::string name, bool high) {
    // Identifiers from the printable range, one character each up to 94 signals.
    std::string id;
    std::size_t n = signals_.size();
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    signals_.push_back({std::move(name), std::move(id), high, {}});
    return static_cast<Signal>(signals_.size() - 1);
}

void VcdWriter::add_source(Settled settled) {
    sources_.push_back(std::move(settled));
}

void VcdWriter::change(Signal signal, bool high, Cycles when) {
    if (finished_) return;
    signals_.at(signal).queued.emplace_back(when, high);
    if (++queued_ > kQueueLimit) flush();
}

void VcdWriter::flush() {
    // A source's catching up tells its changes here again: write them on
    // the next round.
    if (flushing_ || finished_) return;
    flushing_ = true;
    Cycles horizon = kNever;
    for (const auto& settled : sources_) horizon = std::min(horizon, settled());
    write_through(horizon);
    flushing_ = false;
}

bool VcdWriter::finish(Cycles end) {
    if (!finished_) {
        flushing_ = true;
        for (const auto& settled : sources_) settled();  // let each tell all it can
        flushing_ = false;
        write_through(end);
        finished_ = true;
        open_dump();
        const Cycles last = std::min(end, window_.until);
        if (last >= window_.from) stamp(last);
        out_.flush();
    }
    return static_cast<bool>(out_);
}

void VcdWriter::write_through(Cycles horizon) {
    for (;;) {
        SignalState* next = nullptr;
        for (auto& s : signals_)
            if (!s.queued.empty() && s.queued.front().first <= horizon &&
                (!next || s.queued.front().first < next->queued.front().first))
                next = &s;
        if (!next) break;
        const auto [when, high] = next->queued.front();
        next->queued.pop_front();
        --queued_;
        apply(*next, when, high);
    }
}

void VcdWriter::apply(SignalState& signal, Cycles when, bool high) {
    if (high == signal.high) return;
    if (when >= window_.from && !opened_) open_dump();
    signal.high = high;
    if (when < window_.from || when > window_.until) return;
    stamp(when);
    out_ << (high ? '1' : '0') << signal.id << '\n';
}

// The header, then every signal's level at the window's start.
void VcdWriter::open_dump() {
    if (opened_) return;
    opened_ = true;
    out_ << "$version tickwell-sim $end\n"
         << "$comment board time from power-up; one core cycle is " << kNsPerCycle << " ns $end\n"
         << "$timescale 1 ns $end\n"
         << "$scope module board $end\n";
    for (const auto& s : signals_) out_ << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n";
    stamp(window_.from);
    out_ << "$dumpvars\n";
    for (const auto& s : signals_) out_ << (s.high ? '1' : '0') << s.id << '\n';
    out_ << "$end\n";
}

void VcdWriter::stamp(Cycles when) {
    // Every source settles before it is written, so time never goes back;
    // were it to, the change joins the last time stamp rather than break
    // the dump.
    if (last_stamp_ != kNever && when <= last_stamp_) return;
    last_stamp_ = when;
    out_ << '#' << when * kNsPerCycle << '\n';
}

}  // namespace tw
