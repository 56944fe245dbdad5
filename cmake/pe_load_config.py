"""Points a linked Windows executable's load configuration entry at its
`_load_config_used` structure.

Usage: pe_load_config.py EXE

The loader reads the load configuration (IMAGE_LOAD_CONFIG_DIRECTORY64, and
with it the DependentLoadFlags that say where the DLLs the executable imports
may come from) only through entry 10 of the optional header's data
directories. The Microsoft linker fills that entry from the `_load_config_used`
symbol; GNU ld of binutils 2.40 does not, so this step does it after the link:
it finds the symbol in the executable's COFF symbol table and writes the
structure's address and its Size field into the entry. Running it again
changes nothing. Exits 1 with a message when the executable has no such
symbol or is not a 64-bit PE file.
"""
import struct
import sys

LOAD_CONFIG_ENTRY = 10
SYMBOL = b"_load_config_used"


def fail(message: str) -> int:
    print(f"pe_load_config: {message}", file=sys.stderr)
    return 1


def main() -> int:
    if len(sys.argv) != 2:
        return fail("usage: pe_load_config.py EXE")
    exe = sys.argv[1]
    with open(exe, "rb") as f:
        data = bytearray(f.read())

    if data[:2] != b"MZ":
        return fail(f"{exe} is not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return fail(f"{exe} is not a PE file")
    (_machine, sections, _time, symbol_table, symbols, optional_size,
     _characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        return fail(f"{exe} is not a 64-bit (PE32+) file")
    directories = struct.unpack_from("<I", data, optional + 108)[0]
    if directories <= LOAD_CONFIG_ENTRY:
        return fail(f"{exe} has only {directories} data directories")
    section_table = optional + optional_size
    section_rva = [struct.unpack_from("<I", data, section_table + 40 * i + 12)[0] for i in range(sections)]
    section_raw = [struct.unpack_from("<II", data, section_table + 40 * i + 16) for i in range(sections)]
    if symbol_table == 0 or symbols == 0:
        return fail(f"{exe} has no symbol table (stripped?): cannot find {SYMBOL.decode()}")

    strings = symbol_table + 18 * symbols
    rva = None
    i = 0
    while i < symbols:
        entry = symbol_table + 18 * i
        name = bytes(data[entry:entry + 8])
        if name[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", name, 4)[0]
            end = data.index(b"\0", strings + offset)
            name = bytes(data[strings + offset:end])
        else:
            name = name.rstrip(b"\0")
        value, section, _type, storage, aux = struct.unpack_from("<IhHBB", data, entry + 8)
        if name == SYMBOL and storage == 2 and 1 <= section <= sections:  # an external definition
            rva = section_rva[section - 1] + value
            raw_size, raw_offset = section_raw[section - 1]
            file_offset = raw_offset + value
            break
        i += 1 + aux
    if rva is None:
        return fail(f"{exe} defines no {SYMBOL.decode()}")
    if value + 4 > raw_size:
        return fail(f"{SYMBOL.decode()} of {exe} lies outside its section's data")
    size = struct.unpack_from("<I", data, file_offset)[0]

    entry = optional + 112 + 8 * LOAD_CONFIG_ENTRY
    if struct.unpack_from("<II", data, entry) != (rva, size):
        struct.pack_into("<II", data, entry, rva, size)
        with open(exe, "r+b") as f:
            f.seek(entry)
            f.write(data[entry:entry + 8])
    return 0


if __name__ == "__main__":
    sys.exit(main())
