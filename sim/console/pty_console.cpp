#include "console/pty_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

PtyConsole::PtyConsole(std::string link) : link_(std::move(link)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw ConsoleError(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    const char* name = nullptr;
    termios mode{};
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || (name = ::ptsname(master_)) == nullptr ||
        ::tcgetattr(master_, &mode) != 0) {
        const int err = errno;
        ::close(master_);
        throw ConsoleError(std::string("cannot set up the pseudo-terminal: ") + std::strerror(err));
    }
    path_ = name;
    // Settings made on the master apply to the slave: raw bytes at the
    // console's 115200 baud (a terminal program sets its own mode anyway).
    ::cfmakeraw(&mode);
    ::cfsetispeed(&mode, B115200);
    ::cfsetospeed(&mode, B115200);
    ::tcsetattr(master_, TCSANOW, &mode);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The master reports a hang-up while no one has the slave open, but
    // only once the slave has been open: open it once, so that the first
    // client can be told from none.
    const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) ::close(slave);
    if (!link_.empty()) make_link();
}

void PtyConsole::make_link() {
    struct stat there {};
    if (::lstat(link_.c_str(), &there) == 0) {
        if (!S_ISLNK(there.st_mode)) {
            ::close(master_);
            throw ConsoleError("cannot make the console's link " + link_ + ": something that is not a link is there");
        }
        ::unlink(link_.c_str());  // left by an earlier run
    }
    if (::symlink(path_.c_str(), link_.c_str()) != 0) {
        const int err = errno;
        ::close(master_);
        throw ConsoleError("cannot make the console's link " + link_ + ": " + std::strerror(err));
    }
}

PtyConsole::~PtyConsole() {
    // The link goes with the pty, unless another run has made it its own.
    char target[256];
    const ssize_t n = link_.empty() ? -1 : ::readlink(link_.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) ::unlink(link_.c_str());
    ::close(master_);
}

bool PtyConsole::has_client() {
    pollfd p{master_, 0, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

void PtyConsole::put(std::uint8_t byte) {
    // EAGAIN: nobody has read the last few kilobytes; EIO: no one has the
    // slave open. Either way the byte is lost, as on a UART with no cable.
    while (::write(master_, &byte, 1) < 0 && errno == EINTR) {
    }
}

void PtyConsole::service() {
    // Keys typed in the terminal, for the console's RX.
    std::uint8_t typed[256];
    ssize_t n;
    while ((n = ::read(master_, typed, sizeof typed)) > 0) input_.insert(input_.end(), typed, typed + n);
}

}  // namespace tw
