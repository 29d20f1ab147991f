// Records which instructions of the firmware ran at least once, and writes
// them as a coverage file: one executed address a line, under a header that
// names the image.
//
//   # tickwell coverage
//   image /path/to/tickwell.elf
//   0x08000130
//   ...
//
// It watches the core through Cpu's CodeObserver. A block the engine enters
// marks its instructions when the block is known to have run to its end
// (the next block starts, or the engine stops without a fault); a block cut
// short by a bad access marks its instructions up to the first one that can
// make that kind of access. The conditional instructions of IT blocks are
// not marked by their block, since the core skips those whose condition
// fails: each IT block's instructions are watched one by one until every one
// of them has run, and then the watch is dropped so the code runs at full
// speed again.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cpu.h"
#include "core/elf_image.h"

namespace tw {

class CoverageRecorder : public CodeObserver {
public:
    // Attaches to `cpu`, which must hold `image`, and watches its IT blocks
    // (found in the image's function symbols). Detaches on destruction.
    CoverageRecorder(Cpu& cpu, const ElfImage& image);
    ~CoverageRecorder() override;
    CoverageRecorder(const CoverageRecorder&) = delete;
    CoverageRecorder& operator=(const CoverageRecorder&) = delete;

    // The addresses of the instructions that ran, ascending.
    std::vector<std::uint32_t> executed() const;
    bool ran(std::uint32_t address) const;
    const std::string& image_path() const { return image_path_; }
    void write(std::ostream& out) const;
    // Throws SimError when the file cannot be written.
    void write_file(const std::string& path) const;

    // CodeObserver
    void block_entered(std::uint32_t address, std::uint32_t size) override;
    void instruction_entered(std::uint32_t address) override;
    void engine_stopped(CutShortBy cut) override;
    void parked_at(std::uint32_t address) override;

private:
    struct Watch {
        std::uint32_t first, last;  // the conditional instructions of one IT block
        int handle;
    };
    struct Instruction {
        std::uint32_t address;
        std::uint16_t first_half;
        bool wide;
    };

    void find_it_blocks(const ElfImage& image);
    std::vector<Instruction> decode(std::uint32_t address, std::uint32_t size) const;
    // Marks the block's instructions, all of them or up to the first access of the kind that faulted.
    void commit(std::uint32_t address, std::uint32_t size, CutShortBy cut);
    bool conditional(std::uint32_t address) const { return conditional_.count(address) != 0; }
    void drop_finished_watches();

    Cpu& cpu_;
    std::string image_path_;
    std::set<std::uint32_t> executed_;
    std::unordered_set<std::uint32_t> conditional_;  // watched: marked only when they run
    std::unordered_set<std::uint64_t> committed_;    // blocks (address, size) already marked in full
    std::vector<Watch> watches_;
    bool pending_ = false;  // a block entered and not yet known to have ended
    std::uint32_t pending_address_ = 0, pending_size_ = 0;
    bool watch_done_ = false;  // some watch may have seen all its instructions run
};

}  // namespace tw
