# SPDX-License-Identifier: GPL-2.0-or-later
"""Every program, test and library the build made loads libraries only from
absolute or $ORIGIN-based folders: an empty run-path entry (or a relative
one) means the folder a program is started in, where anyone may have put a
library of the same name."""
import os
import pathlib
import subprocess
import unittest

BUILD = pathlib.Path(os.environ["BOARDTOOLS_BIN"]).parent


def elf_files():
    for folder in (BUILD / "bin", BUILD / "lib"):
        for path in sorted(folder.iterdir()):
            if path.is_file() and not path.is_symlink():
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def run_paths(path):
    """The RUNPATH and RPATH entries of an ELF file, as readelf shows them."""
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    entries = []
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            value = line[line.index("[") + 1:line.rindex("]")]
            entries.extend(value.split(":"))
    return entries


class RunPath(unittest.TestCase):
    def test_no_empty_or_relative_entry(self):
        files = list(elf_files())
        self.assertIn(BUILD / "bin" / "portwise", files)
        for path in files:
            with self.subTest(path.name):
                for entry in run_paths(path):
                    self.assertTrue(entry.startswith("/") or entry.startswith("$ORIGIN"),
                                    "%s: run path entry %r" % (path, entry))

    def test_programs_find_their_library_from_any_folder(self):
        # The usage text: printed only once the program and its library are loaded.
        result = subprocess.run([str(BUILD / "bin" / "portwise"), "-?"], capture_output=True, cwd="/",
                                timeout=30, stdin=subprocess.DEVNULL)
        self.assertNotIn(b"error while loading shared libraries", result.stderr)
        self.assertIn(b"Usage", result.stdout)


if __name__ == "__main__":
    unittest.main()
