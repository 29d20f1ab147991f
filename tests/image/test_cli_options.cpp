// The command line as a hostile user tries it: options that would run
// nothing or silently drop a value, files that are no image at all, and an
// image whose symbol names and stores are meant to flood the terminal.
#include <elf.h>
#include <sys/stat.h>

#include <cstring>

#include "cli_process.h"
#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// The cases share one contract: exit code 2, a single stderr line holding the expected text, and
// an empty stdout, so a bad command line is turned down before the board prints anything. A final
// run then checks that look-alike but valid combinations still pass.
TEST(CliOptions, OptionsThatWouldRunNothingOrDropAValueAreUsageErrors) {
    const std::string image = image_path("release");
    struct Case {
        std::string args;
        // A substring to find in stderr, not the whole line, so a case may quote just the part
        // that tells its refusal from the others.
        const char* says;
    };
    // The args are pasted into a shell script, so '' reaches the program as an empty argument,
    // while a bare option at the end reaches it with no value at all. The two get different
    // messages: "wants a file name" against "needs a value".
    const Case cases[] = {
        {"--seconds 1e-12", "not '1e-12'"},                       // no exponent
        {"--seconds 0.00000006", "shorter than one core cycle"},  // under half a cycle
        {"--seconds 1 --seconds 2", "--seconds is given twice"},
        {"--rtc-time 1:2:3 --rtc-time 4:5:6", "--rtc-time is given twice"},
        {"--fast --fast", "--fast is given twice"},
        {"--console pty --console tcp:0", "--console is given twice"},
        {"--realtime --fast", "contradict"},
        {"--no-rtc --rtc-time 12:00:00", "--rtc-time"},
        {"--rtc-halted --no-rtc", "--rtc-halted"},
        {"--console serial", "stdio, pty or tcp:PORT"},
        {"--console tcp:65536", "stdio, pty or tcp:PORT"},
        {"--console", "needs a value"},
        {"--backup-file", "--backup-file needs a value"},
        {"--backup-file ''", "--backup-file wants a file name"},
        {"--backup-file a --backup-file b", "--backup-file is given twice"},
        {"--bogus --bogus", "unknown option '--bogus'"},
        // Pins driven from outside, and pins in the waveform.
        {"--pin PA0", "--pin 'PA0': a driven pin is PIN=LEVEL[@TIME]"},
        {"--pin PA0=2", "a pin's level is 0, 1 or z (let go), not '2'"},
        {"--pin PA0=", "a pin's level is 0, 1 or z"},
        {"--pin PA16=1", "a pin is P, a port A-G and a number 0-15 (PA0, PC13), not 'PA16'"},
        {"--pin PA01=1", "not 'PA01'"},
        {"--pin pa0=1", "not 'pa0'"},
        {"--pin PH0=1", "not 'PH0'"},
        {"--pin PD0=1", "--pin 'PD0=1': the board's STM32F103C8 has no GPIOD"},
        {"--pin PA0=1@1.5", "the time after @ is board time with its unit"},
        {"--pin PA0=1@", "the time after @ is board time with its unit"},
        {"--pin PA0=1@-1s", "not '-1s'"},
        {"--pin PA0=1@0.1us", "'0.1us' is not a whole number of core cycles (125 ns)"},
        {"--pin PA0=1@2e9s", "the time after @ is board time"},
        {"--vcd-pins PA0", "--vcd-pins adds pins to the waveform: give --vcd FILE too"},
        {"--vcd w.vcd --vcd-pins PA0,", "--vcd-pins 'PA0,': a pin is P, a port A-G"},
        {"--vcd w.vcd --vcd-pins PB7", "PB7 is on the I2C bus: its lines are scl and sda"},
        {"--vcd w.vcd --vcd-pins PA0,PB6", "PB6 is on the I2C bus"},
        {"--fault hse-fail", "--fault 'hse-fail': hse-fail needs at=..."},
        {"--fault hse-fail:at=1s,for=1s", "hse-fail takes no 'for' (it takes: at)"},
        {"--pin PA3=0@1s", "PA3 is the console's RX: the host's serial line drives it (--console-input)"},
        {"--vcd w.vcd --vcd-pins PA0 --vcd-pins PA1", "--vcd-pins is given twice"},
        {"--console-input-at 1s", "give --console-input FILE too"},
        {"--console-input-gap 1ms", "give --console-input FILE too"},
        {"--console-input /dev/null --console-input /dev/null", "--console-input is given twice"},
        {"--console-input ''", "--console-input wants a file name"},
        {"--console-input /nonexistent/input", "cannot read /nonexistent/input"},
        {"--console-input /", "cannot read /: it is a directory"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        // The image goes before the options here. A trailing "--console" or "--backup-file"
        // therefore really has nothing after it; with the image last, its path would be taken as
        // the missing value.
        const Outcome o = run_script(dir, "\"$SIM\" " + image + " " + c.args);
        EXPECT_EQ(o.exit_code, 2) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        // One line even where the arguments are wrong twice: "--bogus --bogus" must be reported
        // once, not once per word.
        EXPECT_EQ(line_count(o.err), 1u) << c.args << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.args;
    }
    // What stays allowed: the shortest run there is, and --device and --pin
    // repeated, also on the bus's pins (a driver of its lines) and beside them.
    const Outcome ok = run_script(dir,
                                  "\"$SIM\" --fast --seconds 0.000000125 --device 24c32@0x50 --device 24c32@0x51 "
                                  "--pin PA0=1 --pin PA0=z@1s --pin PC13=0@0.125us --pin PB6=0@1s --pin PB9=1 "
                                  "--vcd /dev/null --vcd-pins PB8 " +
                                      image);
    // The run lasts 125 ns, one core cycle, so the pin changes set for 1 s lie far beyond its end
    // and must still be accepted. PB6 and PB9 may be driven with --pin although PB6 is refused in
    // --vcd-pins.
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// Refusals come first, then spellings of one length that must behave alike, then odd but valid
// numbers. The refusals matter because common C parsing functions such as strtod and strtoul would
// take many of these strings, skipping a leading space or stopping quietly at the first bad
// character.
TEST(CliOptions, EveryNumberFollowsOneStrictGrammar) {
    const std::string image = image_path("release");
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        // Spaces, signs, other bases, exponents, words: none is a number.
        {"--seconds ' 1'", "not ' 1'"},
        {"--seconds '1 '", "not '1 '"},
        {"--seconds +1", "not '+1'"},
        {"--seconds 0x10", "not '0x10'"},
        {"--seconds 6.25e-8", "not '6.25e-8'"},
        {"--seconds inf", "not 'inf'"},
        {"--seconds 1.", "not '1.'"},
        {"--seconds .5", "not '.5'"},
        {"--seconds 1,5", "not '1,5'"},
        {"--seconds 1sec", "not '1sec'"},
        {"--seconds 0", "--seconds wants a positive number"},
        {"--seconds 0ms", "--seconds wants a positive number"},
        // A time is exact: whole core cycles, to the nanosecond, within 1e9 s.
        {"--seconds 0.0000002", "'0.0000002' is not a whole number of core cycles (125 ns)"},
        {"--seconds 0.2us", "'0.2us' is not a whole number of core cycles (125 ns)"},
        {"--seconds 0.1us", "'0.1us' is shorter than one core cycle (125 ns)"},
        {"--seconds 0.0000000001", "'0.0000000001' is finer than a nanosecond"},
        {"--seconds 1000000000.5", "'1000000000.5' is beyond 1e9 s of board time"},
        {"--fault stuck-sda:at=0.1us", "'0.1us' is not a whole number of core cycles (125 ns)"},
        {"--vcd w.vcd --vcd-from ' 1'", "--vcd-from wants 0 or more seconds"},
        {"--vcd w.vcd --vcd-from 1e-1", "--vcd-from wants 0 or more seconds"},
        {"--vcd w.vcd --vcd-for -0", "--vcd-for wants a positive number"},
        {"--vcd w.vcd --vcd-for 0.2us", "'0.2us' is not a whole number of core cycles"},
        {"--vcd w.vcd --vcd-timer TIM1", "--vcd-timer wants a timer of the chip (TIM2, TIM3 or TIM4), not 'TIM1'"},
        {"--vcd-timer tim2", "--vcd-timer draws into the waveform: give --vcd FILE too"},
        {"--console-input /dev/null --console-input-at 0.2us", "'0.2us' is not a whole number of core cycles"},
        {"--console-input /dev/null --console-input-at -1", "--console-input-at wants 0 or more seconds"},
        {"--console-input /dev/null --console-input-gap 1e3", "--console-input-gap wants 0 or more seconds"},
        {"--rtc-time 1:-0:0", "--rtc-time wants HH:MM:SS"},
        {"--rtc-time +1:0:0", "--rtc-time wants HH:MM:SS"},
        {"--rtc-time ' 1:0:0'", "--rtc-time wants HH:MM:SS"},
        {"--rtc-time 001:0:0", "--rtc-time wants HH:MM:SS"},
        {"--rtc-time 1:0:0:0", "--rtc-time wants HH:MM:SS"},
        {"--rtc-time 0x1:0:0", "--rtc-time wants HH:MM:SS"},
        {"--gdb ' 1'", "--gdb wants a TCP port"},
        {"--gdb 0x10", "--gdb wants a TCP port"},
        {"--gdb -0", "--gdb wants a TCP port"},
        {"--gdb 65536", "--gdb wants a TCP port"},
        {"--device '24c32@ 0x50'", "is not a 7-bit device address"},
        {"--device 24c32@0x+50", "is not a 7-bit device address"},
        {"--device 24c32@0x", "is not a 7-bit device address"},
        {"--device 24c32@80.0", "is not a 7-bit device address"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        // The cd makes the relative w.vcd of some cases land in the scratch directory should a run
        // get as far as opening it. The image comes last here, so a case must give its option a
        // value or the image path would be swallowed.
        const Outcome o = run_script(dir, "cd " + dir.path().string() + " && \"$SIM\" --fast " + c.args + " " + image);
        EXPECT_EQ(o.exit_code, 2) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << c.args << ": " << o.err;
    }
    // The fault grammar's units work in --seconds, a bare number is seconds,
    // and the run ends exactly there: the clock shows 2 s and never 3 s.
    for (const char* length : {"2500ms", "2.5s", "2.5", "2500000us", "2.500000000"}) {
        // The five spellings are the same 2.5 s, or 20,000,000 cycles. The last has nine decimals,
        // the finest that still counts whole nanoseconds.
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds " + std::string(length) + " " + image);
        EXPECT_EQ(o.exit_code, 0) << length << ": " << o.err;
        // Seeing second 2 proves that the run did not stop short, for instance by reading "2500ms"
        // as a smaller unit; the next check bounds it from above.
        EXPECT_NE(o.out.find("RTC time is: 0:0:2\r\n"), std::string::npos) << length << ": " << o.out;
        EXPECT_EQ(o.out.find("RTC time is: 0:0:3"), std::string::npos) << length << ": " << o.out;
    }
    // Leading zeros and either case of 0x are still numbers.
    const Outcome ok = run_script(dir, "cd " + dir.path().string() +
                                           " && \"$SIM\" --fast --seconds 0.000000125 --rtc-time 09:05:00 "
                                           "--device 24c32@0X050 --vcd w.vcd --vcd-from 00 --vcd-for 0.125us " +
                                           image);
    // The values here are one cycle (0.000000125 s and 0.125us), address 0x50 written as 0X050,
    // and a start time of zero written as 00.
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// A refused image file exits with 3, which keeps it apart from the 2 of a usage error. The type
// and size have to be judged before the contents are read, since some of these inputs never end or
// never deliver a byte.
TEST(CliOptions, AnythingButARegularFileOfImageSizeIsRefusedAtOnce) {
    ScratchDir dir;
    fs::create_directories(dir / "folder.elf");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the program.
    ASSERT_EQ(::mkfifo((dir / "fifo.elf").c_str(), 0600), 0);
    // The temporary stream is closed at the end of the statement, so the byte is on file before
    // the resize. 0x7f is the first byte of an ELF file's magic number.
    std::ofstream(dir / "huge.elf").put('\x7f');
    // The cast to a 64-bit type comes before the shift because 8 << 30 does not fit in an int. The
    // result is 8 GiB.
    fs::resize_file(dir / "huge.elf", std::uintmax_t{8} << 30);  // sparse: takes no disk
    std::ofstream(dir / "big.elf").put('\x7f');
    // 64 MiB plus one byte, 67,108,865 in total, so the size limit may not lie above 64 MiB.
    fs::resize_file(dir / "big.elf", (std::uintmax_t{64} << 20) + 1);
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {(dir / "folder.elf").string(), "is a directory"},
        {"/dev/zero", "not a regular file"},
        {(dir / "fifo.elf").string(), "not a regular file"},  // with no writer: must not block
        {(dir / "huge.elf").string(), "larger than any image can be"},
        {(dir / "big.elf").string(), "larger than any image can be"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 0.1 " + c.path);
        EXPECT_EQ(o.exit_code, 3) << c.path << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.path << ": " << o.err;
        EXPECT_NE(o.err.find(c.path), std::string::npos) << c.path << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << c.path << ": " << o.err;
        // The time bound catches a program that reads the input first and judges it afterwards: 8
        // GiB of zeros or an endless device would take far longer than a refusal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    }
}

// The same file is reached by different routes: plain path, symbolic link, hard link, dot segments
// and doubled slashes. Besides the exit code, the image's bytes are compared after each refusal,
// because opening an output for writing would already have truncated it.
TEST(CliOptions, AnOutputThatIsTheImageOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    const std::string image = (dir / "image.elf").string();
    // A copy is used so that a failure damages the scratch file and not the built image that other
    // tests run.
    fs::copy_file(image_path("release"), image);
    const std::string original = slurp_file(image);
    fs::create_directory(dir / "sub");
    fs::create_symlink(image, dir / "sym.elf");
    // A hard link has a path of its own and nothing to resolve, so comparing path names cannot
    // reveal it; the identity of the file itself has to be compared.
    fs::create_hard_link(image, dir / "hard.elf");
    // The link's target is relative to the directory that holds the link, so it means the same
    // "wave" as the other cases. As "wave" does not exist yet, there is no file identity to
    // compare and the link must be followed by name.
    fs::create_symlink("wave", dir / "dangling");  // opening it for writing makes `wave`
    std::ofstream(dir / "typed") << "keys";
    const std::string d = dir.path().string() + "/";
    struct Case {
        std::string args;
        const char* says;
    };
    // Where two rules apply, the image wins: sym.elf and hard.elf are the same file as each other
    // and also the image, and the message must name the image.
    const Case cases[] = {
        {"--vcd " + image + " " + image, "is the image"},
        {image + " --coverage " + image, "is the image"},
        {"--backup-file " + d + "hard.elf " + image, "is the image"},
        {"--backup-file " + d + "wave --vcd " + d + "wave " + image, "are the same file"},
        {"--vcd " + d + "sym.elf " + image, "is the image"},
        {"--coverage " + d + "hard.elf " + image, "is the image"},
        {"--vcd " + d + "sub/../image.elf " + image, "is the image"},
        {"--vcd " + d + "sym.elf " + d + "hard.elf", "is the image"},
        {"--vcd " + d + "wave --coverage " + d + "wave " + image, "are the same file"},
        {"--vcd " + d + "wave --coverage " + d + "sub/../wave " + image, "are the same file"},
        {"--vcd " + d + "sub/../sub/./wave --coverage " + d + "sub//wave " + image, "are the same file"},
        {"--vcd " + d + "dangling --coverage " + d + "wave " + image, "are the same file"},
        {"--vcd " + d + "sym.elf --coverage " + d + "hard.elf " + image, "is the image"},
        {"--console-input " + d + "typed --vcd " + d + "sub/../typed " + image, "is the console's input"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 0.01 " + c.args);
        EXPECT_EQ(o.exit_code, 2) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << c.args << ": " << o.err;
        EXPECT_EQ(slurp_file(image), original) << c.args;
        // Both places are checked because some cases spell a path that resolves to sub/wave. A
        // leftover file would also spoil the later cases, which count on "wave" being absent.
        EXPECT_FALSE(fs::exists(dir / "wave") || fs::exists(dir / "sub" / "wave")) << c.args;
    }
    // Relative to where the run starts.
    const Outcome here = run_script(dir, "cd " + d + " && \"$SIM\" --fast --seconds 0.01 --vcd ./image.elf image.elf");
    EXPECT_EQ(here.exit_code, 2) << here.err;
    EXPECT_EQ(slurp_file(image), original);
    // A device is no file of its own, and outputs of their own are fine.
    for (const std::string& args :
         {std::string("--vcd /dev/null --coverage /dev/null"), "--vcd " + d + "run.vcd --coverage " + d + "run.cov"}) {
        // /dev/null given for two outputs must pass even though both names lead to the same place,
        // since writing to it twice overwrites nothing.
        const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 0.01 " + args + " " + image);
        EXPECT_EQ(o.exit_code, 0) << args << ": " << o.err;
    }
    EXPECT_TRUE(fs::exists(dir / "run.vcd") && fs::exists(dir / "run.cov"));
}

// An image that stores once to each of 1000 peripheral addresses nothing
// answers at, then parks at a label whose name holds terminal controls.
std::string hostile_image(const std::string& park_name) {
    const std::uint32_t flash = 0x08000000;
    // The loop stores to 0x40020000, 0x40020004 and so on up to 0x40020F9C, 1000 different words.
    // r0 is never set, as the stored value does not matter. The branch offsets are encoded in the
    // halfwords, so inserting an instruction inside the loop means recomputing the bne.
    const std::uint16_t code[] = {
        0x2140,  // movs r1, #0x40
        0x0609,  // lsls r1, r1, #24      r1 = 0x40000000
        0x2302,  // movs r3, #2
        0x041B,  // lsls r3, r3, #16
        0x18C9,  // adds r1, r1, r3       r1 = 0x40020000: DMA, not modelled
        0x22FA,  // movs r2, #250
        0x0092,  // lsls r2, r2, #2       r2 = 1000
        0x6008,  // loop: str r0, [r1]
        0x3104,  // adds r1, #4
        0x3A01,  // subs r2, #1
        0xD1FB,  // bne loop
        0xE7FE,  // park: b park
    };
    // The parking branch is halfword 11, counting from 0, so its address is 0x08000000 + 8 + 22 =
    // 0x0800001E. Adding or removing an instruction before it changes the 11.
    const std::uint32_t park = flash + 8 + 11 * 2;
    std::string body(8, '\0');
    // A Cortex-M core loads its stack pointer from the first word and its start address from the
    // second. Bit 0 of the start address selects Thumb state, giving 0x08000009 for code at
    // 0x08000008; without it the core would fault at once.
    const std::uint32_t vectors[2] = {0x20005000, (flash + 8) | 1};
    std::memcpy(body.data(), vectors, sizeof vectors);
    body.append(reinterpret_cast<const char*>(code), sizeof code);

    // An ELF string table starts with a zero byte, so that offset 0 means "no name". The park name
    // therefore begins at offset 1, which is the st_name set below.
    const std::string strtab = std::string(1, '\0') + park_name + '\0';
    Elf32_Sym park_symbol{};
    park_symbol.st_name = 1;
    // Function symbols for Thumb code carry bit 0 set, so the value is 0x0800001F while the
    // instruction itself sits at 0x0800001E.
    park_symbol.st_value = park | 1;
    // Two bytes cover exactly the one branch instruction.
    park_symbol.st_size = 2;
    park_symbol.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
    // An index other than 0 marks the symbol as defined; 0 is SHN_UNDEF.
    park_symbol.st_shndx = 1;
    return arm_exec_with_symbols(body, {park_symbol}, strtab);
}

TEST(CliOptions, AHostileImageCannotDriveTheTerminalOrFloodIt) {
    ScratchDir dir;
    const fs::path image = dir / "hostile.elf";
    // To a terminal, the first sequence clears the screen and the second, ended by the bell byte,
    // sets the window title. The stream is a temporary, so the file is complete and closed before
    // the run starts.
    std::ofstream(image, std::ios::binary) << hostile_image("park\x1b[2J\x1b]0;owned\x07");
    const Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 " + image.string());
    // Code 5 reports the parked core, so the endless branch to itself does not pass as a normal
    // run of 1 s.
    EXPECT_EQ(o.exit_code, 5) << o.err;
    for (const char control : {'\x1b', '\x07'})
        EXPECT_EQ(o.err.find(control), std::string::npos) << "a raw control byte reached stderr: " << o.err;
    // The control bytes must show up as visible text, a backslash followed by x1b or x07, so the
    // name stays readable instead of being dropped. The doubled backslashes here are C++ escaping
    // for a single one.
    EXPECT_NE(o.err.find("core parked in park\\x1b[2J\\x1b]0;owned\\x07"), std::string::npos) << o.err;
    // 1000 distinct addresses: a few reported, one line for the rest, one for the stop.
    EXPECT_EQ(line_count(o.err), Diagnostics::kGroupCap + 2) << o.err;
    // The first store of the loop must be among those reported in full, with the address of the
    // instruction that made it.
    EXPECT_NE(o.err.find("0x40020000 at PC"), std::string::npos) << o.err;
    // The count must be exact: the reports shown and those suppressed add up to the 1000 stores.
    // With a cap of 10, for example, the line would say 990.
    EXPECT_NE(o.err.find(std::to_string(1000 - Diagnostics::kGroupCap) + " more reports like these were suppressed"),
              std::string::npos)
        << o.err;
}

}  // namespace
}  // namespace tw::test
