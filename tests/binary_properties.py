#!/usr/bin/python3
"""Checks the promised properties of the built programs with real tools:
pefile for the Windows programs, binutils' readelf for the Linux ones.

usage: binary_properties.py pe FILE IMPORT... | elf FILE SYMBOL...
The imports are the only DLLs the program may use; the symbols are imports
that show the hardening took effect (the stack protector, fortified calls).
"""
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

kind, path, expected = sys.argv[1], sys.argv[2], sys.argv[3:]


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

    def test_imports_only_system_dlls(self):
        dlls = sorted(e.dll.decode().lower() for e in self.pe.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(dlls, sorted(d.lower() for d in expected))


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, path], check=True,
                          capture_output=True, text=True).stdout


class LinuxProgram(unittest.TestCase):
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
