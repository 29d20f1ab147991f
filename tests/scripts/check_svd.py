#!/usr/bin/env python3
"""check_svd.py FILE.svd: the register description against the CMSIS-SVD
schema's rules, as a debugger's peripheral view reads it: well-formed XML;
the device's, each peripheral's, register's and field's required elements,
in values the schema allows; names unique among their siblings; registers
inside their block and apart, fields inside their register and apart; blocks
apart. Prints one line per fault and exits 1 when there is any."""
import re
import sys
import xml.etree.ElementTree as ET

ACCESS = {"read-only", "write-only", "read-write", "writeOnce", "read-writeOnce"}
MODIFIED_WRITE = {"oneToClear", "oneToSet", "oneToToggle", "zeroToClear", "zeroToSet", "zeroToToggle", "clear",
                  "set", "modify"}
READ_ACTION = {"clear", "set", "modify", "modifyExternal"}
NAME = re.compile(r"^[_A-Za-z0-9]+$")  # the schema's identifierType, without arrays
faults = []


def fault(where, what):
    faults.append(f"{where}: {what}")


def number(text):
    text = (text or "").strip()
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    if re.fullmatch(r"[0-9]+", text):
        return int(text)
    return None


def required(node, tag, where, kind=str, allowed=None):
    child = node.find(tag)
    if child is None or not (child.text or "").strip():
        fault(where, f"no <{tag}>")
        return None
    value = number(child.text) if kind is int else child.text.strip()
    if value is None:
        fault(where, f"<{tag}> is not a number: {child.text!r}")
    elif allowed is not None and value not in allowed:
        fault(where, f"<{tag}> {value!r} is not one the schema allows")
    return value


def optional(node, tag, where, allowed):
    child = node.find(tag)
    if child is not None and (child.text or "").strip() not in allowed:
        fault(where, f"<{tag}> {child.text!r} is not one the schema allows")


def unique_names(nodes, where, kind):
    seen = set()
    for n in nodes:
        name = (n.findtext("name") or "").strip()
        if not NAME.match(name):
            fault(where, f"{kind} name {name!r} is not an identifier")
        if name in seen:
            fault(where, f"two {kind}s named {name}")
        seen.add(name)


def apart(spans, where, kind):
    """spans: (first, last, name); faults any two that share a unit."""
    spans = sorted(spans)
    for (a_first, a_last, a), (b_first, b_last, b) in zip(spans, spans[1:]):
        if b_first <= a_last:
            fault(where, f"{kind}s {a} and {b} overlap")


def check_field(field, where, register_bits):
    name = required(field, "name", where)
    where = f"{where}.{name}"
    offset, width = field.findtext("bitOffset"), field.findtext("bitWidth")
    if offset is None or width is None:
        fault(where, "no <bitOffset> and <bitWidth>")
        return None
    lsb, width = number(offset), number(width)
    if lsb is None or width is None or width < 1 or lsb + width > register_bits:
        fault(where, f"bits {offset}+{width} are not inside a {register_bits}-bit register")
        return None
    optional(field, "access", where, ACCESS)
    optional(field, "modifiedWriteValues", where, MODIFIED_WRITE)
    optional(field, "readAction", where, READ_ACTION)
    return (lsb, lsb + width - 1, name)


def check_register(reg, where, block_size):
    name = required(reg, "name", where)
    where = f"{where}.{name}"
    offset = required(reg, "addressOffset", where, int)
    size = number(reg.findtext("size") or "32")
    required(reg, "resetValue", where, int)
    optional(reg, "access", where, ACCESS)
    if size not in (8, 16, 32):
        fault(where, f"size {size}")
        size = 32
    if offset is not None and block_size is not None and offset + size // 8 > block_size:
        fault(where, f"offset {offset:#x} is outside its block of {block_size:#x} bytes")
    fields = reg.findall("fields/field")
    unique_names(fields, where, "field")
    spans = [s for s in (check_field(f, where, size) for f in fields) if s]
    apart(spans, where, "field")
    return None if offset is None else (offset, offset + size // 8 - 1, name)


def main():
    if len(sys.argv) != 2:
        print("usage: check_svd.py FILE.svd", file=sys.stderr)
        return 2
    try:
        device = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{sys.argv[1]}: {e}")
        return 1
    if device.tag != "device":
        fault("root", f"<{device.tag}>, not <device>")
    for tag in ("name", "version", "description"):
        required(device, tag, "device")
    required(device, "addressUnitBits", "device", int, {8})
    required(device, "width", "device", int, {32})
    cpu = device.find("cpu")
    if cpu is not None:
        for tag in ("name", "revision", "endian", "mpuPresent", "fpuPresent", "nvicPrioBits", "vendorSystickConfig"):
            required(cpu, tag, "cpu")
    peripherals = device.findall("peripherals/peripheral")
    if not peripherals:
        fault("device", "no peripherals")
    unique_names(peripherals, "device", "peripheral")
    blocks = []
    registers = 0
    for p in peripherals:
        name = required(p, "name", "peripheral")
        base = required(p, "baseAddress", name, int)
        block = p.find("addressBlock")
        size = None
        if block is None:
            fault(name, "no <addressBlock>")
        else:
            required(block, "offset", f"{name} addressBlock", int)
            size = required(block, "size", f"{name} addressBlock", int)
            required(block, "usage", f"{name} addressBlock", str, {"registers", "buffer", "reserved"})
        if base is not None and size:
            blocks.append((base, base + size - 1, name))
        regs = p.findall("registers/register")
        if not regs:
            fault(name, "no registers")
        registers += len(regs)
        unique_names(regs, name, "register")
        apart([s for s in (check_register(r, name, size) for r in regs) if s], name, "register")
    apart(blocks, "device", "peripheral")

    for line in faults:
        print(line)
    if not faults:
        print(f"{sys.argv[1]}: {len(peripherals)} peripherals, {registers} registers, by the schema's rules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
