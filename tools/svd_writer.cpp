/*
 * Turns a chip description into a CMSIS-SVD document, streamed as text from top to bottom with no
 * tree held in memory. write_svd walks the chip's blocks; each block's model picks a register
 * table, whose registers and fields nested helpers write in table order. The tables belong to the
 * peripheral classes themselves, so a register changed there changes here without an edit. A new
 * model needs a case in both switches over Model. The helpers share no state, so the order of the
 * calls alone makes the document well formed.
 */
#include "svd_writer.h"

#include <cctype>
#include <string>
#include <string_view>

#include "core/format.h"
#include "periph/afio.h"
#include "periph/backup_rtc.h"
#include "periph/bkp.h"
#include "periph/exti.h"
#include "periph/flash_interface.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/timer.h"
#include "periph/usart.h"
#include "periph/wwdg.h"

namespace tw {

// Blocks of the same model get the same registers, told apart only by their base addresses.
std::span<const Register> register_table(Model model) {
    switch (model) {
        case Model::Rcc: return Rcc::kRegisters;
        case Model::Afio: return Afio::kRegisters;
        case Model::Exti: return Exti::kRegisters;
        case Model::Gpio: return Gpio::kRegisters;
        case Model::Usart: return Usart::kRegisters;
        case Model::I2c: return I2c::kRegisters;
        case Model::Timer: return Timer::kRegisters;
        case Model::Iwdg: return Iwdg::kRegisters;
        case Model::Wwdg: return Wwdg::kRegisters;
        case Model::FlashInterface: return FlashInterface::kRegisters;
        case Model::Pwr: return Pwr::kRegisters;
        case Model::Bkp: return Bkp::kRegisters;
        case Model::BackupRtc: return BackupRtc::kRegisters;
    }
    // With no default above, a compiler that checks switches over enums can name a missing Model.
    // A value that matches no case gives an empty table, and so a peripheral with no registers.
    return {};
}

namespace {

// The schema's names are identifiers: a manual's name such as I2C's "F/S"
// becomes "F_S" (and keeps its own spelling in the description).
std::string identifier(std::string_view name) {
    // One character replaces one, so names that differ only in punctuation become equal: "A/B" and
    // "A-B" both give "A_B".
    std::string out(name);
    // The cast to unsigned char matters: isalnum is undefined for a negative value, which a byte
    // above 0x7F has where char is signed.
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    return out;
}

// Names and notes are our own ASCII, but a note may hold any character.
std::string escaped(std::string_view text) {
    // A single pass into a new string, so the ampersand of an entity just added is not escaped
    // again.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The schema's access, and what a write or a read does beyond it.
struct SvdAccess {
    std::string_view access;
    // Left empty, this and read_action make write_field omit their elements, which in SVD means a
    // plain write and a read without side effects. The views point at string literals; text built
    // at run time would have to outlive them.
    std::string_view modified_write = {};
    std::string_view read_action = {};
};

SvdAccess svd_access(Access access) {
    switch (access) {
        case Access::rw: return {"read-write"};
        case Access::r: return {"read-only"};
        case Access::rc_w0: return {"read-write", "zeroToClear"};
        case Access::rc_w1: return {"read-write", "oneToClear"};
        // The read action tells a debugger that merely displaying the field would clear it.
        case Access::rc_r: return {"read-only", {}, "clear"};
        case Access::w: return {"write-only"};
    }
    return {"read-write"};
}

// A register as a whole: read-only or write-only when all its fields are.
std::string_view register_access(const Register& reg) {
    // Both start true and only a field can turn them false, so without the count checks below a
    // register with no fields would pass as read-only. One read-only and one write-only field
    // together clear both flags and give read-write.
    bool all_read = true, all_write = true;
    for (const Field& f : reg.fields) {
        all_read = all_read && (f.access == Access::r || f.access == Access::rc_r);
        all_write = all_write && f.access == Access::w;
    }
    if (reg.fields.count > 0 && all_read) return "read-only";
    if (reg.fields.count > 0 && all_write) return "write-only";
    return "read-write";
}

void write_field(std::ostream& out, const Field& f) {
    const SvdAccess a = svd_access(f.access);
    const std::string name = identifier(f.name);
    // Up to two parts joined by a colon: a field "F/S" with the note "x" gives "F/S: not modelled:
    // x". A name that is already an identifier adds nothing, and a null note means there is none.
    std::string description = name == f.name ? "" : std::string(f.name);
    if (f.unmodelled) description += (description.empty() ? "" : ": ") + std::string("not modelled: ") + f.unmodelled;
    // The schema fixes the order of these elements, so a new one has to go in at its place in that
    // sequence.
    out << "            <field>\n"
        << "              <name>" << name << "</name>\n";
    if (!description.empty()) out << "              <description>" << escaped(description) << "</description>\n";
    out << "              <bitOffset>" << f.lsb << "</bitOffset>\n"
        << "              <bitWidth>" << f.width << "</bitWidth>\n"
        << "              <access>" << a.access << "</access>\n";
    if (!a.modified_write.empty())
        out << "              <modifiedWriteValues>" << a.modified_write << "</modifiedWriteValues>\n";
    if (!a.read_action.empty()) out << "              <readAction>" << a.read_action << "</readAction>\n";
    out << "            </field>\n";
}

void write_register(std::ostream& out, const Register& reg) {
    // The access given here sums up the fields; each field then states its own, which overrides
    // it.
    out << "        <register>\n"
        << "          <name>" << identifier(reg.name) << "</name>\n"
        << "          <addressOffset>" << hex(reg.offset) << "</addressOffset>\n"
        << "          <size>32</size>\n"
        << "          <access>" << register_access(reg) << "</access>\n"
        << "          <resetValue>" << hex(reg.reset) << "</resetValue>\n";
    // A register without fields gets no fields element at all, rather than an empty one.
    if (reg.fields.count > 0) {
        out << "          <fields>\n";
        for (const Field& f : reg.fields) write_field(out, f);
        out << "          </fields>\n";
    }
    out << "        </register>\n";
}

// Gives blocks of one model a common heading in the debugger's view. It has to be kept in step
// with register_table, as a model left out here gets an empty group name.
std::string_view group_of(Model model) {
    switch (model) {
        case Model::Rcc: return "RCC";
        case Model::Afio: return "AFIO";
        case Model::Exti: return "EXTI";
        case Model::Gpio: return "GPIO";
        case Model::Usart: return "USART";
        case Model::I2c: return "I2C";
        case Model::Timer: return "TIM";
        case Model::Iwdg: return "IWDG";
        case Model::Wwdg: return "WWDG";
        case Model::FlashInterface: return "FLASH";
        case Model::Pwr: return "PWR";
        case Model::Bkp: return "BKP";
        case Model::BackupRtc: return "RTC";
    }
    return "";
}

}  // namespace

// Does not check the stream, so the caller must test it for a failed write.
void write_svd(std::ostream& out, const ChipDescription& chip) {
    // The cpu values are fixed text, not taken from the chip. Registers state their own size,
    // access and reset value but no reset mask, so they inherit the full mask given at device
    // level.
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        << "<!-- Written by tickwell-svd from the emulator's register tables: each block as its model has it. -->\n"
        << "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
        << "  <name>" << identifier(chip.name) << "</name>\n"
        << "  <version>1.0</version>\n"
        << "  <description>" << escaped(chip.name)
        << ", the blocks and registers that tickwell-sim models</description>\n"
        << "  <cpu>\n"
        << "    <name>CM3</name>\n"
        << "    <revision>r1p1</revision>\n"
        << "    <endian>little</endian>\n"
        << "    <mpuPresent>false</mpuPresent>\n"
        << "    <fpuPresent>false</fpuPresent>\n"
        << "    <nvicPrioBits>4</nvicPrioBits>\n"
        << "    <vendorSystickConfig>false</vendorSystickConfig>\n"
        << "  </cpu>\n"
        << "  <addressUnitBits>8</addressUnitBits>\n"
        << "  <width>32</width>\n"
        << "  <size>32</size>\n"
        << "  <access>read-write</access>\n"
        << "  <resetValue>0x0</resetValue>\n"
        << "  <resetMask>0xffffffff</resetMask>\n"
        << "  <peripherals>\n";
    // A debugger adds each register's offset to the base address written here, so the tables hold
    // offsets only.
    for (const BlockDescription& block : chip.blocks) {
        out << "    <peripheral>\n"
            << "      <name>" << identifier(block.name) << "</name>\n"
            << "      <groupName>" << group_of(block.model) << "</groupName>\n"
            << "      <baseAddress>" << hex(block.base) << "</baseAddress>\n"
            << "      <addressBlock>\n"
            << "        <offset>0x0</offset>\n"
            << "        <size>" << hex(block.size) << "</size>\n"
            << "        <usage>registers</usage>\n"
            << "      </addressBlock>\n"
            << "      <registers>\n";
        for (const Register& reg : register_table(block.model)) write_register(out, reg);
        out << "      </registers>\n"
            << "    </peripheral>\n";
    }
    out << "  </peripherals>\n"
        << "</device>\n";
}

}  // namespace tw
