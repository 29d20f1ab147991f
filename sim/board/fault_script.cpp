/*
 * Turns the text of one scripted fault into a ScriptedFault and back. One table of fault kinds
 * drives both ways: parsing takes from it whether an address is due and which parameters are
 * allowed or required, and formatting takes the name and the address rule. Parsing splits the text
 * at ':' and '@', checks the parameter names against the table, then reads the values in a fixed
 * order in which later checks rely on earlier results. Bad input ends in FaultSyntaxError with a
 * message for the user.
 */
#include "board/fault_script.h"

#include <array>
#include <map>

#include "time/number_text.h"

namespace tw {

namespace {

struct KindInfo {
    FaultKind kind;
    std::string_view name;
    // Whether "@ADDR" follows the name: parse_fault() demands it when true and refuses it when
    // false.
    bool addressed;
    std::vector<std::string_view> params;    // the names it takes
    std::vector<std::string_view> required;  // of those, the ones it needs
};

// Built on the first call and kept for the rest of the run, so references and pointers to its rows
// stay valid. The order of the rows is the order in which the unknown-kind message lists the
// names.
const std::vector<KindInfo>& kinds() {
    static const std::vector<KindInfo> table = {
        {FaultKind::Absent, "absent", true, {"from", "to"}, {"from"}},
        {FaultKind::NackAddress, "nack-address", true, {"from", "to", "tries"}, {}},
        {FaultKind::NackData, "nack-data", true, {"byte", "from", "to", "tries"}, {"byte"}},
        {FaultKind::RtcBytes, "rtc-bytes", false, {"bytes", "reg", "from", "to"}, {"bytes"}},
        {FaultKind::RtcPowerLoss, "rtc-power-loss", false, {"at"}, {"at"}},
        {FaultKind::StuckSda, "stuck-sda", false, {"at"}, {"at"}},
        {FaultKind::SclLow, "scl-low", false, {"at", "for"}, {"at", "for"}},
        {FaultKind::Glitch, "glitch", false, {"at", "condition"}, {"at", "condition"}},
        {FaultKind::Arbitration, "arbitration", false, {"at"}, {"at"}},
        {FaultKind::Reset, "reset", false, {"at"}, {"at"}},
        {FaultKind::HseFail, "hse-fail", false, {"at"}, {"at"}},
    };
    return table;
}

const KindInfo& info(FaultKind kind) {
    for (const auto& k : kinds())
        if (k.kind == kind) return k;
    // A kind without a row is a mistake in the program rather than in the user's text, hence not a
    // FaultSyntaxError. A new FaultKind needs a row in kinds() and a case in format_fault().
    throw std::logic_error("a fault kind missing from the table");
}

// As given: whoever prints the message escapes what the terminal must not see.
std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (const auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

[[noreturn]] void fail(const std::string& message) {
    throw FaultSyntaxError(message);
}

// "1.5s", "250ms", "40us": exact, in whole core cycles.
Cycles read_time(std::string_view name, std::string_view text) {
    const ParsedTime time = parse_time(text, BareNumber::Refused);
    // Text that does not read as a time gets the message with examples; other problems get their
    // own wording from time_problem_text().
    if (time.problem == ParsedTime::Problem::Syntax)
        fail("'" + std::string(name) + "' wants a time such as 1.5s, 250ms or 40us, not " + quoted(text));
    if (!time.ok())
        fail("'" + std::string(name) + "' " + quoted(text) + " " + std::string(time_problem_text(time.problem)));
    return time.cycles();
}

// 0xHH or decimal.
bool parse_address_like(std::string_view text, unsigned& out) {
    const auto value = parse_whole(text, Radix::DecimalOr0x);
    // The bound keeps the cast to unsigned lossless. On failure `out` is left as it was, and
    // callers apply their own tighter range.
    if (!value || *value > 0xFFFF'FFFF) return false;
    out = static_cast<unsigned>(*value);
    return true;
}

unsigned parse_count(std::string_view name, std::string_view text, unsigned low, unsigned high) {
    const auto value = parse_whole(text);
    if (!value || *value < low || *value > high)
        fail("'" + std::string(name) + "' wants a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not " + quoted(text));
    return static_cast<unsigned>(*value);
}

std::vector<std::uint8_t> parse_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t begin = 0;
    for (;;) {
        const auto colon = text.find(':', begin);
        // For the last byte there is no colon, and npos as the length takes the rest of the text.
        const std::string_view part = text.substr(begin, colon == std::string_view::npos ? colon : colon - begin);
        const auto value = parse_whole(part, Radix::Hex);
        // The length is tested beside the value so that "5" and "123" are refused, as is the empty
        // part left by a trailing colon.
        if (part.size() != 2 || !value)
            fail("'bytes' wants two-digit hex bytes separated by ':' (such as 56:34:12), not " + quoted(text));
        out.push_back(static_cast<std::uint8_t>(*value));
        if (colon == std::string_view::npos) break;
        begin = colon + 1;
    }
    return out;
}

// Picks the largest unit that divides the time exactly, so nothing is rounded: 1'500'000'000 ns
// becomes "1500ms" and 0 becomes "0s". format_fault() tests an end time for kNever before passing
// it here.
std::string time_text(Cycles cycles) {
    const std::uint64_t ns = cycles * kNsPerCycle;
    if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
    if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
    if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "us";
    // Adding 1'000 and dropping the leading 1 keeps the zeros in front: a remainder of 50 gives
    // "1050", then "050", then "05" once trimmed. The remainder is not zero here, so the trimming
    // stops at a digit.
    std::string fraction = std::to_string(1'000 + ns % 1'000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(ns / 1'000) + "." + fraction + "us";
}

std::string hex2(unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {kHex[(value >> 4) & 15u], kHex[value & 15u]};
}

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
    return info(kind).name;
}

bool is_line_fault(FaultKind kind) {
    return kind == FaultKind::StuckSda || kind == FaultKind::SclLow || kind == FaultKind::Glitch ||
           kind == FaultKind::Arbitration;
}

ScriptedFault parse_fault(std::string_view text) {
    if (text.empty()) fail("an empty fault (see --help for the fault kinds)");
    // For "nack-data@0x68:byte=2,tries=3" the head is "nack-data@0x68", the tail "byte=2,tries=3"
    // and the name "nack-data". Without a ':' or '@', npos makes substr() take everything.
    const auto colon = text.find(':');
    const std::string_view head = text.substr(0, colon);
    const std::string_view tail = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    const auto at = head.find('@');
    const std::string_view name = head.substr(0, at);

    const KindInfo* kind = nullptr;
    for (const auto& k : kinds())
        if (k.name == name) kind = &k;
    if (!kind) {
        std::vector<std::string_view> names;
        for (const auto& k : kinds()) names.push_back(k.name);
        fail("unknown fault kind " + quoted(name) + " (known: " + joined(names) + ")");
    }
    const std::string kind_name(kind->name);

    ScriptedFault fault;
    fault.kind = kind->kind;
    if (kind->addressed) {
        if (at == std::string_view::npos) fail(kind_name + " needs the device's address: " + kind_name + "@ADDR");
        unsigned address = 0;
        const std::string_view addr = head.substr(at + 1);
        if (!parse_address_like(addr, address) || address > 0x7F)
            fail(kind_name + ": " + quoted(addr) + " is not a 7-bit address (0x00-0x7f, hex or decimal)");
        fault.address = static_cast<std::uint8_t>(address);
    } else if (at != std::string_view::npos) {
        fail(kind_name + " takes no address" +
             (kind_name.starts_with("rtc-") ? std::string(" (it acts on the clock chip)") : std::string()));
    }

    if (colon != std::string_view::npos && tail.empty()) fail(kind_name + ": nothing after ':'");
    std::map<std::string_view, std::string_view> params;
    // Skipped when there is no ':', otherwise left by the break after the last item. A trailing
    // comma leaves an empty item, which fails for want of '='.
    for (std::size_t begin = 0; colon != std::string_view::npos;) {
        const auto comma = tail.find(',', begin);
        const std::string_view item = tail.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size())
            fail(kind_name + ": " + quoted(item) + " is not NAME=VALUE");
        const std::string_view key = item.substr(0, eq);
        bool known = false;
        // Checked against this kind's own names, so the reads further down can look up every key
        // without asking which kind it is.
        for (const auto p : kind->params) known = known || p == key;
        if (!known)
            fail(kind_name + " takes no " + quoted(key) +
                 (kind->params.empty() ? std::string() : " (it takes: " + joined(kind->params) + ")"));
        if (!params.emplace(key, item.substr(eq + 1)).second) fail(kind_name + ": " + quoted(key) + " is given twice");
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    for (const auto r : kind->required)
        if (!params.contains(r)) fail(kind_name + " needs " + std::string(r) + "=...");

    // An absent parameter gives nullopt, and the field then keeps its ScriptedFault default.
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    if (const auto v = value("from")) fault.from = read_time("from", *v);
    // 'at' shares the field with 'from'; no row of the table takes both.
    if (const auto v = value("at")) fault.from = read_time("at", *v);
    if (const auto v = value("to")) {
        fault.to = read_time("to", *v);
        // Needs fault.from already read. An end equal to the start is refused too, as the window
        // would be empty.
        if (fault.to <= fault.from) fail(kind_name + ": 'to' is not after 'from'");
    }
    if (const auto v = value("tries")) {
        // The table lets a kind take both names, so their exclusion is enforced here; 'from' may
        // still go with 'tries'.
        if (value("to")) fail(kind_name + ": 'to' and 'tries' exclude each other (a window, or a count)");
        fault.tries = parse_count("tries", *v, 1, 1'000'000);
    }
    if (const auto v = value("byte")) fault.byte = parse_count("byte", *v, 1, 255);
    if (const auto v = value("reg")) {
        unsigned reg = 0;
        if (!parse_address_like(*v, reg) || reg > 0x3F)
            fail("'reg' wants a clock chip register from 0x00 to 0x3f, not " + quoted(*v));
        fault.reg = static_cast<std::uint8_t>(reg);
    }
    if (const auto v = value("bytes")) fault.bytes = parse_bytes(*v);
    // The sum is one past the last register written: reg=0x3e with two bytes makes 62 + 2 = 64 and
    // fits, while a third byte is refused.
    if (fault.reg + fault.bytes.size() > 64) fail("'bytes' run past the clock chip's last register (0x3f)");
    if (const auto v = value("for")) {
        // "forever" leaves fault.to untouched.
        if (*v != "forever") {
            const Cycles length = read_time("for", *v);
            if (length == 0) fail(kind_name + ": 'for' is no time at all");
            // Compared by subtraction because from + length could wrap round and pass as an early
            // end. The end is stored, not the length: at=1s,for=20ms sets fault.to to 1020ms.
            if (length > kNever - fault.from) fail(kind_name + ": 'for' ends beyond the end of board time");
            fault.to = fault.from + length;
        }
    }
    if (const auto v = value("condition")) {
        if (*v != "start" && *v != "stop") fail("'condition' wants start or stop, not " + quoted(*v));
        fault.start_condition = *v == "start";
    }
    return fault;
}

// Writes the parameters in a fixed order and in time_text()'s units, so the text may differ from
// what was parsed while meaning the same: "scl-low:at=1.5s,for=20ms" comes back as
// "scl-low:at=1500ms,for=20ms".
std::string format_fault(const ScriptedFault& f) {
    std::string out(fault_kind_name(f.kind));
    if (info(f.kind).addressed) out += "@0x" + hex2(f.address);
    std::vector<std::string> params;
    switch (f.kind) {
        case FaultKind::Absent:
        case FaultKind::NackAddress:
        case FaultKind::NackData:
        case FaultKind::RtcBytes:
            if (f.kind == FaultKind::NackData) params.push_back("byte=" + std::to_string(f.byte));
            if (f.kind == FaultKind::RtcBytes) {
                std::string bytes;
                for (const auto b : f.bytes) bytes += (bytes.empty() ? "" : ":") + hex2(b);
                params.push_back("bytes=" + bytes);
                if (f.reg != 0) params.push_back("reg=0x" + hex2(f.reg));
            }
            // A start of 0 is left out except for Absent, where the table requires 'from' and
            // parse_fault() would refuse the text without it.
            if (f.from != 0 || f.kind == FaultKind::Absent) params.push_back("from=" + time_text(f.from));
            if (f.to != kNever) params.push_back("to=" + time_text(f.to));
            if (f.tries) params.push_back("tries=" + std::to_string(*f.tries));
            break;
        case FaultKind::SclLow:
            params.push_back("at=" + time_text(f.from));
            // Turns the stored end back into a length, the reverse of what parse_fault() does with
            // 'for'.
            params.push_back("for=" + (f.to == kNever ? std::string("forever") : time_text(f.to - f.from)));
            break;
        case FaultKind::Glitch:
            params.push_back("at=" + time_text(f.from));
            params.push_back(std::string("condition=") + (f.start_condition ? "start" : "stop"));
            break;
        case FaultKind::RtcPowerLoss:
        case FaultKind::StuckSda:
        case FaultKind::Arbitration:
        case FaultKind::Reset:
        case FaultKind::HseFail: params.push_back("at=" + time_text(f.from)); break;
    }
    // The first parameter follows ':' and the others ','. With none, no ':' is written, since
    // parse_fault() refuses one with nothing after it.
    for (std::size_t i = 0; i < params.size(); ++i) out += (i == 0 ? ":" : ",") + params[i];
    return out;
}

}  // namespace tw
