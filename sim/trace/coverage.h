// Records which instructions of the firmware ran at least once, and writes
// them as a coverage file: one executed address a line, under a header that
// names the image.
//
//   # tickwell coverage
//   image /path/to/tickwell.elf
//   0x08000130
//   ...
//
// It watches the core through Cpu's CodeObserver, which adds nothing to the
// engine: the core runs exactly as it does unobserved. A block the engine
// enters marks its instructions once the block is known to have run (the
// next block starts, or the engine stops with no fault); a block cut short
// by a bad access marks them up to the faulting instruction: the first that
// makes that kind of access and, where its address follows from the
// registers left at the fault, makes it at the faulting address.
//
// The conditional instructions of IT blocks (found from the image's
// functions) need more: the core skips those whose condition fails. One of
// them is marked when no instruction from it to the end of its block can
// change the flags, so the flags at the end decide its condition; otherwise
// it stays unmarked (one after a compare, say, is never claimed), unless it
// is one of the two moves by which an unoptimised build makes a 0 or 1 of a
// comparison: the register they set tells which of them ran.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cpu.h"
#include "core/elf_image.h"
#include "core/thumb_decoder.h"

namespace tw {

class CoverageRecorder : public CodeObserver {
public:
    // Attaches to `cpu`, which must hold `image`, and finds the image's IT
    // blocks through its function symbols. Detaches on destruction.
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
    void engine_stopped(CutShortBy cut, std::uint32_t fault_address) override;
    void parked_at(std::uint32_t address) override;

private:
    void find_it_blocks(const ElfImage& image);
    std::vector<thumb::Insn> decode(std::uint32_t address, std::uint32_t size) const;
    // Marks what of the block ran: all of it, or up to the access that faulted.
    void commit(std::uint32_t address, std::uint32_t size, CutShortBy cut, std::uint32_t fault_address = 0);
    // Whether `insn` can be the access to `fault_address`, judged by the
    // registers as they stand before the faulting instruction.
    bool may_access(const thumb::Insn& insn, std::uint32_t fault_address) const;

    Cpu& cpu_;
    std::string image_path_;
    std::set<std::uint32_t> executed_;
    std::unordered_map<std::uint32_t, std::uint8_t> conditions_;  // IT-conditional instruction: its condition code
    std::unordered_set<std::uint64_t> done_;  // flash blocks (address, size) with nothing more to learn
    std::uint64_t last_done_ = ~std::uint64_t{0};
    bool pending_ = false;  // a block entered and not yet known to have ended
    std::uint32_t pending_address_ = 0, pending_size_ = 0;
};

}  // namespace tw
