# SPDX-License-Identifier: GPL-2.0-or-later
"""--help and --version of every program: the version line names the Debian
package that installs the program, and text that never arrived (a full disk)
is told on standard error with a failing status instead of passing for
printed."""
import os
import pathlib
import subprocess
import unittest

from harness import BIN, SimTestCase, project_version

DEBIAN = pathlib.Path(__file__).resolve().parents[2] / "debian"
PROGRAMS = os.environ.get("BOARDTOOLS_PROGRAMS", "portwise:calview:Haldenview").split(":")
# The status each program ends with when its standard output is lost: calview
# keeps one of its own for it (see calview(1)).
OUTPUT_LOST = {"portwise": 1, "calview": 4, "Haldenview": 1}


def package_of(program):
    """The binary package whose .install file installs usr/bin/PROGRAM."""
    owners = [f.name[:-len(".install")] for f in DEBIAN.glob("*.install")
              if "usr/bin/" + program in f.read_text().split()]
    if len(owners) != 1:
        raise AssertionError("usr/bin/%s is installed by %s" % (program, owners or "no package"))
    return owners[0]


class StandardOptions(SimTestCase):
    def setUp(self):
        super().setUp()
        self.sim.write_text('{"boards": []}')

    def test_version_names_the_package_the_program_comes_in(self):
        for program in PROGRAMS:
            with self.subTest(program):
                result = self.run_program(program, "--version")
                line = "%s (%s) %s\n" % (program, package_of(program), project_version())
                self.assertEqual((result.stdout, result.stderr, result.returncode), (line.encode(), b"", 0))

    def test_text_lost_on_a_full_disk_is_told(self):
        for program in PROGRAMS:
            for option in ("--help", "--version"):
                with self.subTest(program=program, option=option), open("/dev/full", "wb") as full:
                    result = subprocess.run([str(BIN / program), option], stdin=subprocess.DEVNULL,
                                            stdout=full, stderr=subprocess.PIPE, timeout=20, cwd=self.dir,
                                            env=self.env())
                    self.assertEqual(result.stderr, program.encode() +
                                     b": write error on standard output: No space left on device\n")
                    self.assertEqual(result.returncode, OUTPUT_LOST[program])


if __name__ == "__main__":
    unittest.main()
