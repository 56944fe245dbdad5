"""Checks the output of `objdump -p` for one Windows executable (on stdin).

Usage: objdump -p EXE | check_pe.py EXE tool|launcher [VERSION_RC]

Every executable: a 64-bit PE file importing only DLLs that come with Windows,
with the loader's protections on (DYNAMIC_BASE: loaded at a random address;
HIGH_ENTROPY_VA: with all 64 bits of randomness; NX_COMPAT: no code runs from
data pages), and a load configuration whose DependentLoadFlags are
LOAD_LIBRARY_SEARCH_SYSTEM32, so that the DLLs it imports come from System32
and never from the folder it was started from (read from EXE itself: objdump
does not show the field). The launcher also: icon group 1 with seven icon images, a version
resource and a manifest resource; VERSION_RC, the version resource as windres
decompiles it, has the texts Windows shows for the program (FileDescription,
CompanyName, ProductName).
"""
import re
import struct
import sys

# DLLs of Windows itself; anything else (the mingw runtime DLLs, a libcurl, a
# libstdc++) would be missing on a player's machine.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll",
    "d3d11.dll", "d3dcompiler_47.dll", "dwmapi.dll", "dxgi.dll", "gdi32.dll",
    "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "opengl32.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "uxtheme.dll", "winhttp.dll",
    "ws2_32.dll",
}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SECURITY_FLAGS = ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT")
# Task Manager, the firewall's prompt and SmartScreen show these.
VERSION_TEXTS = {
    "FileDescription": "tervane Launcher",
    "CompanyName": "tervane",
    "ProductName": "tervane Launcher",
}
# The load configuration: entry 10 of the data directories; in the 64-bit
# structure, DependentLoadFlags is the WORD at 0x4E.
LOAD_CONFIG_ENTRY = 10
DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def dependent_load_flags(exe: str):
    """The executable's DependentLoadFlags, or a text saying why there are none."""
    with open(exe, "rb") as f:
        data = f.read()
    try:
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            return "not a PE32+ file"
        if struct.unpack_from("<I", data, optional + 108)[0] <= LOAD_CONFIG_ENTRY:
            return "no load configuration entry"
        rva, size = struct.unpack_from("<II", data, optional + 112 + 8 * LOAD_CONFIG_ENTRY)
        if rva == 0 or size == 0:
            return "no load configuration"
        table = optional + optional_size
        for i in range(sections):
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= rva < address + max(virtual_size, raw_size):
                offset = raw_offset + rva - address
                break
        else:
            return "the load configuration lies in no section"
        structure_size = struct.unpack_from("<I", data, offset)[0]
        if structure_size < DEPENDENT_LOAD_FLAGS_OFFSET + 2:
            return f"the load configuration ({structure_size} bytes) ends before DependentLoadFlags"
        return struct.unpack_from("<H", data, offset + DEPENDENT_LOAD_FLAGS_OFFSET)[0]
    except struct.error:
        return "the headers are cut short"


def main() -> int:
    exe, kind = sys.argv[1], sys.argv[2]
    version_rc = sys.argv[3] if len(sys.argv) > 3 else None
    text = sys.stdin.read()
    failures = []

    # The flags objdump lists under DllCharacteristics, one per line.
    flags = set()
    section = re.search(r"^DllCharacteristics\s+[0-9a-fA-F]+\n((?:\t+\S+\n)*)", text, re.MULTILINE)
    if section:
        flags = set(section.group(1).split())
    missing_flags = [flag for flag in SECURITY_FLAGS if flag not in flags]
    if missing_flags:
        failures.append("security flags missing: " + ", ".join(missing_flags))

    if not re.search(r"file format pei-x86-64", text):
        failures.append("not a 64-bit PE file")
    dlls = [name.lower() for name in re.findall(r"DLL Name: (\S+)", text)]
    foreign = sorted(set(dlls) - SYSTEM_DLLS)
    if not dlls:
        failures.append("no imports found")
    if foreign:
        failures.append("imports DLLs that are not part of Windows: " + ", ".join(foreign))

    load_flags = dependent_load_flags(exe)
    if isinstance(load_flags, str):
        failures.append(f"DependentLoadFlags not set: {load_flags}")
    elif load_flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        failures.append(f"DependentLoadFlags are 0x{load_flags:x}, not 0x{LOAD_LIBRARY_SEARCH_SYSTEM32:x}"
                        " (LOAD_LIBRARY_SEARCH_SYSTEM32)")

    if kind == "launcher":
        # The resource tree: types at the first level, names (IDs) at the
        # second, languages at the third; deeper levels are indented further.
        names = {}
        kind_of_level = {}
        section = text.split("The .rsrc Resource Directory section:", 1)
        for line in (section[1].splitlines() if len(section) == 2 else []):
            match = re.match(r"^[0-9a-f]+(\s+)Entry: ID: 0x([0-9a-f]+)", line)
            if not match:
                continue
            depth, ident = len(match.group(1)), int(match.group(2), 16)
            kind_of_level = {d: v for d, v in kind_of_level.items() if d < depth}
            kind_of_level[depth] = ident
            levels = sorted(kind_of_level)
            if len(levels) == 2:
                names.setdefault(kind_of_level[levels[0]], []).append(ident)
        if names.get(RT_GROUP_ICON) != [1]:
            failures.append(f"icon group 1 missing (icon groups: {names.get(RT_GROUP_ICON)})")
        if len(names.get(RT_ICON, [])) != 7:
            failures.append(f"{len(names.get(RT_ICON, []))} icon images instead of 7")
        if not names.get(RT_VERSION):
            failures.append("no version resource")
        if not names.get(RT_MANIFEST):
            failures.append("no manifest resource")
        values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', version_rc or ""))
        for key, expected in VERSION_TEXTS.items():
            if values.get(key) != expected:
                failures.append(f"version resource {key} is {values.get(key)!r}, not {expected!r}")

    summary = (f"{', '.join(SECURITY_FLAGS)}; imports {', '.join(dlls)}"
               f" from System32 only (DependentLoadFlags 0x{LOAD_LIBRARY_SEARCH_SYSTEM32:x})")
    if kind == "launcher" and not failures:
        summary += "; icon group 1 with 7 images, version (" + ", ".join(
            f"{key} {value!r}" for key, value in VERSION_TEXTS.items()) + ") and manifest resources"
    if failures:
        for failure in failures:
            print(f"FAIL  {exe}: {failure}")
        return 1
    print(f"ok    {exe}: 64-bit PE, {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
