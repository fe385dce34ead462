# SPDX-License-Identifier: GPL-2.0-or-later
"""A test machine: Debian's own kernel booted under QEMU, running a job as
root against the kernel's comedi_test driver.

These machines cannot load modules into the kernel they run on, but they can
boot another. The kernel is the versioned package that linux-image-amd64
depends on, fetched with `apt-get download` and unpacked (never installed)
into a folder of the build tree, where it stays for the next run. The guest's
root is the host's own root, shared read-only over 9p, so the job runs the
built programs and Debian's installed libcomedi0 where they are; /tmp, /run
and /dev/shm are fresh and empty, and the folders the job needs under the
host's /tmp (a build tree there, as a CI clone may have) are bound back in
place. QEMU emulates the processor (TCG): nested KVM hangs at boot on these
machines.

The job is a shell script (see record.sh) that sends what it ran to the host
over the second serial port; the first is the guest's console.
"""
import dataclasses
import gzip
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
META_PACKAGE = "linux-image-amd64"
# The modules the guest needs, each after those it depends on.
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "comedi", "comedi_test")
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
MARK = b"@@zebud "


class GuestError(Exception):
    """The guest could not be made, started or finished: the message says why."""


@dataclasses.dataclass
class Run:
    records: dict    # name -> bytes, as the job sent them
    finished: bool   # the job ran to its end
    seconds: float   # from starting QEMU until it ended
    console: str     # the guest's console (kernel messages, init's complaints)

    def text(self, name):
        return self.records.get(name, b"").decode(errors="replace")

    def status(self, step):
        """The exit status of a step the job ran, or None when it sent none."""
        value = self.records.get(step + ".status")
        return int(value) if value is not None else None


def _run(argv, cwd=None, what=None):
    try:
        result = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    except FileNotFoundError:
        raise GuestError(f"{argv[0]} not found{what or ''}") from None
    if result.returncode != 0:
        raise GuestError(f"{' '.join(argv)} failed ({result.returncode}): "
                         f"{result.stderr.strip() or result.stdout.strip()}")
    return result.stdout


def kernel_package():
    """The versioned kernel package linux-image-amd64 depends on now."""
    out = _run(["apt-cache", "depends", "--important", META_PACKAGE],
               what=" (the kernel comes from Debian's packages)")
    found = re.findall(r"Depends: (linux-image-\S+)", out)
    if not found:
        raise GuestError(f"apt-cache names no kernel package for {META_PACKAGE} "
                         "(run apt-get update)")
    return found[0]


def kernel_tree(cache):
    """The unpacked kernel package in `cache` (fetched the first time) and its
    version: (folder, version)."""
    package = kernel_package()
    tree = pathlib.Path(cache) / package
    if not (tree / ".ready").exists():
        pathlib.Path(cache).mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cache, prefix=".fetch-") as scratch:
            _run(["apt-get", "download", package], cwd=scratch,
                 what=" (install apt, or fetch the kernel on a Debian machine)")
            debs = list(pathlib.Path(scratch).glob("*.deb"))
            if len(debs) != 1:
                raise GuestError(f"apt-get download {package} left {len(debs)} packages")
            unpacked = pathlib.Path(scratch) / "tree"
            _run(["dpkg-deb", "-x", str(debs[0]), str(unpacked)])
            versions = [p.name for p in (unpacked / "lib" / "modules").iterdir()]
            if len(versions) != 1:
                raise GuestError(f"{package} holds modules for {versions}, expected one version")
            # The package leaves the module index to its installation script.
            _run(["depmod", "-b", str(unpacked), versions[0]],
                 what=" (install kmod)")
            # Of some 400 MB only the kernel and a dozen modules are needed.
            needed = set(module_order(unpacked, versions[0]))
            for module in (unpacked / "lib" / "modules").rglob("*.ko*"):
                if module not in needed:
                    module.unlink()
            shutil.rmtree(unpacked / "usr", ignore_errors=True)
            (unpacked / ".ready").write_text(versions[0] + "\n")
            # A kernel fetched before is of no more use.
            for old in pathlib.Path(cache).glob("linux-image-*"):
                shutil.rmtree(old)
            unpacked.rename(tree)
    version = (tree / ".ready").read_text().strip()
    return tree, version


def module_order(tree, version):
    """The module files to load, in the order modprobe would load them."""
    order = []
    for module in MODULES:
        out = _run(["modprobe", "-d", str(tree), "-S", version, "--show-depends", module],
                   what=" (install kmod)")
        for line in out.splitlines():
            words = line.split()
            if words[:1] == ["insmod"] and words[1] not in order:
                order.append(words[1])
    return [pathlib.Path(p) for p in order]


def _static(path):
    """True when the ELF file at path asks for no program interpreter."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return False
    phoff = int.from_bytes(data[0x20:0x28], "little")
    phentsize = int.from_bytes(data[0x36:0x38], "little")
    phnum = int.from_bytes(data[0x38:0x3a], "little")
    for k in range(phnum):
        start = phoff + k * phentsize
        if int.from_bytes(data[start:start + 4], "little") == 3:  # PT_INTERP
            return False
    return True


def _newc(entries):
    """A cpio archive in the kernel's initramfs format ("newc"). Each entry is
    (name, mode, data), data None for a folder; (name, mode, (major, minor))
    for a device node."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(list(entries) + [("TRAILER!!!", 0, b"")], 1):
        rdev = data if isinstance(data, tuple) else (0, 0)
        body = data if isinstance(data, bytes) else b""
        raw = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(raw), 0)
        out.extend(b"070701" + b"".join(b"%08x" % f for f in fields) + raw)
        pad()
        out.extend(body)
        pad()
    return bytes(out)


def initramfs(modules, settings):
    """The guest's first file system: busybox, its /init, the modules in
    loading order and the job's settings (a file of shell assignments)."""
    if not os.path.exists(BUSYBOX) or not _static(BUSYBOX):
        raise GuestError(f"{BUSYBOX} is missing or not statically linked: install busybox-static")
    directory, file, device = 0o040755, 0o100755, 0o020600
    entries = [("bin", directory, None), ("dev", directory, None),
               ("dev/console", device, (5, 1)), ("proc", directory, None),
               ("sys", directory, None), ("root", directory, None), ("host-tmp", directory, None),
               ("modules", directory, None),
               ("bin/busybox", file, pathlib.Path(BUSYBOX).read_bytes()),
               ("init", file, (HERE / "init.sh").read_bytes())]
    for path in modules:
        entries.append(("modules/" + path.name, 0o100644, path.read_bytes()))
    order = "".join(path.name + "\n" for path in modules)
    entries.append(("modules/order", 0o100644, order.encode()))
    lines = "".join(f"export {name}={shlex.quote(str(value))}\n" for name, value in settings.items())
    entries.append(("job.env", 0o100644, lines.encode()))
    return gzip.compress(_newc(entries), compresslevel=1)


def _records(data):
    """The job's records: each a header line '@@zebud NAME LENGTH' and LENGTH bytes."""
    records = {}
    at = 0
    while (start := data.find(MARK, at)) >= 0:
        end = data.find(b"\n", start)
        if end < 0:
            break
        header = data[start + len(MARK):end].decode(errors="replace").split()
        if len(header) != 2 or not header[1].isdigit():
            at = end
            continue
        length = int(header[1])
        records[header[0]] = data[end + 1:end + 1 + length]
        at = end + 1 + length
    return records


def paths_under_tmp(paths):
    """The first folder under /tmp of each path in it, for the guest to bind
    back over its fresh /tmp."""
    keep = set()
    for path in paths:
        parts = pathlib.Path(path).resolve().parts
        if len(parts) > 2 and parts[1] == "tmp":
            keep.add("/tmp/" + parts[2])
    return sorted(keep)


def boot(job, env, cache, logs, keep=(), legacy_minors=0, timeout=600, memory=1024,
         cpus=int(os.environ.get("GUEST_CPUS", "1"))):
    """Boots the guest, runs `job` (a shell script on the host's root) in it
    with the variables `env`, and returns what it sent as a Run. `keep`: host
    paths the job needs (those under /tmp are bound into the guest's /tmp).
    The console and the serial output are kept in `logs`."""
    if shutil.which(QEMU) is None:
        raise GuestError(f"{QEMU} not found: install qemu-system-x86")
    tree, version = kernel_tree(cache)
    vmlinuz = tree / "boot" / ("vmlinuz-" + version)
    settings = dict(env)
    settings.update(GUEST_JOB=str(pathlib.Path(job).resolve()),
                    GUEST_KEEP=" ".join(paths_under_tmp(list(keep) + [job])),
                    GUEST_LEGACY_MINORS=legacy_minors)
    logs = pathlib.Path(logs)
    logs.mkdir(parents=True, exist_ok=True)
    image = logs / "initramfs.gz"
    image.write_bytes(initramfs(module_order(tree, version), settings))
    console, serial = logs / "console.log", logs / "serial.log"
    for f in (console, serial):
        f.unlink(missing_ok=True)
    argv = [QEMU, "-accel", "tcg", "-cpu", "max", "-smp", str(cpus), "-m", str(memory),
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", str(vmlinuz), "-initrd", str(image),
            "-append", "console=ttyS0 panic=-1 quiet",
            "-serial", f"file:{console}", "-serial", f"file:{serial}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
            "multidevs=remap"]
    start = time.monotonic()
    try:
        qemu = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        qemu = None
    seconds = time.monotonic() - start
    console_text = console.read_text(errors="replace") if console.exists() else ""
    data = serial.read_bytes() if serial.exists() else b""
    if qemu is not None and qemu.returncode != 0 and not data:
        raise GuestError(f"QEMU could not start ({qemu.returncode}): {qemu.stderr.strip()}")
    records = _records(data)
    finished = "done.status" in records
    if qemu is None and not finished:
        tail = "\n".join(console_text.splitlines()[-20:])
        raise GuestError(f"the guest did not finish within {timeout} s; its console ended "
                         f"with:\n{tail}")
    return Run(records, finished, seconds, console_text)


def benchmark(job, env, cache, logs, **keys):
    """Boots the guest for a benchmark whose job runs one step "bench" and
    returns the Run; None, with the reason on standard error, when the guest
    did not boot or ran no benchmark. `keys` go to boot()."""
    try:
        run = boot(job, env, cache, logs, **keys)
    except GuestError as error:
        print(f"the test machine: {error}", file=sys.stderr)
        return None
    if run.status("bench") is None:
        print("the guest ran no benchmark: " + (run.text("init.error") or run.console[-2000:]),
              file=sys.stderr)
        return None
    return run
