// Damaged images: whatever the bytes, loading ends in a clean error or a
// board ready to run, never in a crash.
#include <cstddef>
#include <fstream>
#include <random>

#include "cli_process.h"
#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A core to place damaged images into.
class Placer {
public:
    Placer() : diag_(quiet_), mmio_(time_, diag_, kStm32f103c8.peripherals), cpu_(kStm32f103c8, time_, mmio_, diag_) {}

    // Parses and places the image; true if it loaded, false on an ElfError.
    bool loads(const std::vector<std::uint8_t>& bytes) {
        try {
            image_ = ElfImage::parse(bytes, "damaged.elf");
            cpu_.load(image_);
            image_.describe(image_.entry());
            return true;
        } catch (const ElfError& e) {
            error_ = e.what();
            return false;
        }
    }
    bool loads(const std::string& bytes) { return loads(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }
    const std::string& error() const { return error_; }
    const ElfImage& image() const { return image_; }

private:
    std::ostringstream quiet_;
    Scheduler time_;
    Diagnostics diag_;
    MmioBus mmio_;
    Cpu cpu_;
    ElfImage image_;
    std::string error_;
};

TEST(ElfRobustness, EveryTruncationIsRefused) {
    const auto real = file_bytes(image_path("release"));
    ASSERT_GT(real.size(), 1000u);
    Placer placer;
    // Cut inside the headers, the program data and the section table.
    for (std::size_t size = 0; size < real.size(); size += size < 256 ? 1 : 997) {
        const std::vector<std::uint8_t> cut(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(placer.loads(cut)) << "cut at " << size;
    }
}

TEST(ElfRobustness, CorruptedHeadersGiveAnErrorOrALoadNeverACrash) {
    const auto real = file_bytes(image_path("release"));
    Placer placer;
    std::mt19937 random(20261221);
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        auto bytes = real;
        // Damage the ELF header, the program headers or the section table.
        const std::size_t regions[3] = {0, 52, bytes.size() - 40 * 20};
        for (int flips = 0; flips < 4; ++flips) {
            const std::size_t at = regions[random() % 3] + random() % 64;
            bytes[at % bytes.size()] = static_cast<std::uint8_t>(random());
        }
        refused += !placer.loads(bytes);
    }
    EXPECT_GT(refused, 0);  // the damage was real
}

template <typename Field>
void poke(std::string& bytes, std::size_t offset, Field value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(ElfRobustness, WhatNoLinkedImageHoldsIsRefusedSayingWhat) {
    const std::string strtab("\0park\0", 6);
    const std::string good = arm_exec_with_symbols(parking_body(), {function_symbol(1, 0x08000009)}, strtab);
    Placer placer;
    ASSERT_TRUE(placer.loads(good)) << placer.error();

    std::string relocatable = good;  // an object file the linker has not seen yet
    poke<Elf32_Half>(relocatable, offsetof(Elf32_Ehdr, e_type), ET_REL);
    std::string overfull = good;  // 12 bytes in the file for 4 in memory
    poke<Elf32_Word>(overfull, sizeof(Elf32_Ehdr) + offsetof(Elf32_Phdr, p_memsz), 4);
    // One entry more than the cap (the null entry counts), and the cap itself.
    const std::vector<Elf32_Sym> most(ElfImage::kMaxSymbols - 1, function_symbol(1, 0x08000009));
    std::vector<Elf32_Sym> too_many = most;
    too_many.push_back(function_symbol(1, 0x08000009));
    ASSERT_TRUE(placer.loads(arm_exec_with_symbols(parking_body(), most, strtab))) << placer.error();

    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"relocatable object", relocatable, "damaged.elf: a relocatable object file (ET_REL), not a linked image"},
        {"file bytes beyond memory", overfull, "damaged.elf: segment 0 has more file bytes (12) than memory bytes (4)"},
        {"too many symbols", arm_exec_with_symbols(parking_body(), too_many, strtab),
         "damaged.elf: 131073 symbols, more than any image holds (131072)"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(placer.loads(c.bytes)) << c.what;
        EXPECT_TRUE(placer.error().starts_with(c.says)) << c.what << ": " << placer.error();
    }
}

// 1000 symbols that share one name of `length` bytes, all on the parking loop.
std::string shared_long_name_image(std::size_t length) {
    const std::vector<Elf32_Sym> symbols(1000, function_symbol(1, 0x08000009));
    std::string strtab(length + 2, 'n');
    strtab.front() = strtab.back() = '\0';
    return arm_exec_with_symbols(parking_body(), symbols, strtab);
}

// One symbol of a 1 MiB name, and 2000 more symbol tables, each with a string
// table of its own over the same bytes.
std::string many_string_tables_image() {
    std::string strtab(std::size_t{1} << 20, 'n');
    strtab.front() = '\0';
    strtab += '\0';
    std::string bytes = arm_exec_with_symbols(parking_body(), {function_symbol(1, 0x08000009)}, strtab);
    Elf32_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    Elf32_Shdr symtab, names;
    std::memcpy(&symtab, bytes.data() + eh.e_shoff + sizeof(Elf32_Shdr), sizeof symtab);
    std::memcpy(&names, bytes.data() + eh.e_shoff + 2 * sizeof(Elf32_Shdr), sizeof names);
    for (unsigned k = 0; k < 2000; ++k) {
        symtab.sh_link = eh.e_shnum + 1;
        bytes.append(reinterpret_cast<const char*>(&symtab), sizeof symtab);
        bytes.append(reinterpret_cast<const char*>(&names), sizeof names);
        eh.e_shnum = static_cast<Elf32_Half>(eh.e_shnum + 2);
    }
    std::memcpy(bytes.data(), &eh, sizeof eh);
    return bytes;
}

TEST(ElfRobustness, ALongNameSharedByManySymbolsIsKeptOnceCutAndReportedByItsStart) {
    Placer placer;
    ASSERT_TRUE(placer.loads(shared_long_name_image(std::size_t{1} << 20))) << placer.error();
    const auto& symbols = placer.image().symbols();
    ASSERT_EQ(symbols.size(), 1000u);
    for (const auto& s : symbols) {
        EXPECT_EQ(s.name.data(), symbols.front().name.data()) << "each symbol holds a copy of the name";
        EXPECT_EQ(s.name, std::string(ElfImage::kMaxNameLength, 'n'));
    }
    EXPECT_EQ(placer.image().describe(0x08000008), std::string(ElfImage::kReportedNameLength, 'n') + "...");
}

TEST(ElfRobustness, ImagesOfLongSharedNamesRunInModestMemoryWithAShortReport) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    ScratchDir dir;
    for (const std::string& bytes : {shared_long_name_image(std::size_t{1} << 20),
                                     shared_long_name_image(std::size_t{16} << 20), many_string_tables_image()}) {
        SCOPED_TRACE(bytes.size());
        const fs::path image = dir / "names.elf";
        std::ofstream(image, std::ios::binary) << bytes;
        // The CPU engine takes about 1.1 GB of address space; a copy of the
        // name for each symbol, or of the names for each table, would take
        // 1, 16 or 2 GB more.
        const Outcome o = run_script(dir, "ulimit -v 1500000; exec \"$SIM\" --fast --seconds 1 " + image.string());
        EXPECT_EQ(o.exit_code, 5) << o.err.substr(0, 300);
        EXPECT_EQ(line_count(o.err), 1u) << o.err.substr(0, 300);
        EXPECT_LT(o.err.size(), 300u) << o.err.substr(0, 300);
        EXPECT_NE(o.err.find("core parked in " + std::string(ElfImage::kReportedNameLength, 'n') + "..."),
                  std::string::npos)
            << o.err.substr(0, 300);
    }
}

}  // namespace
}  // namespace tw::test
