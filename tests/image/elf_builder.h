// Hand-made ARM executables for the tests that feed the loader and the
// command line images no compiler would write.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// An executable whose one segment holds `body` at the start of flash (the
// vector table first; the entry is the reset vector's), with a symbol table
// of `symbols` (the null entry is added) whose names lie in `strtab`.
inline std::string arm_exec_with_symbols(const std::string& body, const std::vector<Elf32_Sym>& symbols,
                                         const std::string& strtab) {
    constexpr std::uint32_t kFlash = 0x08000000;
    std::uint32_t reset = 0;
    if (body.size() >= 8) std::memcpy(&reset, body.data() + 4, sizeof reset);
    Elf32_Ehdr eh = arm_exec_header(reset);
    const std::uint32_t body_at = sizeof eh + sizeof(Elf32_Phdr);
    const std::uint32_t sym_at = body_at + static_cast<std::uint32_t>(body.size());
    const std::uint32_t sym_size = static_cast<std::uint32_t>((symbols.size() + 1) * sizeof(Elf32_Sym));
    const std::uint32_t str_at = sym_at + sym_size;
    eh.e_shoff = str_at + static_cast<std::uint32_t>(strtab.size());
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = 3;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = body_at;
    ph.p_vaddr = ph.p_paddr = kFlash;
    ph.p_filesz = ph.p_memsz = static_cast<std::uint32_t>(body.size());
    ph.p_flags = PF_R | PF_X;
    Elf32_Shdr sh[3]{};
    sh[1].sh_type = SHT_SYMTAB;
    sh[1].sh_offset = sym_at;
    sh[1].sh_size = sym_size;
    sh[1].sh_link = 2;
    sh[1].sh_entsize = sizeof(Elf32_Sym);
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = str_at;
    sh[2].sh_size = static_cast<std::uint32_t>(strtab.size());

    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    out += body;
    out.append(sizeof(Elf32_Sym), '\0');
    out.append(reinterpret_cast<const char*>(symbols.data()), symbols.size() * sizeof(Elf32_Sym));
    out += strtab;
    out.append(reinterpret_cast<const char*>(sh), sizeof sh);
    return out;
}

// The vector table (stack top, reset) and a reset handler that spins on
// itself (`b .`): a core that runs it parks at once.
inline std::string parking_body() {
    const std::uint32_t vectors[2] = {0x20005000, 0x08000008 | 1};
    std::string body(reinterpret_cast<const char*>(vectors), sizeof vectors);
    const std::uint16_t park = 0xE7FE;
    body.append(reinterpret_cast<const char*>(&park), sizeof park);
    body.append(2, '\0');
    return body;
}

// A global function symbol of `size` bytes at `value`, its name at `name`.
inline Elf32_Sym function_symbol(std::uint32_t name, std::uint32_t value, std::uint32_t size = 2) {
    Elf32_Sym s{};
    s.st_name = name;
    s.st_value = value;
    s.st_size = size;
    s.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
    s.st_shndx = 1;
    return s;
}

// An image of nothing but its stack pointer word (88 bytes: ELF header, one
// program header, one word); the rest of flash reads erased, 0xFFFFFFFF, so
// the reset and HardFault vectors point into the execute-never region.
inline std::string stack_word_only_image() {
    Elf32_Ehdr eh = arm_exec_header(0x08000005);
    eh.e_flags = 0x05000200;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
    ph.p_vaddr = ph.p_paddr = 0x08000000;
    ph.p_filesz = ph.p_memsz = 4;
    ph.p_flags = PF_R | PF_X;
    ph.p_align = 4;
    const std::uint32_t sp = 0x20005000;
    std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
    bytes.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    bytes.append(reinterpret_cast<const char*>(&sp), sizeof sp);
    return bytes;
}

// An image of one peripheral access and a park: the vectors, then
//   0x08: ldr r0, [pc, #4]   (the address, at 0x10)
//   0x0a: ldr r1, [pc, #8]   (the value, at 0x14)
//   0x0c: str r1, [r0] or ldr r1, [r0]
//   0x0e: b .
inline std::string one_access_image(std::uint32_t address, bool write, std::uint32_t value = 0) {
    const std::uint32_t vectors[2] = {0x20005000, 0x08000008 | 1};
    const std::uint16_t code[4] = {0x4801, 0x4902, static_cast<std::uint16_t>(write ? 0x6001 : 0x6801), 0xE7FE};
    const std::uint32_t literals[2] = {address, value};
    std::string body(reinterpret_cast<const char*>(vectors), sizeof vectors);
    body.append(reinterpret_cast<const char*>(code), sizeof code);
    body.append(reinterpret_cast<const char*>(literals), sizeof literals);
    return arm_exec_with_symbols(body, {function_symbol(1, 0x08000009, 8)}, std::string("\0access\0", 8));
}

}  // namespace tw::test
