/*
 * Turns line changes into bus events for the sink. An SDA change with SCL high opens or closes a
 * transfer and discards the bits gathered so far. Within a transfer, on_line samples SDA at each
 * rise of SCL, and the fall after the ninth sample has byte_done report the byte and clear the
 * count for the next.
 */
#include "bus/i2c_decoder.h"

namespace tw {

void I2cDecoder::on_line(I2cLine line, bool high, Cycles when) {
    if (line == I2cLine::Sda) {
        if (!lines_.told(I2cLine::Scl)) return;  // data changing while SCL is low
        if (!high) {
            sink_({.kind = in_transfer_ ? I2cEvent::Kind::RepeatedStart : I2cEvent::Kind::Start, .time = when});
            in_transfer_ = address_next_ = true;
        } else if (in_transfer_) {
            in_transfer_ = false;
            sink_({.kind = I2cEvent::Kind::Stop, .time = when});
        }
        // Either way a byte under way is cut short.
        bits_ = 0;
        shift_ = 0;
        clock_high_ = false;
        return;
    }
    if (!in_transfer_) return;
    if (high) {
        clock_high_ = true;
        const bool sda = lines_.told(I2cLine::Sda);
        // Bits come highest first: 1,0,1,0,0,0,0,1 leaves 0xA1 in shift_. The ninth sample must
        // not shift.
        if (bits_ < 8)
            shift_ = static_cast<std::uint8_t>(shift_ << 1 | (sda ? 1u : 0u));
        else
            ack_ = !sda;
        ++bits_;
        return;
    }
    // SCL's fall after a START begins the first bit; it ends none.
    if (!clock_high_) return;
    clock_high_ = false;
    if (bits_ == 9) byte_done(when);
}

void I2cDecoder::byte_done(Cycles when) {
    if (address_next_) {
        address_next_ = false;
        // 0xA1 gives address 0x50 with reading_ true, which labels the bytes that follow until
        // another address.
        reading_ = (shift_ & 1u) != 0;
        sink_({.kind = I2cEvent::Kind::Address,
               .time = when,
               .address = static_cast<std::uint8_t>(shift_ >> 1),
               .read = reading_,
               .ack = ack_});
    } else {
        sink_({.kind = reading_ ? I2cEvent::Kind::Read : I2cEvent::Kind::Write,
               .time = when,
               .byte = shift_,
               .ack = ack_});
    }
    bits_ = 0;
    shift_ = 0;
}

}  // namespace tw
