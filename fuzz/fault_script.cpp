// Any bytes as a --fault text. Whatever they are, the parser refuses them
// with a message, or gives a fault whose canonical text parses back to the
// same fault and formats back to itself.
#include "board/fault_script.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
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
    return 0;
}
