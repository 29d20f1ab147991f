// The remote protocol against a fake target: framing, replies, and that no
// input, however broken, takes the session down.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "gdb/gdb_session.h"
#include "gdb/rsp_packet.h"

namespace tw::gdb {
namespace {

// Eight registers, 256 bytes of memory at 0x1000 and a flash page at 0x8000;
// it runs for `stop_after` slices, then stops with a breakpoint.
class FakeTarget : public DebugTarget {
public:
    std::string target_xml() const override { return xml; }
    std::string memory_map_xml() const override { return "<memory-map/>"; }
    std::size_t register_count() const override { return regs.size(); }
    std::uint32_t read_register(std::size_t n) override { return regs.at(n); }
    void write_register(std::size_t n, std::uint32_t v) override { regs.at(n) = v; }
    // The window runs from 0x1000 up to, not including, 0x1100. A read that leaves it is refused
    // whole: 4 bytes at 0x10fe would end at 0x1102, and the session answers E01.
    std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t a, std::size_t n) override {
        if (a < 0x1000 || a + n > 0x1100) return std::nullopt;
        return std::vector<std::uint8_t>(ram.begin() + (a - 0x1000), ram.begin() + (a - 0x1000 + n));
    }
    bool write_memory(std::uint32_t a, const std::vector<std::uint8_t>& b) override {
        if (a < 0x1000 || a + b.size() > 0x1100) return false;
        std::copy(b.begin(), b.end(), ram.begin() + (a - 0x1000));
        return true;
    }
    // Logs before it decides, in decimal, so a refused erase leaves its trace too: 0x9000 with
    // 0x400 bytes gives "erase 36864,1024;" and then false.
    bool flash_erase(std::uint32_t a, std::uint32_t n) override {
        log += "erase " + std::to_string(a) + "," + std::to_string(n) + ";";
        return a == 0x8000;
    }
    bool flash_write(std::uint32_t a, const std::vector<std::uint8_t>& b) override {
        flash[a] = b;
        return true;
    }
    void flash_done() override { log += "done;"; }
    // The key is type and address; the length is only the stored value, so inserting the same
    // point twice leaves one entry.
    bool insert_point(PointType t, std::uint32_t a, std::uint32_t l) override {
        points[{static_cast<int>(t), a}] = l;
        return true;
    }
    // Fails when no such point is set, which is how a repeated z0 packet comes to be answered E01.
    bool remove_point(PointType t, std::uint32_t a, std::uint32_t) override {
        return points.erase({static_cast<int>(t), a}) == 1;
    }
    std::vector<std::size_t> expedited_registers() const override { return expedited; }
    // Each resume starts the slice count again, so every run lasts stop_after slices however long
    // the previous one was.
    void resume(bool s) override {
        log += s ? "step;" : "cont;";
        slices = 0;
    }
    bool can_range_step() const override { return ranges; }
    void resume_in_range(std::uint32_t start, std::uint32_t end) override {
        log += "range " + std::to_string(start) + "-" + std::to_string(end) + ";";
        slices = 0;
    }
    // The interrupt is looked at before the count, so it wins even on the slice that would have
    // ended the run, and clearing it makes it stop only one run. With stop_after at 3, two slices
    // return nothing and the third returns `stop`.
    std::optional<Stop> run_slice() override {
        ++slices;
        if (interrupted) {
            interrupted = false;
            return Stop{kSigInt};
        }
        if (slices < stop_after) return std::nullopt;
        return stop;
    }
    // Only leaves a mark; the stop itself comes out of the next run_slice.
    void interrupt() override { interrupted = true; }
    void reset() override { log += "reset;"; }
    void detach() override { log += "detach;"; }
    void kill() override { log += "kill;"; }

    // 3017 bytes long, so that reading it 0x400 bytes at a time takes at least three requests.
    std::string xml = "<target>" + std::string(3000, 'x') + "</target>";
    std::vector<std::size_t> expedited;
    bool ranges = false;
    // Register 4 has four different bytes to show the byte order on the wire. With eight registers
    // there is no register 15, which the resume address test relies on.
    std::vector<std::uint32_t> regs{0, 1, 2, 3, 0x11223344, 5, 6, 0x08000101};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(256, 0xAB);
    std::map<std::uint32_t, std::vector<std::uint8_t>> flash;
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> points;
    std::string log;
    int slices = 0, stop_after = 3;
    bool interrupted = false;
    Stop stop{};
};

class SessionTest : public ::testing::Test {
protected:
    // Sends one packet and returns what came back, acks included.
    std::string ask(const std::string& payload) {
        // The payload is framed with a correct checksum, so a test of broken framing has to call
        // receive itself.
        session.receive(frame(payload));
        return session.take_output();
    }
    // The reply's payload, its checksum checked.
    std::string reply(const std::string& payload) {
        const std::string out = ask(payload);
        std::vector<FrameEvent> events;
        PacketReader reader;
        reader.feed(out, events);
        EXPECT_EQ(events.size(), 1u) << out;
        // On anything but a single good packet the raw output comes back in angle brackets, so the
        // caller's comparison fails and shows what was sent.
        if (events.size() != 1 || events[0].kind != FrameEvent::Kind::Packet) return "<" + out + ">";
        return events[0].payload;
    }
    std::string run_to_stop() {
        // The limit of 100 slices turns a session that does not stop into a failed comparison
        // instead of a hang. The result is the last packet sent, or an empty string if there was
        // none.
        for (int i = 0; i < 100 && session.running(); ++i) session.run_slice();
        std::vector<FrameEvent> events;
        PacketReader reader;
        reader.feed(session.take_output(), events);
        return events.empty() ? "" : events.back().payload;
    }
    FakeTarget target;
    // Declared after the target it is built on, so it is also destroyed first.
    Session session{target};
};

TEST(RspFraming, PacketsSplitAnywhereComeOutWholeWithEscapesUndone) {
    // Holds the four framing characters and a zero byte, which is appended as a std::string
    // because a literal would end at it.
    const std::string payload = std::string("X1000,4:") + "a}#$*" + std::string(1, '\0');
    const std::string wire = frame(payload);
    // The search starts at 1 to pass the opening '$'. The first special byte after it has to be an
    // escape's '}', since a bare '#' or '$' would break the frame.
    EXPECT_EQ(wire.find_first_of("#$}*", 1), wire.find("}")) << "escaped: " << wire;
    // Cuts at 0 and at the full size are included, so one of the two feeds may carry nothing of
    // the packet. The reader has to keep a half-read body, escape or checksum between feeds.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        PacketReader reader;
        std::vector<FrameEvent> events;
        reader.feed("+" + wire.substr(0, cut), events);
        reader.feed(wire.substr(cut), events);
        ASSERT_EQ(events.size(), 1u) << cut;
        EXPECT_EQ(events[0].kind, FrameEvent::Kind::Packet);
        EXPECT_EQ(events[0].payload, payload);
    }
}

TEST(RspFraming, BrokenInputGivesItsOwnEvent) {
    struct Case {
        const char* what;
        std::string wire;
        std::vector<FrameEvent::Kind> kinds;
    };
    using K = FrameEvent::Kind;
    // The checksum is the byte sum of the body: 'g' is 0x67 and '?' is 0x3f. In "$m10$g#67" it
    // fits only if the second '$' throws away what came before. The overlong packet must give one
    // event, with no checksum error following from its "#00".
    const Case cases[] = {
        {"bad checksum", "$g#00", {K::BadChecksum}},
        {"checksum not hex", "$g#zz", {K::BadChecksum}},
        {"interrupt", "\x03", {K::Interrupt}},
        {"interrupt between packets", "$g#67\x03$?#3f", {K::Packet, K::Interrupt, K::Packet}},
        {"restart mid-packet", "$m10$g#67", {K::Packet}},
        {"overlong", "$" + std::string(kMaxPacket + 10, 'a') + "#00", {K::Overlong}},
        {"junk outside packets", "+-\xff\x01 hello", {}},
    };
    for (const auto& c : cases) {
        PacketReader reader;
        std::vector<FrameEvent> events;
        reader.feed(c.wire, events);
        std::vector<K> kinds;
        for (const auto& e : events) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
}

TEST(RspFraming, HexNumbersAreCheckedWhole) {
    EXPECT_EQ(parse_hex("8000abc"), 0x8000abcu);
    // The last one has seventeen digits, one more than 64 bits can hold; it must be refused, not
    // cut short.
    for (const char* bad : {"", "12g", "-1", "0x10", "11112222333344445"}) EXPECT_FALSE(parse_hex(bad)) << bad;
    EXPECT_EQ(from_hex("00ff7A"), (std::vector<std::uint8_t>{0, 0xff, 0x7a}));
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_EQ(to_hex_le32(0x11223344), "44332211");
}

TEST_F(SessionTest, AcknowledgesGoodPacketsAndAsksAgainForBadOnes) {
    EXPECT_EQ(ask("?").substr(0, 2), "+$");
    // The sum of "?" is 0x3f, so 00 is wrong: the session answers with '-' alone and does not act
    // on the packet.
    session.receive("$?#00");
    EXPECT_EQ(session.take_output(), "-");
    EXPECT_EQ(ask("QStartNoAckMode"), "+" + frame("OK")) << "the switch itself is still acknowledged";
    EXPECT_EQ(ask("?").front(), '$') << "no acknowledgement after the switch";
}

TEST_F(SessionTest, AnswersEachPacketKind) {
    struct Case {
        std::string packet, reply;
    };
    // The rows run in order on one target and build on each other: p1 reads what P1 wrote, the
    // third m1000 sees the bytes of M1002, and the second z0 finds its point gone. E00 answers a
    // malformed packet or a register that does not exist, E01 a request the target refused. "ry-"
    // is bytes 5 to 7 of "<memory-map/>", with 'm' for more to come.
    const Case cases[] = {
        {"?", "T05thread:1;"},
        {"p4", "44332211"},
        {"p8", "E00"},
        {"pzz", "E00"},
        {"P1=78563412", "OK"},
        {"p1", "78563412"},
        {"P9=00000000", "E00"},
        {"m1000,4", "abababab"},
        {"m10fe,4", "E01"},
        {"m1000", "E00"},
        {"M1002,2:0102", "OK"},
        {"m1000,4", "abab0102"},
        {"M1000,2:01", "E00"},
        {"X1000,0:", "OK"},
        {"Z0,8000100,2", "OK"},
        {"Z2,20000000,4", "OK"},
        {"z0,8000100,2", "OK"},
        {"z0,8000100,2", "E01"},
        {"Z7,0,0", ""},
        {"Zx", "E00"},
        {"Hg0", "OK"},
        {"qC", "QC1"},
        {"qAttached", "1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"vCont?", "vCont;c;C;s;S;t"},
        {"vMustReplyEmpty", ""},
        {"qXfer:memory-map:read::0,1000", "l<memory-map/>"},
        {"qXfer:memory-map:read::5,3", "mry-"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:zz", "E00"},
        {"vFlashErase:8000,400", "OK"},
        {"vFlashErase:9000,400", "E01"},
        {"vFlashDone", "OK"},
        {"!", "OK"},
        {"\x7f\x01junk", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.packet), c.reply) << c.packet;
    // Register values travel low byte first, so the digits 78563412 store 0x12345678.
    EXPECT_EQ(target.regs[1], 0x12345678u);
    EXPECT_EQ(target.points.size(), 1u);
    EXPECT_EQ(target.points.count({2, 0x20000000}), 1u);
    EXPECT_EQ(target.log, "erase 32768,1024;erase 36864,1024;done;");
}

TEST_F(SessionTest, RegistersTravelAllAtOnce) {
    const std::string g = reply("g");
    ASSERT_EQ(g.size(), 8u * 8);
    // Each register takes eight digits, so register 4 starts at 4 * 8 = 32.
    EXPECT_EQ(g.substr(32, 8), "44332211");
    std::string all;
    for (unsigned i = 0; i < 8; ++i) all += to_hex_le32(0xA0000000u + i);
    EXPECT_EQ(reply("G" + all), "OK");
    EXPECT_EQ(target.regs[7], 0xA0000007u);
    EXPECT_EQ(reply("G123"), "E00");
}

TEST_F(SessionTest, BinaryWritesAndFlashWritesCarryEscapedBytes) {
    // Five bytes once unescaped, though more on the wire; the 5 in the X packet counts the
    // unescaped ones.
    const std::string data = std::string("}#$*") + '\0';
    EXPECT_EQ(reply("X1010,5:" + data), "OK");
    EXPECT_EQ(reply("m1010,5"), "7d23242a00");
    EXPECT_EQ(reply("vFlashWrite:8000:" + data), "OK");
    EXPECT_EQ(target.flash[0x8000], std::vector<std::uint8_t>(data.begin(), data.end()));
}

TEST_F(SessionTest, AnXferIsReadInPiecesThatAddUp) {
    std::string document;
    // Twenty rounds are far more than the document needs; the limit keeps a session that does not
    // send 'l' from looping for ever.
    for (int i = 0; i < 20; ++i) {
        const std::string r = reply(
            "qXfer:features:read:target.xml:" +
            to_hex({static_cast<std::uint8_t>(document.size() >> 8), static_cast<std::uint8_t>(document.size())}) +
            ",400");
        ASSERT_FALSE(r.empty());
        document += r.substr(1);
        if (r[0] == 'l') break;
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(document, target.target_xml());
}

TEST_F(SessionTest, ContinueAndStepReplyWhenTheTargetStops) {
    struct Case {
        std::string packet;
        const char* log;
        Stop stop;
        std::string reply;
    };
    // In "vCont;s:1;c" the step names thread 1, so it is taken and the continue after it is not.
    // "C0b" brings a signal number, yet the target only sees a plain continue.
    const Case cases[] = {
        {"c", "cont;", Stop{}, "T05thread:1;"},
        {"s", "step;", Stop{}, "T05thread:1;"},
        {"vCont;c", "cont;", Stop{kSigSegv}, "T0bthread:1;"},
        {"vCont;s:1;c", "step;", Stop{}, "T05thread:1;"},
        {"C0b", "cont;", Stop{kSigTrap, Stop::Watch::Write, 0x20000010}, "T05watch:20000010;thread:1;"},
        {"c", "cont;", Stop{kSigTrap, Stop::Watch::Read, 0x40005410}, "T05rwatch:40005410;thread:1;"},
        {"c", "cont;", Stop{kSigTrap, Stop::Watch::Access, 4}, "T05awatch:4;thread:1;"},
    };
    for (const auto& c : cases) {
        target.log.clear();
        target.stop = c.stop;
        EXPECT_EQ(ask(c.packet), "+") << c.packet << ": no reply until the stop";
        EXPECT_TRUE(session.running());
        EXPECT_EQ(run_to_stop(), c.reply) << c.packet;
        EXPECT_EQ(target.log, c.log);
        // No slice may be run after the one that returned the stop.
        EXPECT_EQ(target.slices, target.stop_after);
        EXPECT_EQ(reply("?"), c.reply) << "the last stop is remembered";
    }
    // A resume address goes to the PC, register 15, which this target lacks.
    EXPECT_EQ(reply("c8000200"), "E00");
    EXPECT_FALSE(session.running());
}

TEST_F(SessionTest, CtrlCStopsARunningTargetWithSigint) {
    // Far more slices than run_to_stop allows, so only the interrupt can end this run.
    target.stop_after = 1000;
    ask("c");
    session.run_slice();
    session.receive("\x03");
    EXPECT_EQ(run_to_stop(), "T02thread:1;");
    EXPECT_LT(target.slices, 10);
    session.receive("\x03");  // while stopped: nothing to stop
    EXPECT_FALSE(target.interrupted);
}

TEST_F(SessionTest, PacketsWhileTheTargetRunsAreAcknowledgedAndDropped) {
    // Long enough that the run is still going while the four packets below arrive.
    target.stop_after = 5;
    ask("c");
    session.run_slice();
    for (const char* packet : {"M1000,1:00", "s", "g", "Z0,1000,2"}) EXPECT_EQ(ask(packet), "+") << packet;
    EXPECT_EQ(target.ram[0], 0xAB) << "no write to a running target";
    EXPECT_TRUE(target.points.empty());
    EXPECT_EQ(run_to_stop(), "T05thread:1;") << "the one reply is the stop's";
    EXPECT_EQ(target.log, "cont;");
    EXPECT_EQ(reply("m1000,1"), "ab") << "stopped, packets are answered again";
}

TEST_F(SessionTest, MonitorCommandsAnswerWithConsoleOutputThenOk) {
    // Sends the command as hex and joins the text of the console packets, checking that the last
    // packet is OK.
    auto monitor = [&](const std::string& command) {
        const std::string out = ask("qRcmd," + to_hex(std::vector<std::uint8_t>(command.begin(), command.end())));
        std::vector<FrameEvent> events;
        PacketReader reader;
        reader.feed(out, events);
        std::string text;
        // Console output is "O" and hex; the closing "OK" is not.
        for (const auto& e : events)
            if (e.payload.starts_with("O") && e.payload != "OK") {
                const auto bytes = from_hex(e.payload.substr(1));
                EXPECT_TRUE(bytes.has_value()) << e.payload;
                if (bytes) text.append(bytes->begin(), bytes->end());
            }
        EXPECT_EQ(events.back().payload, "OK") << command;
        return text;
    };
    EXPECT_NE(monitor("reset halt").find("reset vector"), std::string::npos);
    EXPECT_NE(monitor("reset").find("reset vector"), std::string::npos);
    // Both forms reset the target once, and neither resumes it.
    EXPECT_EQ(target.log, "reset;reset;");
    EXPECT_NE(monitor("help").find("reset halt"), std::string::npos);
    EXPECT_NE(monitor("frobnicate").find("unknown monitor command 'frobnicate'"), std::string::npos);
    EXPECT_EQ(target.log, "reset;reset;");
    EXPECT_EQ(reply("qRcmd,zz"), "E00");
}

TEST_F(SessionTest, DetachAndKillEndTheSession) {
    EXPECT_EQ(reply("D"), "OK");
    EXPECT_EQ(session.end(), Session::End::Detached);
    EXPECT_EQ(target.log, "detach;");
    // The first session has ended, so the kill needs a new one. It shares the target, whose log
    // therefore still starts with "detach;".
    Session other(target);
    other.receive(frame("k"));
    EXPECT_EQ(other.take_output(), "+") << "a kill has no reply";
    EXPECT_EQ(other.end(), Session::End::Killed);
    EXPECT_EQ(target.log, "detach;kill;");
}

TEST_F(SessionTest, RandomBytesAndMangledPacketsNeverBreakIt) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::string seeds[] = {"m1000,4",
                                 "M1000,2:0102",
                                 "X1000,2:ab",
                                 "Z2,1000,4",
                                 "qXfer:features:read:target.xml:0,10",
                                 "vFlashWrite:8000:ab",
                                 "P1=00",
                                 "G00",
                                 "qRcmd,7265",
                                 "vCont;s",
                                 "c"};
    for (int round = 0; round < 3000; ++round) {
        std::string wire;
        // Odd rounds damage a valid payload and then frame it with a correct checksum, so that it
        // gets past the framing to the packet handlers. Even rounds send up to 39 raw bytes, which
        // mostly exercise the reader.
        if (round % 2) {
            std::string p = seeds[rng() % std::size(seeds)];
            for (int k = 0; k < 3 && !p.empty(); ++k) p[rng() % p.size()] = static_cast<char>(rng());
            // Half of the damaged payloads are also cut, possibly down to nothing.
            if (rng() % 2) p.resize(rng() % (p.size() + 1));
            wire = frame(p);
        } else {
            for (auto n = rng() % 40; n > 0; --n) wire.push_back(static_cast<char>(rng()));
        }
        session.receive(wire);
        session.run_slice();
        (void)session.take_output();
        if (session.end() != Session::End::None) break;
    }
    // Still answering (unless a mangled packet happened to be a kill or detach).
    if (session.end() == Session::End::None) {
        while (session.running()) session.run_slice();
        (void)session.take_output();
        session.receive("$#00");  // an empty packet with a bad sum ends any half-read one
        (void)session.take_output();
        // Only the length is checked, because a damaged P or G packet may have changed the
        // register.
        EXPECT_EQ(reply("p4").size(), 8u);
    }
}

// The payload of the one packet on the wire, checked as a debugger reads it:
// inside the body '$', '#' and '*' never appear and '}' only escapes the byte
// after it; the checksum is over the body as sent.
std::string read_wire(const std::string& wire) {
    const auto start = wire.find('$');
    if (start == std::string::npos) return "<no packet: " + wire + ">";
    std::string payload;
    std::uint8_t sum = 0;
    std::size_t i = start + 1;
    for (; i < wire.size() && wire[i] != '#'; ++i) {
        const char c = wire[i];
        // Summed before unescaping, so an escape adds both its '}' and the changed byte after it.
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        if (c == '$' || c == '*') return "<unescaped '" + std::string(1, c) + "' in: " + wire + ">";
        if (c == '}') {
            // Stepping onto the escaped byte here keeps the loop from judging it as a framing
            // byte.
            if (++i == wire.size()) return "<escape at the end: " + wire + ">";
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(wire[i]));
            payload.push_back(static_cast<char>(wire[i] ^ 0x20));
        } else {
            payload.push_back(c);
        }
    }
    // The '#' and two digits must end the wire exactly. This test also comes first to keep stoul
    // from an empty string when no '#' was found, as i is then already the size.
    if (i + 3 != wire.size() || std::stoul(wire.substr(i + 1), nullptr, 16) != sum)
        return "<body ends early or its checksum is wrong: " + wire + ">";
    return payload;
}

TEST_F(SessionTest, RepliesEscapeTheFramingBytesWhereverTheyCome) {
    const std::string special = "#$}*";
    // Offset 0x10 puts the four bytes at address 0x1010.
    std::copy(special.begin(), special.end(), target.ram.begin() + 0x10);
    target.xml = "<target><!-- " + special + special + " --></target>";
    struct Case {
        std::string packet, payload;
    };
    // The m reply is hex and needs no escaping, while x sends 'b' and raw bytes. The 7 bytes from
    // 0x100e are two of filler, the four special ones and one more of filler. In the document the
    // special bytes start at 8 + 5 = 13, or 0xd; the 6 asked for count document bytes, not the
    // longer escaped form.
    const Case cases[] = {
        {"m1010,4", "23247d2a"},
        {"x1010,4", "b" + special},
        {"x100e,7", "b\xab\xab" + special + "\xab"},
        {"qXfer:features:read:target.xml:0,1000", "l" + target.xml},
        {"qXfer:features:read:target.xml:d,6", "m" + special + "#$"},
    };
    for (const auto& c : cases) {
        const std::string wire = ask(c.packet);
        ASSERT_EQ(wire.front(), '+') << c.packet;
        EXPECT_EQ(read_wire(wire.substr(1)), c.payload) << c.packet;
    }
    // Starts on the last valid byte and ends one past the window, so no part of it is sent.
    EXPECT_EQ(reply("x10ff,2"), "E01");
    EXPECT_NE(reply("qSupported").find(";binary-upload+"), std::string::npos);
}

TEST_F(SessionTest, StopRepliesCarryTheRegistersTheTargetExpedites) {
    target.expedited = {1, 7, 99};  // one it does not have is left out
    // Register numbers are two hex digits and the values go low byte first: register 7,
    // 0x08000101, becomes 01010008.
    EXPECT_EQ(reply("?"), "T0501:01000000;07:01010008;thread:1;");
    target.stop = Stop{kSigTrap, Stop::Watch::Write, 0x1004};
    ask("c");
    EXPECT_EQ(run_to_stop(), "T0501:01000000;07:01010008;watch:1004;thread:1;");
}

TEST_F(SessionTest, RangeSteppingIsOfferedAndTakenOnlyWhereTheTargetCan) {
    EXPECT_EQ(reply("vCont;r1000,1010"), "E00");
    target.ranges = true;
    EXPECT_EQ(reply("vCont?"), "vCont;c;C;s;S;t;r");
    // No end, no start, and a start that is not hex. The empty log below shows that none of them
    // resumed the target.
    for (const char* bad : {"vCont;r1000", "vCont;r,10", "vCont;rzz,10:1"}) EXPECT_EQ(reply(bad), "E00") << bad;
    EXPECT_EQ(target.log, "");
    EXPECT_EQ(ask("vCont;r1000,1010:1;c"), "+");
    EXPECT_EQ(run_to_stop(), "T05thread:1;");
    // 0x1000 and 0x1010 in decimal; the "c" after the range is for other threads and must not
    // reach the target.
    EXPECT_EQ(target.log, "range 4096-4112;");
}

TEST_F(SessionTest, ACtrlCThatFindsTheTargetStoppedStopsTheNextResume) {
    // It crossed the stop reply, or came between the steps of a "next":
    // the next resume stops at once, without running the target.
    target.stop_after = 1;
    ask("s");
    EXPECT_EQ(run_to_stop(), "T05thread:1;");
    session.receive("\x03");
    EXPECT_FALSE(target.interrupted) << "nothing runs to be stopped";
    // The kept Ctrl-C is answered at once with signal 2. That uses it up, so the continue below
    // runs normally.
    EXPECT_EQ(reply("s"), "T02thread:1;");
    EXPECT_EQ(target.log, "step;") << "the second step never reached the target";
    EXPECT_EQ(ask("c"), "+") << "answered once";
    EXPECT_EQ(run_to_stop(), "T05thread:1;");

    // One that comes during a step the target ends by itself is kept too.
    target.stop_after = 1;
    // Both arrive in one receive: the step has already started the run when the Ctrl-C is read, so
    // this one does go to the target.
    session.receive(frame("s") + "\x03");
    EXPECT_EQ(run_to_stop(), "T02thread:1;") << "this fake stops with SIGINT when interrupted";
    target.log.clear();
    EXPECT_EQ(ask("c"), "+") << "a stop with SIGINT answered it";
    EXPECT_EQ(target.log, "cont;");
}

TEST_F(SessionTest, InExtendedModeRunKillAndRestartResetTheTargetAndTheSessionStays) {
    EXPECT_EQ(reply("!"), "OK");
    EXPECT_EQ(reply("vRun;2f746d702f612e656c66"), "T05thread:1;");
    EXPECT_EQ(target.log, "kill;");
    EXPECT_EQ(reply("vKill;1"), "OK");
    EXPECT_EQ(ask("R00"), "+") << "a restart has no reply";
    EXPECT_EQ(ask("k"), "+");
    // One kill each for vRun, vKill, R and k, in that order.
    EXPECT_EQ(target.log, "kill;kill;kill;kill;");
    EXPECT_EQ(session.end(), Session::End::None);
    EXPECT_EQ(reply("?"), "T05thread:1;");

    // Extended mode belongs to the session that received "!", not to the target, so a new session
    // on the same target starts without it.
    Session plain(target);
    plain.receive(frame("vKill;1"));
    EXPECT_EQ(plain.end(), Session::End::Killed) << "outside extended mode a kill ends it";
}

}  // namespace
}  // namespace tw::gdb
