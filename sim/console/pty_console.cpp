#include "console/pty_console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

PtyConsole::PtyConsole() {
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
}

PtyConsole::~PtyConsole() {
    ::close(master_);
}

void PtyConsole::put(std::uint8_t byte) {
    // EAGAIN: nobody has read the last few kilobytes; EIO: no one has the
    // slave open. Either way the byte is lost, as on a UART with no cable.
    while (::write(master_, &byte, 1) < 0 && errno == EINTR) {
    }
}

void PtyConsole::service() {
    // Keys typed in the terminal: the receiver is not modelled, so drop
    // them before they fill the terminal's queue and block its writes.
    std::uint8_t sink[256];
    while (::read(master_, sink, sizeof sink) > 0) {
    }
}

}  // namespace tw
