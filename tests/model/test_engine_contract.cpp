// What the core (core/cpu.h) relies on from its engine (core/engine.h), run
// against UnicornEngine. Another engine passes these by changing make_engine
// alone: registers round-trip, a block event per block, peripheral accesses
// routed with their size, bad accesses reported with their address, stops
// from inside events leaving the PC where the core expects it, stop
// addresses, watched RAM, core events and dropped translations.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/engine.h"
#include "core/unicorn_engine.h"

namespace tw {
namespace {

constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kPeriph = 0x40000000;
constexpr std::uint32_t kFlashSize = 0x10000, kRamSize = 0x5000, kPeriphSize = 0x1000;

struct Event {
    std::string what;
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t value;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.what << "@" << std::hex << e.address << "/" << std::dec << e.size << "=" << e.value;
}

// Records what the engine reports, and stops it where a test asks.
class Recorder : public EngineClient {
public:
    Engine* engine = nullptr;
    std::vector<Event> events;
    bool record_blocks = true;
    unsigned stop_at_block_number = 0;  // 1-based; 0: never
    std::uint32_t stop_before = 0;      // an instruction hooked for Debug
    std::uint32_t next_read = 0;

    std::function<void(std::uint32_t)> on_block;  // run at each block event, before it is recorded

    void block_entered(std::uint32_t address, std::uint32_t size) override {
        if (on_block) on_block(address);
        ++blocks_;
        if (record_blocks) events.push_back({"block", address, size, 0});
        if (blocks_ == stop_at_block_number) engine->stop_before_block(address);
    }
    void instruction(CodeHook why, std::uint32_t address) override {
        if (why == CodeHook::Debug && address == stop_before) engine->stop();
        if (why == CodeHook::Trace) events.push_back({"insn", address, 0, 0});
    }
    void memory_access(bool write, std::uint32_t address, unsigned size, std::uint32_t value) override {
        events.push_back({write ? "ram-write" : "ram-read", address, size, write ? value : 0});
    }
    std::uint32_t peripheral_read(std::uint32_t address, unsigned size) override {
        events.push_back({"periph-read", address, size, next_read});
        return next_read;
    }
    void peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) override {
        events.push_back({"periph-write", address, size, value});
    }
    void bad_access(const BadAccess& a) override {
        static const char* const kOps[] = {"read", "write", "fetch"};
        events.push_back(
            {std::string("bad-") + kOps[a.op] + (a.unmapped ? "-unmapped" : "-protected"), a.address, a.size, 0});
    }
    void core_event(CoreEvent event) override {
        events.push_back({"core", 0, 0, static_cast<std::uint32_t>(event)});
        engine->stop();
    }

    std::vector<Event> only(const std::string& what) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.what.starts_with(what)) out.push_back(e);
        return out;
    }

private:
    unsigned blocks_ = 0;
};

std::unique_ptr<Engine> make_engine(EngineClient& client, const EngineLayout& layout, Diagnostics& diag) {
    return std::make_unique<UnicornEngine>(client, layout, diag, true);
}

class EngineContract : public ::testing::Test {
protected:
    EngineContract() : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0), diag_(diag_text_) {
        EngineLayout layout;
        constexpr unsigned kCode = EngineRegion::Read | EngineRegion::Execute;
        layout.regions = {{kFlash, flash_.data(), kFlashSize, kCode},
                          {kRam, ram_.data(), kRamSize, kCode | EngineRegion::Write}};
        layout.peripheral_base = kPeriph;
        layout.peripheral_size = kPeriphSize;
        engine_ = make_engine(client_, layout, diag_);
        client_.engine = engine_.get();
    }

    // Thumb halfwords into flash from its start, then a branch to itself
    // that the run stops in front of.
    std::uint32_t program(std::initializer_list<std::uint16_t> code) {
        std::uint32_t at = 0;
        for (std::uint16_t hw : code) {
            std::memcpy(&flash_[at], &hw, 2);
            at += 2;
        }
        const std::uint16_t park = 0xE7FE;  // b .
        std::memcpy(&flash_[at], &park, 2);
        engine_->set_stop_addresses({kFlash + at});
        engine_->drop_translations(kFlash, kFlash + kFlashSize);
        return kFlash + at;
    }

    std::vector<std::uint8_t> flash_, ram_;
    std::ostringstream diag_text_;
    Diagnostics diag_;
    Recorder client_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(EngineContract, RegistersRoundTrip) {
    const Reg regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3,  Reg::R4,  Reg::R5,  Reg::R6,
                        Reg::R7, Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::LR};
    std::uint32_t value = 0x13579BDF;
    for (Reg r : regs) engine_->set_reg(r, value += 0x01010101);
    engine_->set_reg(Reg::SP, 0x20004FF0);
    engine_->set_reg(Reg::PC, 0x08000100);
    value = 0x13579BDF;
    for (Reg r : regs) EXPECT_EQ(engine_->reg(r), value += 0x01010101) << static_cast<int>(r);
    EXPECT_EQ(engine_->reg(Reg::SP), 0x20004FF0u);
    EXPECT_EQ(engine_->reg(Reg::MSP), 0x20004FF0u);  // thread mode on the main stack
    EXPECT_EQ(engine_->reg(Reg::PC), 0x08000100u);
}

// From inside an event the registers are the running code's, and what the
// client writes there is what the code goes on with.
TEST_F(EngineContract, RegistersSeenAndSetFromAnEventAreTheRunningCodes) {
    const std::uint32_t park = program({
        0x2007,  // movs r0, #7
        0x2100,  // movs r1, #0
        0x2807,  // cmp r0, #7
        0xD0FF,  // beq next (the block ends)
        0x1C1A,  // next: adds r2, r3, #0
        0x6022,  // str r2, [r4]
    });
    engine_->set_reg(Reg::R1, 0x1111);
    engine_->set_reg(Reg::SP, 0x20004FF0);
    std::array<std::uint32_t, 3> seen{};
    client_.on_block = [&](std::uint32_t address) {
        if (address != kFlash + 8) return;
        const std::array<Reg, 3> which = {Reg::R0, Reg::SP, Reg::R1};
        engine_->read_registers(which, seen);
        engine_->set_reg(Reg::R3, 0xC0FFEE);
        const std::array<Reg, 2> set = {Reg::R4, Reg::LR};
        const std::array<std::uint32_t, 2> values = {kRam + 0x10, 0x0800'0201};
        engine_->write_registers(set, values);
    };
    ASSERT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), park);
    EXPECT_EQ(seen, (std::array<std::uint32_t, 3>{7, 0x20004FF0, 0}));
    std::uint32_t stored = 0;
    std::memcpy(&stored, &ram_[0x10], 4);
    EXPECT_EQ(stored, 0xC0FFEEu);
    EXPECT_EQ(engine_->reg(Reg::R2), 0xC0FFEEu);
    EXPECT_EQ(engine_->reg(Reg::LR), 0x0800'0201u);
}

TEST_F(EngineContract, EachBlockIsReportedBeforeItRunsAndAStopAddressEndsTheRun) {
    const std::uint32_t park = program({
        0x2003,  // movs r0, #3
        0x3801,  // loop: subs r0, #1
        0xD1FD,  // bne loop
    });
    const Engine::Outcome out = engine_->run(kFlash);
    EXPECT_EQ(out.kind, Engine::Outcome::Stopped) << out.error;
    EXPECT_EQ(engine_->reg(Reg::R0), 0u);
    EXPECT_EQ(engine_->reg(Reg::PC), park);
    EXPECT_EQ(client_.events,
              (std::vector<Event>{{"block", kFlash, 6, 0}, {"block", kFlash + 2, 4, 0}, {"block", kFlash + 2, 4, 0}}));
    // Started on a stop address, a run runs nothing.
    client_.events.clear();
    EXPECT_EQ(engine_->run(park).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), park);
    EXPECT_TRUE(client_.events.empty());
}

// A client that offers its block entry as a plain function hears each block
// through it, as block_entered would have told it, and nothing through
// block_entered itself.
class PlainEntryRecorder : public Recorder {
public:
    unsigned virtual_calls = 0;
    void block_entered(std::uint32_t, std::uint32_t) override { ++virtual_calls; }
    BlockEntry block_entry() const override {
        return [](void*, std::uint64_t address, std::uint32_t size, void* client) {
            static_cast<PlainEntryRecorder*>(static_cast<EngineClient*>(client))
                ->Recorder::block_entered(static_cast<std::uint32_t>(address), size);
        };
    }
};

TEST_F(EngineContract, APlainBlockEntryHearsTheBlocksBlockEnteredWould) {
    const std::uint32_t park = program({0x2003, 0x3801, 0xD1FD});  // as above
    const std::vector<Event> virtual_blocks = [&] {
        engine_->run(kFlash);
        return client_.events;
    }();
    PlainEntryRecorder plain;
    EngineLayout layout;
    constexpr unsigned kCode = EngineRegion::Read | EngineRegion::Execute;
    layout.regions = {{kFlash, flash_.data(), kFlashSize, kCode},
                      {kRam, ram_.data(), kRamSize, kCode | EngineRegion::Write}};
    const std::unique_ptr<Engine> engine = make_engine(plain, layout, diag_);
    plain.engine = engine.get();
    engine->set_stop_addresses({park});
    plain.stop_at_block_number = 3;
    EXPECT_EQ(engine->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine->reg(Reg::PC), kFlash + 2);  // its stop, as from block_entered
    EXPECT_EQ(engine->reg(Reg::R0), 1u);
    plain.events.clear();
    plain.stop_at_block_number = 0;
    engine->set_reg(Reg::R0, 3);
    EXPECT_EQ(engine->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(plain.events, virtual_blocks);
    EXPECT_EQ(plain.virtual_calls, 0u);
}

TEST_F(EngineContract, AStopFromABlockEventLeavesThePcOnThatBlock) {
    program({0x2003, 0x3801, 0xD1FD});  // as above
    client_.stop_at_block_number = 3;   // the loop's second round
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), kFlash + 2);
    EXPECT_EQ(engine_->reg(Reg::R0), 1u);  // two rounds ran, the third did not
    // With an instruction hook in place too (the library then keeps its
    // PC per instruction).
    engine_->hook_code(CodeHook::Trace, 0, 0);
    engine_->drop_translations(kFlash, kFlash + kFlashSize);
    client_.events.clear();
    client_.stop_at_block_number = 6;  // the third of this run
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), kFlash + 2);
    EXPECT_EQ(engine_->reg(Reg::R0), 1u);
    const std::vector<Event> ran = {{"insn", kFlash, 0, 0},
                                    {"insn", kFlash + 2, 0, 0},
                                    {"insn", kFlash + 4, 0, 0},
                                    {"insn", kFlash + 2, 0, 0},
                                    {"insn", kFlash + 4, 0, 0}};
    EXPECT_EQ(client_.only("insn"), ran);
}

TEST_F(EngineContract, AStopFromAnInstructionEventComesBeforeThatInstruction) {
    program({
        0x2001,  // movs r0, #1
        0x2102,  // movs r1, #2
        0x2203,  // movs r2, #3
    });
    engine_->set_reg(Reg::R1, 0);
    engine_->set_reg(Reg::R2, 0);
    const Engine::Hook hook = engine_->hook_code(CodeHook::Debug, kFlash, kFlash + 0x100);
    client_.stop_before = kFlash + 2;
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), kFlash + 2);
    EXPECT_EQ(engine_->reg(Reg::R0), 1u);
    EXPECT_EQ(engine_->reg(Reg::R1), 0u);
    // Without the hook (and its translations dropped) the rest runs.
    engine_->remove_hook(hook);
    engine_->drop_translations(kFlash, kFlash + kFlashSize);
    EXPECT_EQ(engine_->run(kFlash + 2).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::R1), 2u);
    EXPECT_EQ(engine_->reg(Reg::R2), 3u);
}

// A sleep done from the event before a WFI: the WFI does not run, and the
// run ends with the PC past it, where the core goes on when it wakes.
TEST_F(EngineContract, AStopAtAnotherPcFromAnInstructionEventEndsTheRunThere) {
    struct StopAt : Recorder {
        std::uint32_t before = 0, pc = 0;
        void instruction(CodeHook why, std::uint32_t address) override {
            if (why == CodeHook::Debug && address == before) engine->stop_at(pc);
        }
    } client;
    EngineLayout layout;
    constexpr unsigned kCode = EngineRegion::Read | EngineRegion::Execute;
    layout.regions = {{kFlash, flash_.data(), kFlashSize, kCode}};
    engine_ = make_engine(client, layout, diag_);
    client.engine = engine_.get();
    program({
        0x2001,  // movs r0, #1
        0x2102,  // movs r1, #2
        0x2203,  // movs r2, #3
    });
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2}) engine_->set_reg(r, 0);
    engine_->hook_code(CodeHook::Debug, kFlash, kFlash + 0x100);
    client.before = kFlash + 2;
    client.pc = kFlash + 4;
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::PC), kFlash + 4);
    EXPECT_EQ(engine_->reg(Reg::R0), 1u);
    EXPECT_EQ(engine_->reg(Reg::R1), 0u);
    EXPECT_EQ(engine_->reg(Reg::R2), 0u);
    engine_.reset();
}

TEST_F(EngineContract, PeripheralAccessesReachTheClientWithAddressAndSize) {
    program({
        0x6811,  // ldr  r1, [r2]
        0x8893,  // ldrh r3, [r2, #4]
        0x7994,  // ldrb r4, [r2, #6]
        0x6091,  // str  r1, [r2, #8]
        0x7254,  // strb r4, [r2, #9]
        0x8193,  // strh r3, [r2, #12]
    });
    engine_->set_reg(Reg::R2, kPeriph + 0x800);
    client_.record_blocks = false;
    client_.next_read = 0xCAFEF00D;
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    const std::uint32_t at = kPeriph + 0x800;
    // A narrow read hands back only its bytes.
    EXPECT_EQ(client_.events, (std::vector<Event>{{"periph-read", at, 4, 0xCAFEF00D},
                                                  {"periph-read", at + 4, 2, 0xCAFEF00D},
                                                  {"periph-read", at + 6, 1, 0xCAFEF00D},
                                                  {"periph-write", at + 8, 4, 0xCAFEF00D},
                                                  {"periph-write", at + 9, 1, 0x0D},
                                                  {"periph-write", at + 12, 2, 0xF00D}}));
    EXPECT_EQ(engine_->reg(Reg::R3), 0xF00Du);
    EXPECT_EQ(engine_->reg(Reg::R4), 0x0Du);
}

TEST_F(EngineContract, BadAccessesAreReportedWithTheirAddressAndEndTheRun) {
    struct Case {
        const char* name;
        std::uint16_t insn;
        std::uint32_t base;
        Event expected;
    };
    const Case cases[] = {
        {"load from nothing", 0x6851 /* ldr r1, [r2, #4] */, 0x30000000, {"bad-read-unmapped", 0x30000004, 4, 0}},
        {"store to nothing", 0x8051 /* strh r1, [r2, #2] */, 0x30000000, {"bad-write-unmapped", 0x30000002, 2, 0}},
        {"store to flash", 0x7011 /* strb r1, [r2] */, kFlash + 0x400, {"bad-write-protected", kFlash + 0x400, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program({0x2005 /* movs r0, #5 */, c.insn, 0x2007 /* movs r0, #7 */});
        engine_->set_reg(Reg::R2, c.base);
        engine_->set_reg(Reg::PC, kFlash);
        client_.events.clear();
        client_.record_blocks = false;
        const Engine::Outcome out = engine_->run(kFlash);
        EXPECT_NE(out.kind, Engine::Outcome::UndefinedInstruction);
        EXPECT_EQ(client_.events, std::vector<Event>{c.expected});
        EXPECT_EQ(engine_->reg(Reg::R0), 5u);  // nothing after the fault ran
        EXPECT_LE(engine_->reg(Reg::PC), kFlash + 2);
    }
    // A branch into nothing is a fetch from there.
    program({0x4710 /* bx r2 */});
    engine_->set_reg(Reg::R2, 0x30000101);
    client_.events.clear();
    engine_->run(kFlash);
    ASSERT_EQ(client_.events.size(), 1u);
    EXPECT_EQ(client_.events[0].what, "bad-fetch-unmapped");
    EXPECT_EQ(client_.events[0].address, 0x30000100u);
}

TEST_F(EngineContract, WatchedRamAccessesAreReportedAndOthersAreNot) {
    program({
        0x6011,  // str r1, [r2]       watched
        0x6051,  // str r1, [r2, #4]   not
        0x6893,  // ldr r3, [r2, #8]   watched
    });
    engine_->set_reg(Reg::R1, 0x12345678);
    engine_->set_reg(Reg::R2, kRam + 0x100);
    engine_->watch_memory(kRam + 0x100, kRam + 0x103);
    engine_->watch_memory(kRam + 0x108, kRam + 0x10B);
    client_.record_blocks = false;
    EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(client_.events,
              (std::vector<Event>{{"ram-write", kRam + 0x100, 4, 0x12345678}, {"ram-read", kRam + 0x108, 4, 0}}));
    std::uint32_t word = 0;
    ASSERT_TRUE(engine_->read(kRam + 0x104, &word, 4));
    EXPECT_EQ(word, 0x12345678u);
}

TEST_F(EngineContract, CoreEventsAreReportedWhereTheCoreRaisedThem) {
    struct Case {
        std::uint16_t insn;
        CoreEvent event;
        std::uint32_t pc;  // where the engine leaves it
    };
    const Case cases[] = {
        {0xDF05 /* svc #5 */, CoreEvent::Svc, kFlash + 4},
        {0xBE01 /* bkpt #1 */, CoreEvent::Breakpoint, kFlash + 2},
    };
    for (const Case& c : cases) {
        program({0x2000 /* movs r0, #0 */, c.insn, 0x2001 /* movs r0, #1 */});
        client_.events.clear();
        client_.record_blocks = false;
        engine_->run(kFlash);
        EXPECT_EQ(client_.events, (std::vector<Event>{{"core", 0, 0, static_cast<std::uint32_t>(c.event)}}));
        EXPECT_EQ(engine_->reg(Reg::PC), c.pc);
        EXPECT_EQ(engine_->reg(Reg::R0), 0u);
    }
}

// An exception entered or returned from inside an event: the PC set there
// is where the run goes on, and what was reported does not run.
TEST_F(EngineContract, APcSetFromAnEventIsWhereTheRunGoesOn) {
    constexpr std::uint32_t kElsewhere = kFlash + 0x100;
    const std::uint16_t elsewhere[] = {0x2307 /* movs r3, #7 */, 0xE7FE /* b . */};
    const auto place_elsewhere = [&] {
        std::memcpy(&flash_[kElsewhere - kFlash], elsewhere, sizeof elsewhere);
        engine_->set_stop_addresses({kFlash + 6, kElsewhere + 2});
        engine_->drop_translations(kFlash, kFlash + kFlashSize);
    };
    struct Redirect : Recorder {
        std::uint32_t from = 0;  // the block or instruction at which the PC is set
        bool on_core_event = false;
        void block_entered(std::uint32_t address, std::uint32_t size) override {
            Recorder::block_entered(address, size);
            if (address == from) engine->set_reg(Reg::PC, kElsewhere);
        }
        void instruction(CodeHook why, std::uint32_t address) override {
            if (why == CodeHook::Debug && address == from) engine->set_reg(Reg::PC, kElsewhere);
        }
        void core_event(CoreEvent event) override {
            events.push_back({"core", 0, 0, static_cast<std::uint32_t>(event)});
            if (on_core_event) engine->set_reg(Reg::PC, kElsewhere);
        }
    };
    struct Case {
        const char* what;
        std::uint32_t block, insn;  // where the PC is set (0: not there)
        bool core_event;
        std::uint32_t r0, r1;  // as the code before leaves them
    };
    const Case cases[] = {
        {"from a block event", kFlash, 0, false, 0, 0},
        {"from an instruction event", 0, kFlash + 2, false, 1, 0},
        {"from an exception return", 0, 0, true, 1, 0xFFFFFFF9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Redirect client;
        EngineLayout layout;
        constexpr unsigned kCode = EngineRegion::Read | EngineRegion::Execute;
        layout.regions = {{kFlash, flash_.data(), kFlashSize, kCode},
                          {kRam, ram_.data(), kRamSize, kCode | EngineRegion::Write}};
        std::unique_ptr<Engine> engine = make_engine(client, layout, diag_);
        client.engine = engine.get();
        client.from = c.block ? c.block : c.insn;
        client.on_core_event = c.core_event;
        engine_ = std::move(engine);
        // movs r0, #1; ldr r1, =0xFFFFFFF9 (movs r1, #0 where no return is asked); bx r1
        const std::uint16_t code[] = {0x2001, c.core_event ? std::uint16_t{0x4901} : std::uint16_t{0x2100}, 0x4708};
        std::memcpy(&flash_[0], code, sizeof code);
        const std::uint32_t exc_return = 0xFFFFFFF9;
        std::memcpy(&flash_[8], &exc_return, 4);
        place_elsewhere();
        if (c.insn) engine_->hook_code(CodeHook::Debug, kFlash, kFlash + 0x10);
        for (Reg r : {Reg::R0, Reg::R1, Reg::R3}) engine_->set_reg(r, 0);
        EXPECT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
        EXPECT_EQ(engine_->reg(Reg::PC), kElsewhere + 2);
        EXPECT_EQ(engine_->reg(Reg::R3), 7u);
        EXPECT_EQ(engine_->reg(Reg::R0), c.r0);
        EXPECT_EQ(engine_->reg(Reg::R1), c.r1);
        if (c.core_event) {
            EXPECT_EQ(client.only("core"),
                      (std::vector<Event>{{"core", 0, 0, static_cast<std::uint32_t>(CoreEvent::ExceptionReturn)}}));
        }
        engine_.reset();
    }
}

TEST_F(EngineContract, DroppedTranslationsRunTheCodeAsRewritten) {
    const std::uint32_t park = program({0x2001 /* movs r0, #1 */});
    ASSERT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    ASSERT_EQ(engine_->reg(Reg::R0), 1u);
    const std::uint16_t movs_r0_2 = 0x2002;
    std::memcpy(&flash_[0], &movs_r0_2, 2);  // behind the engine's back, as a debugger's load does
    engine_->drop_translations(kFlash, kFlash + 2);
    ASSERT_EQ(engine_->run(kFlash).kind, Engine::Outcome::Stopped);
    EXPECT_EQ(engine_->reg(Reg::R0), 2u);
    EXPECT_EQ(engine_->reg(Reg::PC), park);
    // Memory the engine maps reads and writes through; nothing else does.
    const std::uint32_t word = 0xA5A55A5A;
    ASSERT_TRUE(engine_->write(kRam + 0x10, &word, 4));
    EXPECT_EQ(std::memcmp(&ram_[0x10], &word, 4), 0);
    std::uint32_t back = 0;
    EXPECT_FALSE(engine_->read(0x30000000, &back, 4));
    EXPECT_FALSE(engine_->write(0x30000000, &word, 4));
}

}  // namespace
}  // namespace tw
