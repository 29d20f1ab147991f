// The register description file holds every block of the chip at its base,
// and in each every register of the model behind it, at its offset, with its
// reset value and each field at its bits with its access, and nothing else.
// (Its form by the schema's rules is checked on the built file by
// tests/scripts/check_svd.py.)
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "chip/stm32f103c8.h"
#include "core/format.h"
#include "periph/afio.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/rcc.h"
#include "periph/timer.h"
#include "periph/usart.h"
#include "svd_writer.h"

namespace tw {
namespace {

// The text of the element that starts at the first `<tag>` holding
// `<name>NAME</name>` as its first child, from `from` on; empty when none.
std::string element(const std::string& text, const std::string& tag, std::string_view name, std::size_t from = 0) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = text.find(open, from); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::size_t name_at = text.find_first_not_of(" \n", at + open.size());
        if (text.compare(name_at, 6 + name.size() + 7, "<name>" + std::string(name) + "</name>") != 0) continue;
        const std::size_t end = text.find(close, at);
        return text.substr(at, end + close.size() - at);
    }
    return {};
}

// A manual's name as an SVD identifier: I2C's "F/S" is "F_S".
std::string identifier(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/') c = '_';
    return out;
}

std::string tagged(const std::string& tag, const std::string& value) {
    return "<" + tag + ">" + value + "</" + tag + ">";
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char* access_name(Access access) {
    switch (access) {
        case Access::rw:
        case Access::rc_w0:
        case Access::rc_w1: return "read-write";
        case Access::r:
        case Access::rc_r: return "read-only";
        case Access::w: return "write-only";
    }
    return "";
}

TEST(Svd, EveryModelledRegisterOfEveryBlockAtItsAddressWithItsFields) {
    std::ostringstream out;
    write_svd(out, kStm32f103c8);
    const std::string svd = out.str();

    EXPECT_EQ(count(svd, "<peripheral>"), kStm32f103c8.blocks.size());
    for (const BlockDescription& block : kStm32f103c8.blocks) {
        SCOPED_TRACE(std::string(block.name));
        const std::string peripheral = element(svd, "peripheral", block.name);
        ASSERT_FALSE(peripheral.empty());
        EXPECT_NE(peripheral.find(tagged("baseAddress", hex(block.base))), std::string::npos);
        EXPECT_NE(peripheral.find(tagged("size", hex(block.size))), std::string::npos);

        const std::span<const Register> table = register_table(block.model);
        ASSERT_FALSE(table.empty());
        EXPECT_EQ(count(peripheral, "<register>"), table.size());
        for (const Register& reg : table) {
            SCOPED_TRACE(std::string(reg.name));
            const std::string text = element(peripheral, "register", reg.name);
            ASSERT_FALSE(text.empty());
            EXPECT_NE(text.find(tagged("addressOffset", hex(reg.offset))), std::string::npos);
            EXPECT_NE(text.find(tagged("resetValue", hex(reg.reset))), std::string::npos);
            EXPECT_EQ(count(text, "<field>"), reg.fields.count);
            for (const Field& f : reg.fields) {
                SCOPED_TRACE(std::string(f.name));
                const std::string field = element(text, "field", identifier(f.name));
                ASSERT_FALSE(field.empty());
                EXPECT_NE(field.find(tagged("bitOffset", std::to_string(f.lsb))), std::string::npos);
                EXPECT_NE(field.find(tagged("bitWidth", std::to_string(f.width))), std::string::npos);
                EXPECT_NE(field.find(tagged("access", access_name(f.access))), std::string::npos);
                // What a write of 0 or a read does to a flag, for the view to show.
                EXPECT_EQ(field.find("zeroToClear") != std::string::npos, f.access == Access::rc_w0);
                EXPECT_EQ(field.find("oneToClear") != std::string::npos, f.access == Access::rc_w1);
                EXPECT_EQ(field.find("<readAction>clear") != std::string::npos, f.access == Access::rc_r);
                EXPECT_EQ(field.find("not modelled") != std::string::npos, f.unmodelled != nullptr);
            }
        }
    }
}

TEST(Svd, ARegisterIsReadOnlyOrWriteOnlyOnlyWhenAllItsFieldsAre) {
    std::ostringstream out;
    write_svd(out, kStm32f103c8);
    const std::string gpioa = element(out.str(), "peripheral", "GPIOA");
    const auto access_of = [&](std::string_view reg) {
        const std::string text = element(gpioa, "register", reg);
        const std::size_t at = text.find("<access>");
        return text.substr(at, text.find("</access>", at) - at);
    };
    EXPECT_EQ(access_of("IDR"), "<access>read-only");
    EXPECT_EQ(access_of("BSRR"), "<access>write-only");
    EXPECT_EQ(access_of("CRL"), "<access>read-write");
    const std::string usart2 = element(out.str(), "peripheral", "USART2");
    // SR mixes read-only flags with flags cleared by writing 0.
    const std::string sr = element(usart2, "register", "SR");
    EXPECT_EQ(sr.substr(sr.find("<access>"), 28), "<access>read-write</access>\n");
}

}  // namespace
}  // namespace tw
