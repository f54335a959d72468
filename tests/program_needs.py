#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks that a program names none of the given shared libraries among
the ones the dynamic loader maps before it starts (its DT_NEEDED entries).

    program_needs.py PROGRAM NAME-PREFIX ...

Each prefix (libstdc++, libpng, ...) matches the start of a soname. Reads
the ELF file itself: 64-bit little-endian, as the build machine's.
"""
import struct
import sys


def needed(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit(f"{path}: not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for s in sections:
        if s[1] != 6:  # SHT_DYNAMIC
            continue
        strtab = sections[s[6]]  # sh_link: the string table of the entries
        for at in range(s[4], s[4] + s[5], 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:
                break
            if tag == 1:  # DT_NEEDED
                start = strtab[4] + value
                names.append(data[start:data.index(b"\0", start)].decode())
    return names


def main():
    program, prefixes = sys.argv[1], sys.argv[2:]
    names = needed(program)
    found = [n for n in names if any(n.startswith(p) for p in prefixes)]
    print(f"{program} needs: {' '.join(names)}")
    if found:
        sys.exit(f"it should not need {' '.join(found)} before it starts")


if __name__ == "__main__":
    main()
