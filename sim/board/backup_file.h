// The backup domain kept in a file across runs, as the board's battery keeps
// it across power-ups: BKP's registers, RCC_BDCR (with the LSE's state) and
// the RTC's core, as they were at the end of the run that wrote it.
//
// The format is text, one item a line, in this order:
//   tickwell-backup-domain 1
//   bdcr 0x00008101
//   bkp 0x0001 0x0000 ... (DR1-DR10, RTCCR, CR: 12 hexadecimal halfwords)
//   rtc prl=0x07fff div=0x01234 cnt=0x00000005 alr=0xffffffff
// A file is written whole under a temporary name beside it and renamed over
// the old one, so that a run stopped while writing never leaves half a file.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "board/board.h"

namespace tw {

// What is wrong with a backup file, as one line naming it.
class BackupFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BackupDomainState {
    Bkp::Contents bkp{};
    std::uint32_t bdcr = 0;
    BackupRtc::Core rtc;
    bool operator==(const BackupDomainState&) const = default;
};

std::string format_backup(const BackupDomainState& state);
// Throws BackupFileError naming `name` for text that is not such a file.
BackupDomainState parse_backup(const std::string& text, const std::string& name);

// None when there is no file at `path`; throws BackupFileError for one that
// cannot be read or is not a backup file of this format.
std::optional<BackupDomainState> read_backup_file(const std::string& path);
void write_backup_file(const std::string& path, const BackupDomainState& state);

// The board's backup domain now, and put back (at power-up, as a battery kept it).
BackupDomainState backup_state(Board& board);
void restore_backup(Board& board, const BackupDomainState& state);

}  // namespace tw
