// The core registers r0-r14 of Unicorn 2.0.1, read (and r0-r12 and lr
// written) straight from the engine's CPU state.
//
// Each register read through the library's API walks three calls and a
// switch; the core asks for one at every peripheral access and for a dozen at
// every loop it fast-forwards. The library keeps r0-r15 as sixteen words in
// its CPU object (the one its translator is handed, which the fast stores
// find), and reads and writes them there itself. The words are found when the
// module is set up: distinctive values written through the API are looked for
// in the object (read with process_vm_readv, so a layout not as expected
// makes an error, not a fault), then a second set must show up there too and
// read the same through the API, and a word written there must read back
// through the API. If not, the module stays off and the caller keeps to the
// API.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

namespace tw {

class UnicornRegisters {
public:
    // `cpu`: the engine's CPU object. The engine must not be running; its
    // registers are put back as they were.
    UnicornRegisters(uc_engine* uc, void* cpu);

    bool enabled() const { return regs_ != nullptr; }
    const std::string& unavailable_reason() const { return reason_; }

    // n: 0-14 (r0-r12, sp, lr).
    std::uint32_t read(unsigned n) const { return regs_[n]; }
    // n: 0-12 or 14 (sp goes through the API: the core banks it).
    void write(unsigned n, std::uint32_t value) { regs_[n] = value; }

private:
    std::uint32_t* regs_ = nullptr;
    std::string reason_;
};

}  // namespace tw
