// The console on a pseudo-terminal: the emulator holds the master side and
// a terminal program (picocom, minicom, screen) opens the slave's path as
// it would a USB serial adapter's. Raw mode, so "\r\n" arrives as sent.
#pragma once

#include <string>

#include "console/console_port.h"

namespace tw {

class PtyConsole : public ConsolePort {
public:
    PtyConsole();  // throws ConsoleError
    ~PtyConsole() override;
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    void put(std::uint8_t byte) override;
    void service() override;
    std::string where() const override { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace tw
