#!/usr/bin/env python3
"""Where the bytes of a linked program go, from the GNU linker's map (-Wl,-Map=FILE).

Sums the sizes of the input sections that went into the program's loaded output sections (debug
sections and zero-initialised data take no room in a stripped file and are left out), by library
and by object file, and prints the largest of each. What the linker makes itself (dynamic symbol
tables, relocations, the unwind index, import tables, alignment) counts as "(made by the linker)".

usage: link_map.py MAP [--top N]
"""

import argparse
import collections
import os
import re
import sys

LINKER = "(made by the linker)"
# Output sections that take no room in the stripped file.
SKIPPED = re.compile(r"^\.(debug|zdebug|comment|stab|gnu_debug|note\.gnu\.gold|bss|tbss)")
# Sections the linker fills itself; their input lines name whichever object came first.
MADE_BY_LINKER = re.compile(r"^\.(interp|dynsym|dynstr|hash|gnu\.hash|gnu\.version.*|rela?\..*|"
                            r"eh_frame_hdr|dynamic|got|got\.plt|plt|plt\.got|plt\.sec|note\..*|"
                            r"idata\$.*|reloc)$")
OUTPUT = re.compile(r"^(\.\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))?")
INPUT = re.compile(r"^ (\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*))?$")
CONTINUED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def owner(path):
    """(library, object) of an input file: 'libre2.a', 'libre2.a(dfa.cc.obj)'."""
    m = re.match(r"^(.*?)\((.*)\)$", path.strip())
    if m:
        lib = os.path.basename(m.group(1))
        return lib, "%s(%s)" % (lib, m.group(2))
    name = os.path.basename(path.strip())
    return name, name


def parse(text):
    start = text.find("Linker script and memory map")
    if start < 0:
        raise ValueError("no memory map in this file (was it written by -Wl,-Map?)")
    by_lib, by_obj = collections.Counter(), collections.Counter()
    section = None      # the current output section, when it is loaded
    section_left = 0    # its size not yet accounted to an input
    pending = None      # an input section whose address and size follow on the next line

    def close_section():
        if section is not None and section_left > 0:
            by_lib[LINKER] += section_left
            by_obj[LINKER] += section_left

    def account(name, size, path):
        nonlocal section_left
        if size == 0 or name.startswith("*"):
            return
        section_left -= size
        if MADE_BY_LINKER.match(name) or MADE_BY_LINKER.match(section) or path.startswith("linker stubs"):
            by_lib[LINKER] += size
            by_obj[LINKER] += size
            return
        lib, obj = owner(path)
        by_lib[lib] += size
        by_obj[obj] += size

    for line in text[start:].splitlines():
        if line.startswith("."):
            close_section()
            m = OUTPUT.match(line)
            name = m.group(1)
            size = int(m.group(3), 16) if m.group(3) else 0
            section, section_left = (None, 0) if SKIPPED.match(name) else (name, size)
            if section is not None and not m.group(3):
                section_left = -1  # its size is on the next line; taken below
            pending = None
            continue
        if section is None:
            continue
        if section_left == -1:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
            if m:
                section_left = int(m.group(2), 16)
                continue
        m = INPUT.match(line)
        if m and m.group(4):
            account(m.group(1), int(m.group(3), 16), m.group(4))
            pending = None
            continue
        if m and not line.startswith(" *"):
            pending = m.group(1)
            continue
        m = CONTINUED.match(line)
        if m and pending:
            account(pending, int(m.group(2), 16), m.group(3))
        pending = None
    close_section()
    return by_lib, by_obj


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("map")
    ap.add_argument("--top", type=int, default=10)
    args = ap.parse_args()
    try:
        with open(args.map, errors="replace") as f:
            by_lib, by_obj = parse(f.read())
    except (OSError, ValueError) as e:
        print("link_map.py: %s: %s" % (args.map, e), file=sys.stderr)
        return 1
    total = sum(by_lib.values())
    print("  %s bytes in loaded sections" % format(total, ","))
    for title, counts in (("library", by_lib), ("object", by_obj)):
        print("  top %d by %s:" % (args.top, title))
        for name, size in counts.most_common(args.top):
            print("    %9s  %5.1f %%  %s" % (format(size, ","), 100.0 * size / total, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
