#include "core/diagnostics.h"

namespace tw {

void Diagnostics::once(const std::string& key, const std::string& message) {
    if (!seen_.insert(key).second) return;
    report(message);
}

void Diagnostics::report(const std::string& message) {
    ++count_;
    if (!quiet_) *out_ << "tickwell-sim: " << message << '\n' << std::flush;
}

}  // namespace tw
