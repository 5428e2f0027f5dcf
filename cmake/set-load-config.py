#!/usr/bin/env python3
"""Points a Windows program's load-configuration directory at the structure of
cmake/loadconfig.c, which GNU ld 2.40 links in but does not point the directory at.

    set-load-config.py <program.exe>

The structure is found by its section (.loadcfg, which holds it alone) and must be exactly
what loadconfig.c writes: Size up to SecurityCookie, DependentLoadFlags the system folder,
everything else zero. An image that already has another load configuration, that lacks the
section, or whose structure differs is refused (exit status 1) rather than half-changed. A
second run finds the directory set and changes nothing. A non-zero PE checksum (GNU ld
writes one) is recomputed, so that it stays true for whatever checks it.
"""

import struct
import sys

SECTION = b".loadcfg"
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
LOAD_CONFIG_DIRECTORY = 10
CERTIFICATE_DIRECTORY = 4

# Machine: (optional header magic, Size up to SecurityCookie, offset of DependentLoadFlags,
# offset of the data directory in the optional header).
MACHINES = {
    0x014C: (0x10B, 64, 54, 96),   # i686, PE32
    0x8664: (0x20B, 96, 78, 112),  # x86-64, PE32+
}


class Refused(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def pe_checksum(data, checksum_offset):
    """The PE image checksum: the 16-bit words of the file (the checksum field counted as
    zero) added with end-around carry, plus the file's length."""
    body = bytearray(data)
    body[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body.append(0)
    total = sum(struct.unpack(f"<{len(body) // 2}H", body))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def locate(data):
    """The fields this script reads and writes: (checksum offset, offset of directory entry
    10, the structure's RVA, its Size)."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise Refused("not a Windows program image")
    pe = u32(data, 0x3C)
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise Refused("not a Windows program image")
    machine = u16(data, pe + 4)
    if machine not in MACHINES:
        raise Refused(f"machine type {machine:#06x} is neither i686 nor x86-64")
    magic, size, flags_offset, directory = MACHINES[machine]
    sections = u16(data, pe + 6)
    optional = pe + 24
    table = optional + u16(data, pe + 20)
    if table + 40 * sections > len(data) or u16(data, optional) != magic:
        raise Refused("broken headers")
    if u32(data, optional + directory - 4) <= LOAD_CONFIG_DIRECTORY:
        raise Refused("the data directory has no load-configuration entry")
    entry = optional + directory + 8 * LOAD_CONFIG_DIRECTORY
    if u32(data, optional + directory + 8 * CERTIFICATE_DIRECTORY + 4):
        raise Refused("the image is signed: set the load configuration before signing")

    found = [i for i in range(sections)
             if data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") == SECTION]
    if len(found) != 1:
        raise Refused(f"{len(found)} sections {SECTION.decode()} where one holds the "
                      "load configuration (is cmake/loadconfig.c linked, and kept?)")
    header = table + 40 * found[0]
    virtual_size, rva, raw_size, raw = struct.unpack_from("<4I", data, header + 8)
    if min(virtual_size, raw_size) < size or raw + size > len(data):
        raise Refused(f"section {SECTION.decode()} holds {min(virtual_size, raw_size)} "
                      f"bytes, less than the {size} of the load configuration")

    structure = data[raw:raw + size]
    expected = bytearray(size)
    struct.pack_into("<I", expected, 0, size)
    struct.pack_into("<H", expected, flags_offset, LOAD_LIBRARY_SEARCH_SYSTEM32)
    if structure != expected:
        raise Refused(f"the structure in {SECTION.decode()} is not the expected one: Size "
                      f"{u32(structure, 0)} (expected {size}), DependentLoadFlags "
                      f"{u16(structure, flags_offset):#x} (expected "
                      f"{LOAD_LIBRARY_SEARCH_SYSTEM32:#x}), everything else zero")
    return optional + 64, entry, rva, size


def set_load_config(path):
    """Returns a line saying what was done; raises Refused."""
    with open(path, "rb") as file:
        data = bytearray(file.read())
    try:
        checksum_offset, entry, rva, size = locate(data)
    except struct.error:
        raise Refused("broken headers") from None
    current = struct.unpack_from("<2I", data, entry)
    if current == (rva, size):
        return f"load configuration already at {rva:#x} ({size} bytes)"
    if current != (0, 0):
        raise Refused(f"already has a load configuration at {current[0]:#x} "
                      f"({current[1]} bytes)")
    struct.pack_into("<2I", data, entry, rva, size)
    if u32(data, checksum_offset):
        struct.pack_into("<I", data, checksum_offset, pe_checksum(data, checksum_offset))
    with open(path, "r+b") as file:
        file.write(data)
    return f"load configuration set to {rva:#x} ({size} bytes)"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        print(f"{argv[1]}: {set_load_config(argv[1])}")
    except Refused as refusal:
        print(f"{argv[1]}: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{argv[1]}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
