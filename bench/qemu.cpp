/*
 * Runs an ELF image in QEMU and works out how many million guest instructions it executes per wall
 * second. The image becomes a flash file in a temporary folder, a QemuSession starts a paused QEMU
 * on it and steers it over QMP, and time_stretches() lets it run between "cont" and "stop" for
 * timed spans. run_qemu() does this twice, with instruction counting and without, and joins the
 * two by the lines printed on the console; run_qemu_counted() needs just the counting run. Both
 * report failures in a string and clear the folder before they return.
 */
#include "qemu.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chip/stm32f103c8.h"
#include "core/cpu.h"

namespace tw::bench {
namespace {

constexpr MemoryMap kMap(kStm32f103c8);  // the tickwell board's chip

constexpr std::uint32_t kBoardRamTop = 0x20002000;  // the STM32F100's 8 KiB

using Clock = std::chrono::steady_clock;

// The image as a flash file for the board's loader, with every flash word
// that holds the image's stack top (the reset vector's SP, and the literals
// that the start-up code and the heap's limit load) moved to the top of the
// smaller RAM; with `entry`, the reset vector points there. Returns how
// many words were patched.
unsigned write_flash_file(const ElfImage& image, const std::string& path,
                          std::optional<std::uint32_t> entry = std::nullopt) {
    std::vector<std::uint8_t> flash;
    for (const auto& seg : image.segments()) {
        // The lower bound is checked first, so the unsigned subtraction cannot wrap. Segments are
        // placed by load address, which puts initialised data at its copy in flash.
        if (seg.bytes.empty() || seg.load_address < kMap.flash.base ||
            seg.load_address - kMap.flash.base >= kMap.flash.size)
            continue;
        const std::size_t offset = seg.load_address - kMap.flash.base;
        // Gaps between segments are filled with 0xFF, as erased flash reads.
        if (flash.size() < offset + seg.bytes.size()) flash.resize(offset + seg.bytes.size(), 0xFF);
        std::memcpy(&flash[offset], seg.bytes.data(), seg.bytes.size());
    }
    if (flash.size() < 8) throw std::runtime_error(image.path() + ": no vector table in flash");
    std::uint32_t stack_top = 0;
    std::memcpy(&stack_top, flash.data(), 4);
    // 2048 bytes are kept above `_end`: 0x20001800 just fits, 0x20001804 does not. An image
    // without that symbol is not checked.
    if (const auto end = image.symbol("_end"); end && *end + 2048 > kBoardRamTop)
        throw std::runtime_error("the image's data and heap do not fit the board's 8 KiB of RAM");
    unsigned patched = 0;
    // The match is by value at aligned words, so a literal must equal the first vector exactly.
    // That first word matches itself, which makes the count at least 1.
    for (std::size_t at = 0; at + 4 <= flash.size(); at += 4) {
        std::uint32_t word;
        std::memcpy(&word, &flash[at], 4);
        if (word != stack_top) continue;
        std::memcpy(&flash[at], &kBoardRamTop, 4);
        ++patched;
    }
    // Written after the loop, which therefore cannot mistake the entry for a stack top.
    if (entry) std::memcpy(&flash[4], &*entry, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return patched;
}

std::size_t count_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t n = 0;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) n += *it == '\n';
    return n;
}

// One QEMU process, started paused, driven over its QMP socket.
class QemuSession {
public:
    QemuSession(const std::string& qemu, const std::string& dir, bool counted)
        : console_(dir + "/console"), socket_path_(dir + "/qmp"), log_(dir + "/qemu.log") {
        // -S holds the guest until the first "cont"; wait=off lets QEMU start without a QMP
        // client. The second -serial is USART2, whose output goes to the file that lines() counts.
        std::vector<std::string> args = {qemu,
                                         "-M",
                                         "stm32vldiscovery",
                                         "-nodefaults",
                                         "-display",
                                         "none",
                                         "-serial",
                                         "null",
                                         "-serial",
                                         "file:" + console_,  // USART1, USART2
                                         "-kernel",
                                         dir + "/flash.bin",
                                         "-S",
                                         "-qmp",
                                         "unix:" + socket_path_ + ",server=on,wait=off"};
        // shift=0 makes each instruction one nanosecond of guest time, and sleep=off lets an idle
        // guest jump to its next timer instead of waiting in real time.
        if (counted) args.insert(args.end(), {"-icount", "shift=0,sleep=off"});
        // Two sessions may use the same folder in turn, so what the first left behind goes before
        // the second starts.
        std::remove(console_.c_str());
        std::remove(socket_path_.c_str());
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork for QEMU");
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(null, 1);
            // stderr goes to the log, from which connect_qmp() takes the reason if QEMU exits
            // early.
            dup2(log >= 0 ? log : null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv() fails; _exit() leaves the stdio buffers copied from the
            // parent unflushed, so its output is not written twice.
            _exit(127);
        }
        connect_qmp();
        // QMP accepts no other command until this one has ended its negotiation.
        command("qmp_capabilities");
    }

    ~QemuSession() {
        if (fd_ >= 0) {
            send("quit");
            close(fd_);
        }
        // A QEMU that does not go at "quit" is ended; it is ours.
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A child reaped in the loop makes waitpid() return -1 here, so just one still running
        // after about a second is killed.
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    QemuSession(const QemuSession&) = delete;
    QemuSession& operator=(const QemuSession&) = delete;

    // Sends a command and returns its reply (events on the way are skipped).
    std::string command(const std::string& name) {
        // One command is under way at a time, so the first line with a result belongs to it.
        send(name);
        for (;;) {
            const std::string line = read_line();
            if (line.find("\"return\"") != std::string::npos) return line;
            if (line.find("\"error\"") != std::string::npos)
                throw std::runtime_error("QEMU refused " + name + ": " + line);
        }
    }

    std::uint64_t icount() {
        const std::string reply = command("query-replay");
        const auto at = reply.find("\"icount\":");
        if (at == std::string::npos) throw std::runtime_error("QEMU reports no instruction count: " + reply);
        // 9 is the length of `"icount":`, so parsing begins right behind the colon.
        return std::strtoull(reply.c_str() + at + 9, nullptr, 10);
    }

    std::size_t lines() const { return count_lines(console_); }

private:
    void connect_qmp() {
        // The socket appears some time after the fork, so connecting is tried every 20 ms for up
        // to 10 s, each time on a fresh descriptor.
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < give_up) {
            // An early exit is noticed here rather than after the whole wait. The child has been
            // reaped by then, so its pid is forgotten.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("QEMU exited at start: " + first_line(log_));
            }
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
            if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                read_line();  // the greeting
                return;
            }
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("QEMU's control socket did not open");
    }

    static std::string first_line(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line.empty() ? "no message" : line;
    }

    void send(const std::string& name) {
        const std::string text = "{\"execute\":\"" + name + "\"}\n";
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("QEMU's control socket closed");
    }

    std::string read_line() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("QEMU's control socket closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string console_, socket_path_, log_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

struct Stretch {
    double wall_s;
    std::uint64_t instructions;  // counted runs only
    std::size_t lines;
};

// Lets the guest warm up, then times `count` stretches of `seconds`, each
// between a "cont" and a "stop".
std::vector<Stretch> time_stretches(QemuSession& q, bool counted, int count, double seconds) {
    q.command("cont");
    std::this_thread::sleep_for(std::chrono::duration<double>(kQemuWarmUpSeconds));
    q.command("stop");
    std::vector<Stretch> out;
    for (int i = 0; i < count; ++i) {
        // The counts are taken with the guest stopped, so they do not move while being read.
        const std::uint64_t icount0 = counted ? q.icount() : 0;
        const std::size_t lines0 = q.lines();
        q.command("cont");
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        q.command("stop");
        // The wall time runs until "stop" is answered, since the guest can execute up to then.
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        out.push_back({wall, counted ? q.icount() - icount0 : 0, q.lines() - lines0});
    }
    return out;
}

}  // namespace

std::optional<std::string> find_qemu() {
    // A QEMU variable that names no executable gives no result, without a fallback to PATH.
    if (const char* given = std::getenv("QEMU"); given && *given) {
        if (access(given, X_OK) == 0) return std::string(given);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current folder, so "/usr/bin::/opt" tries /usr/bin, then
        // ".", then /opt.
        const std::string candidate = (dir.empty() ? "." : dir) + "/qemu-system-arm";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

QemuFigures run_qemu(const std::string& qemu, const ElfImage& image, double seconds) {
    QemuFigures out;
    std::signal(SIGPIPE, SIG_IGN);  // a QEMU that dies must not take the bench with it
    char dir_template[] = "/tmp/tickwell-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        out.skipped = "cannot make a temporary folder";
        return out;
    }
    try {
        out.stack_words_patched = write_flash_file(image, std::string(dir) + "/flash.bin");
        std::vector<Stretch> counted;
        {
            // The inner block ends the first QEMU before the second one takes over the same
            // console file and socket.
            QemuSession q(qemu, dir, true);
            counted = time_stretches(q, true, kQemuStretches, seconds);
        }
        std::uint64_t instructions = 0, lines = 0;
        for (const auto& s : counted) {
            instructions += s.instructions;
            lines += s.lines;
            out.mips_counted = std::max(out.mips_counted, static_cast<double>(s.instructions) / s.wall_s / 1e6);
        }
        if (lines == 0) throw std::runtime_error("QEMU's run printed no line on USART2");
        // 5,000,000 instructions over 100 lines make 50,000 a pass. If a plain stretch then prints
        // 2000 lines in 0.5 s, that is 200 MIPS.
        out.instructions_per_pass = static_cast<double>(instructions) / static_cast<double>(lines);
        std::vector<Stretch> plain;
        {
            QemuSession q(qemu, dir, false);
            plain = time_stretches(q, false, kQemuStretches, seconds);
        }
        for (const auto& s : plain) {
            out.passes += s.lines;
            out.mips = std::max(out.mips, static_cast<double>(s.lines) * out.instructions_per_pass / s.wall_s / 1e6);
        }
    } catch (const std::exception& e) {
        out.skipped = e.what();
    }
    // rmdir() takes only an empty folder, so the files go first; a name that was not created is
    // passed over.
    for (const char* name : {"flash.bin", "console", "qmp", "qemu.log"})
        std::remove((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
    return out;
}

double run_qemu_counted(const std::string& qemu, const ElfImage& image, std::uint32_t entry, double seconds,
                        std::string& error) {
    double best = 0;
    std::signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/tickwell-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        error = "cannot make a temporary folder";
        return 0;
    }
    try {
        // Bit 0 must be set in a Cortex-M reset vector. The CPU then begins at the loop itself,
        // without the start-up code.
        write_flash_file(image, std::string(dir) + "/flash.bin", entry | 1u);
        QemuSession q(qemu, dir, true);
        for (const auto& s : time_stretches(q, true, kQemuStretches, seconds))
            best = std::max(best, static_cast<double>(s.instructions) / s.wall_s / 1e6);
    } catch (const std::exception& e) {
        error = e.what();
        // A partial best is dropped, so a result that comes with an error is 0.
        best = 0;
    }
    for (const char* name : {"flash.bin", "console", "qmp", "qemu.log"})
        std::remove((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
    return best;
}

}  // namespace tw::bench
