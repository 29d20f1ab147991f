/*
 * Feeds bytes from a file or stream to the console input on a schedule of start time plus gap. The
 * constructor decides between two ways: a regular file is loaded into memory and its descriptor
 * given up, while anything else keeps its descriptor for poll to drain without blocking. The count
 * of bytes handed over carries the schedule from one stream read to the next.
 */
#include "console/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

ConsoleInputFile::ConsoleInputFile(const std::string& path, Cycles at, Cycles gap) : at_(at), gap_(gap) {
    const std::string name = path == "-" ? std::string("stdin") : path;
    // A FIFO's open waits for its writer, as a reader of it would.
    fd_ = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    owned_ = path != "-";
    if (fd_ < 0) throw ConsoleError("--console-input: cannot read " + name + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = errno;
        // A constructor that throws gets no destructor call, so the descriptor is closed here;
        // errno was saved first because close may change it.
        close_stream();
        throw ConsoleError("--console-input: cannot read " + name + ": " +
                           (S_ISDIR(st.st_mode) ? "it is a directory" : std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        close_stream();
        throw ConsoleError("--console-input: " + name + " is over 64 MiB");
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close_stream();
            throw ConsoleError("--console-input: cannot read " + name + ": " + std::strerror(err));
        }
        if (n == 0) break;
        whole_.insert(whole_.end(), buffer, buffer + n);
        // Checked again while reading, since the file may grow after fstat gave its size.
        if (whole_.size() > kMaxFileBytes) {
            close_stream();
            throw ConsoleError("--console-input: " + name + " is over 64 MiB");
        }
    }
    close_stream();
}

ConsoleInputFile::~ConsoleInputFile() {
    close_stream();
}

void ConsoleInputFile::close_stream() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    // Cleared for stdin too, which stays open: a negative fd_ is what tells poll and ended that no
    // stream is left.
    fd_ = -1;
}

void ConsoleInputFile::poll(ConsoleInput& input, Cycles now) {
    if (!whole_.empty()) {
        input.send(whole_, at_, gap_);
        count_ = whole_.size();
        // Emptied so that the next poll does not send the file again.
        whole_ = {};
        whole_.shrink_to_fit();
        return;
    }
    // A stream: what is there now, a bounded amount each time.
    std::uint8_t buffer[4096];
    // At most 16 reads of 4096 bytes, 64 KiB a call, so a fast writer cannot hold up the run.
    for (int reads = 0; fd_ >= 0 && reads < 16; ++reads) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            close_stream();  // its end, or an error: nothing more comes
            return;
        }
        // The schedule goes on from the bytes already sent: with at 100, gap 10 and 4096 bytes
        // before, this chunk starts at 100 + 40960 = 41060.
        input.send({buffer, static_cast<std::size_t>(n)}, at_ + count_ * gap_, gap_, now);
        count_ += static_cast<std::uint64_t>(n);
    }
}

}  // namespace tw
