#!/usr/bin/env python3
"""Checks the Windows executables of a windows-preset build by their PE headers: the subsystem (no
console window for the launcher and the updater), the DLLs they import (Windows' own only, no MinGW
runtime beside them), the launcher's resources (the icon group id 1 and its images, nothing else) and
the updater's (its application manifest id 1, asInvoker and longPathAware, nothing else).

Usage: check_executables.py BUILD_DIR   (exit 0: all good; 77: no Windows build there; 1: a fault)
"""
import os
import struct
import sys
from pathlib import Path
from xml.etree import ElementTree

GUI, CONSOLE = 2, 3
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
# DLLs that would have to ship beside a dynamically linked MinGW program.
MINGW_RUNTIME = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}


class Pe:
    def __init__(self, data: bytes):
        self.data = data
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, pe_offset + 4)
        optional = pe_offset + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a 64-bit PE file")
        (self.subsystem,) = struct.unpack_from("<H", data, optional + 68)
        directories = optional + 112
        self.directory = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<8xIIII", data, table + 40 * i)
            self.sections.append((address, max(size, raw_size), raw))

    def offset(self, rva: int) -> int:
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} in no section")

    def text(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self) -> list:
        rva, _ = self.directory[1]
        names, at = [], self.offset(rva) if rva else None
        while at is not None:
            name_rva = struct.unpack_from("<12xI", self.data, at)[0]
            if name_rva == 0:
                break
            names.append(self.text(name_rva).lower())
            at += 20
        return names

    def resources(self) -> list:
        """(type, name) of every resource; ids as numbers, names as text."""
        return [(kind, name) for kind, name, _ in self.resource_data()]

    def resource_data(self) -> list:
        """(type, name, bytes of its first language) of every resource."""
        rva, _ = self.directory[2]
        if not rva:
            return []
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<12xHH", self.data, at)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                if key & 0x80000000:
                    length = struct.unpack_from("<H", self.data, base + (key & 0x7FFFFFFF))[0]
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                yield key, target

        found = []
        for kind, names in entries(base):
            for name, languages in entries(base + (names & 0x7FFFFFFF)):
                data = b""
                for _, entry in entries(base + (languages & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + entry)
                    data = self.data[self.offset(data_rva):self.offset(data_rva) + size]
                    break
                found.append((kind, name, data))
        return found


def check_manifest(relative: str, pe: Pe) -> list:
    """The updater's one resource: a manifest running it as the invoking user, long paths allowed."""
    resources = pe.resource_data()
    if [(kind, name) for kind, name, _ in resources] != [(RT_MANIFEST, 1)]:
        return [f"{relative}: resources {pe.resources()}, expected the manifest (24, 1) only"]
    root = ElementTree.fromstring(resources[0][2])
    faults = []
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        faults.append(f"{relative}: execution levels {levels}, expected ['asInvoker']")
    long_paths = [(e.text or "").strip().lower() for e in root.iter() if e.tag.endswith("}longPathAware")]
    if long_paths != ["true"]:
        faults.append(f"{relative}: longPathAware {long_paths}, expected ['true']")
    return faults


def check(build: Path) -> list:
    faults = []
    programs = {
        "src/main/Zorvan.exe": GUI,
        "src/updater/updater.exe": GUI,
        "src/tools/zorvan-release.exe": CONSOLE,
    }
    for relative, subsystem in programs.items():
        pe = Pe((build / relative).read_bytes())
        if pe.subsystem != subsystem:
            faults.append(f"{relative}: subsystem {pe.subsystem}, expected {subsystem}")
        runtime = sorted(MINGW_RUNTIME.intersection(pe.imports()))
        if runtime:
            faults.append(f"{relative}: imports the MinGW runtime {runtime}")
        resources = pe.resources()
        if relative.endswith("Zorvan.exe"):
            groups = [name for kind, name in resources if kind == RT_GROUP_ICON]
            others = [(kind, name) for kind, name in resources if kind not in (RT_ICON, RT_GROUP_ICON)]
            if groups != [1]:
                faults.append(f"{relative}: icon groups {groups}, expected [1]")
            if not any(kind == RT_ICON for kind, _ in resources):
                faults.append(f"{relative}: no icon images")
            if others:
                faults.append(f"{relative}: other resources {others}")
        elif relative.endswith("updater.exe"):
            faults += check_manifest(relative, pe)
        elif resources:
            faults.append(f"{relative}: resources {resources}, expected none")
    return faults


def main() -> int:
    build = Path(sys.argv[1])
    if not (build / "src/main/Zorvan.exe").exists():
        print(f"no Windows build in {build} (cmake --preset windows)")
        # The test command's windows stage built it and insists; elsewhere the build is optional.
        return 1 if os.environ.get("ZORVAN_REQUIRE_WINDOWS") else 77
    faults = check(build)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
