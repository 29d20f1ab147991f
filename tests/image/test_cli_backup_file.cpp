// --backup-file keeps the backup domain across runs as the battery does: an
// image counting its starts in BKP_DR1 counts on from run to run and across
// a reset, its RTC counts on from where the last run left it; a file that is
// not one, or of another version, is one line and exit 2 and stays as it was.
#include <fstream>

#include "board/backup_file.h"
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// The console's lines of a run.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

TEST(BackupFile, TheCountAndTheRtcGoOnFromRunToRunAndAcrossAReset) {
    ScratchDir dir;
    const std::string file = (dir / "battery").string();
    const std::string run =
        "\"$SIM\" --fast --seconds 2.5 --backup-file " + file + " " + image_path("release", "backup-boots");
    Outcome o = run_script(dir, run);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{"boots 1", "rtc 0", "rtc 1"}));
    const auto kept = read_backup_file(file);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->bkp[0], 1u);
    EXPECT_EQ(kept->rtc.cnt, 1u);
    EXPECT_EQ(kept->bdcr, 0x8103u) << "LSE on and ready, RTC on the LSE";
    // The battery kept it: the RTC runs on with no new start-up, the count goes on.
    o = run_script(dir, run);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{"boots 2", "rtc 1", "rtc 2", "rtc 3"}));
    // NRST pulled mid-run: two starts in one run.
    o = run_script(dir, "\"$SIM\" --fast --seconds 1 --fault reset:at=500ms --backup-file " + file + " " +
                            image_path("release", "backup-boots"));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto said = lines_of(o.out);
    ASSERT_GE(said.size(), 4u);
    EXPECT_EQ(said[0], "boots 3");
    EXPECT_NE(std::find(said.begin(), said.end(), "boots 4"), said.end()) << o.out;
    EXPECT_EQ(read_backup_file(file)->bkp[0], 4u);
    // Written whole and renamed: nothing else left beside it.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        files += entry.path().filename().string().starts_with("battery");
    EXPECT_EQ(files, 1u);
}

TEST(BackupFile, ABadOrForeignFileIsOneLineAndExit2AndStaysAsItWas) {
    ScratchDir dir;
    const std::string good = format_backup(BackupDomainState{});
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    std::string other_version = good;
    other_version.replace(other_version.find(" 1\n"), 3, " 2\n");
    std::string out_of_range = good;
    out_of_range.replace(out_of_range.find("prl=0x08000"), 11, "prl=0x100000");
    const Case cases[] = {
        {"empty", "", "is not a tickwell backup-domain file"},
        {"an ELF image",
         "\x7f"
         "ELF\x01\x01\x01",
         "is not a tickwell backup-domain file"},
        {"another version", other_version, "line 1: format version '2', this emulator reads version 1"},
        {"cut short", good.substr(0, good.find("bkp")), "line 3: expected 4 lines"},
        {"a prescaler past 20 bits", out_of_range, "line 4: 'prl=0x100000' is not prl=0x... in range"},
        {"a line more", good + "more\n", "line 5: expected 4 lines"},
    };
    const std::string file = (dir / "battery").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }
        const Outcome o = run_script(
            dir, "\"$SIM\" --fast --seconds 0.1 --backup-file " + file + " " + image_path("release", "backup-boots"));
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_NE(o.err.find("backup file '" + file + "'"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(line_count(o.err), 1u) << o.err;
        EXPECT_EQ(slurp_file(file), c.text) << "left as it was";
    }
    // A device or a directory is no backup file: it is never replaced.
    for (const char* path : {"/dev/null", "."}) {
        const Outcome o = run_script(dir, std::string("\"$SIM\" --fast --seconds 0.1 --backup-file ") + path + " " +
                                              image_path("release", "backup-boots"));
        EXPECT_EQ(o.exit_code, 2) << path << ": " << o.err;
        EXPECT_NE(o.err.find("is not a regular file"), std::string::npos) << o.err;
    }
    // What a run writes reads back as it was.
    BackupDomainState s;
    s.bkp[3] = 0xBEEF;
    s.bdcr = 0x8103;
    s.rtc = {0x7FFF, 0x1234, 0xFFFFFFFE, 7};
    write_backup_file(file, s);
    EXPECT_EQ(read_backup_file(file), s);
    EXPECT_EQ(parse_backup(format_backup(s), "x"), s);
}

}  // namespace
}  // namespace tw::test
