/*
 * Filters reports by key before they reach one output stream. once() drops a key already seen and
 * caps each group, then hands the rest to report(), which counts and escapes them. unmodelled()
 * goes through once() too, unless strict mode takes the access as the end of the run. summary()
 * tells how many reports the caps held back.
 */
#include "core/diagnostics.h"

#include "core/format.h"

namespace tw {

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, since a negative char would shift to a negative index into kHex; byte 0x1B
        // comes out as \x1b.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

void Diagnostics::once(const std::string& key, const std::string& message) {
    if (seen_.contains(key)) return;
    // A key without ':' is a group of its own, as find() then gives npos; "a:1" and "a:2" share
    // the group "a".
    const std::string_view group = std::string_view(key).substr(0, key.find(':'));
    auto it = group_counts_.find(group);
    if (it == group_counts_.end()) it = group_counts_.emplace(std::string(group), 0).first;
    if (it->second >= kGroupCap) {
        // Remembered so that a repeat is not counted again, up to a bound
        // that keeps a flood of distinct keys from growing the set for ever.
        if (seen_.size() < kRememberCap) seen_.insert(key);
        ++suppressed_;
        return;
    }
    ++it->second;
    seen_.insert(key);
    report(message);
}

void Diagnostics::unmodelled(const std::string& key, const std::string& notice, const std::string& what,
                             const std::string& why) {
    ++unmodelled_accesses_;
    // Once strict_stop_ is set, later accesses fall through to once(), as do those without a PC.
    if (strict_stop_fn_ && strict_stop_.empty()) {
        if (const std::optional<std::uint32_t> pc = pc_ ? pc_() : std::nullopt) {
            strict_stop_ = what + " at PC " + hex(*pc) + ": " + why;
            strict_stop_fn_();
            return;
        }
    }
    once(key, notice);
}

void Diagnostics::unmodelled_read(const std::string& key, const std::string& what, const std::string& why) {
    if (!strict_stop_fn_) {
        ++unmodelled_accesses_;
        return;
    }
    unmodelled(key, what + ": " + why, what, why);
}

void Diagnostics::report(const std::string& message) {
    ++count_;
    if (!quiet_) *out_ << "tickwell-sim: " << printable(message) << '\n' << std::flush;
}

void Diagnostics::summary() {
    if (suppressed_ == summarised_) return;
    // Only what came since the last summary: 5 suppressed with 3 already told prints 2.
    const std::size_t more = suppressed_ - summarised_;
    summarised_ = suppressed_;
    if (!quiet_)
        *out_ << "tickwell-sim: " << more << " more report" << (more == 1 ? "" : "s") << " like these were suppressed\n"
              << std::flush;
}

}  // namespace tw
