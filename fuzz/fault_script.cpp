// Any bytes as a --fault text. Whatever they are, the parser refuses them
// with a message, or gives a fault whose canonical text parses back to the
// same fault and formats back to itself, from times in the number grammar.
#include "board/fault_script.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
}

// The time grammar of time/number_text.h, written out apart from it.
bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}
bool time_shape(std::string_view text) {
    std::string_view number;
    for (const std::string_view unit : {"ms", "us", "s"})
        if (text.ends_with(unit)) {
            number = text.substr(0, text.size() - unit.size());
            break;
        }
    const auto dot = number.find('.');
    return digits(number.substr(0, dot)) && (dot == std::string_view::npos || digits(number.substr(dot + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tw::ScriptedFault fault;
    try {
        fault = tw::parse_fault(text);
    } catch (const tw::FaultSyntaxError& e) {
        require(std::string_view(e.what()).size() > 0);
        return 0;
    }
    const std::string canonical = tw::format_fault(fault);
    tw::ScriptedFault again;
    try {
        again = tw::parse_fault(canonical);
    } catch (const tw::FaultSyntaxError&) {
        require(false);  // the parser refuses its own canonical text
    }
    require(again == fault);
    require(tw::format_fault(again) == canonical);
    require(fault.to == tw::kNever || fault.to > fault.from);
    // Each time given is digits, an optional fraction and a unit, nothing else.
    const auto colon = text.find(':');
    for (std::string_view rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
         !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto eq = item.find('=');
        const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
        if ((name == "from" || name == "to" || name == "at" || name == "for") && value != "forever")
            require(time_shape(value));
    }
    return 0;
}
