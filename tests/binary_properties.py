#!/usr/bin/python3
"""Checks the promised properties of the built programs with real tools:
pefile for the Windows programs, binutils' readelf for the Linux ones.

usage: binary_properties.py pe FILE VERSION IMPORT...
       binary_properties.py elf FILE MACHINE GLIBC NEEDED[,NEEDED...] SYMBOL...
VERSION is the project's version, which the version resource must carry;
the imports are the only DLLs the program may use. MACHINE is the machine
that readelf names (AArch64, for instance): a program built for another
one fails; GLIBC the newest glibc symbol version it may need, which says
the oldest glibc it runs on; NEEDED the only libraries it may link; the
symbols are imports that show the hardening took effect (the stack
protector, fortified calls).
"""
import re
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

kind, path = sys.argv[1], sys.argv[2]
if kind == "pe":
    version, expected = sys.argv[3], sys.argv[4:]
else:
    machine, glibc, needed, expected = sys.argv[3], sys.argv[4], sys.argv[5].split(","), sys.argv[6:]


class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(path)

    def test_pe32_console_program_for_i386(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_subsystem_version_5_0(self):
        oh = self.pe.OPTIONAL_HEADER
        self.assertEqual((oh.MajorSubsystemVersion, oh.MinorSubsystemVersion), (5, 0))

    def test_aslr_with_relocations_and_nx(self):
        oh = self.pe.OPTIONAL_HEADER
        self.assertTrue(oh.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertTrue(oh.IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
        self.assertFalse(self.pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED)
        reloc = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        self.assertGreater(reloc.Size, 0, "no base relocation table")

    def test_manifest_asks_for_no_elevation_and_no_ui_access(self):
        manifests = [
            entry for t in self.pe.DIRECTORY_ENTRY_RESOURCE.entries
            if t.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
            for entry in t.directory.entries if entry.id == 1
        ]
        self.assertEqual(len(manifests), 1, "no manifest resource 24/1")
        data = manifests[0].directory.entries[0].data.struct
        root = ET.fromstring(self.pe.get_data(data.OffsetToData, data.Size))
        levels = root.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])

    def test_version_resource_names_the_program_and_its_version(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                   fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
        self.assertEqual(numbers, [int(n) for n in version.split(".")] + [0])
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                         (fixed.FileVersionMS, fixed.FileVersionLS))
        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        name = os.path.basename(path)
        self.assertEqual(strings.get("OriginalFilename"), name)
        self.assertEqual(strings.get("InternalName"), name.removesuffix(".exe"))
        self.assertEqual(strings.get("FileVersion"), version)
        self.assertEqual(strings.get("ProductVersion"), version)
        for key in ("FileDescription", "ProductName", "CompanyName", "LegalCopyright"):
            self.assertTrue(strings.get(key), f"no {key}")

    def test_no_time_stamp(self):
        # A build time in the header would make two builds differ.
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)

    def test_imports_only_system_dlls(self):
        dlls = sorted(e.dll.decode().lower() for e in self.pe.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(dlls, sorted(d.lower() for d in expected))


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, path], check=True,
                          capture_output=True, text=True).stdout


def version_key(text):
    return tuple(int(n) for n in text.split("."))


class LinuxProgram(unittest.TestCase):
    def test_built_for_the_machine(self):
        self.assertRegex(readelf("-h"), rf"Machine:\s+{re.escape(machine)}\n")

    def test_segments_aligned_to_the_largest_page(self):
        # Kernels for arm64 run with 4, 16 or 64 KiB pages: a program aligned
        # to less does not load on those with larger ones.
        largest = {"AArch64": 0x10000}.get(machine, 0x1000)
        aligns = re.findall(r"^\s+LOAD\s.*\s(0x[0-9a-f]+)$", readelf("-l"), re.M)
        self.assertTrue(aligns, "no LOAD segment")
        self.assertEqual({int(a, 16) for a in aligns}, {largest})

    def test_links_only_the_c_library(self):
        linked = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", readelf("-d"))
        self.assertEqual(sorted(linked), sorted(needed))

    def test_newest_glibc_version_needed(self):
        versions = re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V"))
        self.assertEqual(max(versions, key=version_key), glibc)

    def test_position_independent(self):
        self.assertIn("DYN (Position-Independent Executable file)", readelf("-h"))

    def test_full_relro(self):
        self.assertIn("GNU_RELRO", readelf("-l"))
        dynamic = readelf("-d")
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b")

    def test_stack_not_executable(self):
        stack = [l for l in readelf("-l").splitlines() if "GNU_STACK" in l]
        self.assertEqual(len(stack), 1)
        self.assertNotIn("E", stack[0].split()[-2], stack[0])

    def test_hardened_calls(self):
        symbols = readelf("--dyn-syms")
        for symbol in expected:
            self.assertRegex(symbols, rf"\b{symbol}@", f"{symbol} not imported")


if __name__ == "__main__":
    test = {"pe": WindowsProgram, "elf": LinuxProgram}[kind]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
