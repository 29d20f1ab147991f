// Any bytes as what a debugger sends, through a session against the real
// board target: the emulated board with a small image of its own (a loop
// that counts in RAM; every fault handler a branch to itself). Whatever comes
// in, nothing breaks, the session answers with well-formed packets only, and
// a running target stops at Ctrl-C within a few slices.
//
// As in gdb_packets, the input goes in a second time with every checksum
// made right, so that mutated packet bodies reach the board.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/run_control.h"
#include "gdb/board_target.h"
#include "gdb/gdb_session.h"
#include "rsp_check.h"

namespace tw::gdb {
namespace {

using fuzz::check_output;
using fuzz::require;
using fuzz::with_good_checksums;

// The image: the vector table, then at 0x08000040
//   reset: ldr r1, =0x20000100
//   loop:  adds r0, #1 ; str r0, [r1] ; b loop
//   fault: b .
std::vector<std::uint8_t> image_bytes() {
    constexpr std::uint32_t kBase = 0x08000000;
    std::vector<std::uint32_t> words(16, kBase + 0x48 + 1);  // every handler: the fault loop
    words[0] = 0x20005000;
    words[1] = kBase + 0x40 + 1;
    std::vector<std::uint8_t> program(64);
    std::memcpy(program.data(), words.data(), 64);
    const std::uint16_t code[] = {0x4902, 0x3001, 0x6008, 0xE7FC, 0xE7FE, 0xBF00, 0x0100, 0x2000};
    for (const std::uint16_t half : code) {
        program.push_back(static_cast<std::uint8_t>(half));
        program.push_back(static_cast<std::uint8_t>(half >> 8));
    }

    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_entry = kBase + 0x40 + 1;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_vaddr = ph.p_paddr = kBase;
    ph.p_filesz = ph.p_memsz = static_cast<Elf32_Word>(program.size());
    ph.p_flags = PF_R | PF_X;
    ph.p_align = 4;
    std::vector<std::uint8_t> file(sizeof eh + sizeof ph);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    file.insert(file.end(), program.begin(), program.end());
    return file;
}

std::ostream& discard() {
    static std::ostream sink(nullptr);
    return sink;
}

// One board for the whole run (an engine per input would cost more than the
// input); each input finds it freshly loaded, with no points set.
struct Bench {
    Bench() : board(config()), control(board), target(control) {}
    static BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &discard();
        return c;
    }
    Board board;
    RunControl control;
    BoardTarget target;
};

Bench& bench() {
    static Bench b;
    static const std::vector<std::uint8_t> file = image_bytes();
    b.target.detach();
    b.control.cancel_halt();
    b.board.load(ElfImage::parse(file, "gdb-board.elf"));
    return b;
}

// A debugger's connection in pieces of `piece`, the target run between them
// as the server does; one left running is stopped with Ctrl-C.
void converse(std::string_view bytes, std::size_t piece) {
    Bench& b = bench();
    Session session(b.target);
    std::string out;
    for (std::size_t at = 0; at < bytes.size() && session.end() == Session::End::None; at += piece) {
        session.receive(bytes.substr(at, piece));
        for (int slice = 0; session.running() && slice < 4; ++slice) session.run_slice();
        if (session.running()) {
            // Ctrl-C, as the session passes it on (the bytes may have left
            // the framing inside a packet, where 0x03 is data).
            b.target.interrupt();
            for (int slice = 0; session.running() && slice < 4; ++slice) session.run_slice();
            require(!session.running());
        }
        out += session.take_output();
    }
    check_output(out);
}

}  // namespace
}  // namespace tw::gdb

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tw::gdb::converse(bytes, bytes.size() + 1);
    tw::gdb::converse(tw::gdb::fuzz::with_good_checksums(bytes), 7);
    return 0;
}
