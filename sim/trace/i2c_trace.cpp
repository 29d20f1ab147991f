/*
 * Collects bus events as text items and joins them into one line per transaction. The first event
 * that finds no transaction open starts one and fixes its time; a STOP, a new START or a flush
 * writes the line and closes it.
 */
#include "trace/i2c_trace.h"

#include <iomanip>
#include <sstream>

namespace tw {

namespace {

std::string hex_byte(unsigned value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::setfill('0') << std::setw(2) << value;
    return out.str();
}

const char* ack_text(bool ack) {
    return ack ? "ACK" : "NACK";
}

}  // namespace

void I2cTrace::begin(Cycles time) {
    open_ = true;
    start_time_ = time;
    items_.clear();
}

void I2cTrace::on_event(const I2cEvent& event) {
    using Kind = I2cEvent::Kind;
    if (event.kind == Kind::Start && open_) write_line();  // a transaction cut short
    // Also true right after the line above has closed a transaction, so the new START gets its own
    // time.
    if (!open_) begin(event.time);

    switch (event.kind) {
        case Kind::Start: items_.emplace_back("S"); break;
        case Kind::RepeatedStart: items_.emplace_back("Sr"); break;
        case Kind::Address: {
            std::string text = hex_byte(event.address) + (event.read ? " R " : " W ") + ack_text(event.ack);
            // The address goes with the START it follows.
            if (!items_.empty() && (items_.back() == "S" || items_.back() == "Sr"))
                items_.back() += " " + text;
            else
                items_.push_back(std::move(text));
            break;
        }
        case Kind::Write:
        case Kind::Read: items_.push_back(hex_byte(event.byte) + " " + ack_text(event.ack)); break;
        case Kind::Stop:
            items_.emplace_back("P");
            write_line();
            break;
    }
}

void I2cTrace::flush() {
    // After a STOP nothing is open, so a flush then, or a second one, adds no empty line.
    if (open_) write_line();
}

void I2cTrace::write_line() {
    const Cycles whole = start_time_ / kCoreHz;
    // The remainder stays below kCoreHz, so this fits six digits, rounded down: at 8 MHz,
    // 8,000,100 cycles print as 1.000012.
    const Cycles micro = (start_time_ % kCoreHz) * 1'000'000 / kCoreHz;
    *out_ << "i2c " << whole << '.' << std::setfill('0') << std::setw(6) << micro << std::setfill(' ') << " s: ";
    for (std::size_t i = 0; i < items_.size(); ++i) *out_ << (i ? ", " : "") << items_[i];
    *out_ << '\n';
    open_ = false;
    items_.clear();
}

}  // namespace tw
