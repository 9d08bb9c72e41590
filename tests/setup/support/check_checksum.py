#!/usr/bin/env python3
"""Checks binary setup files made by the test fixture builder against an
independent computation.

For every file given: the last whole little-endian 16-bit word must equal
0x0F0F plus the sum of all earlier words, modulo 65536 (an odd last byte
belongs to no word). Files named default<P>.bin must also equal, byte for
byte, the default setup for P ports built here from the field tables.

Usage: check_checksum.py FILE...   (for example fuzz/corpus/setup_file/*)
"""
import os
import re
import struct
import sys


def checksum_ok(data):
    words = len(data) // 2
    if words == 0:
        return False, None, None
    values = struct.unpack("<%dH" % words, data[: 2 * words])
    expected = (0x0F0F + sum(values[:-1])) % 65536
    return values[-1] == expected, values[-1], expected


def general_ip(a, b, c, d):
    # Two little-endian words (a*256+b) and (c*256+d): bytes b, a, d, c.
    return struct.pack("<HH", a * 256 + b, c * 256 + d)


def default_file(ports):
    general = bytearray(64)
    general[10:14] = general_ip(192, 168, 0, 1)
    struct.pack_into("<H", general, 14, 3)           # configuration version
    general[16] = 3
    general[17] = 3
    struct.pack_into("<H", general, 18, 19062)       # setup version
    general[24:28] = general_ip(192, 168, 0, 111)
    struct.pack_into("<H", general, 28, 2404)
    general[30] = 8                                  # host bits
    struct.pack_into("<HHH", general, 32, 20, 5, 5)
    general[46] = 1                                  # TCP/IP records
    general[47] = ports
    struct.pack_into("<H", general, 48, 1)           # subdevices
    struct.pack_into("<H", general, 58, 20)          # initialisation timeout
    general[60] = 2
    struct.pack_into("<H", general, 0, 50 + 16 * ports)

    body = bytearray()
    for i in range(ports):
        last = i == ports - 1
        record = bytearray(32)
        struct.pack_into("<H", record, 0, 6)                     # 9600 baud
        struct.pack_into("<H", record, 4, 3 if last else 0)      # network port
        struct.pack_into("<HH", record, 6, 1, 1)                 # link, ASDU address
        struct.pack_into("<H", record, 12, 3 if last else 2)     # object address length
        struct.pack_into("<H", record, 14, 2)                    # ASDU address length
        struct.pack_into("<H", record, 18, i)                    # physical port id
        struct.pack_into("<H", record, 24, 3 if last else 0)     # IEC sub-version
        struct.pack_into("<H", record, 26, 500)                  # polling timeout
        record[28] = 5
        record[29] = 20
        body += record
    subdevice = bytearray(20)
    subdevice[2] = 1
    subdevice[3] = 0x03
    struct.pack_into("<HHHH", subdevice, 4, 1, 2, 2, 0xFFFF)
    body += subdevice
    tcp = bytearray(12)
    tcp[0] = 24
    tcp[1] = ports - 1
    struct.pack_into("<H", tcp, 10, 2404)
    body += tcp
    body += struct.pack("<H", 0)                                 # IEC 61850 word count

    data = bytes(general) + bytes(body)
    words = struct.unpack("<%dH" % (len(data) // 2), data)
    return data + struct.pack("<H", (0x0F0F + sum(words)) % 65536)


def main(paths):
    failures = 0
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        ok, stored, expected = checksum_ok(data)
        status = "ok" if ok else "BAD (stored 0x%04X, expected 0x%04X)" % (stored or 0, expected or 0)
        match = re.fullmatch(r"default(\d+)\.bin", os.path.basename(path))
        if match:
            reference = default_file(int(match.group(1)))
            same = reference == data
            status += ", %d bytes, %s the default layout" % (len(data), "equals" if same else "DIFFERS FROM")
            ok = ok and same
        print("%s: checksum %s" % (path, status))
        failures += 0 if ok else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
