// tickwell-sim as a user meets it: bad images, bad options, exit codes, and
// the report of an address nothing answers at.
#include <elf.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// What one run of the program left behind; exit_code is -1 when the shell that ran it did not exit
// normally.
struct Outcome {
    int exit_code;
    std::string out, err;
};

// Binary mode keeps the console's "\r\n" intact for the comparisons. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test drives the program as a child process through sim(), seeing just its exit code and its
// two output streams.
class Emulator : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time in separate
        // processes out of each other's files.
        dir_ = fs::temp_directory_path() / ("tw-emu-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome sim(const std::string& args) {
        // The shell splits args at spaces, so one string can carry several options, and a path in
        // it must hold no spaces. Input comes from /dev/null, so the program cannot wait on a
        // terminal. Each call overwrites the out and err files of the one before; the Outcome
        // keeps its own copies.
        const std::string cmd = std::string(TW_SIM_BINARY) + " " + args + " >" + (dir_ / "out").string() + " 2>" +
                                (dir_ / "err").string() + " </dev/null";
        const int status = std::system(cmd.c_str());
        // system() returns a wait status, not the exit code. A program killed by a signal shows up
        // as -1 or as the shell's 128 plus the signal number, neither of which matches a code
        // expected here.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ / "out"), slurp(dir_ / "err")};
    }
    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child process opens it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A minimal ARM executable with one loadable segment.
    static std::string arm_elf(std::uint32_t load_address, std::uint16_t machine = EM_ARM) {
        const Elf32_Ehdr eh = arm_exec_header(load_address | 1, 1, machine);
        Elf32_Phdr ph{};
        ph.p_type = PT_LOAD;
        // The segment's bytes follow the two headers directly: 52 + 32 puts them at offset 84, and
        // the whole file is 92 bytes.
        ph.p_offset = sizeof eh + sizeof ph;
        ph.p_vaddr = ph.p_paddr = load_address;
        ph.p_filesz = ph.p_memsz = 8;
        ph.p_flags = PF_R | PF_X;
        std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
        out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
        // The start of a Cortex-M vector table: initial stack pointer, then reset address with the
        // Thumb bit set. For 0x08000000 the second word is 0x08000009, code at 0x08000008, just
        // past the 8 bytes loaded. The tests here use the image for loads that must be refused, so
        // no code is needed there.
        const std::uint32_t words[2] = {0x20005000, load_address | 9};
        out.append(reinterpret_cast<const char*>(words), sizeof words);
        return out;
    }

    // A 64-bit ELF header alone: the emulator's own binary would do, but
    // built with the sanitisers it is larger than any image may be.
    static std::string elf64_header() {
        std::string header(64, '\0');
        const char ident[] = {0x7F, 'E', 'L', 'F', 2 /* ELFCLASS64 */, 1 /* little-endian */, 1 /* version */};
        // The array has no terminating zero, so its length is passed explicitly.
        header.replace(0, sizeof ident, ident, sizeof ident);
        header[18] = 62;  // EM_X86_64
        return header;
    }

    fs::path dir_;
};

TEST_F(Emulator, EachKindOfBadImageGetsOneClearLineAndExitThree) {
    const std::string real = slurp(image_path("debug"));
    // Makes sure the 1000-byte cut below really shortens the image; an image that could not be
    // read would be empty and stop the test here.
    ASSERT_GT(real.size(), 4096u);
    struct Case {
        const char* what;
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {"missing file", (dir_ / "nowhere.elf").string(), "cannot open"},
        {"text file", write_file("notes.txt", "hello, board\n").string(), "not an ELF file"},
        {"64-bit ELF", write_file("host64.elf", elf64_header()).string(), "not a 32-bit ELF file"},
        {"other machine", write_file("x86.elf", arm_elf(0x08000000, EM_386)).string(), "not an ARM ELF file"},
        {"truncated", write_file("cut.elf", real.substr(0, 1000)).string(), "truncated"},
        {"segment outside memory", write_file("far.elf", arm_elf(0x30000000)).string(), "outside flash"},
        {"empty file", write_file("empty.elf", "").string(), "not an ELF file"},
    };
    for (const auto& c : cases) {
        const Outcome o = sim("--seconds 0.01 " + c.path);
        EXPECT_EQ(o.exit_code, 3) << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.path), std::string::npos) << c.what << ": the line names the file: " << o.err;
        // Exactly one newline: neither silence nor a second message passes.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what << ": " << o.err;
        EXPECT_TRUE(o.out.empty()) << c.what;
    }
}

TEST_F(Emulator, BadOptionsGetOneClearLineAndExitTwo) {
    const std::string image = image_path("debug");
    struct Case {
        std::string args;
        const char* says;
    };
    // Where an option is the mistake, the image beside it is a good one, so the message can come
    // from the option alone. A bare "--seconds" stands last, with nothing after it to take as its
    // value.
    const Case cases[] = {
        {"--seconds abc " + image, "--seconds"},
        {"--seconds -1 " + image, "--seconds"},
        {"--seconds", "needs a value"},
        {"--rtc-time 25:00:00 " + image, "--rtc-time"},
        {"--rtc-time 12:34 " + image, "--rtc-time"},
        {"--device eeprom " + image, "KIND@ADDR"},
        {"--device toaster@0x50 " + image, "unknown kind"},
        {"--device 24c32@0x200 " + image, "7-bit"},
        {"--device 24c32@0x68 " + image, "clock chip"},
        {"--bogus " + image, "unknown option"},
        {"", "no image"},
        {image + " " + image, "one image"},
    };
    for (const auto& c : cases) {
        const Outcome o = sim(c.args);
        EXPECT_EQ(o.exit_code, 2) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.args << ": " << o.err;
    }
}

TEST_F(Emulator, HelpListsTheOptionsAndExitCodes) {
    const Outcome o = sim("--help");
    EXPECT_EQ(o.exit_code, 0);
    for (const char* word :
         {"--seconds", "--realtime", "--rtc-time", "--rtc-halted", "--device", "--trace-i2c", "24c32", "exit codes"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
}

TEST_F(Emulator, RunsTheImageForTheBoardTimeAskedAndPrintsItsConsole) {
    // Stopping at 2.5 s falls between two ticks of the clock, so second 2 must have been printed
    // and second 3 must not.
    const Outcome o = sim("--fast --seconds 2.5 " + image_path("debug"));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.out.find("RTC time is: 0:0:2\r\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("RTC time is: 0:0:3"), std::string::npos) << o.out;
}

TEST_F(Emulator, BoardOptionsShapeWhatTheConsoleShows) {
    struct Case {
        std::string args;
        const char* shows;
    };
    // The console prints fields without leading zeros, so 04 shows as 4. From 23:59:58, two ticks
    // within the 2.6 s reach 0:0:0. A DS1307 keeps its halt flag in bit 7 of the seconds register,
    // so a halted clock at zero seconds reads 0x80, shown as 80.
    const Case cases[] = {
        {"--rtc-time 12:34:04", "RTC time is: 12:34:4\r\n"},
        {"--rtc-time 23:59:58", "RTC time is: 0:0:0\r\n"},  // the chip rolls over midnight
        {"--rtc-halted", "RTC time is: 0:0:80\r\n"},
        {"--device 24c32@0x50", "Found I2C device at address 0x50 (hexadecimal), or 80 (decimal)\r\n"},
        {"--device ds1307@0x69", "Found I2C device at address 0x69 (hexadecimal), or 105 (decimal)\r\n"},
        {"--no-rtc", "RTC read failed\r\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = sim("--fast --seconds 2.6 " + c.args + " " + image_path("debug"));
        EXPECT_EQ(o.exit_code, 0) << c.args << ": " << o.err;
        EXPECT_NE(o.out.find(c.shows), std::string::npos) << c.args << ": " << o.out;
    }
}

TEST_F(Emulator, TraceShowsEveryTransactionWithItsBoardTime) {
    const Outcome o = sim("--fast --seconds 0.5 --trace-i2c " + image_path("debug"));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::istringstream lines(o.err);
    std::vector<std::string> trace;
    for (std::string l; std::getline(lines, l);) trace.push_back(l);
    // An assertion that stops the test, because the lines below index up to trace[128].
    ASSERT_GE(trace.size(), 129u) << o.err;  // 128 probes, then the first reading
    EXPECT_EQ(trace[0].substr(trace[0].find(": ")), ": S 0x00 W NACK, P");
    // The scan probes addresses in order from 0x00, one line each, so a line's index is the
    // address probed. The text before ": " holds the time and is cut off.
    EXPECT_EQ(trace[0x68].substr(trace[0x68].find(": ")), ": S 0x68 W ACK, P");
    EXPECT_TRUE(trace[128].starts_with("i2c 0.")) << trace[128];
    // The register pointer is set to 0, then a repeated start reads three bytes without releasing
    // the bus. The master answers the last byte with NACK to end the read. All three are 0 because
    // the clock has not yet reached its first second.
    EXPECT_NE(trace[128].find("S 0x68 W ACK, 0x00 ACK, Sr 0x68 R ACK, 0x00 ACK, 0x00 ACK, 0x00 NACK, P"),
              std::string::npos)
        << trace[128];
}

TEST_F(Emulator, RealtimeRunsKeepPaceWithTheWallClock) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = sim("--realtime --seconds 0.5 " + image_path("release"));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // There is no upper bound, since a busy host may take any amount longer.
    EXPECT_GE(wall, 0.5);
}

TEST_F(Emulator, AFaultIsReportedWithHandlerCauseAndPc) {
    const Outcome o = sim("--fast --seconds 1 " + image_path("debug", "main-faults"));
    EXPECT_EQ(o.exit_code, 4) << o.err;
    // The whole output is compared, so anything printed after the fault would fail too.
    EXPECT_EQ(o.out, "about to fault\r\n");
    for (const char* word : {"Default_Handler", "HardFault", "0x60000000", "main+"})
        EXPECT_NE(o.err.find(word), std::string::npos) << word << " in " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST_F(Emulator, AReturningMainIsReportedWithItsOwnExitCode) {
    const Outcome o = sim("--fast --seconds 1 " + image_path("debug", "main-returns"));
    // Code 5, where a fault gives 4, lets a script tell a parked core from a crashed one.
    EXPECT_EQ(o.exit_code, 5) << o.err;
    EXPECT_NE(o.err.find("LoopForever"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

class Unmodelled : public ImageTest {};

TEST_P(Unmodelled, AnAddressNothingModelsIsReportedOnceWithAddressAndPc) {
    boot_to_main();
    board().cpu().set_exact_pc(true);
    // nop; ldr r0, [r1]; ldr r0, [r1]; bx lr, at the CAN controller's address (no model).
    const std::uint32_t code = 0x20004000;
    // Halfwords are little-endian: 0x00, 0xBF is 0xBF00, the nop. It puts the first load at
    // 0x20004002, so a report that gave the start of the routine instead of the loading
    // instruction would not match.
    write_bytes(code, {0x00, 0xBF, 0x08, 0x68, 0x08, 0x68, 0x70, 0x47});
    board().cpu().set_reg(Reg::R1, 0x40006400);
    board().cpu().call(code, {0, 0x40006400}, milliseconds(1));
    const std::string report = diagnostics();
    EXPECT_NE(report.find("0x40006400"), std::string::npos) << report;
    EXPECT_NE(report.find("at PC 0x20004002"), std::string::npos) << report;
    // Both loads read the same address, yet one line is expected: the repeat adds nothing.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
}

// Tests written with TEST_P run only once their suite is instantiated.
TW_INSTANTIATE_BUILDS(Unmodelled);

}  // namespace
}  // namespace tw::test
