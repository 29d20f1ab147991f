// The console on a pseudo-terminal: the emulator holds the master side and
// a terminal program (picocom, minicom, screen) opens the slave's path as
// it would a USB serial adapter's. Raw mode, so "\r\n" arrives as sent.
#pragma once

#include <string>

#include "console/console_port.h"

namespace tw {

class PtyConsole : public ConsolePort {
public:
    // With a `link` path, a symbolic link there leads to the pty for as long
    // as it lives (a stale link left there is replaced, anything else is
    // not). Throws ConsoleError.
    explicit PtyConsole(std::string link = {});
    ~PtyConsole() override;
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    void put(std::uint8_t byte) override;
    void service() override;
    std::string where() const override { return link_.empty() ? path_ : link_ + " (" + path_ + ")"; }
    // Someone has the pty's slave side open.
    bool has_client() override;

    const std::string& path() const { return path_; }

private:
    void make_link();

    int master_ = -1;
    std::string path_;
    std::string link_;
};

}  // namespace tw
