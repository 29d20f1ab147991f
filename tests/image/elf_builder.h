// Hand-made ARM executables for the tests that feed the loader and the
// command line images no compiler would write.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace tw::test {

// A 32-bit little-endian ARM executable's header with `program_headers`
// program headers right behind it; the caller adds sections if it wants.
inline Elf32_Ehdr arm_exec_header(std::uint32_t entry, std::uint16_t program_headers = 1,
                                  std::uint16_t machine = EM_ARM) {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = entry;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = program_headers;
    return eh;
}

}  // namespace tw::test
