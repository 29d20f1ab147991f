// Bytes for the console's RX from a file or a pipe (`--console-input`; "-"
// is stdin). A regular file is read whole when opened, so that its bytes
// arrive at the times the option gives and at no other, however fast the
// run goes; a pipe, FIFO or terminal is read as its bytes come, between
// slices of the run, and none is sent before the board time it is read at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/console_input.h"
#include "console/console_port.h"

namespace tw {

class ConsoleInputFile {
public:
    static constexpr std::size_t kMaxFileBytes = 64u << 20;

    // Byte k (from 0) is sent no sooner than `at` + k * `gap` (0: each right
    // after the one before). Throws ConsoleError when the file cannot be read.
    ConsoleInputFile(const std::string& path, Cycles at, Cycles gap);
    ~ConsoleInputFile();
    ConsoleInputFile(const ConsoleInputFile&) = delete;
    ConsoleInputFile& operator=(const ConsoleInputFile&) = delete;

    // Hands what has come (a regular file's bytes, all at the first call)
    // to `input`; `now` is the board time.
    void poll(ConsoleInput& input, Cycles now);
    // Everything has been read.
    bool ended() const { return fd_ < 0 && whole_.empty(); }

private:
    void close_stream();

    int fd_ = -1;
    bool owned_ = false;               // not stdin
    std::vector<std::uint8_t> whole_;  // a regular file, until handed over
    std::uint64_t count_ = 0;          // bytes handed over so far
    Cycles at_, gap_;
};

}  // namespace tw
