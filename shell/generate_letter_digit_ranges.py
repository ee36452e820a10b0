#!/usr/bin/env python3
"""Turns the Unicode Character Database's letter and digit properties into a C++ range table.

Run by the build:
  generate_letter_digit_ranges.py <DerivedCoreProperties.txt> <DerivedGeneralCategory.txt> <output.inc>

A code point counts when it has the property Alphabetic or a numeric general category (Nd, Nl,
No). The output is the initializer list of a sorted array of {first, last} pairs, with touching
ranges merged, included where the row type CodePointRange {char32_t first; char32_t last;} is
defined.
"""

import sys

NUMERIC_CATEGORIES = {"Nd", "Nl", "No"}


def fail(message):
    sys.exit("generate_letter_digit_ranges.py: " + message)


def read_ranges(path, wanted):
    """The code point ranges of the lines whose property value is in `wanted`."""
    ranges = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [field.strip() for field in line.split(";")]
            if len(fields) < 2 or fields[1] not in wanted:
                continue
            first, _, last = fields[0].partition("..")
            ranges.append((int(first, 16), int(last or first, 16)))
    if not ranges:
        fail(f"{path} lists none of {sorted(wanted)}")
    return ranges


def merge(ranges):
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def main():
    if len(sys.argv) != 4:
        fail("usage: generate_letter_digit_ranges.py <DerivedCoreProperties.txt> "
             "<DerivedGeneralCategory.txt> <output.inc>")
    ranges = read_ranges(sys.argv[1], {"Alphabetic"}) + read_ranges(sys.argv[2], NUMERIC_CATEGORIES)
    rows = "\n".join(f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in merge(ranges))
    with open(sys.argv[3], "w", encoding="utf-8") as file:
        file.write("// Generated from the Unicode Character Database by generate_letter_digit_ranges.py; "
                   "do not edit.\n" + rows + "\n")


if __name__ == "__main__":
    main()
