/*
 * Turns bytes from a debugger into calls on a DebugTarget, and the results into framed reply text.
 * Bytes enter through receive(), whose reader splits them into events; a packet goes on to
 * handle() and dispatch(), and its reply collects in output_ until take_output() hands it over. A
 * resume gets no reply of its own: it sets running_, and run_slice() then has to be called
 * repeatedly until the target reports a stop, which is sent as the late answer. While running_ is
 * set, packets are not handled and a Ctrl-C is passed to the target. Once end_ is set, later
 * events are ignored, and the owner is expected to send what is queued before it closes the
 * connection.
 */
#include "gdb/gdb_session.h"

#include <algorithm>
#include <cstdio>

namespace tw::gdb {

namespace {

constexpr std::string_view kMonitorHelp =
    "monitor commands:\n"
    "  reset        reset the chip; the core waits at its reset vector\n"
    "  reset halt   the same (the core stays halted until you continue)\n"
    "  help         this text\n";

// Two digits exactly, as the protocol wants for a byte: the mask keeps a larger value from
// overrunning the two digits and terminator in buf, so 5 gives "05".
std::string hex2(unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
    return buf;
}

// A number without leading zeros, most significant digit first, unlike the register values, which
// travel in little-endian byte order. Eight digits and the terminator fill buf.
std::string hex32(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// "addr,length" with both in hex.
bool parse_range(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const auto a = parse_hex(text.substr(0, comma)), l = parse_hex(text.substr(comma + 1));
    // The size check comes before the casts, which would otherwise turn 100000000 into address 0.
    // The outputs are written only on success.
    if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) return false;
    address = static_cast<std::uint32_t>(*a);
    length = static_cast<std::uint32_t>(*l);
    return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const auto v = parse_hex(text);
    if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The caller must have checked that four bytes are there from `at` on. Bytes 78 56 34 12 give
// 0x12345678. The last byte is widened to unsigned before its shift, since as an int a value of
// 0x80 or more would reach the sign bit.
std::uint32_t from_le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                      static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// Only queues the framed payload; nothing blocks here. Replies leave in the order of these calls.
void Session::send(std::string_view payload) {
    output_ += frame(payload);
}

// The swap empties output_, so no reply is handed out twice.
std::string Session::take_output() {
    std::string out;
    out.swap(output_);
    return out;
}

void Session::receive(std::string_view bytes) {
    std::vector<FrameEvent> events;
    reader_.feed(bytes, events);
    for (auto& e : events) {
        // Packets that came in the same read after a kill or detach are dropped, since the target
        // has already been let go.
        if (end_ != End::None) return;
        switch (e.kind) {
            case FrameEvent::Kind::Packet:
                // The acknowledgement is queued before the reply that handle() adds.
                // QStartNoAckMode is itself still acknowledged, because the mode changes only
                // inside handle().
                if (ack_mode_) output_ += '+';
                // While the target runs GDB sends nothing but Ctrl-C (all-stop
                // mode); a packet then would act on a running target and its
                // reply would be taken for the stop's: it is dropped.
                if (!running_) handle(e.payload);
                break;
            case FrameEvent::Kind::BadChecksum:
            case FrameEvent::Kind::Overlong:
                // A '-' asks the debugger to send the packet again. Without acknowledgements a
                // damaged packet is skipped in silence.
                if (ack_mode_) output_ += '-';
                break;
            case FrameEvent::Kind::Interrupt:
                // A Ctrl-C that finds the target stopped crossed its stop
                // reply (or came between the steps of a "next"): it stops
                // the next resume, as a signal would.
                interrupt_pending_ = true;
                if (running_) target_.interrupt();
                break;
        }
    }
}

// Does one slice of the target's run. No stop means the core is still running and nothing is sent;
// a stop becomes the answer to the c, s or vCont that started the run.
void Session::run_slice() {
    if (!running_) return;
    if (const auto stop = target_.run_slice()) {
        running_ = false;
        last_stop_ = *stop;
        // This stop answers the Ctrl-C, so it is used up. If a breakpoint stopped the core first,
        // the flag stays set and ends the next resume at once.
        if (stop->signal == kSigInt) interrupt_pending_ = false;
        send(stop_reply());
    }
}

// Built from last_stop_, so '?' can ask for it again, with register values read afresh. With
// signal 5, no watchpoint and register 15 the only one expedited, holding 0x08000100, it is
// "T050f:00010008;thread:1;".
std::string Session::stop_reply() {
    std::string reply = "T" + hex2(static_cast<unsigned>(last_stop_.signal));
    for (const std::size_t n : target_.expedited_registers())
        if (n < target_.register_count())
            reply += hex2(static_cast<unsigned>(n)) + ":" + to_hex_le32(target_.read_register(n)) + ";";
    switch (last_stop_.watch) {
        case Stop::Watch::Write: reply += "watch:" + hex32(last_stop_.watch_address) + ";"; break;
        case Stop::Watch::Read: reply += "rwatch:" + hex32(last_stop_.watch_address) + ";"; break;
        case Stop::Watch::Access: reply += "awatch:" + hex32(last_stop_.watch_address) + ";"; break;
        case Stop::Watch::None: break;
    }
    return reply + "thread:1;";
}

// Called only while the target is stopped. Runs one packet and decides whether its reply goes out
// now, later or not at all.
void Session::handle(const std::string& packet) {
    // Resumes answer later, with the stop; k answers never.
    const char c = packet.empty() ? '\0' : packet[0];
    if (c == 'k' || (c == 'R' && extended_)) {
        // In extended mode the debugger stays: the board is reset, held at
        // its reset vector for a "run".
        if (extended_) {
            restart();
            return;
        }
        target_.kill();
        end_ = End::Killed;
        return;
    }
    std::string reply;
    try {
        reply = dispatch(packet);
    } catch (const std::exception&) {
        // The target refused (an engine error, say): the packet fails, the
        // session goes on.
        running_ = false;
        reply = "E0f";
    }
    // A resume that took effect has set running_, and its empty string must not be sent. An empty
    // reply with the target stopped does go out: to GDB it means the packet is not supported. A
    // resume cut short by a pending Ctrl-C also lands here, with its stop reply.
    if (!running_) send(reply);
    // The OK is queued before the session ends, so the owner can still send it ahead of closing.
    if (c == 'D' && reply == "OK") {
        target_.detach();
        end_ = End::Detached;
    }
}

// Returns the reply's payload: "" for an unknown packet, or for a resume that has set running_.
// Malformed arguments give E00, and a refusal by the target gives E01.
std::string Session::dispatch(const std::string& packet) {
    if (packet.empty()) return "";
    const std::string_view args = std::string_view(packet).substr(1);
    switch (packet[0]) {
        case '?': return stop_reply();
        case 'g': return registers();
        case 'G': return write_registers(args);
        case 'p': {
            const auto n = parse_u32(args);
            if (!n || *n >= target_.register_count()) return "E00";
            return to_hex_le32(target_.read_register(*n));
        }
        // The register number is hex and the value is four bytes in target order: "Pf=00010008"
        // sets register 15 to 0x08000100.
        case 'P': {
            const auto eq = args.find('=');
            if (eq == std::string_view::npos) return "E00";
            const auto n = parse_u32(args.substr(0, eq));
            const auto bytes = from_hex(args.substr(eq + 1));
            if (!n || *n >= target_.register_count() || !bytes || bytes->size() != 4) return "E00";
            target_.write_register(*n, from_le32(*bytes, 0));
            return "OK";
        }
        case 'm': return memory_read(args, false);
        case 'x': return memory_read(args, true);
        case 'M': return memory_write(args, false);
        case 'X': return memory_write(args, true);
        case 'c': return resume(args, false);
        case 's': return resume(args, true);
        case 'C':
        case 'S': {  // the signal is not delivered: a bare-metal core has none
            const auto semi = args.find(';');
            return resume(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
                          packet[0] == 'S');
        }
        case 'Z':
        case 'z': return point(packet, packet[0] == 'Z');
        // Only the reply is made here; handle() detaches the target once the OK is queued.
        case 'D': return "OK";
        case '!': extended_ = true; return "OK";
        case 'H':
        case 'T': return "OK";  // one thread: any thread is it
        case 'q':
        case 'Q': return query(packet);
        case 'v':
            if (packet == "vCont?") return target_.can_range_step() ? "vCont;c;C;s;S;t;r" : "vCont;c;C;s;S;t";
            if (packet.starts_with("vCont;")) return vcont(std::string_view(packet).substr(6));
            if (packet.starts_with("vFlash")) return flash(packet);
            // Unlike k, this kill is answered. In extended mode the session stays open for a vRun;
            // otherwise end_ closes it after the OK.
            if (packet.starts_with("vKill")) {
                if (extended_) return restart();
                target_.kill();
                end_ = End::Killed;
                return "OK";
            }
            if (packet.starts_with("vRun")) {
                // The image in flash started afresh: the chip's reset, the
                // core at its reset vector (the file named is the debugger's).
                restart();
                last_stop_ = Stop{};
                return stop_reply();
            }
            return "";
        default: return "";
    }
}

std::string Session::query(const std::string& packet) {
    if (packet.starts_with("qSupported"))
        return "PacketSize=" + hex32(static_cast<std::uint32_t>(kMaxPacket)) +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;binary-upload+";
    if (packet == "QStartNoAckMode") {
        ack_mode_ = false;
        return "OK";
    }
    if (packet.starts_with("qXfer:")) {
        // qXfer:object:read:annex:offset,length
        std::vector<std::string_view> parts;
        // Three fields are cut off at colons and the rest is the range:
        // "qXfer:features:read:target.xml:0,100" leaves features, read, target.xml and "0,100".
        std::string_view rest = std::string_view(packet).substr(6);
        for (int i = 0; i < 3; ++i) {
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) return "E00";
            parts.push_back(rest.substr(0, colon));
            rest = rest.substr(colon + 1);
        }
        if (parts[1] != "read") return "";
        return xfer(parts[0], parts[2], rest);
    }
    if (packet.starts_with("qRcmd,")) return monitor(std::string_view(packet).substr(6));
    // "1" says the debugger attached to something that already existed, so GDB detaches when it
    // quits instead of killing the target.
    if (packet == "qAttached") return "1";
    if (packet == "qC") return "QC1";
    // The thread list is thread 1, then "l" for its end. The number matches the "thread:1" of the
    // stop replies.
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (packet.starts_with("qSymbol")) return "OK";
    return "";
}

std::string Session::xfer(std::string_view object, std::string_view annex, std::string_view range) {
    std::string document;
    if (object == "features" && annex == "target.xml")
        document = target_.target_xml();
    else if (object == "memory-map" && annex.empty())
        document = target_.memory_map_xml();
    else
        return "E00";
    std::uint32_t offset = 0, length = 0;
    if (!parse_range(range, offset, length)) return "E00";
    // Reading at or past the end is how a reader finds the end, so it is no error. The test also
    // keeps substr() from throwing on an offset beyond the document.
    if (offset >= document.size()) return "l";
    // Escaping may double a byte: keep the reply inside the packet size.
    length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kMaxPacket / 2 - 8));
    const std::string part = document.substr(offset, length);
    // "m" promises more and "l" marks the last piece. For a 100-byte document, 30 bytes from
    // offset 60 reach 90 and get "m"; the next read from 90 returns 10 bytes and gets "l".
    return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

std::string Session::monitor(std::string_view hex_command) {
    const auto bytes = from_hex(hex_command);
    if (!bytes) return "E00";
    std::string command(bytes->begin(), bytes->end());
    while (!command.empty() && (command.back() == ' ' || command.back() == '\n')) command.pop_back();
    std::string text;
    if (command == "reset" || command == "reset halt") {
        target_.reset();
        // The stop from before the reset no longer describes the core, and '?' would still report
        // it.
        last_stop_ = Stop{};
        text = "Reset: the core waits at its reset vector.\n";
    } else if (command == "help") {
        text = std::string(kMonitorHelp);
    } else {
        text = "unknown monitor command '" + command + "' (try: monitor help)\n";
    }
    // Console output travels as "O" packets before the final reply.
    send("O" + to_hex(std::vector<std::uint8_t>(text.begin(), text.end())));
    return "OK";
}

// Values follow each other without separators, eight digits each, so the debugger tells registers
// apart by position alone.
std::string Session::registers() {
    std::string out;
    for (std::size_t i = 0; i < target_.register_count(); ++i) out += to_hex_le32(target_.read_register(i));
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    const auto bytes = from_hex(hex);
    // Checked before the first write, so a bad packet changes no register. Fewer registers than
    // the target has are accepted: 8 bytes set registers 0 and 1, while 10 bytes are refused.
    if (!bytes || bytes->size() % 4 || bytes->size() / 4 > target_.register_count()) return "E00";
    for (std::size_t i = 0; i < bytes->size() / 4; ++i) target_.write_register(i, from_le32(*bytes, 4 * i));
    return "OK";
}

// A request beyond the limit gets a shorter answer, not an error; the debugger sees from the
// length what it still has to ask for.
std::string Session::memory_read(std::string_view args, bool binary) {
    std::uint32_t address = 0, length = 0;
    if (!parse_range(args, address, length)) return "E00";
    // Hex doubles each byte, and so may escaping a binary one.
    length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kMaxPacket / 2 - 1));
    const auto bytes = target_.read_memory(address, length);
    if (!bytes) return "E01";
    // The leading 'b' tells data from an error reply, as raw bytes could themselves read "E01".
    if (binary) return "b" + std::string(bytes->begin(), bytes->end());
    return to_hex(*bytes);
}

std::string Session::memory_write(std::string_view args, bool binary) {
    // The first colon ends the header, so binary data may contain colons of its own.
    const auto colon = args.find(':');
    std::uint32_t address = 0, length = 0;
    if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), address, length)) return "E00";
    const std::string_view data = args.substr(colon + 1);
    std::vector<std::uint8_t> bytes;
    if (binary) {
        bytes.assign(data.begin(), data.end());
    } else {
        const auto decoded = from_hex(data);
        if (!decoded) return "E00";
        bytes = *decoded;
    }
    // The announced length must match the data exactly, or nothing is written.
    if (bytes.size() != length) return "E00";
    if (bytes.empty()) return "OK";  // GDB's probe for X support
    return target_.write_memory(address, bytes) ? "OK" : "E01";
}

// "Z0,8000100,2" inserts a point of type 0 at 0x08000100 with length 2; the same text with a small
// z removes it. Anything after a semicolon is ignored.
std::string Session::point(const std::string& packet, bool insert) {
    // Z<type>,<address>,<kind>[;conditions]
    std::string_view args = std::string_view(packet).substr(1);
    if (const auto semi = args.find(';'); semi != std::string_view::npos) args = args.substr(0, semi);
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) return "E00";
    const auto type = parse_u32(args.substr(0, comma));
    std::uint32_t address = 0, length = 0;
    if (!type || !parse_range(args.substr(comma + 1), address, length)) return "E00";
    // The empty reply says this type does not exist here, whereas E01 below says the target would
    // not take this particular point. The check also keeps the cast within types 0 to 4.
    if (*type > 4) return "";  // not supported
    const auto t = static_cast<PointType>(*type);
    const bool ok = insert ? target_.insert_point(t, address, length) : target_.remove_point(t, address, length);
    return ok ? "OK" : "E01";
}

// Starts the core, optionally at a new address, and leaves the answer to run_slice(). A range
// takes precedence over `step`.
std::string Session::resume(std::string_view address, bool step, std::optional<Range> range) {
    if (!address.empty()) {
        // The program counter is register 15 in ARM's numbering.
        constexpr std::size_t kPc = 15;
        const auto pc = parse_u32(address);
        if (!pc || kPc >= target_.register_count()) return "E00";
        target_.write_register(kPc, *pc);
    }
    // Tested after the address is written, so the new program counter holds even though the core
    // does not run. The stop is reported at once, and running_ stays false so that handle() sends
    // it.
    if (interrupt_pending_) {
        interrupt_pending_ = false;
        last_stop_ = Stop{kSigInt};
        return stop_reply();
    }
    if (range)
        target_.resume_in_range(range->start, range->end);
    else
        target_.resume(step);
    // Set last, once the target has accepted the resume. From here on receive() drops packets
    // until a stop arrives.
    running_ = true;
    return "";
}

// Leaves end_ alone, so the connection survives the kill. The OK is the answer to vKill; k and R
// send nothing, and vRun answers with a stop reply instead.
std::string Session::restart() {
    target_.kill();
    // A Ctrl-C meant for the old run would otherwise stop the new one before its first
    // instruction.
    interrupt_pending_ = false;
    last_stop_ = Stop{};
    return "OK";
}

std::string Session::vcont(std::string_view actions) {
    // One thread: the first action decides (c, Csig, s, Ssig, t, rstart,end).
    const std::string_view first = actions.substr(0, actions.find(';'));
    if (first.empty()) return "E00";
    switch (first[0]) {
        case 'c':
        case 'C': return resume({}, false);
        case 's':
        case 'S': return resume({}, true);
        // The second number is an end address, not a length, though parse_range() reads both
        // forms: "r8000100,8000108:1" steps while the core is between 0x08000100 and 0x08000108.
        case 'r': {
            if (!target_.can_range_step()) return "E00";
            std::string_view range = first.substr(1);
            range = range.substr(0, range.find(':'));  // the thread, if named, is the one
            std::uint32_t start = 0, end = 0;
            if (!parse_range(range, start, end)) return "E00";
            return resume({}, true, Range{start, end});
        }
        // Packets are handled only with the core stopped, so there is nothing to halt and the stop
        // reply can go out directly.
        case 't': last_stop_ = Stop{kSigInt}; return stop_reply();
        default: return "E00";
    }
}

// GDB erases the regions it will load, writes them in pieces, then sends vFlashDone. Both prefixes
// are 12 characters long, which is where the arguments start.
std::string Session::flash(const std::string& packet) {
    if (packet.starts_with("vFlashErase:")) {
        std::uint32_t address = 0, length = 0;
        if (!parse_range(std::string_view(packet).substr(12), address, length)) return "E00";
        return target_.flash_erase(address, length) ? "OK" : "E01";
    }
    if (packet.starts_with("vFlashWrite:")) {
        const std::string_view rest = std::string_view(packet).substr(12);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return "E00";
        const auto address = parse_u32(rest.substr(0, colon));
        if (!address) return "E00";
        // No length is sent with a write: the data is whatever follows the first colon, up to the
        // end of the packet.
        const std::string_view data = rest.substr(colon + 1);
        return target_.flash_write(*address, std::vector<std::uint8_t>(data.begin(), data.end())) ? "OK" : "E01";
    }
    if (packet == "vFlashDone") {
        target_.flash_done();
        return "OK";
    }
    return "";
}

}  // namespace tw::gdb
