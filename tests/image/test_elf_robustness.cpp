// Damaged images: whatever the bytes, loading ends in a clean error or a
// board ready to run, never in a crash.
#include <fstream>
#include <random>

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
    Placer() : diag_(quiet_), mmio_(time_, diag_), cpu_(time_, mmio_, diag_) {}

    // Parses and places the image; true if it loaded, false on an ElfError.
    bool loads(const std::vector<std::uint8_t>& bytes) {
        try {
            image_ = ElfImage::parse(bytes, "damaged.elf");
            cpu_.load(image_);
            image_.describe(image_.entry());
            return true;
        } catch (const ElfError&) {
            return false;
        }
    }

private:
    std::ostringstream quiet_;
    Scheduler time_;
    Diagnostics diag_;
    MmioBus mmio_;
    Cpu cpu_;
    ElfImage image_;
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

}  // namespace
}  // namespace tw::test
