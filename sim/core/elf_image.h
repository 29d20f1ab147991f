// A firmware image read from an ELF file: what to load where, and its symbols.
//
// Only 32-bit little-endian ARM executables are accepted. Every offset and
// size in the file is checked against the file's length before use, so a
// damaged file gives an ElfError that says what and where, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSegment {
    std::uint32_t load_address;     // where the bytes go in the image (LMA)
    std::uint32_t virtual_address;  // where the program sees them (VMA)
    std::uint32_t memory_size;
    std::vector<std::uint8_t> bytes;  // the file's part of the segment
};

// The name is a view into the image's copy of its string table: an image
// holds each name once, however many symbols share it.
struct ElfSymbol {
    std::string_view name;
    std::uint32_t value;
    std::uint32_t size;
    bool function;
    bool global;
    bool weak;
    bool read_only = false;  // in an allocated section the program cannot write: code, constants
};

class ElfImage {
public:
    // No image file is larger than this, debug information included: the
    // flash is 64 KiB, and even -g3 builds stay far below.
    static constexpr std::uint64_t kMaxFileSize = std::uint64_t{64} << 20;
    // A real image has a few thousand symbols with names of tens of bytes.
    // More entries refuse the file; a longer name is kept cut at this length
    // (it only serves reports), so that reading the table stays linear.
    static constexpr std::size_t kMaxSymbols = std::size_t{1} << 17;
    static constexpr std::size_t kMaxNameLength = 1024;
    // How much of a name a report prints; a longer one ends in "...".
    static constexpr std::size_t kReportedNameLength = 80;

    // Throws ElfError; refuses anything but a regular file of at most
    // kMaxFileSize bytes, without blocking on a FIFO.
    static ElfImage load(const std::string& path);
    static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& path);

    const std::string& path() const { return path_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }

    // Value of a named symbol (global preferred over local).
    std::optional<std::uint32_t> symbol(std::string_view name) const;
    // The symbol that contains `address`, or else the nearest one below it,
    // for reports: "Default_Handler+0x2". Thumb bit ignored.
    std::string describe(std::uint32_t address) const;

private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::shared_ptr<const std::string> names_;  // the string tables the symbols' names lie in
    std::vector<ElfSymbol> symbols_;
    std::map<std::string_view, std::uint32_t> by_name_;
};

}  // namespace tw
