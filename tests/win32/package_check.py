#!/usr/bin/env python3
"""Reads every program and library of the portable Windows folder as Windows' loader does, and fails when one
of them could not start or load on Windows 10/11 x64:
  - each .exe has the subsystem it is meant to have (vesk.exe windowed, the console programs console) and an
    application manifest that asks for no elevation and names Windows 10/11; the windowed one also asks for
    per-monitor DPI awareness, carries the icon group 101 with its nine sizes, and every .exe a version record;
  - every DLL that an .exe, a .dll or data/app.so imports (directly or delay-loaded) is in the package or is one
    that Windows 10 x64 itself ships (tests/win32/windows10-system-dlls.txt);
  - no program stands in the proxy core's place: the package carries no mihomo.exe (the user puts the real core
    beside vesk.exe; a stand-in there would "connect" and send every request straight to its destination).
    tests/win32/package_check.py PORTABLE_FOLDER
Prints one line per file and each fault with the file it concerns; exit code 1 on any fault."""

import os
import re
import struct
import sys

SUBSYSTEMS = {2: "Windows GUI", 3: "Windows CUI"}
# The programs of the package and the subsystem each must have.
EXPECTED_PROGRAMS = {
    "vesk.exe": 2,  # the app: a windowed program, which a console would only sit beside
    "vesk-sharing-service.exe": 3,  # a Windows service and a command-line front end
}
# Outside programs that the user puts beside vesk.exe, never part of the package.
OUTSIDE_PROGRAMS = ["mihomo.exe"]
WINDOWED_ICON_GROUP = 101
WINDOWED_ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
WINDOWS_10_GUID = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not a Windows program or library (no MZ header)")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", d, pe + 6)
        opt = pe + 24
        magic = struct.unpack_from("<H", d, opt)[0]
        if magic != 0x20B:
            raise ValueError("not a 64-bit image (optional header magic 0x%x)" % magic)
        self.image_base = struct.unpack_from("<Q", d, opt + 24)[0]
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        count = struct.unpack_from("<I", d, opt + 108)[0]
        self.directories = [struct.unpack_from("<II", d, opt + 112 + 8 * i) for i in range(min(count, 16))]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", d, table + 40 * i + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer, raw_size))

    def offset(self, rva):
        for virtual_address, size, raw_pointer, raw_size in self.sections:
            if virtual_address <= rva < virtual_address + size:
                if rva - virtual_address >= raw_size:
                    raise ValueError("address 0x%x lies outside the file" % rva)
                return raw_pointer + rva - virtual_address
        raise ValueError("address 0x%x is in no section" % rva)

    def text(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        names = []
        rva, size = self.directory(1)
        if rva:
            at = self.offset(rva)
            while True:
                fields = struct.unpack_from("<IIIII", self.data, at)
                if not any(fields):
                    break
                names.append(self.text(fields[3]))
                at += 20
        rva, size = self.directory(13)  # delay-loaded
        if rva:
            at = self.offset(rva)
            while True:
                fields = struct.unpack_from("<IIIIIIII", self.data, at)
                if not any(fields):
                    break
                attributes, name = fields[0], fields[1]
                names.append(self.text(name if attributes & 1 else name - self.image_base))
                at += 32
        return names

    def resources(self):
        """{type: {id or name: data}} of the first language of each resource."""
        rva, size = self.directory(2)
        found = {}
        if not rva:
            return found
        base = self.offset(rva)

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                if name & 0x80000000:
                    length = struct.unpack_from("<H", self.data, base + (name & 0x7FFFFFFF))[0]
                    start = base + (name & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                else:
                    key = name
                yield key, target

        for kind, type_target in entries(base):
            if not type_target & 0x80000000:
                continue
            for key, name_target in entries(base + (type_target & 0x7FFFFFFF)):
                target = name_target
                while target & 0x80000000:  # the language level: take the first
                    target = next(entries(base + (target & 0x7FFFFFFF)))[1]
                data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                start = self.offset(data_rva)
                found.setdefault(kind, {})[key] = self.data[start:start + data_size]
        return found


def read_system_list(path):
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line.lower())
    return names


def check_program(name, pe, resources, faults):
    expected = EXPECTED_PROGRAMS.get(name.lower())
    if expected is None:
        faults.append("%s: a program the package check does not know (give it its subsystem here)" % name)
    elif pe.subsystem != expected:
        faults.append("%s: subsystem %s, expected %s" % (
            name, SUBSYSTEMS.get(pe.subsystem, pe.subsystem), SUBSYSTEMS[expected]))
    manifests = resources.get(RT_MANIFEST, {})
    manifest = manifests.get(1, b"").decode("utf-8", "replace")
    if not manifest:
        faults.append("%s: no application manifest (RT_MANIFEST 1)" % name)
    else:
        if not re.search(r'requestedExecutionLevel\s+level="asInvoker"', manifest):
            faults.append("%s: the manifest does not ask for level asInvoker" % name)
        if WINDOWS_10_GUID not in manifest:
            faults.append("%s: the manifest has no Windows 10/11 compatibility entry" % name)
        if expected == 2 and ">PerMonitorV2<" not in manifest:
            faults.append("%s: the manifest does not ask for PerMonitorV2 DPI awareness" % name)
    version = resources.get(RT_VERSION, {}).get(1, b"")
    if struct.pack("<I", 0xFEEF04BD) not in version:
        faults.append("%s: no version record" % name)
    else:
        for key in ("CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion",
                    "OriginalFilename"):
            if key.encode("utf-16-le") not in version:
                faults.append("%s: the version record has no %s" % (name, key))
    if expected == 2:
        group = resources.get(RT_GROUP_ICON, {}).get(WINDOWED_ICON_GROUP)
        if group is None:
            faults.append("%s: no icon group %d" % (name, WINDOWED_ICON_GROUP))
        else:
            count = struct.unpack_from("<H", group, 4)[0]
            sizes = sorted((group[6 + 14 * i] or 256) for i in range(count))
            if sizes != WINDOWED_ICON_SIZES:
                faults.append("%s: icon group %d holds sizes %s, expected %s" % (
                    name, WINDOWED_ICON_GROUP, sizes, WINDOWED_ICON_SIZES))
            icons = resources.get(RT_ICON, {})
            for i in range(count):
                if struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] not in icons:
                    faults.append("%s: icon group %d names an image that is missing" % (name, WINDOWED_ICON_GROUP))
    return "subsystem %s, manifest %s, version %s" % (
        SUBSYSTEMS.get(pe.subsystem, pe.subsystem), "yes" if manifest else "none", "yes" if version else "none")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = os.path.realpath(sys.argv[1])
    system = read_system_list(os.path.join(os.path.dirname(os.path.realpath(__file__)), "windows10-system-dlls.txt"))
    files = []
    for root, _, names in os.walk(folder):
        for n in names:
            if n.lower().endswith((".exe", ".dll")) or os.path.relpath(os.path.join(root, n), folder) == os.path.join(
                    "data", "app.so"):
                files.append(os.path.join(root, n))
    files.sort()
    # What the loader finds: the program's folder (where the packaged DLLs are) and the importer's own folder.
    beside = {}
    for f in files:
        beside.setdefault(os.path.dirname(f), set()).add(os.path.basename(f).lower())
    top = beside.get(folder, set())
    faults = []
    for f in files:
        relative = os.path.relpath(f, folder)
        try:
            pe = PeFile(f)
            resources = pe.resources()
            imports = pe.imports()
        except (ValueError, struct.error, IndexError) as error:
            faults.append("%s: unreadable: %s" % (relative, error))
            continue
        if relative.lower() in OUTSIDE_PROGRAMS:
            summary = "not ours (faulted below)"
        elif f.lower().endswith(".exe"):
            summary = check_program(relative, pe, resources, faults)
        else:
            summary = "library"
        for dll in imports:
            key = dll.lower()
            if key in top or key in beside.get(os.path.dirname(f), set()):
                continue
            if key in system:
                continue
            faults.append("%s: imports %s, which is neither in the package nor a DLL of Windows 10 x64" % (
                relative, dll))
        print("package check: %s: %s, %d imported DLLs" % (relative, summary, len(imports)))
    if not files or "vesk.exe" not in top:
        faults.append("no vesk.exe in %s" % folder)
    for name in OUTSIDE_PROGRAMS:
        if name in top:
            faults.append("%s: the package carries a program under the proxy core's name; it ships no core" % name)
    for fault in faults:
        print("package check: FAULT: %s" % fault, file=sys.stderr)
    if faults:
        return 1
    print("package check: %d files, every import resolved" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
