#!/usr/bin/env python3
"""Where a Windows program's bytes come from, read from its GNU ld link map (the .map beside it).

    scripts/size_breakdown.py build/mingw-x86/app/druv_patch.exe.map [--members N]

Sums the input sections that reach the image file (code, read-only data, data, unwind tables,
resources, imports; not .bss nor debugging sections) by where they came from: the project's own
layers, libstdc++ (its demangler apart), the unwinder and libgcc, the POSIX-threads runtime, the
C runtime, the import stubs. The figures are bytes before the file's 512-byte section alignment.
"""
import argparse
import re
import sys
from collections import defaultdict

# Output sections whose contents are in the file; anything else (.bss, .debug_*, /4...) is not.
FILE_SECTIONS = (".text", ".data", ".rdata", ".eh_frame", ".pdata", ".xdata", ".rsrc", ".idata",
                 ".CRT", ".tls", ".buildid")

INPUT = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def group_of(origin):
    """The group a contribution's file belongs to, and the archive member for --members."""
    member = origin
    m = re.match(r"(.*)\((.*)\)$", origin)
    archive = m.group(1) if m else origin
    if m:
        member = m.group(1).rsplit("/", 1)[-1] + "(" + m.group(2) + ")"
    name = archive.rsplit("/", 1)[-1]
    if origin.endswith(".res"):
        return "resources (icon, dialogs, manifest, version)", member
    if "druv_runtime" in archive or "druv_start" in archive:
        return "the runtime's pieces of our own (platform/cxx_runtime.cpp, crt_start.cpp)", member
    if "libdruv_engine" in name:
        return "engine (platform, file, patch)", member
    if name == "libstdc++.a":
        if m and m.group(2) == "cp-demangle.o":
            return "libstdc++: demangler", member
        return "libstdc++: the rest", member
    if name in ("libgcc_eh.a", "libgcc.a"):
        return "unwinder and libgcc", member
    if name in ("libwinpthread.a", "libpthread.a"):
        return "POSIX-threads runtime", member
    if name in ("libmingw32.a", "libmingwex.a", "libmsvcrt.a", "libmoldname.a") or \
            re.match(r"crt.*\.o$", name):
        return "C runtime", member
    if re.match(r"lib\w+\.a$", name) and "druv" not in name:
        return "import stubs and tables", member
    if "/app/" in "/" + archive or "/ui/" in "/" + archive or "libdruv_ui" in name or \
            "outcome_text" in name:
        return "app/ and ui/", member
    if "/tool/" in "/" + archive or "druv_cli" in name:
        return "tool/", member
    if "/maker/" in "/" + archive or "druv_maker" in name:
        return "maker/", member
    return "other", member


def breakdown(path):
    groups = defaultdict(int)
    members = defaultdict(int)
    in_map = False
    output = None
    pending = None  # an input section's name on a line of its own
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not in_map:
                in_map = line.startswith("Linker script and memory map")
                continue
            if line and not line[0].isspace():
                output = line.split()[0]
                pending = None
                continue
            if output is None or not output.startswith(FILE_SECTIONS):
                continue
            m = INPUT.match(line)
            if not m:
                stripped = line.strip()
                pending = stripped if stripped and " " not in stripped else None
                continue
            name = m.group(1) or pending
            pending = None
            if name is None or name.startswith("*"):
                continue
            size = int(m.group(3), 16)
            if size == 0:
                continue
            group, member = group_of(m.group(4).strip())
            groups[group] += size
            members[member] += size
    return groups, members


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("map")
    parser.add_argument("--members", type=int, default=0, help="also list the N largest members")
    args = parser.parse_args()
    groups, members = breakdown(args.map)
    if not groups:
        sys.exit(f"{args.map}: no memory map found")
    total = sum(groups.values())
    for group, size in sorted(groups.items(), key=lambda kv: -kv[1]):
        print(f"{size:>9,}  {group}")
    print(f"{total:>9,}  in all")
    if args.members:
        print()
        for member, size in sorted(members.items(), key=lambda kv: -kv[1])[:args.members]:
            print(f"{size:>9,}  {member}")


if __name__ == "__main__":
    main()
