# SPDX-License-Identifier: GPL-2.0-or-later
"""The Debian packages as a user gets them: built twice with scripts/package
(once with the tests, once without, in other folders), checked with lintian,
installed with apt-get, used from PATH by an unprivileged user with a fresh
home, then purged.

Installs into /usr: it needs root, and is left out by `ctest -LE package`."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import doc_examples

SOURCE = pathlib.Path(os.environ.get("BOARDTOOLS_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
VERSION = os.environ.get("BOARDTOOLS_VERSION", "")
PACKAGES = ["libzebud1", "libzebud52-1", "libzebud56-1", "libzebud-dev", "board-tools",
            "haldenview"]
LIBRARIES = {"libzebud1": "libzebud.so.1", "libzebud52-1": "libzebud52.so.1",
             "libzebud56-1": "libzebud56.so.1"}
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]

WORK = None      # scratch folder of this run
BUILT = {}       # "checked" / "nocheck": (folder, build log)


def installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True).stdout
    return status.endswith(" installed")


def build(name, *options, env=None):
    out = WORK / name
    result = subprocess.run([str(SOURCE / "scripts" / "package"), "-o", str(out), *options],
                            capture_output=True, text=True, env=env, timeout=3600)
    log = result.stdout + result.stderr
    if result.returncode != 0:
        raise RuntimeError(f"scripts/package {' '.join(options)} failed:\n{log[-6000:]}")
    return out, log


def setUpModule():
    global WORK
    if os.geteuid() != 0:
        raise unittest.SkipTest("installs packages into /usr: needs root")
    already = [p for p in PACKAGES if installed(p)]
    if already:
        raise unittest.SkipTest(f"{already} already installed: the test would remove them")
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-package-"))
    env = {k: v for k, v in os.environ.items() if k != "DEB_BUILD_OPTIONS"}
    try:
        # Full build (source and binaries) with the test suite run by dh_auto_test.
        BUILT["checked"] = build("checked", "-F", env=env)
        # Binaries again, without tests, from another folder.
        BUILT["nocheck"] = build("nocheck", "-b", "-Pnocheck",
                                 env=dict(env, DEB_BUILD_OPTIONS="nocheck"))
    except BaseException:
        shutil.rmtree(WORK, True)
        raise


def tearDownModule():
    if WORK is not None:
        shutil.rmtree(WORK, True)


def debs(folder):
    return sorted(p for p in folder.glob("*.deb"))


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True,
                          check=True).stdout.strip()


def contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    # "./usr/lib/libx.so.1 -> libx.so.1.0.0" for a link: its own name only.
    return [line.split(None, 5)[5].split(" -> ")[0].removeprefix(".")
            for line in listing.splitlines()]


class BuiltPackages(unittest.TestCase):
    def setUp(self):
        self.checked, self.checked_log = BUILT["checked"]
        self.nocheck, self.nocheck_log = BUILT["nocheck"]

    def test_every_package_is_built_with_the_project_version(self):
        built = {control(d, "Package"): control(d, "Version") for d in debs(self.checked)}
        for package in PACKAGES:
            with self.subTest(package=package):
                self.assertEqual(built.get(package), VERSION)
        self.assertTrue((self.checked / f"board-tools_{VERSION}.dsc").is_file())

    def test_the_tests_ran_in_one_build_and_were_not_needed_in_the_other(self):
        self.assertRegex(self.checked_log, r"tests passed, 0 tests failed out of [1-9]")
        self.assertIn("Found GTest", self.checked_log)
        self.assertNotRegex(self.nocheck_log, r"Found GTest|Found Python3|tests passed")

    def test_two_builds_give_identical_packages(self):
        names = [d.name for d in debs(self.nocheck)]
        self.assertEqual(names, [d.name for d in debs(self.checked)])
        for name in names:
            with self.subTest(deb=name):
                self.assertEqual((self.checked / name).read_bytes(), (self.nocheck / name).read_bytes())

    def test_lintian_pedantic_has_nothing_to_say(self):
        changes = self.checked / f"board-tools_{VERSION}_{control(debs(self.checked)[0], 'Architecture')}.changes"
        result = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                                 "--fail-on", "error,warning,info,pedantic,experimental",
                                 str(changes)], capture_output=True, text=True, timeout=1200)
        tags = [l for l in result.stdout.splitlines() if re.match(r"[EWIPXO]: ", l)]
        self.assertEqual((result.returncode, tags), (0, []), result.stderr)

    def test_each_library_package_holds_its_own_library(self):
        for package, soname in LIBRARIES.items():
            deb = next(d for d in debs(self.checked) if d.name.startswith(package + "_"))
            with self.subTest(package=package):
                self.assertEqual(control(deb, "Multi-Arch"), "same")
                files = contents(deb)
                self.assertEqual(sorted(pathlib.PurePath(f).name for f in files if ".so" in f),
                                 [soname, soname + ".0.0"])
                self.assertIn("shlibs", control_files(deb))
                self.assertIn("symbols", control_files(deb))
                self.assertIn("triggers", control_files(deb))

    def test_board_tools_needs_no_qt(self):
        deb = next(d for d in debs(self.checked) if d.name.startswith("board-tools_"))
        depends = control(deb, "Depends")
        self.assertNotRegex(depends.lower(), r"qt|libgl|mesa|llvm")
        self.assertIn("libzebud1", depends)
        self.assertIn("libzebud56-1", depends)
        self.assertEqual(control(deb, "Suggests"), "libcomedi0, setserial")


def control_files(deb):
    return subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True,
                          check=True).stdout.decode("latin-1")


def usr_files():
    return {str(p) for p in pathlib.Path("/usr").rglob("*")}


class Installed(unittest.TestCase):
    """Installed with apt-get; every program run as `nobody` with a fresh home."""

    @classmethod
    def setUpClass(cls):
        cls.before = usr_files()
        cls.packages_before = package_states()
        folder = BUILT["checked"][0]
        subprocess.run(APT + ["install", "--no-install-recommends",
                              *[str(d) for d in debs(folder) if "-dbgsym_" not in d.name]],
                       check=True, capture_output=True, timeout=1800)

    @classmethod
    def tearDownClass(cls):
        if any(installed(p) for p in PACKAGES):
            subprocess.run(APT + ["purge", *PACKAGES], capture_output=True, timeout=600)

    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-home-"))
        self.addCleanup(shutil.rmtree, self.home, True)
        os.chown(self.home, *nobody())

    def env(self, **extra):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(self.home), "LANG": "C.UTF-8",
               "USER": "nobody", "LOGNAME": "nobody"}
        env.update(extra)
        return env

    def as_user(self, *command, stdin=b"", timeout=120, **env):
        return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "--", *command], input=stdin, capture_output=True,
                              env=self.env(**env), cwd=self.home, timeout=timeout)

    def test_portwise_reads_the_default_board(self):
        result = self.as_user("portwise", "-d", "300")
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        self.assertIn("Base Address: 0x300", out)
        self.assertIn(" 0\t 0x100\t    3\t    RS232", out)
        self.assertTrue((self.home / ".local/state/zebud/boards.json").is_file())

    def test_calview_piped(self):
        result = self.as_user("sh", "-c", "printf '1340\\n56' | calview")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("Reference 0:      5.00", result.stdout.decode())

    def run_as_user(self, script):
        """A shell script run by `nobody` as run_example runs it (the panel until it
        scans). Its output goes through a pipe of its own, as a terminal of its own
        would: /dev/stderr can be opened again."""
        return doc_examples.run_example(
            f"exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- bash -c "
            f"{shell_quote('set -o pipefail; { ' + script + chr(10) + '} 2>&1 | cat')}",
            self.home, self.env(QT_QPA_PLATFORM="offscreen", QT_QPA_OFFSCREEN_NO_GLX="1"),
            self.home)

    def test_haldenview_both_names_start_the_panel(self):
        for name in ("Haldenview", "haldenview"):
            with self.subTest(name=name):
                status, out = self.run_as_user(f"ZEBUD_TRACE=$HOME/{name}.trace {name}")
                self.assertIsNone(status, out)
                (self.home / f"{name}.trace").unlink()

    def test_manual_pages(self):
        for page in ("portwise", "calview", "Haldenview", "haldenview", "zebud", "zebInit",
                     "zebFree", "zebADScan", "zebDIOOutputByte"):
            with self.subTest(page=page):
                result = self.as_user("man", "-P", "cat", page, MANWIDTH="80")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(page.lower(), result.stdout.decode().lower())
                self.assertIn("REPORTING BUGS", result.stdout.decode())

    def test_a_program_builds_against_the_installed_header(self):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zebud"], capture_output=True,
                               text=True, check=True).stdout.split()
        self.assertIn("-lzebud", flags)
        source = self.home / "first.c"
        source.write_text("#include <zebud.h>\n"
                          "int main(void) { return zebInit(ZEB_VERSION_PORTWISE) || zebFree(); }\n")
        program = self.home / "first"
        subprocess.run(["cc", "-Wall", "-Werror", "-o", str(program), str(source), *flags],
                       check=True, capture_output=True)
        os.chown(program, *nobody())
        result = self.as_user(str(program))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertTrue((self.home / ".local/state/zebud/boards.json").is_file())

    def test_boot_unit_verifies(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        unit = pathlib.Path("/lib/systemd/system/portwise@.service")
        self.assertTrue(unit.is_file())
        instance = self.home / "portwise@300.service"
        instance.symlink_to(unit)
        result = subprocess.run(["systemd-analyze", "verify", str(instance)], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("ExecStart=/usr/bin/portwise -e %i", unit.read_text())
        self.assertFalse(list(pathlib.Path("/etc/systemd/system").rglob("portwise@*")),
                         "the unit must not be enabled by the package")

    def test_desktop_entry_and_appstream_metadata(self):
        desktop = pathlib.Path("/usr/share/applications/haldenview.desktop")
        checked = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True,
                                 text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertIn("StartupWMClass=Haldenview\n", desktop.read_text())
        metainfo = list(pathlib.Path("/usr/share/metainfo").glob("*haldenview*.metainfo.xml"))
        self.assertEqual(len(metainfo), 1)
        checked = subprocess.run(["appstreamcli", "validate", "--pedantic", "--no-net",
                                  str(metainfo[0])], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotRegex(checked.stdout, r"^[EWIP]: ")
        self.assertIn("docs/haldenview.png</image>", metainfo[0].read_text())

    def test_manual_page_examples_work_on_a_fresh_account(self):
        owned = subprocess.run(["dpkg", "-L", *PACKAGES], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        pages = sorted(pathlib.Path(f) for f in owned if f.startswith("/usr/share/man/man"))
        self.assertGreaterEqual(len(pages), 20)
        ran = 0
        for page in pages:
            if page.is_symlink() or page.is_dir():
                continue
            text = subprocess.run(["zcat", str(page)], capture_output=True, text=True,
                                  check=True).stdout
            plain = self.home / page.name.removesuffix(".gz")
            plain.write_text(text)
            for script in doc_examples.man_examples(plain):
                if not doc_examples.runnable(script) or script.lstrip().startswith("#include"):
                    continue
                with self.subTest(page=plain.name, example=script):
                    status, out = self.run_as_user(script)
                    self.assertIn(status, (0, None), out)
                    self.assertNotIn("zebud:", out)
                    ran += 1
            plain.unlink()
        self.assertGreaterEqual(ran, 4)

    def test_z_purge_leaves_nothing_in_usr(self):
        subprocess.run(APT + ["purge", *PACKAGES], check=True, capture_output=True, timeout=600)
        self.assertEqual([p for p in PACKAGES if installed(p)], [])
        # Packages that something else installed or removed meanwhile are not ours to judge.
        changed = {p for p, s in package_states().items() if self.packages_before.get(p) != s}
        others = set()
        for package in changed:
            listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
            others.update(listing.stdout.splitlines())
        # The desktop's menu and icon caches are rebuilt by other packages' triggers.
        left = sorted(f for f in (usr_files() - self.before) - others
                      if not re.fullmatch(r"/usr/share/(applications|icons/[^/]+)/[^/]+\.cache", f))
        self.assertEqual(left, [])


def package_states():
    listing = subprocess.run(["dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version} ${Status}\n"],
                             capture_output=True, text=True).stdout
    return dict(line.split(" ", 1) for line in listing.splitlines() if " " in line)


def nobody():
    import pwd
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    unittest.main()
