// The firmware's waveforms as an engineer reads them: the --vcd file decoded
// by sigrok-cli gives the transactions --trace-i2c prints, byte for byte and
// with the same board times, and the console text; and recording them
// changes nothing the firmware sees.
#include <sstream>

#include "board/waveforms.h"
#include "bus_log.h"
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// One sample per core cycle (every edge falls on a whole cycle), counted
// from power-up also when the dump starts later.
const std::string kSigrok = "sigrok-cli -I vcd:skip=0:downsample=" + std::to_string(VcdWriter::kNsPerCycle) + " -i ";

// With the default empty prefix every line is kept, blank ones included. std::getline strips the
// newline but leaves a carriage return, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text, std::string_view prefix = "") {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Board time as --trace-i2c prints it.
std::string trace_time(Cycles t) {
    std::ostringstream out;
    // Whole-number division cuts to the microsecond and does not round: at 8 cycles per
    // microsecond, cycle 1709 is 213.625 us and prints as 0.000213. Taking the remainder before
    // multiplying keeps the product small. The result has to match the trace character for
    // character, so the padding to six digits matters as well.
    out << t / kCoreHz << '.' << std::setfill('0') << std::setw(6) << (t % kCoreHz) * 1'000'000 / kCoreHz;
    return out.str();
}

// sigrok's i2c annotations ("1709-1709 i2c-1: Start", "... Address write: 68",
// "... ACK") put back together as --trace-i2c lines, timed by the START's
// sample. sigrok writes hex digits in upper case, the trace in lower.
std::vector<std::string> i2c_as_trace(const std::string& sigrok_out) {
    // items collects the parts of the transaction being read, and lines gets one joined string for
    // each that reached its Stop.
    std::vector<std::string> lines, items;
    Cycles start = 0;
    for (const std::string& line : lines_of(sigrok_out)) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string text = line.substr(colon + 2);
        // The digits before the dash are the first sample of the annotation. As there is one
        // sample per core cycle, that number serves directly as a board time.
        const Cycles sample = std::stoull(line.substr(0, line.find('-')));
        auto hex = [&text](std::size_t at) {
            std::string digits = text.substr(at);
            for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return "0x" + digits;
        };
        if (text == "Start") {
            // A Start throws away whatever was collected before it, so a transaction cut off
            // without a Stop yields no line.
            items = {"S"};
            start = sample;
        } else if (text == "Start repeat") {
            items.emplace_back("Sr");
        } else if (text.starts_with("Address write: ")) {
            // The address, and later its ACK or NACK, are appended to the latest item, so "S"
            // grows into "S 0x68 W" and then "S 0x68 W ACK". The offsets 15, 14, 12 and 11 are the
            // lengths of the matched prefixes. Appending needs an item to exist, so the decoder's
            // output has to begin a transaction with Start.
            items.back() += " " + hex(15) + " W";
        } else if (text.starts_with("Address read: ")) {
            items.back() += " " + hex(14) + " R";
        } else if (text.starts_with("Data write: ")) {
            // A data byte opens an item of its own, which the ACK or NACK after it then completes.
            items.push_back(hex(12));
        } else if (text.starts_with("Data read: ")) {
            items.push_back(hex(11));
        } else if (text == "ACK" || text == "NACK") {
            items.back() += " " + text;
        } else if (text == "Stop") {
            // The items S 0x68 W ACK and 0x08 ACK, for example, become "i2c 0.000213 s: S 0x68 W
            // ACK, 0x08 ACK, P" when the START was at sample 1709.
            std::string joined = "i2c " + trace_time(start) + " s: ";
            for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
            lines.push_back(joined + ", P");
            items.clear();
        }
    }
    return lines;
}

std::string uart_as_text(const std::string& sigrok_out) {
    std::string text;
    // The 8 skips "uart-1: "; what remains is one byte in hex, so "uart-1: 0D" adds a carriage
    // return.
    for (const std::string& line : lines_of(sigrok_out, "uart-1: "))
        text += static_cast<char>(std::stoul(line.substr(8), nullptr, 16));
    return text;
}

// The baud rate the image's BRR gives, read off the emulated board.
unsigned console_baud(const std::string& build) {
    std::ostringstream quiet;
    BoardConfig config;
    config.diagnostics = &quiet;
    Board board(config);
    board.load(image_path(build));
    board.run_for(milliseconds(20));
    const std::uint32_t brr = board.console_usart().peek(Usart::BRR);
    EXPECT_NE(brr, 0u);
    return brr ? static_cast<unsigned>(kCoreHz / brr) : 0;
}

// The parameter is the build's name. These tests run the simulator as a separate process and
// compare the files it leaves, so they do not use the image fixture.
class Waveforms : public ::testing::TestWithParam<std::string> {};

TEST_P(Waveforms, SigrokDecodesTheTraceAndTheConsoleFromTheVcd) {
    ScratchDir dir;
    const std::string vcd = (dir / "run.vcd").string();
    // A second device on the bus so that the scan finds two; the clock
    // chip set so that the reads carry more than zeros and the firmware's
    // writing pass (at seconds 5) comes within the run.
    const Outcome run = run_script(dir,
                                   "\"$SIM\" --fast --seconds 1.5 --rtc-time 12:34:04 --device 24c32@0x50 "
                                   "--trace-i2c --vcd " +
                                       vcd + " " + image_path(GetParam()) + " >" + (dir / "console").string() + " 2>" +
                                       (dir / "trace").string());
    ASSERT_EQ(run.exit_code, 0) << slurp_file(dir / "trace");
    const std::vector<std::string> trace = lines_of(slurp_file(dir / "trace"), "i2c ");
    ASSERT_GT(trace.size(), 120u);  // the scan's probes and the clock reads
    // Matches a write that starts at register 0 with seconds 0 and carries at least one more byte,
    // each acknowledged. A clock read also begins by writing register 0, but continues with a
    // repeated START, so it is not counted.
    const auto writes = std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
        return line.find("S 0x68 W ACK, 0x00 ACK, 0x00 ACK, 0x") != std::string::npos && line.ends_with(" ACK, P");
    });
    EXPECT_EQ(writes, 1) << "the writing pass";

    // The decoder must be told to print sample numbers, because i2c_as_trace takes its times from
    // them. The -A list names the annotation kinds that function understands.
    const Outcome i2c = run_script(
        dir, kSigrok + vcd + " -P i2c:scl=scl:sda=sda --protocol-decoder-samplenum " +
                 "-A i2c=start:repeat-start:address-read:address-write:data-read:" + "data-write:ack:nack:stop");
    ASSERT_EQ(i2c.exit_code, 0) << i2c.err;
    EXPECT_EQ(i2c_as_trace(i2c.out), trace);

    const std::string console = slurp_file(dir / "console");
    // The firmware prints seconds without a leading zero, hence a single 5 before the line end.
    ASSERT_NE(console.find("RTC time is: 12:34:5\r\n"), std::string::npos) << console;
    // The rate is read from the image's own register setting, so the decoder samples at the speed
    // the firmware really uses and not at a nominal one.
    const unsigned baud = console_baud(GetParam());
    const Outcome uart =
        run_script(dir, kSigrok + vcd + " -P uart:rx=usart2_tx:baudrate=" + std::to_string(baud) + " -A uart=rx-data");
    ASSERT_EQ(uart.exit_code, 0) << uart.err;
    // The whole console output is compared, so a frame missing or garbled anywhere in the waveform
    // fails here.
    EXPECT_EQ(uart_as_text(uart.out), console);
}

TEST_P(Waveforms, SigrokDecodesATransferClockedBySoftware) {
    // The lines driven by GPIO outputs and the clock chip's answers to them.
    ScratchDir dir;
    const std::string vcd = (dir / "run.vcd").string();
    const Outcome run =
        run_script(dir, "\"$SIM\" --fast --seconds 1 --trace-i2c --vcd " + vcd + " " +
                            image_path(GetParam(), "bitbang-rtc") + " >/dev/null 2>" + (dir / "trace").string());
    ASSERT_EQ(run.exit_code, 0) << slurp_file(dir / "trace");
    const std::vector<std::string> trace = lines_of(slurp_file(dir / "trace"), "i2c ");
    ASSERT_GE(trace.size(), 4u);  // the probe, the set, two reads
    const Outcome i2c = run_script(
        dir, kSigrok + vcd + " -P i2c:scl=scl:sda=sda --protocol-decoder-samplenum " +
                 "-A i2c=start:repeat-start:address-read:address-write:data-read:" + "data-write:ack:nack:stop");
    ASSERT_EQ(i2c.exit_code, 0) << i2c.err;
    EXPECT_EQ(i2c_as_trace(i2c.out), trace);
}

TEST_P(Waveforms, AWindowHoldsJustThePartOfTheRunAsked) {
    ScratchDir dir;
    const std::string vcd = (dir / "window.vcd").string();
    const Outcome run =
        run_script(dir, "\"$SIM\" --fast --seconds 2 --trace-i2c --vcd-from 1.2 --vcd-for 0.5 --vcd " + vcd + " " +
                            image_path(GetParam()) + " >/dev/null 2>" + (dir / "trace").string());
    ASSERT_EQ(run.exit_code, 0) << slurp_file(dir / "trace");
    // The window asked for starts at 1.2 s and lasts 0.5 s, so it ends at 1.7 s.
    const Cycles from = milliseconds(1200), until = milliseconds(1700);

    const std::vector<std::string> stamps = lines_of(slurp_file(vcd), "#");
    ASSERT_GE(stamps.size(), 2u);
    // The stamps count nanoseconds from power-up, so 1.2 s is #1200000000. The file closes with a
    // stamp at the window's end even if no line changes at that moment.
    EXPECT_EQ(stamps.front(), "#1200000000");
    EXPECT_EQ(stamps.back(), "#1700000000");

    // The transactions that lie wholly inside the window (one takes under 2 ms).
    std::vector<std::string> inside;
    for (const std::string& line : lines_of(slurp_file(dir / "trace"), "i2c ")) {
        // The 4 skips "i2c ", and std::stod stops at the space before the "s".
        const double at = std::stod(line.substr(4));
        // Adding 0.5 rounds to the nearest cycle, as the product of doubles can fall just short of
        // a whole number. The printed time was itself cut to the microsecond, so the result may
        // lie a few cycles before the real START.
        const auto t = static_cast<Cycles>(at * static_cast<double>(kCoreHz) + 0.5);
        // Only the START time is known here, so 2 ms is allowed for the rest: a transaction
        // starting at 1.697 s is kept, one at 1.699 s is not.
        if (t >= from && t + milliseconds(2) <= until) inside.push_back(line);
    }
    ASSERT_GE(inside.size(), 2u);
    const Outcome i2c = run_script(
        dir, kSigrok + vcd + " -P i2c:scl=scl:sda=sda --protocol-decoder-samplenum " +
                 "-A i2c=start:repeat-start:address-read:address-write:data-read:" + "data-write:ack:nack:stop");
    ASSERT_EQ(i2c.exit_code, 0) << i2c.err;
    EXPECT_EQ(i2c_as_trace(i2c.out), inside);
}

INSTANTIATE_TEST_SUITE_P(Builds, Waveforms, ::testing::Values("debug", "release"), build_name);

// scripts/vcd-to-svg, which draws the README's picture, reads the same
// transaction off the lines as the trace prints.
TEST(VcdToSvg, LabelsTheClockReadAsTheTraceHasIt) {
    ScratchDir dir;
    // The script is found relative to this source file, so the source tree has to be present when
    // the test runs.
    const std::string script = (fs::path(__FILE__).parent_path() / "../../scripts/vcd-to-svg").string();
    const std::string vcd = (dir / "read.vcd").string(), svg = (dir / "read.svg").string();
    const Outcome run = run_script(dir,
                                   "\"$SIM\" --fast --seconds 0.5 --rtc-time 12:34:56 --trace-i2c --vcd-from 0.25 "
                                   "--vcd " +
                                       vcd + " " + image_path("release") + " >/dev/null 2>" + (dir / "trace").string());
    ASSERT_EQ(run.exit_code, 0) << slurp_file(dir / "trace");
    std::string read;
    for (const std::string& line : lines_of(slurp_file(dir / "trace"), "i2c "))
        if (read.empty() && line.find("Sr 0x68 R ACK") != std::string::npos && std::stod(line.substr(4)) > 0.25)
            read = line;  // the first clock read inside the waveform
    // The clock chip's registers come as seconds, minutes, hours, so 12:34:56 reads 0x56, 0x34,
    // 0x12, and the last byte is not acknowledged.
    ASSERT_NE(read.find("0x56 ACK, 0x34 ACK, 0x12 NACK"), std::string::npos) << read;
    const double at = std::stod(read.substr(4));

    // The picture runs from 0.1 ms before the START to 2 ms after it, enough for this one
    // transaction.
    const Outcome draw = run_script(dir, "python3 " + script + " --from " + std::to_string(at - 0.0001) + " --to " +
                                             std::to_string(at + 0.002) + " --signals scl,sda " + vcd + " " + svg);
    ASSERT_EQ(draw.exit_code, 0) << draw.err;
    const std::string picture = slurp_file(svg);
    EXPECT_NE(picture.find("<svg"), std::string::npos);
    // Each item of the trace line appears as a label, in order; a START's
    // label stands apart from its address byte's.
    std::vector<std::string> labels;
    // Everything up to the first ": " is the time stamp; the items follow it, separated by commas.
    std::istringstream items(read.substr(read.find(": ") + 2));
    for (std::string item; std::getline(items, item, ',');) {
        if (item.starts_with(" ")) item.erase(0, 1);
        // "S 0x68 W ACK" is split into the labels "S" and "0x68 W ACK". The closing "P" has no
        // space after it and stays whole.
        if (item.starts_with("S ") || item.starts_with("Sr ")) {
            labels.push_back(item.substr(0, item.find(' ')));
            item.erase(0, item.find(' ') + 1);
        }
        labels.push_back(item);
    }
    // The nine are S, 0x68 W ACK, 0x00 ACK, Sr, 0x68 R ACK, the three data bytes and P.
    ASSERT_EQ(labels.size(), 9u);
    std::size_t from = 0;
    for (const std::string& label : labels) {
        // The surrounding ">" and "</text>" make the match cover a whole label, so "S" cannot
        // match inside "Sr". Each search starts from the previous hit, which enforces the order;
        // as the nine labels all differ, the same hit cannot serve twice.
        const auto found = picture.find(">" + label + "</text>", from);
        ASSERT_NE(found, std::string::npos) << "no label '" << label << "' after offset " << from;
        from = found;
    }

    // A signal name the file does not have must end in exit code 1 and a single line of error
    // text.
    const Outcome wrong = run_script(dir, "python3 " + script + " --signals scl,nope " + vcd + " " + svg);
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("has no one-bit signal 'nope'"), std::string::npos) << wrong.err;
    EXPECT_EQ(line_count(wrong.err), 1u);
}

class Recording : public ::testing::TestWithParam<std::string> {};

// Two boards, one recorded: the console bytes with their times, the bus
// events with theirs, and the core where it stops are the same.
TEST_P(Recording, ChangesNothingTheFirmwareSees) {
    std::ostringstream quiet_a, quiet_b;
    BoardConfig config;
    config.rtc_seconds = 58;
    config.diagnostics = &quiet_a;
    Board plain(config);
    config.diagnostics = &quiet_b;
    Board recorded(config);
    plain.load(image_path(GetParam()));
    recorded.load(image_path(GetParam()));
    BusLog plain_bus(plain.i2c_bus()), recorded_bus(recorded.i2c_bus());
    std::ostringstream vcd_text;
    VcdWriter vcd(vcd_text);
    BoardWaveforms waveforms(recorded, vcd);

    for (int slice = 0; slice < 6; ++slice) {
        plain.run_for(milliseconds(250));
        recorded.run_for(milliseconds(250));
        vcd.flush();
        ASSERT_EQ(plain.time().now(), recorded.time().now());
        ASSERT_EQ(plain.cpu().current_pc(), recorded.cpu().current_pc()) << "slice " << slice;
    }
    ASSERT_TRUE(vcd.finish(recorded.time().now()));

    const auto& a = plain.console_bytes();
    const auto& b = recorded.console_bytes();
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 100u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].byte, b[i].byte) << i;
        EXPECT_EQ(a[i].time, b[i].time) << i;
    }
    const auto& ea = plain_bus.events();
    const auto& eb = recorded_bus.events();
    ASSERT_EQ(ea.size(), eb.size());
    for (std::size_t i = 0; i < ea.size(); ++i) {
        EXPECT_EQ(ea[i].kind, eb[i].kind) << i;
        EXPECT_EQ(ea[i].time, eb[i].time) << i;
        EXPECT_EQ(ea[i].byte, eb[i].byte) << i;
        EXPECT_EQ(ea[i].ack, eb[i].ack) << i;
    }
    for (const std::uint32_t offset : {I2c::CR1, I2c::SR1, I2c::SR2, I2c::DR})
        EXPECT_EQ(plain.bus_master().peek(offset), recorded.bus_master().peek(offset));
    EXPECT_EQ(quiet_a.str(), quiet_b.str());
    EXPECT_GT(vcd_text.str().size(), 10'000u);  // and the recording did record
}

TW_INSTANTIATE_BUILDS(Recording);

TEST(VcdOptions, BadUseIsOneClearLine) {
    ScratchDir dir;
    const std::string image = image_path("release");
    struct Case {
        const char* what;
        std::string args;
        int exit_code;
        const char* says;
    };
    // Exit code 74 goes with a waveform file that cannot be written, 2 with options that make no
    // sense. /dev/full can be opened and fails only when data is written, so that row covers an
    // error arriving after the open. The row with start 3 is wrong because the run below lasts
    // just 2 seconds.
    const Case cases[] = {
        {"file in a folder that is not there", "--vcd " + (dir / "no/such/run.vcd").string(), 74,
         "cannot write the waveform file"},
        {"a folder as the file", "--vcd " + dir.path().string(), 74, "cannot write the waveform file"},
        {"a full device", "--vcd /dev/full", 74, "'/dev/full': No space left on device"},
        {"window without a file", "--vcd-from 1", 2, "give --vcd FILE too"},
        {"negative start", "--vcd w.vcd --vcd-from -1", 2, "--vcd-from wants 0 or more seconds"},
        {"empty window", "--vcd w.vcd --vcd-for 0", 2, "--vcd-for wants a positive number"},
        {"start past the run", "--vcd w.vcd --vcd-from 3", 2, "not before the run's end"},
        {"given twice", "--vcd a.vcd --vcd b.vcd", 2, "--vcd is given twice"},
    };
    for (const Case& c : cases) {
        // The rows use relative names such as w.vcd, so the command first changes into the scratch
        // folder to keep stray files out of the working directory.
        const Outcome o =
            run_script(dir, "cd " + dir.path().string() + " && \"$SIM\" --fast --seconds 2 " + c.args + " " + image);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        // One line in total also means that no usage text or second message follows the error.
        EXPECT_EQ(line_count(o.err), 1u) << c.what << ": " << o.err;
    }
}

}  // namespace
}  // namespace tw::test
