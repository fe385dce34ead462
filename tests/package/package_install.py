# SPDX-License-Identifier: GPL-2.0-or-later
"""The Debian package as a user gets it: built with cpack from this build tree,
unpacked with dpkg -x into a scratch root, and each program started from
there. LD_LIBRARY_PATH is removed, so a program runs only if its run path
leads to the library unpacked next to it."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import SimTestCase, analog_board, daq_board, serial_board

PACKAGE = os.environ.get("BOARDTOOLS_PACKAGE", "board-tools")
VERSION = os.environ.get("BOARDTOOLS_VERSION", "")
LIBDIR = os.environ.get("BOARDTOOLS_LIBDIR", "lib")
GUI = os.environ.get("BOARDTOOLS_GUI", "ON") == "ON"
PROGRAMS = ["portwise", "calview"] + (["Haldenview"] if GUI else [])
LIBRARIES = {"portwise": "libzebud.so.1", "calview": "libzebud56.so.1",
             "Haldenview": "libzebud52.so.1"}

WORK = None   # scratch folder of this run
DEB = None    # the built package
ROOT = None   # where it is unpacked


def setUpModule():
    global WORK, DEB, ROOT
    cpack = os.environ.get("BOARDTOOLS_CPACK", "cpack")
    config = os.environ.get("BOARDTOOLS_CPACK_CONFIG")
    if not config or not pathlib.Path(config).is_file():
        raise unittest.SkipTest("no CPackConfig.cmake: run from CTest in a configured build")
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-package-"))
    built = subprocess.run([cpack, "--config", config, "-G", "DEB", "-B", str(WORK / "out")],
                           capture_output=True, text=True, timeout=600)
    if built.returncode != 0:
        raise RuntimeError(f"cpack failed:\n{built.stdout}\n{built.stderr}")
    debs = sorted((WORK / "out").glob(f"{PACKAGE}_*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"expected one {PACKAGE}_*.deb, cpack made {debs}:\n{built.stdout}")
    DEB = debs[0]
    ROOT = WORK / "root"
    subprocess.run(["dpkg", "-x", str(DEB), str(ROOT)], check=True, timeout=120)


def tearDownModule():
    if WORK is not None:
        shutil.rmtree(WORK, True)


def usr(*parts):
    return ROOT.joinpath("usr", *parts)


class Contents(unittest.TestCase):
    def test_files_are_where_a_debian_system_looks(self):
        expected = [usr("bin", p) for p in PROGRAMS]
        expected += [usr("include", "zebud.h"), usr("share", "man", "man7", "zebud.7")]
        expected += [usr("share", "man", "man1", p + ".1") for p in PROGRAMS]
        if GUI:
            expected += [usr("share", "applications", "haldenview.desktop"),
                         usr("share", "icons", "hicolor", "scalable", "apps", "haldenview.svg")]
        for path in expected:
            with self.subTest(path=str(path.relative_to(ROOT))):
                self.assertTrue(path.is_file())
        for program in PROGRAMS:
            self.assertTrue(os.access(usr("bin", program), os.X_OK), program)

    def test_libraries_come_with_their_soname_links(self):
        for name in ("libzebud", "libzebud52", "libzebud56"):
            with self.subTest(library=name):
                real = usr(LIBDIR, name + ".so.1.0.0")
                self.assertTrue(real.is_file() and not real.is_symlink())
                self.assertEqual(os.readlink(usr(LIBDIR, name + ".so.1")), name + ".so.1.0.0")
                self.assertEqual(usr(LIBDIR, name + ".so").resolve(), real.resolve())
                dynamic = subprocess.run(["readelf", "-d", str(real)], capture_output=True,
                                         text=True, check=True).stdout
                self.assertIn(f"Library soname: [{name}.so.1]", dynamic)

    def test_programs_look_for_the_library_next_to_them(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                dynamic = subprocess.run(["readelf", "-d", str(usr("bin", program))],
                                         capture_output=True, text=True, check=True).stdout
                paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
                         if "(RUNPATH)" in line or "(RPATH)" in line]
                self.assertEqual(paths, [f"$ORIGIN/../{LIBDIR}"])
                self.assertIn(f"Shared library: [{LIBRARIES[program]}]", dynamic)

    def test_control_fields(self):
        info = subprocess.run(["dpkg-deb", "-I", str(DEB)], capture_output=True, text=True,
                              check=True).stdout
        # Control fields are the lines indented by one space; two spaces continue a field.
        fields = dict(line[1:].partition(": ")[::2] for line in info.splitlines()
                      if line.startswith(" ") and not line.startswith("  "))
        self.assertEqual(fields.get("Package"), PACKAGE)
        self.assertEqual(fields.get("Version"), VERSION)
        self.assertEqual(fields.get("Section"), "electronics")
        self.assertIn("@", fields.get("Maintainer", ""))
        depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
        wanted = ["libc6", "libstdc++6"]
        if GUI:
            wanted += ["libqt6core6", "libqt6gui6", "libqt6widgets6", "fonts-dejavu-core"]
        for name in wanted:
            self.assertIn(name, depends)
        self.assertNotIn(PACKAGE, depends)

    def test_manual_pages_render_without_warnings(self):
        pages = sorted(usr("share", "man").glob("man*/*"))
        self.assertEqual(len(pages), len(PROGRAMS) + 1)
        for page in pages:
            with self.subTest(page=page.name):
                result = subprocess.run(["groff", "-man", "-ww", "-z", str(page)],
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    @unittest.skipUnless(GUI, "built without the panel")
    def test_desktop_entry_starts_the_panel_with_its_icon(self):
        desktop = usr("share", "applications", "haldenview.desktop")
        checked = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True,
                                 text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        text = desktop.read_text()
        lines = text.splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        entry = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Exec"], "Haldenview")
        self.assertTrue(usr("bin", entry["Exec"]).is_file())
        self.assertTrue(usr("share", "icons", "hicolor", "scalable", "apps",
                            entry["Icon"] + ".svg").is_file())
        self.assertTrue(entry["Categories"].endswith(";"))


class FromTheUnpackedTree(SimTestCase):
    def env(self, **extra):
        env = super().env(**extra)
        env.pop("LD_LIBRARY_PATH", None)
        return env

    def run_unpacked(self, program, *args, stdin=b"", **extra_env):
        return subprocess.run([str(usr("bin", program)), *args], input=stdin,
                              capture_output=True, timeout=60, cwd=self.dir,
                              env=self.env(**extra_env))

    def test_each_program_loads_its_library_from_the_tree(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                loaded = self.run_unpacked(program, LD_TRACE_LOADED_OBJECTS="1").stdout.decode()
                line = next(l for l in loaded.splitlines() if LIBRARIES[program] in l)
                found = line.partition("=> ")[2].rpartition(" (")[0]
                self.assertEqual(os.path.realpath(found),
                                 str(usr(LIBDIR, LIBRARIES[program]).resolve()))

    def test_portwise_lists_the_eeprom(self):
        ports = [  # address, interrupt, protocol code, name shown
            (0x3F8, 4, 0, "RS232"), (0x2F8, 3, 1, "RS422"), (0x3E8, 5, 3, "RS485"),
            (0x2E8, 7, 2, "RS485"), (0x100, 9, 0, "RS232"), (0x108, 10, 3, "RS485"),
            (0x000, 0, 1, "RS422"), (0x7F8, 15, 0, "RS232")]
        eeprom = [a >> 3 for a, _, _, _ in ports] + [irq for _, irq, _, _ in ports]
        eeprom += [sum(code << 2 * n for n, (_, _, code, _) in enumerate(ports[:4])),
                   sum(code << 2 * n for n, (_, _, code, _) in enumerate(ports[4:]))]
        self.write_sim([serial_board(0x300, eeprom)])
        result = self.run_unpacked("portwise", "-d", "300")
        rows = "".join(" %d\t 0x%x\t    %d\t    %s\n" % (n, a, irq, name)
                       for n, (a, irq, _, name) in enumerate(ports))
        self.assertEqual(result.stdout.decode(),
                         "\nPORTWISE.EXE   Talvo series Configuration Program\n"
                         "v2.0 2-18-06  Copyright (c) 2006 Corvane Corporation\n\n"
                         "\nReading configuration from EEPROM at base address 0x300........"
                         "Done\n\nBase Address: 0x300\nPort\tAddress\tInterrupt\tSerialProto\n"
                         + rows)
        self.assertEqual(result.returncode, 0)

    def test_calview_shows_the_reference_voltages(self):
        eeprom = [0xFF] * 128
        eeprom[32:50] = [0x0A, 0, 0, 0x84, 0xC3, 0x50, 0x14, 0, 0,
                         0x04, 0xC3, 0x50, 0x94, 0, 0, 0x02, 0x61, 0xA8]
        self.write_sim([analog_board(15, 0x340, eeprom)])
        result = self.run_unpacked("calview", stdin=b"1" + b"340\n" + b"5" + b"6")
        menu = ("\nMenu:\n1) Dump EEPROM Contents in HEX\n2) Dump EEPROM Contents in DECIMAL\n"
                "3) View A/D Calibration settings\n4) Get/Set Boot Mode\n"
                "5) Reference Voltages\n6) Quit\n: ")
        self.assertEqual(result.stdout.decode(),
                         "Choose board type: \n1) Varnel\n2) Kestrin\n3) Mobrey\n: 1\n\n"
                         'Enter the base address (e.g. "0x300"): ' + menu + "5\n\n"
                         "\nCurrent Reference Voltages:\n\n"
                         "Reference 0:      5.00\nReference 1:     -2.50\n"
                         "Reference 2:     10.00\nReference 3:      2.50\n"
                         "Reference 4:    -10.00\nReference 5:      1.25\n" + menu + "6\n\n")
        self.assertEqual(result.returncode, 0)
        self.assertIn("zebInitBoard 15 0x340 = 0 handle 1", self.trace_lines())

    @unittest.skipUnless(GUI, "built without the panel")
    def test_haldenview_starts_and_scans(self):
        # The panel runs until its window is closed: once it scans, it is up.
        self.write_sim([daq_board(0x280, ad=[100 * c for c in range(16)])])
        panel = subprocess.Popen([str(usr("bin", "Haldenview"))], cwd=self.dir,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.env(QT_QPA_PLATFORM="offscreen"))
        scanned = False
        try:
            deadline = time.monotonic() + 120
            while panel.poll() is None and time.monotonic() < deadline:
                scanned = any(l.startswith("zebADScan ") for l in self.trace_lines())
                if scanned:
                    break
                time.sleep(0.05)
        finally:
            if panel.poll() is None:
                panel.send_signal(signal.SIGTERM)
            _, err = panel.communicate(timeout=30)
        self.assertTrue(scanned, f"Haldenview never scanned (status {panel.returncode}): "
                                 f"{err.decode(errors='replace')}")
        trace = self.trace_lines()
        self.assertEqual(trace[:2], ["zebInit 0x520 = 0", "zebInitBoard 19 0x280 = 0 handle 1"])
        self.assertIn("zebDAConvertScan 1 2048 2048 2048 2048 = 0", trace)
        self.assertIn("zebADScan 1 0 15 = 0", trace)
        self.assertIn(panel.returncode, (0, -signal.SIGTERM))


if __name__ == "__main__":
    unittest.main()
