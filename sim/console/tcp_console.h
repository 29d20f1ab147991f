// The console on a TCP port of the loopback interface (127.0.0.1 only):
// one client at a time gets the bytes; when it leaves, the next may come. A
// client that comes while one is there is told so and turned away.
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
    bool has_client() override;
    void wait_for_client(std::chrono::milliseconds timeout) override;
    std::uint16_t port() const { return port_; }

    // What a client turned away reads.
    static constexpr std::string_view kTaken =
        "tickwell-sim: the console already has a client; try again when it leaves\r\n";

private:
    void accept_client();
    void refuse_others();
    void drop_client();

    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tw
