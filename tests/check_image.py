#!/usr/bin/env python3
"""Checks the programs users get: stripped, and for Windows programs the header a release needs.

    tests/check_image.py [--windows-version 6.0] [--no-text TEXT]... PROGRAM...

Every program (a Windows image or an ELF program): no symbol table and no debugging sections.
Every Windows image besides: a zero link time, no debug directory, the OS and subsystem versions
given (the oldest Windows it runs on), ASLR and DEP on (and high-entropy ASLR for a 64-bit one),
no zero-filled buffer kept in the file's data; a patch program (druv_patch*.exe) within the size
it must stay within for its machine (the image up to its last section, not a patch after it). --no-text: a text that must not appear in any
program (a build folder), as bytes, UTF-8 or UTF-16. Prints one line per program; exit 1 on any
fault, each named.
"""
import argparse
import os
import struct
import sys

DYNAMIC_BASE = 0x40
NX_COMPAT = 0x100
HIGH_ENTROPY_VA = 0x20
LONGEST_ZERO_RUN = 4096  # a zero run this long in the data is a buffer that belongs in .bss
# The most a patch program's image may weigh, by machine: it goes in front of every patch, and
# these are half of what it weighed stripped before it was made small.
PATCH_PROGRAM_LIMITS = {0x14C: 249_095, 0x8664: 207_104}


def pe_faults(data, version, patch_program=False):
    faults = []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["not a Windows image"]
    machine, sections, stamp, symbols_at, symbols, optional_size = struct.unpack_from(
        "<HHIIIH", data, pe + 4)
    if symbols_at != 0 or symbols != 0:
        faults.append(f"has a symbol table ({symbols} symbols)")
    if stamp != 0:
        faults.append(f"has a link time in its header (0x{stamp:08x})")
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    wide = magic == 0x20B
    os_major, os_minor = struct.unpack_from("<HH", data, opt + 40)
    sub_major, sub_minor = struct.unpack_from("<HH", data, opt + 48)
    dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
    if version is not None:
        if (os_major, os_minor) != version:
            faults.append(f"OS version {os_major}.{os_minor}, not {version[0]}.{version[1]}")
        if (sub_major, sub_minor) != version:
            faults.append(f"subsystem version {sub_major}.{sub_minor}, not {version[0]}.{version[1]}")
    wanted = DYNAMIC_BASE | NX_COMPAT | (HIGH_ENTROPY_VA if wide else 0)
    if dll_characteristics & wanted != wanted:
        faults.append(f"DLL characteristics 0x{dll_characteristics:04x} lack 0x{wanted:04x}"
                      " (ASLR, DEP)")
    directories = opt + (112 if wide else 96)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    if debug_size != 0:
        faults.append("has a debug directory")
    table = opt + optional_size
    image_end = table + 40 * sections
    for i in range(sections):
        name, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
        image_end = max(image_end, raw_at + raw_size)
        name = name.rstrip(b"\0").decode("ascii", "replace")
        if name.startswith(".debug") or name.startswith("/"):
            faults.append(f"has the debugging section {name}")
        if name == ".data":
            run = longest_zero_run(data[raw_at:raw_at + raw_size])
            if run >= LONGEST_ZERO_RUN:
                faults.append(f"keeps a zero-filled buffer of {run} bytes in its .data")
    limit = PATCH_PROGRAM_LIMITS.get(machine)
    if patch_program and limit is None:
        faults.append(f"a patch program for the unknown machine 0x{machine:04x}")
    elif patch_program and image_end > limit:
        faults.append(f"a patch program of {image_end:,} bytes, more than {limit:,}")
    return faults


def elf_faults(data):
    faults = []
    wide = data[4] == 2
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)

    def section(i):
        at = shoff + i * shentsize
        if wide:
            name, kind, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, at)
        else:
            name, kind, _, _, offset, size = struct.unpack_from("<IIIIII", data, at)
        return name, kind, offset, size

    _, _, names_at, names_size = section(shstrndx)
    names = data[names_at:names_at + names_size]
    for i in range(shnum):
        name_at, kind, _, _ = section(i)
        name = names[name_at:names.index(b"\0", name_at)].decode("ascii", "replace")
        if kind == 2 or name == ".symtab":
            faults.append("has a symbol table")
        if name.startswith(".debug") or name.startswith(".zdebug"):
            faults.append(f"has the debugging section {name}")
    return faults


def longest_zero_run(block):
    longest = run = 0
    # Whole 512-byte pieces are enough to find a buffer of 4 KB.
    for at in range(0, len(block) - 511, 512):
        if block[at:at + 512].count(0) == 512:
            run += 512
            longest = max(longest, run)
        else:
            run = 0
    return longest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows-version", help="the OS and subsystem versions, e.g. 6.0")
    parser.add_argument("--no-text", action="append", default=[])
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    version = None
    if args.windows_version:
        major, minor = args.windows_version.split(".")
        version = (int(major), int(minor))
    failed = False
    for path in args.programs:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            print(f"FAILED: {path}: {e.strerror}")
            failed = True
            continue
        if data[:2] == b"MZ":
            patch_program = os.path.basename(path).lower().startswith("druv_patch")
            faults = pe_faults(data, version, patch_program)
        elif data[:4] == b"\x7fELF":
            faults = elf_faults(data)
        else:
            faults = ["neither a Windows image nor an ELF program"]
        for text in args.no_text:
            for form in (text.encode("utf-8"), text.encode("utf-16-le")):
                if form in data:
                    faults.append(f"holds the text {text!r}")
                    break
        if faults:
            failed = True
            for fault in faults:
                print(f"FAILED: {path}: {fault}")
        else:
            print(f"ok: {path}: {len(data):,} bytes, stripped")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
