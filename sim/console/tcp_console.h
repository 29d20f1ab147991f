// The console on a TCP port of the loopback interface (127.0.0.1 only):
// one client at a time gets the bytes; when it leaves, the next may come.
#pragma once

#include <cstdint>
#include <string>

#include "console/console_port.h"

namespace tw {

class TcpConsole : public ConsolePort {
public:
    explicit TcpConsole(std::uint16_t port);  // 0 picks a free port; throws ConsoleError
    ~TcpConsole() override;
    TcpConsole(const TcpConsole&) = delete;
    TcpConsole& operator=(const TcpConsole&) = delete;

    void put(std::uint8_t byte) override;
    void service() override;
    std::string where() const override;
    std::uint16_t port() const { return port_; }

private:
    void accept_client();
    void drop_client();

    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tw
