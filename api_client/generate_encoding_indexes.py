#!/usr/bin/env python3
"""Turns the WHATWG Encoding Standard's indexes (whatwg/indexes.json) into C++ tables.

Run by the build: generate_encoding_indexes.py <indexes.json> <encodings.json> <output.inc>

The output is included inside the decoders' source, which defines the two row types it uses:
  SingleByteIndex {std::string_view encoding; std::array<char16_t, 128> code_points;}
  Index {std::uint32_t first_pointer; std::span<std::uint16_t const> code_points;}
In every table 0 stands for "no code point": no index maps a pointer to U+0000.
"""

import json
import sys

# The single-byte encodings whose index is not named after the encoding itself (the standard's
# table of single-byte encodings gives ISO-8859-8-I the index of ISO-8859-8).
SINGLE_BYTE_INDEX_NAMES = {"ISO-8859-8-I": "iso-8859-8"}

# The multi-byte indexes the decoders read, with the C++ names they get.
MULTI_BYTE_INDEXES = [
    ("big5", "BIG5"),
    ("euc-kr", "EUC_KR"),
    ("gb18030", "GB18030"),
    ("jis0208", "JIS0208"),
    ("jis0212", "JIS0212"),
]


def fail(message):
    sys.exit("generate_encoding_indexes.py: " + message)


def numbers(values, width, per_line=12):
    lines = []
    for start in range(0, len(values), per_line):
        row = values[start : start + per_line]
        lines.append("    " + ", ".join(f"0x{value:0{width}X}" for value in row) + ",")
    return "\n".join(lines)


def single_byte_tables(indexes, encodings):
    group = next((g for g in encodings if g["heading"] == "Legacy single-byte encodings"), None)
    if group is None:
        fail("encodings.json has no group of single-byte encodings")
    rows = []
    for encoding in group["encodings"]:
        name = encoding["name"]
        index_name = SINGLE_BYTE_INDEX_NAMES.get(name, name.lower())
        index = indexes.get(index_name)
        if index is None or len(index) != 128:
            fail(f"no 128-entry index {index_name} for {name}")
        code_points = []
        for code_point in index:
            if code_point is not None and not 0 < code_point <= 0xFFFF:
                fail(f"index {index_name} holds {code_point}, outside what the table can hold")
            code_points.append(code_point or 0)
        rows.append(f'    {{"{name}",\n     {{{{\n{numbers(code_points, 4)}\n     }}}}}},')
    return "constexpr SingleByteIndex SINGLE_BYTE_INDEXES[] = {\n" + "\n".join(rows) + "\n};\n"


def multi_byte_table(indexes, index_name, cxx_name):
    index = indexes.get(index_name)
    if not index:
        fail(f"index {index_name} is missing")
    present = [pointer for pointer, code_point in enumerate(index) if code_point is not None]
    first, last = present[0], present[-1]
    low_bits = []
    # Only Big5 reaches beyond the Basic Multilingual Plane, and only into plane 2; one bit per
    # pointer says which of its entries lie there, so every table keeps 16 bits per entry.
    plane2 = []
    for pointer in range(first, last + 1):
        code_point = index[pointer]
        if code_point is None:
            low_bits.append(0)
            plane2.append(False)
        elif code_point <= 0xFFFF:
            if code_point == 0:
                fail(f"index {index_name} maps pointer {pointer} to U+0000")
            low_bits.append(code_point)
            plane2.append(False)
        elif 0x20000 <= code_point <= 0x2FFFF and index_name == "big5":
            low_bits.append(code_point - 0x20000)
            plane2.append(True)
        else:
            fail(f"index {index_name} maps pointer {pointer} to {code_point:X}, which the table cannot hold")
    text = f"constexpr std::uint16_t {cxx_name}_CODE_POINTS[] = {{\n{numbers(low_bits, 4)}\n}};\n"
    text += f"constexpr Index {cxx_name}_INDEX{{{first}, {cxx_name}_CODE_POINTS}};\n"
    if any(plane2):
        words = [0] * ((len(plane2) + 31) // 32)
        for offset, flag in enumerate(plane2):
            if flag:
                words[offset // 32] |= 1 << (offset % 32)
        text += f"// Bit n set: the entry at pointer {cxx_name}_INDEX.first_pointer + n is U+20000 plus its 16 bits.\n"
        text += f"constexpr std::uint32_t {cxx_name}_PLANE_2[] = {{\n{numbers(words, 8, 8)}\n}};\n"
    elif index_name == "big5":
        fail("the Big5 index has no entries beyond the Basic Multilingual Plane")
    return text


def gb18030_ranges(indexes):
    ranges = indexes.get("gb18030-ranges")
    if not ranges:
        fail("index gb18030-ranges is missing")
    if ranges != sorted(ranges):
        fail("index gb18030-ranges is not sorted by pointer")
    rows = "\n".join(f"    {{{pointer}, 0x{code_point:04X}}}," for pointer, code_point in ranges)
    return f"constexpr Gb18030Range GB18030_RANGES[] = {{\n{rows}\n}};\n"


def main():
    if len(sys.argv) != 4:
        fail("usage: generate_encoding_indexes.py <indexes.json> <encodings.json> <output.inc>")
    with open(sys.argv[1], encoding="utf-8") as file:
        indexes = json.load(file)
    with open(sys.argv[2], encoding="utf-8") as file:
        encodings = json.load(file)
    parts = ["// Generated from whatwg/indexes.json by generate_encoding_indexes.py; do not edit.\n"]
    parts.append(single_byte_tables(indexes, encodings))
    for index_name, cxx_name in MULTI_BYTE_INDEXES:
        parts.append(multi_byte_table(indexes, index_name, cxx_name))
    parts.append(gb18030_ranges(indexes))
    text = "\n".join(parts)
    with open(sys.argv[3], "w", encoding="utf-8") as file:
        file.write(text)


if __name__ == "__main__":
    main()
