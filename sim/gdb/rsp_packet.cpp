/*
 * Turns a byte stream into protocol events, wraps payloads into frames, and converts between hex
 * text and values. The reader is a state machine whose state, partial body and running sum persist
 * between feed() calls, so a packet may arrive split anywhere. It moves from Idle through Body,
 * with Escape after a '}', to the two checksum digits, and reports the packet's outcome at the
 * second digit. Receiving and sending both sum the bytes as they travel, escapes included.
 */
#include "gdb/rsp_packet.h"

namespace tw::gdb {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::reset() {
    state_ = State::Idle;
    body_.clear();
    sum_ = 0;
    overlong_ = false;
}

void PacketReader::feed(std::string_view bytes, std::vector<FrameEvent>& out) {
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    reset();
                    state_ = State::Body;
                } else if (byte == 0x03) {
                    out.push_back({FrameEvent::Kind::Interrupt, {}});
                }
                break;
            case State::Body:
            case State::Escape:
                // Tested before the escape is applied: a '#' in the data travels as '}' 0x03, so a
                // raw one ends the body even right after a '}'.
                if (c == '#') {
                    state_ = State::Check1;
                    break;
                }
                if (c == '$') {  // a new packet starts: the broken one is dropped
                    reset();
                    state_ = State::Body;
                    break;
                }
                // Summed before unescaping, so '}' and the byte after it both count: '}' 0x03 adds
                // 0x80 and stores one '#'.
                sum_ = static_cast<std::uint8_t>(sum_ + byte);
                if (state_ == State::Body && c == '}') {
                    state_ = State::Escape;
                    break;
                }
                // The limit counts unescaped bytes. Once it is reached, bytes are dropped but
                // still parsed, so that the packet's end is found.
                if (body_.size() < kMaxPacket)
                    body_.push_back(state_ == State::Escape ? static_cast<char>(byte ^ 0x20) : c);
                else
                    overlong_ = true;
                state_ = State::Body;
                break;
            case State::Check1:
                // A bad digit is kept as -1 and judged with the second one, so both checksum
                // characters are consumed either way.
                check_high_ = hex_digit(c);
                state_ = State::Check2;
                break;
            case State::Check2: {
                const int low = hex_digit(c);
                // For "$OK#9a" the sum is 0x4F + 0x4B = 0x9A, and 9 << 4 | 10 matches it.
                const bool good = check_high_ >= 0 && low >= 0 && (check_high_ << 4 | low) == sum_;
                if (overlong_)
                    out.push_back({FrameEvent::Kind::Overlong, {}});
                else if (!good)
                    out.push_back({FrameEvent::Kind::BadChecksum, {}});
                else
                    out.push_back({FrameEvent::Kind::Packet, std::move(body_)});
                reset();
                break;
            }
        }
    }
}

std::string frame(std::string_view payload) {
    std::string out = "$";
    std::uint8_t sum = 0;
    for (const char c : payload) {
        // GDB reads a bare '*' as a run-length mark, so it is escaped along with the framing
        // characters.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            sum = static_cast<std::uint8_t>(sum + '}');
            const char escaped = static_cast<char>(c ^ 0x20);
            out.push_back(escaped);
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(escaped));
        } else {
            out.push_back(c);
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        }
    }
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// 0x12345678 becomes "78563412".
std::string to_hex_le32(std::uint32_t value) {
    return to_hex({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

// Empty text gives an empty vector, not nullopt; an odd length or one bad digit rejects the whole
// text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    // Sixteen digits fill 64 bits, so the shift below cannot push any out.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

}  // namespace tw::gdb
