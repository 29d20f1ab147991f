// The coverage recorder: an image whose every instruction's fate is known
// (firmware/test/coverage_probe.s) marks exactly the instructions that ran,
// a run cut into slices marks what one long run marks, and recording changes
// nothing the firmware sees. Then --coverage on the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "cli_process.h"
#include "elf_builder.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

class Coverage : public ImageTest {};

TEST_P(Coverage, TheProbeMarksExactlyTheInstructionsThatRan) {
    boot({}, "coverage-probe");
    // Recording must be on before the run, or the first instruction of main would go unmarked.
    const CoverageRecorder& coverage = board().record_coverage();
    const RunResult r = board().run_for(milliseconds(10));
    // The probe ends by faulting on purpose, so a run that stops for another reason has not taken
    // the path the table below describes.
    ASSERT_EQ(r.reason, StopReason::Parked) << r.detail;

    struct Case {
        const char* label;
        bool ran;
        const char* why;
    };
    const Case cases[] = {
        {"main", true, "the first instruction of main"},
        {"probe_then", true, "an IT's then-instruction whose condition held"},
        {"probe_else", false, "an IT's else-instruction, skipped"},
        {"probe_fallthrough", false, "the way a taken branch jumps over"},
        {"probe_branch_target", true, "the target of a taken branch"},
        {"probe_not_taken_target", false, "the target of a branch not taken"},
        {"probe_bool_then", false, "the skipped move of a comparison made 0 or 1"},
        {"probe_bool_else", true, "the move that ran, though a compare came after it"},
        {"probe_else_compared", false, "a skipped IT instruction whose flags a compare overwrote"},
        {"probe_before_fault", true, "the instruction before the faulting load, after a literal load"},
        {"probe_fault", true, "the faulting load itself"},
        {"probe_after_fault", false, "the instruction after the faulting load"},
        {"probe_called", true, "a function called"},
        {"probe_never_called", false, "a function never called"},
        {"Default_Handler", true, "the handler's branch to itself, where the core parked"},
    };
    // EXPECT lets one run report every label that is wrong, each with its reason.
    for (const Case& c : cases) EXPECT_EQ(coverage.ran(sym(c.label)), c.ran) << c.label << ": " << c.why;
    // The two-byte instruction after the function's first is marked as
    // its own address, never as the middle of the first.
    EXPECT_TRUE(coverage.ran(sym("probe_called") + 2));
    EXPECT_FALSE(coverage.ran(sym("probe_never_called") + 2));
    // Thumb instructions lie on even addresses, so an odd one would mean that a Thumb bit had been
    // recorded as part of an address.
    for (const std::uint32_t a : coverage.executed()) EXPECT_EQ(a % 2, 0u) << std::hex << a;
}

TEST_P(Coverage, ARunInSlicesMarksWhatOneRunMarks) {
    boot();
    board().record_coverage();
    ASSERT_EQ(board().run_for(seconds(3)).reason, StopReason::TimeReached);
    // This is a copy, not a reference: the next boot replaces the board that owns the recorder.
    const auto whole = board().coverage()->executed();

    boot();
    board().record_coverage();
    // 300 slices of 10 ms add up to the same 3 seconds. A slice may end in the middle of a block,
    // and the instructions on both sides of the cut must still be marked.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(board().run_for(milliseconds(10)).reason, StopReason::TimeReached);
    EXPECT_EQ(board().coverage()->executed(), whole);
    // Plausible: the scan, the reads and the printing ran, the writing pass not yet.
    EXPECT_GT(whole.size(), 1000u);
    EXPECT_TRUE(board().coverage()->ran(sym("i2c1_scan_bus")));
    EXPECT_TRUE(board().coverage()->ran(sym("i2c1_readMemoryMulti")));
    EXPECT_FALSE(board().coverage()->ran(sym("i2c1_writeMemoryMulti")));
}

// A snapshot of what firmware could notice: the time, the instruction count, the core registers
// and all of RAM. The defaulted comparison covers each member, so a field added here is compared
// as well.
struct State {
    Cycles now;
    std::uint64_t instructions;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> ram;
    bool operator==(const State&) const = default;
};

State state_of(Board& board) {
    State s{board.time().now(), board.cpu().instructions(), {}, {}};
    for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::XPSR); ++r)
        s.registers.push_back(board.cpu().reg(static_cast<Reg>(r)));
    s.ram = board.cpu().read_memory(board.cpu().memory_map().ram.base, board.cpu().memory_map().ram.size);
    return s;
}

// Side by side, at stops that fall anywhere in a block (uneven slices), the
// product and the fault probe (its exception frame is in RAM).
TEST_P(Coverage, RecordingChangesNothingTheFirmwareSees) {
    for (const char* image : {"tickwell", "coverage-probe"}) {
        // Both boards start fresh for each image and differ only in that one records, so any
        // difference between them comes from recording.
        Board plain, recorded;
        plain.load(image_path(GetParam(), image));
        recorded.load(image_path(GetParam(), image));
        recorded.record_coverage();
        Cycles step = 997;
        // The step sequence is fixed, so a failure comes back at the same stop: 997, 3092, 9377,
        // 28232, then 84696 % 65521 + 101 = 19276. The added 101 keeps a step from ever being
        // zero.
        for (int i = 0; i < 400; ++i, step = step * 3 % 65521 + 101) {
            const RunResult a = plain.run_for(step), b = recorded.run_for(step);
            ASSERT_EQ(a.reason, b.reason) << image << " stop " << i;
            ASSERT_EQ(a.pc, b.pc) << image << " stop " << i;
            // Comparing at every stop places the first difference within one slice, where a check
            // at the end would only show that there was one.
            ASSERT_TRUE(state_of(plain) == state_of(recorded)) << image << ": state differs at stop " << i;
        }
        EXPECT_EQ(plain.console_text(), recorded.console_text()) << image;
        // Without this the test would also pass with a recorder that marks nothing.
        EXPECT_FALSE(recorded.coverage()->executed().empty()) << image;
    }
}

TEST_P(Coverage, TheFileNamesItsImageAndListsTheAddressesAscending) {
    boot({}, "coverage-probe");
    board().record_coverage();
    board().run_for(milliseconds(10));
    std::ostringstream out;
    board().coverage()->write(out);
    std::istringstream in(out.str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# tickwell coverage");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "image " + image_path(GetParam(), "coverage-probe"));
    std::vector<std::uint32_t> listed;
    while (std::getline(in, line)) {
        // Ten characters are "0x" and eight hex digits, and stoul in base 16 accepts that prefix.
        ASSERT_EQ(line.size(), 10u) << line;
        listed.push_back(static_cast<std::uint32_t>(std::stoul(line, nullptr, 16)));
    }
    // Comparing whole vectors checks the order and the number of addresses too, so a missing,
    // repeated or misplaced line fails.
    EXPECT_EQ(listed, board().coverage()->executed());
}

// The hook make coverage uses: with TW_COVERAGE_DIR set, each board the
// fixture replaces or drops leaves its file there.
TEST_P(Coverage, EachBoardOfTheFixtureLeavesAFileInTheFolderAsked) {
    // The process id and the build name keep runs side by side out of each other's folder. The
    // destructor removes it even when an ASSERT leaves the test early.
    struct Folder {  // ScratchDir takes the test's name, which holds a '/' here
        fs::path path = fs::temp_directory_path() / ("tw-coverage-" + std::to_string(::getpid()) + "-" + GetParam());
        Folder() { fs::create_directories(path); }
        ~Folder() { fs::remove_all(path); }
    } dir;
    const char* before = std::getenv("TW_COVERAGE_DIR");
    // setenv may invalidate the pointer getenv returned, so the value is copied first. Afterwards
    // the pointer only tells whether the variable was set at all.
    const std::string kept = before ? before : "";
    ::setenv("TW_COVERAGE_DIR", dir.path.c_str(), 1);
    boot({}, "coverage-probe");
    board().run_for(milliseconds(10));
    boot();  // the probe's board goes
    // Restored before the first ASSERT, which could return from the test and leave the variable
    // set for later ones. A variable that was unset is removed again, not left as an empty string.
    before ? ::setenv("TW_COVERAGE_DIR", kept.c_str(), 1) : ::unsetenv("TW_COVERAGE_DIR");

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir.path)) files.push_back(entry.path());
    // Only the probe's board has gone by now. The one booted after it is still in use and has left
    // no file yet.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".cov");
    EXPECT_NE(files[0].filename().string().find("EachBoardOfTheFixtureLeavesAFileInTheFolderAsked"), std::string::npos)
        << files[0];
    const std::string text = slurp_file(files[0]);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the two header lines.
    EXPECT_EQ(text.rfind("# tickwell coverage\nimage " + image_path(GetParam(), "coverage-probe") + "\n", 0), 0u);
    // More than 20 lines, two of them headers, means at least 19 addresses.
    EXPECT_GT(line_count(text), 20u);
    EXPECT_NE(board().coverage(), nullptr) << "the board booted while it was set records too";
}

TW_INSTANTIATE_BUILDS(Coverage);

// An IT instruction whose condition the flags at the block's end decide: a
// 32-bit instruction after it that writes no flags (UXTB.W) leaves it
// decided, one that writes them (ANDS.W) does not.
TEST(CoverageOfItBlocks, OnlyAnInstructionThatWritesTheFlagsHidesAnEarlierCondition) {
    struct Case {
        const char* after;
        std::uint16_t hw1, hw2;
        bool marked;
    };
    const Case cases[] = {
        {"uxtb.w r2, r3", 0xFA5F, 0xF283, true},
        {"ands.w r2, r3, #1", 0xF013, 0x0201, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        ScratchDir dir;
        // movs r0, #1; cmp r0, #1; it eq; addeq r1, #1; <after>; b .
        const std::uint16_t code[] = {0x2001, 0x2801, 0xBF08, 0x3101, c.hw1, c.hw2, 0xE7FE, 0};
        const std::uint32_t vectors[2] = {0x20005000, 0x08000008 | 1};
        std::string body(reinterpret_cast<const char*>(vectors), sizeof vectors);
        body.append(reinterpret_cast<const char*>(code), sizeof code);
        const fs::path image = dir / "it.elf";
        std::ofstream(image, std::ios::binary) << arm_exec_with_symbols(body, {}, std::string(1, '\0'));
        Board board;
        board.load(image.string());
        const CoverageRecorder& coverage = board.record_coverage();
        ASSERT_EQ(board.run_for(milliseconds(1)).reason, StopReason::Parked);
        EXPECT_TRUE(coverage.ran(0x0800000C));          // the IT
        EXPECT_EQ(coverage.ran(0x0800000E), c.marked);  // addeq, whose condition held
        EXPECT_TRUE(coverage.ran(0x08000010));
    }
}

TEST(CliCoverage, TheFileIsWrittenWhenTheCoreParksAndABadPathFailsAtOnce) {
    ScratchDir dir;
    const std::string probe = image_path("debug", "coverage-probe");
    Outcome o = run_script(dir, "\"$SIM\" --fast --seconds 1 --coverage " + (dir / "probe.cov").string() + " " + probe);
    EXPECT_EQ(o.exit_code, 4) << o.err;  // parked in the HardFault handler
    const std::string text = slurp_file(dir / "probe.cov");
    EXPECT_EQ(text.rfind("# tickwell coverage\nimage " + probe + "\n", 0), 0u) << text;
    std::ostringstream main_address;
    // This board never runs; it is loaded only to look up where main lies.
    Board board;
    board.load(probe);
    // A function symbol may carry the Thumb bit while the file lists plain instruction addresses,
    // so 0x08000101 would be looked for as 0x08000100. setw holds for the next output only, which
    // is the number, and the newline makes the match reach the end of a line.
    main_address << "0x" << std::hex << std::setw(8) << std::setfill('0') << (board.symbol("main") & ~1u) << "\n";
    EXPECT_NE(text.find(main_address.str()), std::string::npos) << text;

    // The path given is the scratch folder itself, which cannot be opened as a file for writing.
    // The error must come before the run starts, hence the empty stdout below.
    o = run_script(dir, "\"$SIM\" --fast --seconds 1 --coverage " + dir.path().string() + " " + probe);
    EXPECT_EQ(o.exit_code, 74) << o.err;
    EXPECT_NE(o.err.find("cannot write the coverage file"), std::string::npos) << o.err;
    EXPECT_EQ(line_count(o.err), 1u) << o.err;
    EXPECT_EQ(o.out, "") << "nothing runs";
}

}  // namespace
}  // namespace tw::test
