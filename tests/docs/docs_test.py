# SPDX-License-Identifier: GPL-2.0-or-later
"""The manual pages and the README: every page renders without a warning
from either formatter, and every example works as written on a fresh account
(the README's from the build tree, as it shows them; the pages' own examples
run from PATH in the package test)."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import doc_examples

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ["BOARDTOOLS_BIN"])
# What a user types into an example that starts an interactive program alone:
# calview asks for a board at once, so choose the Varnel board and quit.
KEYS = {"build/bin/calview": b"1340\n6"}
SIMULATED = r"zebud: the boards are simulated, in [^\n]*\n"
PAGES = sorted(p for p in (SOURCE / "man").iterdir() if re.fullmatch(r".+\.[1-8]", p.name))


class ManualPages(unittest.TestCase):
    def test_pages_are_lint_clean(self):
        for page in PAGES:
            with self.subTest(page=page.name):
                groff = subprocess.run(["groff", "-man", "-ww", "-z", str(page)],
                                       capture_output=True, text=True)
                self.assertEqual((groff.returncode, groff.stderr), (0, ""))
                if shutil.which("mandoc") is None:
                    continue  # scripts/test installs it
                mandoc = subprocess.run(["mandoc", "-T", "lint", str(page)],
                                        capture_output=True, text=True)
                self.assertEqual((mandoc.returncode, mandoc.stdout + mandoc.stderr), (0, ""))

    def test_pages_carry_an_iso_date_and_where_to_report_bugs(self):
        for page in PAGES:
            with self.subTest(page=page.name):
                text = page.read_text()
                header = next(l for l in text.splitlines() if l.startswith(".TH "))
                self.assertRegex(header, r'^\.TH \S+ [1-8] \d{4}-\d\d-\d\d "board-tools ')
                self.assertIn("\n.SH REPORTING BUGS\n", text)

    def test_every_entry_point_has_a_page(self):
        header = (SOURCE / "driver" / "include" / "zebud.h").read_text()
        entry_points = re.findall(r"ZEBUD_API int (zeb\w+)\(", header)
        self.assertEqual(len(entry_points), 22)
        named = set()
        for page in PAGES:
            if page.suffix == ".3":
                name_line = page.read_text().split(".SH NAME\n", 1)[1].split("\\-", 1)[0]
                named.update(n.strip() for n in name_line.replace("\n", " ").split(","))
        self.assertEqual(sorted(named), sorted(entry_points))


class ReadmeExamples(unittest.TestCase):
    """The README's commands that use the built programs, run from a folder
    whose build/ is this build, with a fresh home."""

    def test_examples_work_as_written(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-readme-"))
        self.addCleanup(shutil.rmtree, work, True)
        (work / "build").symlink_to(BIN.parent)
        env = {"PATH": os.environ["PATH"], "HOME": str(work / "home"), "LANG": "C.UTF-8",
               "QT_QPA_PLATFORM": "offscreen", "QT_QPA_OFFSCREEN_NO_GLX": "1",
               # a fresh machine: no /etc/zebud.conf
               "ZEBUD_CONFIG": str(work / "no-zebud.conf")}
        (work / "home").mkdir()
        ran = 0
        for script in doc_examples.readme_examples(SOURCE / "README.md"):
            script = doc_examples.without_comments(script)
            # Setting up, testing and packaging are what the README's own commands do.
            if not doc_examples.runnable(script) or re.search(r"scripts/|apt |cmake ", script):
                continue
            if "Haldenview" in script:
                script = f"ZEBUD_TRACE=$HOME/panel.trace {script}"
            with self.subTest(example=script):
                status, out = doc_examples.run_example(script, work / "home", env, work,
                                                       keys=KEYS.get(script, b""))
                self.assertIn(status, (0, None), out)
                # root, who chose no backend, is told the boards are simulated
                out, told = re.subn(SIMULATED, "", out)
                self.assertEqual(told > 0, os.geteuid() == 0, out)
                self.assertNotIn("zebud:", out)
                ran += 1
        self.assertGreaterEqual(ran, 3)


if __name__ == "__main__":
    unittest.main()
