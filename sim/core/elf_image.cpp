/*
 * Turns a linked ARM ELF executable into segments to load and symbols to look up. load() reads the
 * file into memory and parse() works on those bytes alone: first the identification and header,
 * then the program headers, then the sections and symbols, each step relying on the checks before
 * it. Single structures are copied out by read_struct(), while whole tables and segment contents
 * pass require_range() first. Symbol names are views into one pool that the image keeps alive.
 * symbol() and describe() then answer from the tables parse() filled.
 */
#include "core/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/format.h"

namespace tw {

namespace {

// Copies with memcpy because a structure may lie at any offset, aligned for T or not.
template <typename T>
T read_struct(const std::vector<std::uint8_t>& file, std::uint64_t offset, const std::string& path, const char* what) {
    // The offset is tested first, so the subtraction cannot wrap: in a 100-byte file, offset 90
    // leaves 10 bytes, too few for a 16-byte symbol.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        std::ostringstream msg;
        msg << path << ": truncated ELF file: " << what << " at offset 0x" << std::hex << offset
            << " lies past the end of the file (" << std::dec << file.size() << " bytes)";
        throw ElfError(msg.str());
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// Compares the size with what is left after the offset instead of adding the two, so a huge size
// cannot overflow past the test. An empty range passes even right at the end of the file.
void require_range(const std::vector<std::uint8_t>& file, std::uint64_t offset, std::uint64_t size,
                   const std::string& path, const std::string& what) {
    if (offset > file.size() || file.size() - offset < size) {
        std::ostringstream msg;
        msg << path << ": truncated ELF file: " << what << " (offset 0x" << std::hex << offset << ", 0x" << size
            << " bytes) lies past the end of the file (" << std::dec << file.size() << " bytes)";
        throw ElfError(msg.str());
    }
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    // Non-blocking, so that a FIFO given as the image cannot hold us; the
    // type and size come from the open file, so nothing changes in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
    // Closes the descriptor on each way out from here, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ElfError(path + ": cannot read its file type: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ElfError(path + ": is a directory, not an image file");
    if (!S_ISREG(st.st_mode))
        throw ElfError(path + ": is not a regular file (a device, FIFO or socket), not an image file");
    // Tested before the buffer is allocated, so the file's size cannot ask for more than
    // kMaxFileSize bytes of memory.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
        throw ElfError(path + ": is " + std::to_string(st.st_size) + " bytes, larger than any image can be (" +
                       std::to_string(kMaxFileSize >> 20) + " MiB with its debug information)");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One read() may return fewer bytes than asked for, so it goes on from `got` until the buffer
    // is full or the file ends.
    while (got < file.size()) {
        const ssize_t n = ::read(fd, file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ElfError(path + ": read error: " + std::strerror(errno));
        if (n == 0) break;  // shrank while we read: parse what is there
        got += static_cast<std::size_t>(n);
    }
    // Drops the zero-filled tail of a short read, so that parse() checks offsets against the bytes
    // really read.
    file.resize(got);
    return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& path) {
    // The length test must come first, as the comparison and the class and data bytes below index
    // into these bytes. Class and byte order are settled before the header is read as an
    // Elf32_Ehdr, whose layout depends on them.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw ElfError(path + ": not an ELF file");
    if (file[EI_CLASS] != ELFCLASS32) throw ElfError(path + ": not a 32-bit ELF file");
    if (file[EI_DATA] != ELFDATA2LSB) throw ElfError(path + ": not a little-endian ELF file");
    const auto header = read_struct<Elf32_Ehdr>(file, 0, path, "ELF header");
    if (header.e_machine != EM_ARM)
        throw ElfError(path + ": not an ARM ELF file (machine " + std::to_string(header.e_machine) + ")");
    if (header.e_type == ET_REL)
        throw ElfError(path + ": a relocatable object file (ET_REL), not a linked image: link it into an executable");
    if (header.e_type != ET_EXEC)
        throw ElfError(path + ": not an executable ELF file (type " + std::to_string(header.e_type) + ")");

    ElfImage image;
    image.path_ = path;
    image.entry_ = header.e_entry;

    if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf32_Phdr))
        throw ElfError(path + ": bad program header size " + std::to_string(header.e_phentsize));
    // The product is taken in 64 bits: 3 headers of 32 bytes need 96 bytes from e_phoff.
    require_range(file, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf32_Phdr), path,
                  "program header table");
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = read_struct<Elf32_Phdr>(file, header.e_phoff + i * sizeof(Elf32_Phdr), path, "program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        // Fewer file bytes than memory bytes is normal: p_filesz 0x100 with p_memsz 0x180 leaves
        // 0x80 bytes of memory_size that `bytes` does not cover.
        if (ph.p_filesz > ph.p_memsz)
            throw ElfError(path + ": segment " + std::to_string(i) + " has more file bytes (" +
                           std::to_string(ph.p_filesz) + ") than memory bytes (" + std::to_string(ph.p_memsz) + ")");
        // Must precede the assign below, whose iterators would otherwise run past the end of the
        // file's bytes.
        require_range(file, ph.p_offset, ph.p_filesz, path, "segment " + std::to_string(i));
        ElfSegment seg;
        seg.load_address = ph.p_paddr;
        seg.virtual_address = ph.p_vaddr;
        seg.memory_size = ph.p_memsz;
        seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        image.segments_.push_back(std::move(seg));
    }
    if (image.segments_.empty()) throw ElfError(path + ": no loadable segment");

    // Symbols are optional (a stripped image still runs), but a symbol table
    // that is there must be whole.
    if (header.e_shnum != 0 && header.e_shoff != 0) {
        if (header.e_shentsize != sizeof(Elf32_Shdr))
            throw ElfError(path + ": bad section header size " + std::to_string(header.e_shentsize));
        require_range(file, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf32_Shdr), path,
                      "section header table");
        std::vector<Elf32_Shdr> sections(header.e_shnum);
        for (unsigned i = 0; i < header.e_shnum; ++i)
            sections[i] =
                read_struct<Elf32_Shdr>(file, header.e_shoff + i * sizeof(Elf32_Shdr), path, "section header");
        // The bytes from the first string table a symbol table names to the
        // end of the last are copied once (at most the file, however many
        // tables there are or overlap); the names are views into that copy.
        std::size_t entries = 0;
        // Starts as an inverted range, so that without a symbol table the pool stays empty. String
        // tables at 0x200-0x280 and 0x300-0x340 give one pool, 0x200-0x340, gap included.
        std::uint64_t names_begin = file.size(), names_end = 0;
        for (const auto& sh : sections) {
            if (sh.sh_type != SHT_SYMTAB) continue;
            if (sh.sh_link >= sections.size()) throw ElfError(path + ": symbol table has no string table");
            const auto& strtab = sections[sh.sh_link];
            require_range(file, sh.sh_offset, sh.sh_size, path, "symbol table");
            require_range(file, strtab.sh_offset, strtab.sh_size, path, "string table");
            entries += sh.sh_size / sizeof(Elf32_Sym);
            names_begin = std::min<std::uint64_t>(names_begin, strtab.sh_offset);
            names_end = std::max<std::uint64_t>(names_end, std::uint64_t{strtab.sh_offset} + strtab.sh_size);
        }
        // Refused before the pool is copied or a symbol is read; the count is the sum over all
        // symbol tables.
        if (entries > kMaxSymbols)
            throw ElfError(path + ": " + std::to_string(entries) + " symbols, more than any image holds (" +
                           std::to_string(kMaxSymbols) + "): strip the image to run it");
        const auto pool = names_end > names_begin
                              ? std::make_shared<const std::string>(
                                    reinterpret_cast<const char*>(file.data() + names_begin), names_end - names_begin)
                              : std::make_shared<const std::string>();
        // The image shares ownership of the pool because symbols_ and by_name_ hold views into it.
        // Copying or moving the image leaves the characters where they are, so the views stay
        // valid.
        image.names_ = pool;
        for (const auto& sh : sections) {
            if (sh.sh_type != SHT_SYMTAB) continue;
            const auto& strtab = sections[sh.sh_link];
            const std::string_view table =
                std::string_view(*pool).substr(strtab.sh_offset - names_begin, strtab.sh_size);
            const std::size_t count = sh.sh_size / sizeof(Elf32_Sym);
            // Entry 0 is the reserved null symbol of an ELF symbol table.
            for (std::size_t k = 1; k < count; ++k) {
                const auto sym = read_struct<Elf32_Sym>(file, sh.sh_offset + k * sizeof(Elf32_Sym), path, "symbol");
                // Checked here so that a bad offset gives an ElfError and not the
                // std::out_of_range of substr(). An empty string table refuses each entry read.
                if (sym.st_name >= table.size()) throw ElfError(path + ": symbol name out of range");
                // Cut before the search for the terminator, so that many symbols pointing into one
                // long string cost at most kMaxNameLength bytes each.
                std::string_view name = table.substr(sym.st_name, kMaxNameLength);
                name = name.substr(0, name.find('\0'));
                const unsigned type = ELF32_ST_TYPE(sym.st_info);
                if (name.empty() || type == STT_FILE || type == STT_SECTION) continue;
                if (name[0] == '$') continue;  // mapping symbols ($t, $d)
                const bool global = ELF32_ST_BIND(sym.st_info) != STB_LOCAL;
                const bool weak = ELF32_ST_BIND(sym.st_info) == STB_WEAK;
                // The masked flags must equal SHF_ALLOC alone: allocated and not writable. An
                // index past the section table, as SHN_ABS normally is, counts as not read-only.
                const bool read_only = sym.st_shndx < sections.size() &&
                                       (sections[sym.st_shndx].sh_flags & (SHF_ALLOC | SHF_WRITE)) == SHF_ALLOC;
                // The first symbol of a name stays unless a later non-local one replaces it: local
                // 0x100 then global 0x200 gives 0x200, and so does the reverse order. Weak counts
                // as global here, and among several globals the last wins.
                auto [it, fresh] = image.by_name_.emplace(name, sym.st_value);
                if (!fresh && global) it->second = sym.st_value;
                image.symbols_.push_back({name, sym.st_value, sym.st_size, type == STT_FUNC, global, weak, read_only});
            }
        }
    }
    return image;
}

// Gives the value as the file holds it, so a Thumb function's address still has bit 0 set.
std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

// Scans all symbols for those whose reach covers the address and takes the one that starts last;
// rank only settles equal starts. Where none covers it, the bare address is returned.
std::string ElfImage::describe(std::uint32_t address) const {
    address &= ~1u;
    // How well a name serves a report: a strong function name over a weak
    // alias, over a file-local function, over a bare code label.
    auto rank = [](const ElfSymbol& s) { return s.function ? (s.global ? (s.weak ? 2 : 3) : 1) : 0; };
    constexpr std::uint32_t kLabelReach = 256;  // how far past a bare label an address still belongs to it
    const ElfSymbol* best = nullptr;
    std::uint32_t best_start = 0;
    for (const auto& s : symbols_) {
        if (!s.function && !s.read_only) continue;  // labels in code and constants only
        // Bit 0 of a function's value marks Thumb state and is no part of its address; it is
        // cleared to match `address`.
        const std::uint32_t start = s.function ? (s.value & ~1u) : s.value;
        if (start > address) continue;
        // A function without a size covers one halfword, the smallest Thumb instruction.
        const std::uint32_t reach = s.size ? s.size : (s.function ? 2 : kLabelReach);
        // No wrap, as later starts were skipped: size 0x20 at 0x100 covers 0x11E but not 0x120.
        if (address - start >= reach) continue;
        // A label at 0x110 inside a function at 0x100 therefore names 0x112, as the label plus
        // 0x2. On equal start and rank the earlier symbol stays.
        if (!best || start > best_start || (start == best_start && rank(s) > rank(*best))) {
            best = &s;
            best_start = start;
        }
    }
    if (!best) return hex(address);
    std::string out(best->name.substr(0, kReportedNameLength));
    if (best->name.size() > kReportedNameLength) out += "...";
    if (address != best_start) out += "+" + hex(address - best_start);
    return out;
}

}  // namespace tw
