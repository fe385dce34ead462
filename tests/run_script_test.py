# SPDX-License-Identifier: GPL-2.0-or-later
"""scripts/run on a fresh clone builds the program it starts and what that
program links, nothing else: no test, no other program. Checked twice: the
build it asks CMake for, with a stand-in cmake that records its arguments,
and what CMake would build for that target, from the build system's own
model of a freshly configured tree with the tests on."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[1]

# Records each call and, for a build, leaves the target in build/bin as a
# program that prints the arguments it was started with.
FAKE_CMAKE = r"""#!/bin/sh
printf '%s\n' "$*" >>"$CMAKE_CALLS"
if [ "$1" = --build ]; then
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then target=$2; fi
    shift
  done
  mkdir -p build/bin
  printf '#!/bin/sh\necho "%s $*"\n' "$target" >"build/bin/$target"
  chmod +x "build/bin/$target"
fi
"""
# Every package counts as installed: nothing is installed.
FAKE_DPKG_QUERY = "#!/bin/sh\necho 'install ok installed'\n"


class RunScript(unittest.TestCase):
    def setUp(self):
        self.clone = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-run-"))
        self.addCleanup(shutil.rmtree, self.clone, True)
        (self.clone / "scripts").mkdir()
        for script in ("run", "setup"):
            shutil.copy2(SOURCE / "scripts" / script, self.clone / "scripts" / script)
        tools = self.clone / "tools"
        tools.mkdir()
        for name, text in (("cmake", FAKE_CMAKE), ("dpkg-query", FAKE_DPKG_QUERY)):
            (tools / name).write_text(text)
            (tools / name).chmod(0o755)
        self.calls = self.clone / "cmake-calls"
        self.env = dict(os.environ, PATH=f"{tools}:/usr/bin:/bin", CMAKE_CALLS=str(self.calls))

    def run_script(self, *arguments):
        return subprocess.run([str(self.clone / "scripts" / "run"), *arguments], env=self.env,
                              cwd="/", capture_output=True, text=True, timeout=60)

    def test_builds_only_the_program_it_starts_and_passes_its_arguments(self):
        # (what is typed, the target built, what the program is given)
        for arguments, target, given in (
                (["portwise", "-d", "300"], "portwise", "-d 300"),
                (["calview", "--board", "kestrin"], "calview", "--board kestrin"),
                (["Haldenview", "--version"], "Haldenview", "--version"),
                (["haldenview"], "Haldenview", ""),
                (["haldenrec", "--record", "-"], "haldenrec", "--record -")):
            with self.subTest(arguments=arguments):
                self.calls.unlink(missing_ok=True)
                result = self.run_script(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, f"{target} {given}\n")
                calls = self.calls.read_text().splitlines()
                builds = [c for c in calls if c.startswith("--build")]
                self.assertEqual(len(builds), 1, calls)
                self.assertRegex(builds[0], rf"^--build --preset default .*--target {target}$")

    def test_an_unknown_program_is_refused_before_any_build(self):
        result = self.run_script("portwize", "-d", "300")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         "scripts/run: no program 'portwize': portwise, calview, Haldenview or "
                         "haldenrec\n")
        self.assertFalse(self.calls.exists())


class WhatATargetBuilds(unittest.TestCase):
    """The targets each program's build depends on, in a fresh tree configured
    with the tests on, as CMake's file API reports them."""

    @classmethod
    def setUpClass(cls):
        cls.tree = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-model-"))
        query = cls.tree / ".cmake" / "api" / "v1" / "query"
        query.mkdir(parents=True)
        (query / "codemodel-v2").touch()
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(cls.tree), "-DBUILD_TESTING=ON"],
                       check=True, capture_output=True, timeout=600)
        reply = cls.tree / ".cmake" / "api" / "v1" / "reply"
        index = json.loads(max(reply.glob("index-*.json")).read_text())
        codemodel = json.loads(
            (reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
        cls.targets = {}
        for entry in codemodel["configurations"][0]["targets"]:
            target = json.loads((reply / entry["jsonFile"]).read_text())
            cls.targets[target["id"]] = (target["name"],
                                         [d["id"] for d in target.get("dependencies", [])])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, True)

    def built_for(self, name):
        start = next(i for i, (n, _) in self.targets.items() if n == name)
        seen, waiting = set(), [start]
        while waiting:
            target = waiting.pop()
            if target not in seen:
                seen.add(target)
                waiting.extend(self.targets[target][1])
        return {self.targets[t][0] for t in seen}

    def test_each_program_builds_its_own_library_and_no_test(self):
        programs = {"portwise": "zebud", "calview": "zebud56", "Haldenview": "zebud52",
                    "haldenrec": "zebud52"}
        names = {n for n, _ in self.targets.values()}
        # The tests are configured, so leaving them out means something.
        self.assertIn("portwise_tests", names)
        for program, library in programs.items():
            with self.subTest(program=program):
                built = self.built_for(program)
                self.assertIn(library, built)
                self.assertEqual(built & (set(programs) | set(programs.values())),
                                 {program, library})
                self.assertEqual({n for n in built if "test" in n or "bench" in n}, set())


if __name__ == "__main__":
    unittest.main()
