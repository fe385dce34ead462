# SPDX-License-Identifier: GPL-2.0-or-later
"""The library's settings through a built program: a configuration file
choosing the backend, a malformed line refusing to start, and root told that
the boards are simulated when nothing chose them, where a plain user is not.
The configuration file is always one of the test's own (ZEBUD_CONFIG): the
machine's /etc/zebud.conf is never read or written."""
import os
import shutil
import subprocess
import unittest

from harness import BIN, SimTestCase, serial_board

SIMULATED = b"zebud: the boards are simulated, in "
NOBODY = 65534


class Settings(SimTestCase):
    def setUp(self):
        super().setUp()
        self.config = self.dir / "zebud.conf"
        self.write_sim([serial_board(0x300)])

    def write_config(self, text):
        self.config.write_text(text)
        self.config.chmod(0o644)

    def env(self, **extra):
        return super().env(ZEBUD_CONFIG=str(self.config), **extra)

    def test_the_file_chooses_the_backend(self):
        # The comedi backend, on a machine without comedilib: no port, no device is touched.
        missing = self.dir / "libcomedi.so.0"
        self.write_config("# this PC has a comedi device\nbackend = comedi\n")
        env = self.env(ZEBUD_COMEDI_LIBRARY=str(missing))
        result = self.run_program("portwise", "-d", "300", env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.splitlines()[0], b"zebud: comedi backend: " + bytes(missing)
                         + b" not found: install libcomedi0")
        # The environment still has the last word.
        env["ZEBUD_BACKEND"] = "sim"
        result = self.run_program("portwise", "-d", "300", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_a_malformed_line_refuses_to_start_naming_file_and_line(self):
        self.write_config("backend = ioport\nboards = boards.json\n")
        result = self.run_program("portwise", "-d", "300")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.splitlines()[0],
                         b"zebud: " + bytes(self.config) + b":2: boards: expected the absolute "
                         b"path of the simulated boards file")
        self.assertEqual(self.trace_lines()[0], "zebInit 0x591 = 6")


class NoSilentSimulation(SimTestCase):
    """portwise -d 300 on the default boards file of a fresh home."""

    def setUp(self):
        super().setUp()
        self.dir.chmod(0o755)
        self.home = self.dir / "home"
        self.home.mkdir()
        self.home.chmod(0o777)  # for user nobody too

    def env(self, **extra):
        env = super().env(ZEBUD_CONFIG=str(self.dir / "no-zebud.conf"), **extra)
        # ZEBUD_TRACE too: user nobody could not write it here
        for chosen in ("ZEBUD_SIM", "XDG_STATE_HOME", "ZEBUD_TRACE"):
            env.pop(chosen, None)
        return env

    def portwise(self, *setpriv, env=None):
        """portwise -d 300, through setpriv with these options if any."""
        command = [str(BIN / "portwise"), "-d", "300"]
        if setpriv:
            command = ["setpriv", *setpriv, "--", *command]
        return subprocess.run(command, capture_output=True, timeout=20, cwd=self.dir,
                              env=env or self.env())

    @unittest.skipUnless(os.geteuid() == 0, "the line is for root")
    def test_root_is_told_and_the_output_stays_the_same(self):
        told = self.portwise()
        self.assertEqual(told.returncode, 0, told.stderr)
        boards = self.home / ".local/state/zebud/boards.json"
        self.assertEqual(told.stderr,
                         SIMULATED + bytes(boards) + b"; for the real boards set ZEBUD_BACKEND, "
                         b"or backend in " + bytes(self.dir / "no-zebud.conf") +
                         b", to ioport or comedi\n")
        quiet = self.portwise(env=self.env(ZEBUD_BACKEND="sim"))
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))
        self.assertEqual(told.stdout, quiet.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to act as another user")
    def test_a_plain_user_is_not_told_one_with_port_access_is(self):
        user = ["--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
        plain = self.portwise(*user, "--inh-caps=-all")
        self.assertEqual((plain.returncode, plain.stderr), (0, b""))
        rawio = self.portwise(*user, "--inh-caps=+sys_rawio", "--ambient-caps=+sys_rawio")
        self.assertEqual(rawio.returncode, 0, rawio.stderr)
        self.assertTrue(rawio.stderr.startswith(SIMULATED), rawio.stderr)
        self.assertEqual(rawio.stdout, plain.stdout)


if __name__ == "__main__":
    unittest.main()
