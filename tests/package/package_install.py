# SPDX-License-Identifier: GPL-2.0-or-later
"""The Debian packages as a user gets them: built twice with scripts/package
(once with the tests, once without, in other folders), checked with lintian,
installed with apt-get (one package alone from a repository of them, as from
an archive, then all), used from PATH by an unprivileged user with a fresh
home, then purged.

Installs into /usr and /etc: it needs root, and is left out by
`ctest -LE package`. Whatever it does to /etc/zebud.conf is undone before it
ends, failed or not: other tests on the machine read that file."""
import contextlib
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
PACKAGES = ["zebud-common", "libzebud1", "libzebud52-1", "libzebud56-1", "libzebud-dev",
            "board-tools", "haldenview", "python3-zebud"]
LIBRARIES = {"libzebud1": "libzebud.so.1", "libzebud52-1": "libzebud52.so.1",
             "libzebud56-1": "libzebud56.so.1"}
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]
UNIT = pathlib.Path("/lib/systemd/system/portwise@.service")
LOGGER_UNIT = pathlib.Path("/lib/systemd/system/haldenrec@.service")
SETTINGS = pathlib.Path("/etc/zebud.conf")
SYSTEMD_CONFIG = pathlib.Path("/etc/systemd/system")
# What systemd-analyze security may say of the boot unit at most.
EXPOSURE_LIMIT = 3.0

# Tab pressed after the line in $1, as bash-completion answers it: the
# command's completion is loaded from where bash-completion looks for it.
COMPLETE = r"""
source /usr/share/bash-completion/bash_completion
line=$1
COMP_LINE=$line COMP_POINT=${#line}
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_completion_loader "${COMP_WORDS[0]}"
registered=$(complete -p "${COMP_WORDS[0]}")
function=${registered#*-F }
function=${function%% *}
COMPREPLY=()
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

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
        # Binaries again, without tests, from another folder: -b is what
        # scripts/package adds to options that choose no build of their own.
        BUILT["nocheck"] = build("nocheck", "-Pnocheck",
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
        self.assertNotRegex(self.nocheck_log, r"Found GTest|tests passed")
        # Python's interpreter and headers build the Python module; the
        # tests' own search (the interpreter alone) is not made.
        found = re.findall(r"Found Python3: .*", self.nocheck_log)
        self.assertTrue(found and all("Development.Module" in f for f in found), found)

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

    def test_options_that_choose_no_build_still_build_binaries_only(self):
        # The nocheck build was asked for with -Pnocheck alone.
        self.assertEqual(len(debs(self.nocheck)), len(debs(self.checked)))
        self.assertEqual([p.name for p in self.nocheck.iterdir()
                          if p.suffix == ".dsc" or ".tar." in p.name], [])

    def test_every_library_brings_the_manual_its_pages_cite(self):
        common = deb_named(self.checked, "zebud-common")
        self.assertEqual((control(common, "Architecture"), control(common, "Multi-Arch")),
                         ("all", "foreign"))
        self.assertIn("/usr/share/man/man7/zebud.7.gz", contents(common))
        self.assertEqual(control_file(common, "conffiles").split(), ["/etc/zebud.conf"])
        for package in LIBRARIES:
            with self.subTest(package=package):
                self.assertIn(f"zebud-common (= {VERSION})",
                              control(deb_named(self.checked, package), "Depends"))
        holders = [d.name for d in debs(self.checked)
                   if any(f.startswith("/usr/share/man/man7/zebud.7") for f in contents(d))]
        self.assertEqual(holders, [common.name])

    def test_the_python_module_depends_on_every_build_it_can_load(self):
        deb = deb_named(self.checked, "python3-zebud")
        depends = control(deb, "Depends")
        for package in LIBRARIES:
            with self.subTest(package=package):
                self.assertIn(f"{package} (= {VERSION})", depends)
        self.assertIn("python3-numpy", depends)
        self.assertRegex(depends, r"python3 \(>= 3\.11")
        files = contents(deb)
        self.assertIn("/usr/lib/python3/dist-packages/zebud/__init__.py", files)
        self.assertTrue(any(re.fullmatch(r"/usr/lib/python3/dist-packages/zebud/"
                                         r"_zebud\.cpython-3\d+-[\w-]+\.so", f) for f in files),
                        files)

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


def control_file(deb, name):
    return subprocess.run(["dpkg-deb", "--info", str(deb), name], capture_output=True, text=True,
                          check=True).stdout


def deb_named(folder, package):
    return next(d for d in debs(folder) if d.name.startswith(package + "_"))


def ours_installed():
    return {p for p in PACKAGES if installed(p)}


def purge_ours():
    # apt-get refuses a name it knows from no list and no installation.
    if ours_installed():
        subprocess.run(APT + ["purge", *sorted(ours_installed())], check=True,
                       capture_output=True, timeout=600)


def as_nobody(home, *command, stdin=b"", timeout=120, **env):
    """A command run by `nobody` with `home` as its fresh home and folder."""
    environment = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
                   "USER": "nobody", "LOGNAME": "nobody", **env}
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "--", *command], input=stdin, capture_output=True, env=environment,
                          cwd=home, timeout=timeout)


def fresh_home(test):
    home = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-home-"))
    test.addCleanup(shutil.rmtree, home, True)
    os.chown(home, *nobody())
    return home


class OnePackageAlone(unittest.TestCase):
    """One package installed by name from a repository of the packages built, as
    from an archive: apt-get brings what it depends on and nothing more."""

    @classmethod
    def setUpClass(cls):
        purge_ours()
        repo = WORK / "repository"
        (repo / "lists" / "partial").mkdir(parents=True)
        (repo / "parts").mkdir()
        for deb in debs(BUILT["checked"][0]):
            if "-dbgsym_" not in deb.name:
                shutil.copy(deb, repo)
        packages = subprocess.run(["dpkg-scanpackages", "."], cwd=repo,
                                  capture_output=True, check=True).stdout
        (repo / "Packages").write_bytes(packages)
        (repo / "sources.list").write_text(f"deb [trusted=yes] file:{repo} ./\n")
        # apt's download user reads the repository.
        for folder in (WORK, repo):
            folder.chmod(0o755)
        # A list and cache of its own: the machine's are left as they are.
        cls.apt = APT + ["-o", f"Dir::Etc::SourceList={repo / 'sources.list'}",
                         "-o", f"Dir::Etc::SourceParts={repo / 'parts'}",
                         "-o", f"Dir::State::Lists={repo / 'lists'}",
                         "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="]
        subprocess.run(cls.apt + ["update"], check=True, capture_output=True, timeout=600)

    @classmethod
    def tearDownClass(cls):
        purge_ours()

    def test_the_library_manual_comes_with_every_package_that_cites_it(self):
        libraries = {"zebud-common", "libzebud1", "libzebud52-1", "libzebud56-1"}
        for package, brought in (("haldenview", {"haldenview", "libzebud52-1", "zebud-common"}),
                                 ("libzebud-dev", libraries | {"libzebud-dev"}),
                                 ("board-tools", {"board-tools", "libzebud1", "libzebud56-1",
                                                  "zebud-common"}),
                                 # a script may load any build
                                 ("python3-zebud", libraries | {"python3-zebud"})):
            with self.subTest(package=package):
                self.addCleanup(purge_ours)
                subprocess.run(self.apt + ["install", "--no-install-recommends", package],
                               check=True, capture_output=True, timeout=1800)
                self.assertEqual(ours_installed(), brought)
                page = as_nobody(fresh_home(self), "man", "-P", "cat", "zebud", MANWIDTH="80")
                self.assertEqual(page.returncode, 0, page.stderr.decode())
                self.assertIn("SIMULATED BOARDS", page.stdout.decode())
                purge_ours()


def usr_files():
    return {str(p) for p in pathlib.Path("/usr").rglob("*")}


class Installed(unittest.TestCase):
    """Installed with apt-get; every program run as `nobody` with a fresh home."""

    @classmethod
    def setUpClass(cls):
        purge_ours()
        cls.before = usr_files()
        cls.systemd_before = tree(SYSTEMD_CONFIG)
        cls.packages_before = package_states()
        folder = BUILT["checked"][0]
        subprocess.run(APT + ["install", "--no-install-recommends",
                              *[str(d) for d in debs(folder) if "-dbgsym_" not in d.name]],
                       check=True, capture_output=True, timeout=1800)
        cls.package_settings = SETTINGS.read_bytes()

    @classmethod
    def tearDownClass(cls):
        purge_ours()
        # A test that failed half-way must not leave an instance enabled.
        for pattern in ("*/portwise@*.service", "*/haldenrec@*.service"):
            for link in SYSTEMD_CONFIG.glob(pattern):
                link.unlink()

    def setUp(self):
        self.home = fresh_home(self)

    def env(self, **extra):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(self.home), "LANG": "C.UTF-8",
               "USER": "nobody", "LOGNAME": "nobody"}
        env.update(extra)
        return env

    def as_user(self, *command, stdin=b"", timeout=120, **env):
        return as_nobody(self.home, *command, stdin=stdin, timeout=timeout, **env)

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

    def test_python_module_examples_run_as_a_user(self):
        """docs/python.md's examples through the installed module, by `nobody`
        with a fresh home, on the default simulated boards."""
        examples = doc_examples.python_examples(SOURCE / "docs" / "python.md")
        probe = self.as_user("python3", "-c", "import zebud; print(zebud.open().has_streams)")
        self.assertEqual(probe.returncode, 0, probe.stderr.decode())
        expected = {
            "Opening the library and a board": "BoardInfo(ad_channels=16, da_channels=4",
            "The data-acquisition board's sixteen channels as volts": "channel 15:",
            "A stream of ten seconds into one array, saved": "10000 scans at 1000.0 scans/s",
            "An EEPROM backed up and compared": "the EEPROM matches kestrin.bin",
            "An EEPROM backed up and compared 1": "20 21 22 23 24 25 26 27",
            "Errors and messages": "no board: status 3",
        }
        self.assertEqual(sorted(examples), sorted(expected))
        for name, code in examples.items():
            if "stream" in code and probe.stdout.decode().strip() != "True":
                continue  # a library without the stream functions: nothing to run it on
            with self.subTest(example=name):
                result = self.as_user("python3", "-c", code)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(expected[name], result.stdout.decode())
        self.assertTrue((self.home / "kestrin.bin").is_file())
        manual = self.as_user("python3", "-c", "import zebud; help(zebud)", PAGER="cat")
        self.assertIn("zebud - the boards fitted in a PC", manual.stdout.decode())

    def test_haldenview_both_names_start_the_panel(self):
        for name in ("Haldenview", "haldenview"):
            with self.subTest(name=name):
                status, out = self.run_as_user(f"ZEBUD_TRACE=$HOME/{name}.trace {name}")
                self.assertIsNone(status, out)
                (self.home / f"{name}.trace").unlink()

    def test_manual_pages(self):
        for page in ("portwise", "calview", "Haldenview", "haldenview", "haldenrec", "zebud",
                     "zebInit",
                     "zebFree", "zebADScan", "zebDIOOutputByte"):
            with self.subTest(page=page):
                result = self.as_user("man", "-P", "cat", page, MANWIDTH="80")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(page.lower(), result.stdout.decode().lower())
                self.assertIn("REPORTING BUGS", result.stdout.decode())

    def test_a_program_builds_against_each_build_through_its_pkg_config_file(self):
        # Each build opens only for its own version code: a file that linked
        # another build would make zebInit fail.
        for name, code in (("zebud", "ZEB_VERSION_PORTWISE"), ("zebud52", "ZEB_VERSION_HALDEN"),
                           ("zebud56", "ZEB_VERSION_CALVIEW")):
            with self.subTest(pkg_config=name):
                program = self.build_program(
                    name, "#include <zebud.h>\n"
                    f"int main(void) {{ return zebInit({code}) || zebFree(); }}\n", library=name)
                result = self.as_user(str(program))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertTrue((self.home / ".local/state/zebud/boards.json").is_file())

    def test_shell_completion(self):
        for name in ("board.cfg", "run.csv", "notes.txt", "run.h5"):
            (self.home / name).touch()
        # (what is typed, what must be offered, whether more may be)
        cases = [
            ("portwise -", {"-d", "-e", "-lf", "-le", "-se", "-ss", "--help", "--version"}, False),
            ("portwise -l", {"-lf", "-le"}, False),
            ("portwise -le b", {"board.cfg"}, False),
            ("portwise -se ", {"board.cfg", "run.csv", "notes.txt", "run.h5"}, False),
            ("portwise -d ", set(), False),
            ("calview --", {"--board", "--base", "--save", "--load", "--verify", "--boot-mode",
                            "--show", "--help", "--version"}, True),
            ("calview --board ", {"varnel", "kestrin", "mobrey"}, False),
            ("calview --board kestrin --base 360 --load b", {"board.cfg"}, False),
            ("calview --board kestrin --base ", set(), False),
            ("calview --show b", {"boot-mode"}, False),
            ("Haldenview --", {"--chart", "--help", "--record", "--version"}, True),
            ("Haldenview --record ", {"run.csv", "run.h5"}, False),
            ("haldenview --ch", {"--chart"}, False),
            ("haldenrec --", {"--rate", "--channels", "--duration", "--buffer", "--record",
                              "--help", "--version"}, False),
            ("haldenrec --record ", {"run.csv", "run.h5"}, False),
            ("haldenrec --rate ", set(), False),
        ]
        for line, offered, more in cases:
            with self.subTest(line=line):
                result = self.as_user("bash", "--norc", "--noprofile", "-c", COMPLETE, "complete",
                                      line)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                got = set(result.stdout.decode().split())
                if more:
                    self.assertLessEqual(offered, got)
                else:
                    self.assertEqual(got, offered)

    def instance_of(self, unit, name):
        """An instance of a template unit, as `systemctl enable` would name it."""
        instance = self.home / name
        instance.symlink_to(unit)
        return instance

    def assert_verifies(self, instance):
        result = subprocess.run(["systemd-analyze", "verify", str(instance)], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def assert_exposure_is_low(self, instance):
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                 str(instance)], capture_output=True, text=True, timeout=120)
        level = re.search(rf"Overall exposure level for {re.escape(instance.name)}: (\d+\.\d+)",
                          result.stdout)
        self.assertIsNotNone(level, result.stdout + result.stderr)
        print(f"\n{instance.name}: systemd-analyze security exposure {level.group(1)}",
              file=sys.stderr)
        self.assertLessEqual(float(level.group(1)), EXPOSURE_LIMIT, result.stdout)

    def assert_settings(self, unit, expected):
        settings = unit_settings(unit)
        for key, value in expected:
            with self.subTest(setting=key):
                self.assertEqual(settings.get(key, []), value)

    def test_boot_unit_verifies(self):
        self.assertTrue(UNIT.is_file())
        self.assert_verifies(self.instance_of(UNIT, "portwise@300.service"))
        self.assertIn("ExecStart=/usr/bin/portwise -e %i", UNIT.read_text())
        self.assertFalse(list(SYSTEMD_CONFIG.rglob("portwise@*")),
                         "the unit must not be enabled by the package")

    def test_logger_unit_verifies_holds_nothing_and_is_not_enabled(self):
        self.assertTrue(LOGGER_UNIT.is_file())
        instance = self.instance_of(LOGGER_UNIT, "haldenrec@lab.service")
        self.assert_verifies(instance)
        self.assert_exposure_is_low(instance)
        # An empty bounding set: no capability at all.
        self.assertIn("CapabilityBoundingSet", unit_settings(LOGGER_UNIT))
        self.assert_settings(LOGGER_UNIT, (
            ("CapabilityBoundingSet", []), ("DynamicUser", ["yes"]), ("NoNewPrivileges", ["yes"]),
            ("ProtectSystem", ["strict"]), ("PrivateNetwork", ["yes"]),
            ("StateDirectory", ["haldenrec"]), ("DeviceAllow", ["char-comedi rw"]),
            ("User", [])))
        self.assertFalse(list(SYSTEMD_CONFIG.rglob("haldenrec@*")),
                         "the unit must not be enabled by the package")

    def test_boot_unit_keeps_only_port_io(self):
        self.assert_exposure_is_low(self.instance_of(UNIT, "portwise@300.service"))
        # Port I/O needs CAP_SYS_RAWIO, held by a user that is not root; the
        # settings that would take it away (a device sandbox, a user namespace)
        # stay off.
        self.assert_settings(UNIT, (
            ("CapabilityBoundingSet", ["CAP_SYS_RAWIO"]), ("AmbientCapabilities", ["CAP_SYS_RAWIO"]),
            ("DynamicUser", ["yes"]), ("NoNewPrivileges", ["yes"]), ("ProtectSystem", ["strict"]),
            ("PrivateNetwork", ["yes"]), ("ConditionArchitecture", ["|x86", "|x86-64"]),
            ("PrivateDevices", []), ("PrivateUsers", []), ("User", [])))

    def test_boot_unit_allows_every_system_call_portwise_makes(self):
        allowed = system_call_filter(unit_settings(UNIT)["SystemCallFilter"])
        # As `nobody` the ports are refused, so no port is touched; the calls
        # are the ones the unit's portwise makes, ioperm among them.
        trace = self.home / "portwise.strace"
        result = self.as_user("strace", "-f", "-qq", "-o", str(trace), "/usr/bin/portwise", "-e",
                              "300", ZEBUD_BACKEND="ioport")
        self.assertIn(b"zebud: no access to I/O ports", result.stderr)
        made = {m.group(1) for line in trace.read_text().splitlines()
                if (m := re.match(r"\d+ +([a-z0-9_]+)\(", line))}
        self.assertIn("ioperm", made)
        self.assertEqual(sorted(made - allowed), [])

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
        for screenshot in ("haldenview.png", "haldenview-chart.png"):
            self.assertIn(f"docs/{screenshot}</image>", metainfo[0].read_text())
        keywords = re.search(r"^Keywords=(.*)$", desktop.read_text(), re.M).group(1).split(";")
        self.assertLessEqual({"chart", "record"}, set(keywords))

    def test_the_machine_settings_change_nothing_as_installed(self):
        settings = pathlib.Path("/etc/zebud.conf")
        text = settings.read_text()
        self.assertEqual([l for l in text.splitlines() if l.strip() and not l.startswith("#")], [])
        for key in ("backend", "comedi", "lock_timeout", "boards"):
            self.assertRegex(text, rf"(?m)^#{key} = \S")
        # The library reads no settings file that another user could write.
        status = settings.stat()
        self.assertEqual((status.st_uid, status.st_mode & 0o777), (0, 0o644))

    def test_root_is_told_the_boards_are_simulated_and_a_user_is_not(self):
        # As installed, /etc/zebud.conf chooses nothing.
        user = self.as_user("portwise", "-d", "300")
        self.assertEqual((user.returncode, user.stderr), (0, b""))
        home = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-root-"))
        self.addCleanup(shutil.rmtree, home, True)
        root_env = dict(self.env(), HOME=str(home), USER="root", LOGNAME="root")
        root = subprocess.run(["portwise", "-d", "300"], capture_output=True, env=root_env,
                              cwd=home, timeout=120)
        self.assertEqual((root.returncode, root.stdout), (0, user.stdout))
        self.assertEqual(root.stderr.decode(),
                         f"zebud: the boards are simulated, in {home}/.local/state/zebud/"
                         "boards.json; for the real boards set ZEBUD_BACKEND, or backend in "
                         "/etc/zebud.conf, to ioport or comedi\n")
        # A simulation chosen by name is what root asked for.
        named = subprocess.run(["portwise", "-d", "300"], capture_output=True,
                               env=dict(root_env, ZEBUD_BACKEND="sim"), cwd=home, timeout=120)
        self.assertEqual((named.returncode, named.stdout, named.stderr), (0, user.stdout, b""))

    def test_the_machine_settings_choose_the_backend_and_are_checked(self):
        probe = self.build_probe()
        ports_refused = r"^zebud: no access to I/O ports 0x300-0x307: .+\n$"
        cases = [
            # (/etc/zebud.conf, (mode, owner) or None, run as root, statuses, stderr)
            (None, None, False, "0 0 0", r"^$"),
            ("backend = ioport\n", None, False, "0 0 7", ports_refused),
            ("# the real serial board\nbackned = ioport\n", None, False, "6 - -",
             r'^zebud: /etc/zebud.conf:2: unknown key "backned" \(known: backend, comedi, '
             r"lock_timeout, boards\)\n$"),
            ("backend = ioport\n", (0o664, 0), False, "6 - -",
             r"^zebud: /etc/zebud.conf: not read: another user could have written it "
             r"\(mode 0664\)\n$"),
            # Root never reaches a port here: the file is refused before any backend opens.
            ("backend = ioport\n", (0o644, nobody()[0]), True, "6 - -",
             rf"^zebud: /etc/zebud.conf: not read: another user could have written it "
             rf"\(owned by user {nobody()[0]}\)\n$"),
        ]
        for text, mode_owner, as_root, statuses, message in cases:
            with self.subTest(settings=text, mode_owner=mode_owner):
                command = [str(probe)]
                with machine_settings(text, *(mode_owner or (None, None))):
                    if as_root:
                        result = subprocess.run(command, capture_output=True, cwd=self.home,
                                                env=self.env(), timeout=60)
                    else:
                        result = self.as_user(*command, timeout=60)
                self.assertEqual(result.stdout.decode().strip(), statuses)
                self.assertRegex(result.stderr.decode(), message)
        self.assertEqual(SETTINGS.read_bytes(), self.package_settings)

    def build_probe(self):
        """A program that opens the library as portwise does and reads one port
        of the board at 0x300: which backend answered shows in its statuses."""
        return self.build_program("probe", """#include <stdio.h>
#include <zebud.h>
int main(void) {
  BoardConfigBlock block = {0};
  BoardHandle handle = 0;
  unsigned char value = 0;
  int init = zebInit(ZEB_VERSION_PORTWISE) & 0xFF;
  if (init != 0) return printf("%d - -\\n", init) < 0;
  block.base = 0x300;
  int board = zebInitBoard(ZEB_BOARD_PORTS, &block, &handle) & 0xFF;
  int read = zebInp(0x304, &value) & 0xFF;
  zebFree();
  return printf("%d %d %d\\n", init, board, read) < 0;
}
""")

    def build_program(self, name, source_text, library="zebud"):
        """A C program built against the installed libzebud-dev through the
        library's pkg-config file, runnable by nobody."""
        source = self.home / f"{name}.c"
        source.write_text(source_text)
        program = self.home / name.replace(".", "-")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", library], capture_output=True,
                               text=True, check=True).stdout.split()
        self.assertIn(f"-l{library}", flags)
        built = subprocess.run(["cc", "-Wall", "-Wextra", "-Werror", "-o", str(program), str(source),
                                *flags],
                               capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stderr)
        source.unlink()
        os.chown(program, *nobody())
        return program

    def test_manual_page_examples_work_on_a_fresh_account(self):
        owned = subprocess.run(["dpkg", "-L", *PACKAGES], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        pages = sorted(pathlib.Path(f) for f in owned if f.startswith("/usr/share/man/man"))
        self.assertGreaterEqual(len(pages), 20)
        ran = programs = 0
        for page in pages:
            if page.is_symlink() or page.is_dir():
                continue
            text = subprocess.run(["zcat", str(page)], capture_output=True, text=True,
                                  check=True).stdout
            plain = self.home / page.name.removesuffix(".gz")
            plain.write_text(text)
            # A library page's examples are C: whole programs are built against the
            # installed headers and run; a few lines out of a program are left out.
            library = page.parent.name == "man3"
            for script in doc_examples.man_examples(plain):
                if not doc_examples.runnable(script):
                    continue
                if library and not script.lstrip().startswith("#include"):
                    continue
                with self.subTest(page=plain.name, example=script):
                    if library:
                        script = str(self.build_program(plain.name, script))
                    status, out = self.run_as_user(script)
                    self.assertIn(status, (0, None), out)
                    self.assertNotIn("zebud:", out)
                    ran += 1
                    programs += library
            plain.unlink()
        self.assertGreaterEqual(ran, 4)
        self.assertGreaterEqual(programs, 2)

    def test_z_purge_leaves_nothing_in_usr_and_no_enabled_unit(self):
        for unit in ("portwise@300", "portwise@2a0", "haldenrec@lab"):
            subprocess.run(["systemctl", "enable", unit], check=True,
                           capture_output=True, timeout=120)
        links = [p for p in SYSTEMD_CONFIG.rglob("*@*") if p.is_symlink()
                 and p.name.startswith(("portwise@", "haldenrec@"))]
        self.assertEqual(len(links), 3, tree(SYSTEMD_CONFIG))
        subprocess.run(APT + ["purge", *PACKAGES], check=True, capture_output=True, timeout=600)
        self.assertEqual([p for p in PACKAGES if installed(p)], [])
        self.assertEqual(tree(SYSTEMD_CONFIG), self.systemd_before)
        self.assertFalse(pathlib.Path("/etc/zebud.conf").exists())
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


@contextlib.contextmanager
def machine_settings(text, mode=None, owner=None):
    """/etc/zebud.conf holding text (None: as it is), with that mode and owner,
    for the with block only. Other tests on this machine read the file, so the
    package's own comes back at once, failed or not, and each version replaces
    the last whole (a file written beside it, then renamed over it)."""
    original, status = SETTINGS.read_bytes(), SETTINGS.stat()

    def put(data, mode, uid, gid):
        handle, name = tempfile.mkstemp(prefix=".zebud.conf.", dir=SETTINGS.parent)
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        os.chmod(name, mode)
        os.chown(name, uid, gid)
        os.replace(name, SETTINGS)

    try:
        put(original if text is None else text.encode(), status.st_mode & 0o7777 if mode is None
            else mode, status.st_uid if owner is None else owner, status.st_gid)
        yield
    finally:
        put(original, status.st_mode & 0o7777, status.st_uid, status.st_gid)


def tree(folder):
    """Every path under folder, with a link's target."""
    return sorted((str(p), os.readlink(p) if p.is_symlink() else "") for p in folder.rglob("*"))


def unit_settings(unit):
    """Each key of a unit file with its values in order, a blank value
    resetting the list as systemd does."""
    settings = {}
    for line in unit.read_text().splitlines():
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = (part.strip() for part in line.split("=", 1))
            settings[key] = settings.get(key, []) + [value] if value else []
    return settings


def system_call_filter(lines):
    """The system calls that SystemCallFilter= lines let through, applied in
    order as systemd applies them: a first allow list starts from @default,
    later lines add to it or (with ~) take from it."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                             text=True, check=True).stdout
    groups, group = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            group = groups.setdefault(line.strip(), [])
        elif group is not None and line.strip() and not line.strip().startswith("#"):
            group.append(line.strip())

    def expand(names):
        calls = set()
        for name in names:
            name = name.split(":", 1)[0]
            calls |= expand(groups[name]) if name.startswith("@") else {name}
        return calls

    assert lines and not lines[0].startswith("~"), "an allow list comes first"
    allowed = expand(["@default"])
    for line in lines:
        if line.startswith("~"):
            allowed -= expand(line[1:].split())
        else:
            allowed |= expand(line.split())
    return allowed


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
