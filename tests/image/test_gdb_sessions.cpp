// tickwell-sim's GDB server with Debian's gdb-multiarch in batch mode, and
// with a raw socket client that misbehaves. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "core/elf_image.h"
#include "gdb/rsp_packet.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet gives an empty string, which lets callers poll for output the
// child has still to write.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A stop reply without the registers it carries ("0d:f04f0020;"), to be
// compared with the signal and the rest.
std::string without_registers(const std::string& reply) {
    return std::regex_replace(reply, std::regex("[0-9a-f]{2}:[0-9a-f]{8};"), "");
}

// One tickwell-sim with its GDB server on a free port, the core held at reset.
class Sim {
public:
    Sim(const std::string& image, std::vector<std::string> args) {
        char dir_template[] = "/tmp/tw-gdb-XXXXXX";
        dir_ = mkdtemp(dir_template);
        std::vector<std::string> argv = {TW_SIM_BINARY, "--fast", "--gdb", "0", "--gdb-wait"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(image);
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> c;
            for (auto& a : argv) c.push_back(a.data());
            c.push_back(nullptr);
            execv(c[0], c.data());
            _exit(127);
        }
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            const std::string err = slurp(dir_ + "/stderr");
            if (const auto at = err.find("127.0.0.1:");
                at != std::string::npos && err.find('\n', at) != std::string::npos) {
                port_ = std::stoi(err.substr(at + 10));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Sim() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf " + dir_).c_str());
    }
    int port() const { return port_; }
    std::string console() const { return slurp(dir_ + "/stdout"); }
    std::string reports() const { return slurp(dir_ + "/stderr"); }
    const std::string& dir() const { return dir_; }

    // Waits (bounded) for the run to end by itself; its exit status, or -1.
    int wait_exit(std::chrono::seconds limit = 30s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            int status = 0;
            rusage usage{};
            if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
                exited_ = true;
                peak_kib_ = usage.ru_maxrss;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // The most memory the run held, once it exited (KiB).
    long peak_kib() const { return peak_kib_; }

    // Runs gdb-multiarch in batch mode on `elf` with these commands, after
    // `target remote` (or `target extended-remote`); its whole output.
    std::string gdb(const std::string& elf, const std::string& commands, const std::string& mode = "remote") const {
        const std::string script = dir_ + "/session.gdb";
        std::ofstream(script) << "set pagination off\nset confirm off\ntarget " << mode << " 127.0.0.1:" << port_
                              << "\n"
                              << commands;
        const std::string command = "timeout 60 gdb-multiarch -q -nx -batch -x " + script + " " + elf + " 2>&1";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
    long peak_kib_ = 0;
};

class GdbSessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v gdb-multiarch >/dev/null") != 0)
            FAIL() << "gdb-multiarch is missing: run scripts/install-deps";
    }
    std::string debug_elf = image_path("debug");
    std::string release_elf = image_path("release");
};

TEST_F(GdbSessions, BreakNextPrintAndExamineThenDetachAndTheRunGoesOn) {
    Sim sim(debug_elf, {"--seconds", "3", "--rtc-time", "12:34:56"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(debug_elf,
                                    "break main\ncontinue\nnext\nnext\n"
                                    "info registers\n"
                                    "x/4xw 0x08000000\n"
                                    "break i2c1_readMemoryMulti\ncontinue\ncontinue\n"
                                    "print/d rtc_data\n"
                                    "detach\n");
    EXPECT_TRUE(contains(out, "Reset_Handler () at")) << "held at the reset vector: " << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, main ()")) << out;
    // The two nexts step over uart2_init and then over i2c_init.
    EXPECT_TRUE(contains(out, "\t    i2c_init();")) << out;
    EXPECT_TRUE(contains(out, "\t    i2c1_scan_bus();")) << out;
    EXPECT_TRUE(contains(out, "\nxpsr ")) << out;
    EXPECT_TRUE(contains(out, "\nmsp ")) << out;
    // The vector table: initial SP, then the reset handler with its Thumb bit.
    char vectors[128];
    const ElfImage elf = ElfImage::load(debug_elf);
    std::snprintf(vectors, sizeof vectors, "<g_pfnVectors>:\t0x20005000\t0x%08x", *elf.symbol("Reset_Handler") | 1u);
    EXPECT_TRUE(contains(out, vectors)) << vectors << "\n" << out;
    // The second read of the clock finds the first one's time decoded.
    EXPECT_TRUE(contains(out, "= {56, 34, 12}")) << out;
    EXPECT_TRUE(contains(out, "[Inferior 1 (Remote target) detached]")) << out;

    // The console file is complete only once the process has ended, so the wait comes before the
    // reads. The time 12:34:58 lies two clock seconds after the start, when the debugger has gone.
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
    EXPECT_TRUE(contains(sim.console(), "RTC time is: 12:34:56")) << sim.console();
    EXPECT_TRUE(contains(sim.console(), "RTC time is: 12:34:58")) << "after the detach: " << sim.console();
}

TEST_F(GdbSessions, WatchpointsOnTheHeapBreakAndOnI2c1Dr) {
    Sim sim(debug_elf, {"--seconds", "1"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out =
        sim.gdb(debug_elf,
                "break main\ncontinue\ndelete\n"
                "watch *(volatile unsigned int *)0x40005410 if *(volatile unsigned int *)0x40005410 == 0xD0\n"
                "continue\nprint address\ndelete\n"
                "watch __sbrk_heap_end\ncontinue\nbt\ndelete\n"
                "kill\n");
    // The first store to the heap break is in the first printf's allocation.
    EXPECT_TRUE(contains(out, "Old value = (uint8_t *) 0x0")) << out;
    const auto bt = out.find("#0 ");
    ASSERT_NE(bt, std::string::npos) << out;
    const std::string trace = out.substr(bt);
    EXPECT_TRUE(contains(trace, "_sbrk")) << trace;
    EXPECT_TRUE(contains(trace, " printf (fmt=")) << trace;
    EXPECT_TRUE(contains(trace, "i2c1_scan_bus ()")) << trace;
    // I2C1's DR: the scan's store of the clock chip's address byte.
    EXPECT_TRUE(contains(out, "New value = 208")) << out;
    EXPECT_TRUE(contains(out, "in i2c1_scan_bus ()")) << out;
    EXPECT_TRUE(contains(out, "= 104 'h'")) << "the scan's address: " << out;
    EXPECT_TRUE(contains(out, "[Inferior 1 (Remote target) killed]")) << out;
    EXPECT_EQ(sim.wait_exit(), 0) << "a kill ends the run";
}

// A handler entered from a task on PSP: IPSR in xPSR, the NVIC and SCB read
// by x, and the backtrace through the frame on PSP back to the task.
TEST_F(GdbSessions, InAHandlerTheBacktraceCrossesTheFrameOnPspAndTheScbReads) {
    const std::string elf = image_path("debug", "tasks");
    Sim sim(elf, {"--seconds", "1"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(elf,
                                    "break SysTick_Handler\ncontinue\nbt\n"
                                    "print/x $xpsr & 0x1ff\nprint/x $lr\n"
                                    "x/wx 0xE000ED04\nx/wx 0xE000ED24\n"
                                    "kill\n");
    EXPECT_TRUE(contains(out, "Breakpoint 1, SysTick_Handler ()")) << out;
    EXPECT_TRUE(contains(out, "#1  <signal handler called>")) << out;
    EXPECT_TRUE(contains(out, " in task0 () at ")) << out;
    EXPECT_TRUE(contains(out, " in main () at ")) << out;
    EXPECT_TRUE(contains(out, "= 0xf\n")) << "IPSR: " << out;
    EXPECT_TRUE(contains(out, "= 0xfffffffd")) << "EXC_RETURN to Thread mode on PSP: " << out;
    EXPECT_TRUE(contains(out, "0xe000ed04:\t0x0000080f")) << "ICSR: VECTACTIVE 15, RETTOBASE: " << out;
    EXPECT_TRUE(contains(out, "0xe000ed24:\t0x00000800")) << "SHCSR: SYSTICKACT: " << out;
}

TEST_F(GdbSessions, AFaultStopsWithSigsegvAndBacktraceCrossesTheExceptionFrame) {
    Sim sim(debug_elf, {"--seconds", "1"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    // ldr r0, [r1] from where nothing answers, placed in free RAM.
    const std::string out = sim.gdb(debug_elf,
                                    "break main\ncontinue\n"
                                    "set {unsigned short}0x20004000 = 0x6808\n"
                                    "set $r1 = 0x60000000\nset $pc = 0x20004000\n"
                                    "continue\nbt\nprint/x $xpsr & 0x1ff\nprint/x $lr\nkill\n");
    EXPECT_TRUE(contains(out, "Program received signal SIGSEGV")) << out;
    EXPECT_TRUE(contains(out, "<signal handler called>")) << out;
    EXPECT_TRUE(contains(out, "0x20004000 in ?? ()")) << out;
    EXPECT_TRUE(contains(out, "= 0x3\n")) << "HardFault is active: " << out;
    // This EXC_RETURN value in LR means a return to thread mode on the main stack.
    EXPECT_TRUE(contains(out, "= 0xfffffff9\n")) << out;
}

TEST_F(GdbSessions, LoadTheReleaseImageResetAndRunIt) {
    // The simulator starts with the debug image and gdb loads the release one over it, so the
    // checks of the reset address and of the console below concern code that came in through the
    // debugger.
    Sim sim(debug_elf, {"--seconds", "2"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(release_elf,
                                    "load\ncompare-sections\n"
                                    "monitor reset halt\n"
                                    "print/x $pc\nprint/x $sp\n"
                                    "break i2c1_readMemoryMulti\ncontinue\n"
                                    "detach\n");
    EXPECT_TRUE(contains(out, "Start address")) << out;
    EXPECT_TRUE(contains(out, "matched")) << out;
    EXPECT_FALSE(contains(out, "MIS-MATCHED")) << out;
    EXPECT_TRUE(contains(out, "the core waits at its reset vector")) << out;
    const ElfImage release = ElfImage::load(release_elf);
    char pc[64];
    std::snprintf(pc, sizeof pc, "= 0x%x\n", *release.symbol("Reset_Handler") & ~1u);
    EXPECT_TRUE(contains(out, pc)) << pc << out;
    EXPECT_TRUE(contains(out, "= 0x20005000\n")) << out;
    EXPECT_TRUE(contains(out, ", i2c1_readMemoryMulti (saddr=104")) << out;
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
    EXPECT_TRUE(contains(sim.console(), "Found I2C device at address 0x68")) << sim.console();
    EXPECT_TRUE(contains(sim.console(), "RTC time is: 0:0:1")) << sim.console();
}

// A client that speaks the protocol by hand.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrives until `until` is seen, or `limit` passes.
    std::string read_until(const std::string& until, std::chrono::milliseconds limit = 5s) {
        std::string got;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (contains(got, until)) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
    // One packet sent and its reply (up to its checksum mark).
    std::string ask(const std::string& packet) {
        send_raw(gdb::frame(packet));
        return read_until("#");
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Runs `ldr r0, [r1]` from RAM with r1 where nothing answers: the core stops
// at the HardFault's entry with SIGSEGV. Returns that stop reply.
std::string fault_from_ram(RawClient& client) {
    EXPECT_TRUE(contains(client.ask("M20004000,2:0868"), "$OK#"));
    EXPECT_TRUE(contains(client.ask("P1=00000060"), "$OK#"));
    EXPECT_TRUE(contains(client.ask("Pf=00400020"), "$OK#"));
    return without_registers(client.ask("c"));
}

TEST_F(GdbSessions, BadGdbOptionsAndATakenPortAreClearErrors) {
    Sim holder(debug_elf, {"--seconds", "1"});
    ASSERT_NE(holder.port(), 0) << holder.reports();
    struct Case {
        std::string args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {"--gdb 70000", 2, "--gdb wants a TCP port from 0 to 65535, not '70000'"},
        {"--gdb x", 2, "--gdb wants a TCP port"},
        {"--gdb-wait", 2, "--gdb-wait needs --gdb PORT"},
        {"--gdb-unlimited-breakpoints", 2, "--gdb-unlimited-breakpoints needs --gdb PORT"},
        {"--gdb " + std::to_string(holder.port()), 74, "cannot listen on 127.0.0.1:" + std::to_string(holder.port())},
    };
    for (const auto& c : cases) {
        const std::string err = holder.dir() + "/bad.err";
        const std::string command = "timeout 20 " + std::string(TW_SIM_BINARY) + " --fast --seconds 1 " + c.args + " " +
                                    debug_elf + " >/dev/null 2>" + err;
        const int status = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << c.args;
        const std::string said = slurp(err);
        EXPECT_TRUE(contains(said, c.says)) << c.args << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
}

TEST_F(GdbSessions, TheServerListensOnTheLoopbackAddressOnly) {
    Sim sim(debug_elf, {"--seconds", "1"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    // /proc/net/tcp: local address and port in hex, state 0A for listening.
    char port[8];
    // The table writes the port as four uppercase hex digits: port 43210 gives :A8CA.
    std::snprintf(port, sizeof port, ":%04X", sim.port());
    std::istringstream table(slurp("/proc/net/tcp"));
    std::string line, local;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        // The length is checked first because substr would throw if its start lay past the end.
        // The state keeps out connections that use the same local port.
        if (address.size() > 5 && address.substr(address.size() - 5) == port && state == "0A") local = address;
    }
    // The address is printed as a host-order word, so on a little-endian host loopback reads
    // 0100007F. A server bound to every interface would show 00000000.
    EXPECT_EQ(local, std::string("0100007F") + port);
}

TEST_F(GdbSessions, BrokenClientsNeverTakeTheServerDownAndTheNextOneIsServed) {
    // Long enough that the run started with "c" is still going at the Ctrl-C.
    Sim sim(debug_elf, {"--seconds", "100"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    auto first = std::make_unique<RawClient>(sim.port());
    RawClient& junk = *first;
    ASSERT_TRUE(junk.connected());
    {
        // One client at a time: a second one is refused at once.
        RawClient second(sim.port());
        ASSERT_TRUE(second.connected());
        second.send_raw(gdb::frame("m8000000,4"));
        EXPECT_TRUE(contains(second.read_until("#", 2s), "$E.another debugger is attached"));

        junk.send_raw(std::string("\xff\xfe\x00garbage+-", 13));
        junk.send_raw("$g#00");
        EXPECT_EQ(junk.read_until("-"), "-") << "a bad checksum is refused";
        junk.send_raw("$" + std::string(gdb::kMaxPacket + 100, 'm') + "#00");
        EXPECT_EQ(junk.read_until("-"), "-") << "an overlong packet is refused";
        junk.send_raw(gdb::frame("qNoSuchThing"));
        EXPECT_EQ(junk.read_until("#00"), "+$#00") << "an unknown packet gets the empty reply";
        junk.send_raw(gdb::frame("c"));
        EXPECT_EQ(junk.read_until("+"), "+");
        std::this_thread::sleep_for(20ms);
        junk.send_raw("\x03");
        EXPECT_TRUE(contains(without_registers(junk.read_until("thread:1;")), "$T02thread:1;"))
            << "Ctrl-C stops the run";
        junk.send_raw("$m08000000,4");  // and gone, mid-packet
        first.reset();
    }
    RawClient next(sim.port());
    ASSERT_TRUE(next.connected());
    next.send_raw(gdb::frame("m8000000,4"));
    EXPECT_TRUE(contains(next.read_until("#"), "$00500020")) << "the next client reads the vector table";
    // Flash programming: page-aligned erases only, and writes only where erased.
    struct Step {
        std::string packet, reply;
    };
    for (const Step& step :
         {Step{"vFlashErase:800fc01,400", "E01"}, Step{"vFlashErase:800fc00,400", "OK"},
          Step{"vFlashWrite:800fc00:", "OK"}, Step{"vFlashWrite:800fc00:abc", "OK"}, Step{"m800fc00,4", "616263ff"},
          Step{"vFlashWrite:800fc00:x", "E01"}, Step{"vFlashErase:8010000,400", "E01"}, Step{"vFlashDone", "OK"}}) {
        next.send_raw(gdb::frame(step.packet));
        EXPECT_TRUE(contains(next.read_until("#"), "$" + step.reply + "#")) << step.packet;
    }
    next.send_raw(gdb::frame("D"));
    EXPECT_TRUE(contains(next.read_until("#"), "$OK")) << "detached";
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
    EXPECT_TRUE(contains(sim.console(), "RTC time is")) << "the run went on: " << sim.console();
}

TEST_F(GdbSessions, AFaultStopsTheRunAndAParkedCoreRunsOnUntilCtrlC) {
    // A parked core lets board time fly: a day of it outlasts the test.
    Sim sim(debug_elf, {"--seconds", "86400"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    RawClient client(sim.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(contains(fault_from_ram(client), "$T0bthread:1;#")) << "SIGSEGV at the HardFault entry";
    EXPECT_TRUE(contains(client.ask("p10"), "$03000001#")) << "xPSR: Thumb, exception 3";
    // Continued, the core stays in the handler's branch to itself and the
    // run goes on until the debugger interrupts it.
    client.send_raw(gdb::frame("c"));
    EXPECT_EQ(client.read_until("#", 200ms), "+");
    client.send_raw("\x03");
    EXPECT_TRUE(contains(without_registers(client.read_until("#")), "$T02thread:1;#"));
    client.send_raw(gdb::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0) << "a kill ends the run: " << sim.reports();
}

TEST_F(GdbSessions, AParkedCoreRunsUnderTheServerForHoursOfBoardTimeInLittleMemory) {
    // Parked in the HardFault handler, the core is run in 5-ms slices until
    // the end of the run: five million of them, past where the engine once
    // broke down (each slice left it one more translation of the stop, 260
    // bytes, until its buffer broke down about 21,000 s on).
    Sim sim(debug_elf, {"--seconds", "25000"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    RawClient client(sim.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(contains(fault_from_ram(client), "$T0bthread:1;#"));
    client.send_raw(gdb::frame("c"));
#ifdef __SANITIZE_ADDRESS__
    // About 20 s under the sanitisers alone, several times that beside the
    // rest of the suite on a loaded machine.
    constexpr auto kEnd = 300s;
#else
    constexpr auto kEnd = 60s;
#endif
    EXPECT_EQ(sim.wait_exit(kEnd), 0) << sim.reports();
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's shadow and quarantine dwarf the figure
    EXPECT_LT(sim.peak_kib(), 100 * 1024) << "memory grew with the slices";
#endif
}

TEST_F(GdbSessions, NextOverThePacingLoopRangeStepsItAtFullSpeed) {
    // 100,000 rounds of the count in one "next": gdb asks for range steps,
    // which the server runs with every speed-up (single steps took minutes).
    Sim sim(debug_elf, {"--seconds", "10"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(debug_elf,
                                    "break main.cpp:50\ncontinue\n"
                                    "set debug remote 1\nnext\nset debug remote 0\n"
                                    "next\nnext\ndetach\n");
    EXPECT_TRUE(contains(out, "Breakpoint 1, main () at")) << out;
    EXPECT_TRUE(contains(out, "$vCont;r")) << "range stepping: " << out;
    EXPECT_TRUE(contains(out, "\n52\t    }")) << "past the count: " << out;
    EXPECT_TRUE(contains(out, "\n32\t            for (uint8_t i = 0; i < 3; i++) {"))
        << "over the next clock read: " << out;
    // The stop replies carry the frame's registers: sp (13) and pc (15).
    EXPECT_TRUE(std::regex_search(out, std::regex("Packet received: T05[^\n]*0d:[0-9a-f]{8};[^\n]*0f:[0-9a-f]{8};")))
        << out;
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
}

TEST_F(GdbSessions, CtrlCHaltsACoreAsleepWithNothingToWakeIt) {
    // WFI, then a branch to itself, in free RAM, with no interrupt enabled:
    // the core sleeps until the run ends, and only Ctrl-C stops it.
    Sim sim(debug_elf, {"--seconds", "86400"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    RawClient client(sim.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(contains(client.ask("M20004000,4:30bffee7"), "$OK#"));
    EXPECT_TRUE(contains(client.ask("Pf=00400020"), "$OK#"));
    for (int round = 0; round < 2; ++round) {
        client.send_raw(gdb::frame("c"));
        EXPECT_EQ(client.read_until("#", 300ms), "+") << "asleep, the run goes on";
        client.send_raw("\x03");
        EXPECT_TRUE(contains(without_registers(client.read_until("#")), "$T02thread:1;#")) << round;
        const std::string pc = client.ask("pf");
        EXPECT_TRUE(contains(pc, "$00400020#") || contains(pc, "$02400020#")) << "at the WFI or after it: " << pc;
    }
    client.send_raw(gdb::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
    const std::string reports = sim.reports();
    const std::string said = "no interrupt enabled that could wake it: it sleeps until the run ends";
    const auto first = reports.find(said);
    EXPECT_NE(first, std::string::npos) << reports;
    EXPECT_EQ(reports.find(said, first + 1), std::string::npos) << "said once: " << reports;
}

TEST_F(GdbSessions, CtrlCStopsARangeStepAndOneDuringAStepStopsTheNextResume) {
    // Long enough that no run here reaches the end (--fast runs ahead).
    Sim sim(debug_elf, {"--seconds", "86400"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    RawClient client(sim.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(contains(client.ask("vCont?"), ";r#"));
    // A range that holds all of flash is never left: only Ctrl-C ends it.
    client.send_raw(gdb::frame("vCont;r8000000,8010000:1"));
    EXPECT_EQ(client.read_until("#", 300ms), "+");
    client.send_raw("\x03");
    EXPECT_TRUE(contains(without_registers(client.read_until("#")), "$T02thread:1;#"));
    // A Ctrl-C that comes with a step: the step ends as steps do, and the
    // next resume is the one stopped.
    client.send_raw(gdb::frame("vCont;s:1") + "\x03");
    EXPECT_TRUE(contains(without_registers(client.read_until("#")), "$T05thread:1;#"));
    EXPECT_TRUE(contains(without_registers(client.ask("c")), "$T02thread:1;#"));
    client.send_raw(gdb::frame("c"));
    EXPECT_EQ(client.read_until("#", 300ms), "+") << "answered once, the run goes on";
    client.send_raw("\x03");
    EXPECT_TRUE(contains(without_registers(client.read_until("#")), "$T02thread:1;#"));
    client.send_raw(gdb::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
}

TEST_F(GdbSessions, TheShippedScriptsResetShowsTheCoreAtItsResetVector) {
    Sim sim(debug_elf, {"--seconds", "2"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(debug_elf, std::string("source ") + TW_GDB_SCRIPT +
                                                   "\nbreak main\ncontinue\nprint/x $pc\n"
                                                   "reset\nprint/x $pc\nprint/x $sp\nbt\nkill\n");
    const ElfImage elf = ElfImage::load(debug_elf);
    char main_pc[32], reset_pc[32];
    std::snprintf(main_pc, sizeof main_pc, "$1 = 0x%x\n", *elf.symbol("main") & ~1u);
    std::snprintf(reset_pc, sizeof reset_pc, "$2 = 0x%x\n", *elf.symbol("Reset_Handler") & ~1u);
    EXPECT_TRUE(contains(out, "the core waits at its reset vector")) << out;
    EXPECT_FALSE(contains(out, main_pc)) << "main's breakpoint sits past its prologue: " << out;
    EXPECT_TRUE(contains(out, reset_pc)) << reset_pc << out;
    EXPECT_TRUE(contains(out, "$3 = 0x20005000\n")) << out;
    EXPECT_TRUE(contains(out, "#0  Reset_Handler () at")) << out;
    EXPECT_FALSE(contains(out, "#1 ")) << "no frame above the reset handler: " << out;
}

TEST_F(GdbSessions, ExtendedRemoteRunsKillsAndRunsAgainAndTheEmulatorStays) {
    Sim sim(debug_elf, {"--seconds", "2"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(debug_elf,
                                    "break i2c1_scan_bus\nrun\nprint rtc_data\n"
                                    "kill\nrun\nbt 1\ndelete\ndetach\n",
                                    "extended-remote");
    const auto first = out.find("Breakpoint 1, i2c1_scan_bus ()");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, i2c1_scan_bus ()", first + 1), std::string::npos) << "run again: " << out;
    EXPECT_TRUE(contains(out, "[Inferior 1 (Remote target) killed]")) << out;
    EXPECT_TRUE(contains(out, "#0  i2c1_scan_bus ()")) << out;
    EXPECT_EQ(sim.wait_exit(), 0) << "the emulator ran on to the end: " << sim.reports();
    EXPECT_TRUE(contains(sim.console(), "RTC time is")) << sim.console();
}

TEST_F(GdbSessions, ASeventhBreakpointInFlashIsRefusedAsOnTheChipUnlessTheLimitsAreLifted) {
    const std::string seven =
        "break main\nbreak i2c_init\nbreak i2c1_scan_bus\nbreak uart2_init\nbreak i2c1_readMemoryMulti\n"
        "break printf\nbreak bcd_to_decimal\ncontinue\n";
    {
        Sim sim(debug_elf, {"--seconds", "2"});
        ASSERT_NE(sim.port(), 0) << sim.reports();
        const std::string out = sim.gdb(debug_elf, seven + "detach\n");
        EXPECT_TRUE(contains(out, "Could not insert hardware breakpoints")) << out;
        EXPECT_FALSE(contains(out, "\nBreakpoint 1, main ()")) << out;
    }
    Sim sim(debug_elf, {"--seconds", "2", "--gdb-unlimited-breakpoints"});
    ASSERT_NE(sim.port(), 0) << sim.reports();
    const std::string out = sim.gdb(debug_elf, seven + "continue\ndetach\n");
    EXPECT_FALSE(contains(out, "Could not insert")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 4, uart2_init ()")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, main ()")) << out;
    EXPECT_EQ(sim.wait_exit(), 0) << sim.reports();
}

}  // namespace
}  // namespace tw::test
