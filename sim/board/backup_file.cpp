/*
 * Turns the board's backup-domain state into four lines of text and back, and moves that text to
 * and from disk. Saving goes from backup_state through write_backup_file, which formats the state;
 * restoring goes from read_backup_file, which hands the text to parse_backup, to restore_backup.
 * Formatter and parser share the magic word and version and must agree on the order of the fields,
 * since the parser takes them by position. Bad text and failed reads or writes end in a
 * BackupFileError, while a missing file is an ordinary empty result.
 */
#include "board/backup_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tw {

namespace {

constexpr const char* kMagic = "tickwell-backup-domain";
// The reader accepts exactly this number, so raising it makes files written earlier unreadable.
constexpr unsigned kVersion = 1;

// `digits` is a minimum width, padded with zeros: 0x8101 at 8 digits gives "0x00008101".
std::string hex_text(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// "0x" and 1-8 hexadecimal digits, at most `max`.
bool parse_hex(const std::string& text, std::uint32_t max, std::uint32_t& value) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return false;
    std::uint64_t v = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        v = v * 16 + static_cast<unsigned>(digit);
    }
    // `value` is written only once all checks have passed: "0x10000" against a `max` of 0xFFFF is
    // refused and leaves it as it was.
    if (v > max) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Runs of whitespace count as one separator, and an empty line gives no words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

std::string format_backup(const BackupDomainState& s) {
    std::string text = std::string(kMagic) + " " + std::to_string(kVersion) + "\n";
    text += "bdcr " + hex_text(s.bdcr, 8) + "\n";
    text += "bkp";
    for (const std::uint16_t word : s.bkp) text += " " + hex_text(word, 4);
    text += "\nrtc prl=" + hex_text(s.rtc.prl, 5) + " div=" + hex_text(s.rtc.div, 5) +
            " cnt=" + hex_text(s.rtc.cnt, 8) + " alr=" + hex_text(s.rtc.alr, 8) + "\n";
    return text;
}

BackupDomainState parse_backup(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // A final newline adds no empty line, so the text parses the same with or without it.
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // `line` counts from 0; the message counts from 1.
    const auto bad = [&name](std::size_t line, const std::string& what) {
        return BackupFileError("backup file '" + name + "': line " + std::to_string(line + 1) + ": " + what);
    };
    const std::vector<std::string> head = lines.empty() ? std::vector<std::string>{} : words(lines[0]);
    if (head.size() != 2 || head[0] != kMagic)
        throw BackupFileError("backup file '" + name + "' is not a tickwell backup-domain file (it starts with no '" +
                              kMagic + " " + std::to_string(kVersion) + "' line)");
    // Checked before the line count, so that a file of another version is reported as that and not
    // as malformed.
    if (head[1] != std::to_string(kVersion))
        throw bad(0, "format version '" + head[1] + "', this emulator reads version " + std::to_string(kVersion));
    if (lines.size() != 4)
        throw bad(std::min<std::size_t>(lines.size(), 4), "expected 4 lines: the version, bdcr, bkp and rtc");
    BackupDomainState s;
    const auto w1 = words(lines[1]);
    if (w1.size() != 2 || w1[0] != "bdcr" || !parse_hex(w1[1], 0xFFFFFFFF, s.bdcr))
        throw bad(1, "expected 'bdcr 0x...' (a 32-bit hexadecimal word)");
    const auto w2 = words(lines[2]);
    // The exact count also keeps the index `i + 1` below within `w2`.
    if (w2.size() != s.bkp.size() + 1 || w2[0] != "bkp")
        throw bad(2, "expected 'bkp' and " + std::to_string(s.bkp.size()) + " halfwords");
    for (std::size_t i = 0; i < s.bkp.size(); ++i) {
        std::uint32_t v = 0;
        if (!parse_hex(w2[i + 1], 0xFFFF, v)) throw bad(2, "'" + w2[i + 1] + "' is not a 16-bit hexadecimal halfword");
        s.bkp[i] = static_cast<std::uint16_t>(v);
    }
    const auto w3 = words(lines[3]);
    struct Item {
        const char* key;
        std::uint32_t max;
        std::uint32_t* into;
    };
    // Each key is four characters long, which the `substr(4)` below relies on: "prl=0x07fff"
    // leaves "0x07fff" to parse.
    const Item items[] = {{"prl=", 0xFFFFF, &s.rtc.prl},
                          {"div=", 0xFFFFF, &s.rtc.div},
                          {"cnt=", 0xFFFFFFFF, &s.rtc.cnt},
                          {"alr=", 0xFFFFFFFF, &s.rtc.alr}};
    if (w3.size() != 5 || w3[0] != "rtc") throw bad(3, "expected 'rtc prl=... div=... cnt=... alr=...'");
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& w = w3[i + 1];
        if (!w.starts_with(items[i].key) || !parse_hex(w.substr(4), items[i].max, *items[i].into))
            throw bad(3, "'" + w + "' is not " + items[i].key + "0x... in range");
    }
    return s;
}

std::optional<BackupDomainState> read_backup_file(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // With `ec` given, a failed query does not throw; its status is not a regular file's, so it is
    // refused below.
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    // A device or a directory would be replaced by the file at the run's end.
    if (!fs::is_regular_file(status))
        throw BackupFileError("backup file '" + path + "' is not a regular file: give a file of its own");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BackupFileError("cannot read the backup file '" + path + "': " + std::strerror(errno));
    std::string text;
    char buffer[512];
    // A real file is a few hundred bytes: a longer one is no such file.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        // The last, short block fails the read but still has a count: 700 bytes arrive as 512,
        // then 188.
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > 4096)
            throw BackupFileError("backup file '" + path + "' is not a tickwell backup-domain file (too long)");
    }
    // Reaching the end sets only the eof and fail bits; the bad bit means a real read error.
    if (in.bad()) throw BackupFileError("cannot read the backup file '" + path + "'");
    return parse_backup(text, path);
}

void write_backup_file(const std::string& path, const BackupDomainState& state) {
    // The same directory keeps the rename within one filesystem, and the process id keeps
    // concurrent runs off each other's temporary.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << format_backup(state);
        // Pushes the buffered text out, so that a full disk shows in the check below, before the
        // old file is replaced.
        out.flush();
        if (!out) {
            // Copied first, because the remove may change errno.
            const std::string why = std::strerror(errno);
            std::remove(temporary.c_str());
            throw BackupFileError("cannot write the backup file '" + path + "': " + why);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(temporary.c_str());
        throw BackupFileError("cannot write the backup file '" + path + "': " + why);
    }
}

BackupDomainState backup_state(Board& board) {
    BackupDomainState s;
    s.bkp = board.model<Bkp>("BKP").contents();
    s.bdcr = board.rcc().peek(Rcc::BDCR);
    s.rtc = board.model<BackupRtc>("RTC").core();
    return s;
}

// Call it after Board::load, whose power-on reset clears the backup domain and would undo the
// restore.
void restore_backup(Board& board, const BackupDomainState& s) {
    board.rcc().restore_backup(s.bdcr);
    board.model<Bkp>("BKP").restore(s.bkp);
    board.model<BackupRtc>("RTC").restore(s.rtc);
}

}  // namespace tw
