// Framing of GDB's remote serial protocol: "$payload#cc" packets with a
// two-digit checksum, '}' escapes in binary data, '+'/'-' acknowledgements,
// and a lone 0x03 byte for an interrupt. Knows nothing of what packets mean.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::gdb {

// The largest payload taken; also what qSupported advertises.
inline constexpr std::size_t kMaxPacket = 0x4000;

struct FrameEvent {
    enum class Kind {
        Packet,       // a whole packet with a good checksum; payload unescaped
        Interrupt,    // Ctrl-C outside any packet
        BadChecksum,  // to be answered with '-'
        Overlong,     // longer than kMaxPacket: dropped, answered with '-'
    };
    Kind kind;
    std::string payload;
};

class PacketReader {
public:
    // Bytes from the client, in any split; complete events are appended.
    // Bytes outside a packet other than 0x03 (acks, junk) are skipped.
    void feed(std::string_view bytes, std::vector<FrameEvent>& out);
    // Forgets a packet under way (the client went away mid-packet).
    void reset();

private:
    enum class State { Idle, Body, Escape, Check1, Check2 };
    State state_ = State::Idle;
    std::string body_;
    std::uint8_t sum_ = 0;
    bool overlong_ = false;
    int check_high_ = 0;
};

// "$payload#cc", with '#', '$', '}' and '*' escaped so binary data passes.
std::string frame(std::string_view payload);

std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::string to_hex_le32(std::uint32_t value);  // as register values travel: little-endian bytes
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// A hex number, nothing else in the text; at most 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text);

}  // namespace tw::gdb
