// Any bytes as what a debugger sends, through the packet framing and a whole
// session against a small fake target. Whatever comes in, the session answers
// only with '+', '-' and well-formed "$payload#cc" packets; the framing gives
// the same events however the bytes are split.
//
// Bytes with bad checksums only reach the framing, so the input also goes in
// a second time with every checksum made right: then mutated packet bodies
// reach the commands.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gdb/gdb_session.h"
#include "gdb/rsp_packet.h"
#include "rsp_check.h"

namespace tw::gdb {
namespace {

using fuzz::check_output;
using fuzz::require;
using fuzz::with_good_checksums;

// Sixteen registers, 1 KiB of RAM at 0x20000000 and 4 KiB of flash at
// 0x08000000; a resumed target stops on its third slice, or at Ctrl-C.
class FakeTarget : public DebugTarget {
public:
    // With the framing's own bytes in it, which a reply must escape.
    std::string target_xml() const override {
        return "<target version=\"1.0\"><!-- $#}* -->" + std::string(600, ' ') + "</target>";
    }
    std::string memory_map_xml() const override { return "<memory-map/>"; }
    std::size_t register_count() const override { return regs_.size(); }
    std::uint32_t read_register(std::size_t n) override { return regs_.at(n); }
    void write_register(std::size_t n, std::uint32_t v) override { regs_.at(n) = v; }
    std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t a, std::size_t n) override {
        const auto* area = find(a, n);
        if (!area) return std::nullopt;
        const auto from = area->second.begin() + (a - area->first);
        return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(n));
    }
    bool write_memory(std::uint32_t a, const std::vector<std::uint8_t>& b) override {
        auto* area = find(a, b.size());
        if (!area || area->first != kRam) return false;
        std::copy(b.begin(), b.end(), area->second.begin() + (a - area->first));
        return true;
    }
    bool flash_erase(std::uint32_t a, std::uint32_t n) override { return find(a, n) == &memory_[1]; }
    bool flash_write(std::uint32_t a, const std::vector<std::uint8_t>& b) override {
        auto* area = find(a, b.size());
        if (area != &memory_[1]) return false;
        std::copy(b.begin(), b.end(), area->second.begin() + (a - area->first));
        return true;
    }
    void flash_done() override {}
    bool insert_point(PointType t, std::uint32_t a, std::uint32_t l) override {
        if (points_.size() >= 64) return false;
        points_[{static_cast<int>(t), a}] = l;
        return true;
    }
    bool remove_point(PointType t, std::uint32_t a, std::uint32_t) override {
        return points_.erase({static_cast<int>(t), a}) == 1;
    }
    void resume(bool) override {
        running_ = true;  // also while running: a packet after c restarts the run
        slices_ = 0;
    }
    std::optional<Stop> run_slice() override {
        require(running_);
        if (!interrupted_ && ++slices_ < 3) return std::nullopt;
        running_ = false;
        const bool by_user = std::exchange(interrupted_, false);
        if (by_user) return Stop{kSigInt};
        return Stop{kSigTrap, Stop::Watch::Write, 0x20000010};
    }
    void interrupt() override { interrupted_ = running_; }
    void reset() override { regs_.assign(16, 0); }
    void detach() override { points_.clear(); }
    void kill() override {}

private:
    static constexpr std::uint32_t kRam = 0x20000000, kFlash = 0x08000000;
    using Area = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

    // The area that holds all of [a, a + n), in 64-bit sums so nothing wraps.
    Area* find(std::uint32_t a, std::uint64_t n) {
        for (auto& area : memory_)
            if (a >= area.first && std::uint64_t{a} + n <= std::uint64_t{area.first} + area.second.size()) return &area;
        return nullptr;
    }

    std::vector<std::uint32_t> regs_ = std::vector<std::uint32_t>(16, 0x01020304);
    Area memory_[2] = {{kRam, std::vector<std::uint8_t>(1024, 0xA5)}, {kFlash, std::vector<std::uint8_t>(4096, 0xFF)}};
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> points_;
    bool running_ = false, interrupted_ = false;
    int slices_ = 0;
};

bool same(const std::vector<FrameEvent>& a, const std::vector<FrameEvent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) return false;
    return true;
}

// The framing alone: whole, and a byte at a time.
void check_framing(std::string_view bytes) {
    PacketReader whole, bytewise;
    std::vector<FrameEvent> at_once, one_by_one;
    whole.feed(bytes, at_once);
    for (const char c : bytes) bytewise.feed(std::string_view(&c, 1), one_by_one);
    require(same(at_once, one_by_one));
    for (const auto& e : at_once) require(e.payload.size() <= kMaxPacket);
}

// A debugger's connection: the bytes in pieces of `piece`, the target run
// between them as the server does, until it stops or the session ends.
void converse(std::string_view bytes, std::size_t piece) {
    FakeTarget target;
    Session session(target);
    std::string out;
    for (std::size_t at = 0; at < bytes.size() && session.end() == Session::End::None; at += piece) {
        session.receive(bytes.substr(at, piece));
        for (int slice = 0; session.running() && slice < 8; ++slice) session.run_slice();
        require(!session.running());  // the fake stops by its third slice
        out += session.take_output();
    }
    check_output(out);
}

}  // namespace
}  // namespace tw::gdb

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tw::gdb::check_framing(bytes);
    tw::gdb::converse(bytes, bytes.size() + 1);
    const std::string fixed = tw::gdb::with_good_checksums(bytes);
    tw::gdb::converse(fixed, 7);
    return 0;
}
