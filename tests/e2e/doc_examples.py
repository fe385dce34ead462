# SPDX-License-Identifier: GPL-2.0-or-later
"""The examples of the manual pages and the README, as shell scripts, and a
runner that starts each as a new user would: a fresh home, nothing else.

Examples that need a real board (ZEBUD_BACKEND=ioport or comedi, sudo,
systemctl) are left out: on a test machine they would reach real I/O ports,
devices or the system's services. So are recordings made to run for a fixed
time of more than a minute (`timeout 3600 ...`)."""
import os
import pathlib
import re
import signal
import subprocess
import time

HARDWARE = re.compile(r"\bioport\b|\bcomedi\b|\bsudo\b|\bsystemctl\b|/etc/")
LONG_RUN = re.compile(r"\btimeout\b(?: -\S+ \S+)* (\d+)")

_ROFF_ESCAPES = [("\\(aq", "'"), ("\\(dq", '"'), ("\\(em", "--"), ("\\-", "-"),
                 ("\\%", ""), ("\\&", ""), ("\\en", "\\n"), ("\\e", "\\")]


def _roff_text(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, text in _ROFF_ESCAPES:
        line = line.replace(escape, text)
    return line


def man_examples(page):
    """The .EX blocks of a page's EXAMPLES section, each as one script."""
    blocks, block, in_section = [], None, False
    for line in pathlib.Path(page).read_text().splitlines():
        if line.startswith(".SH"):
            in_section = line.split(None, 1)[1].strip('"') == "EXAMPLES"
        elif in_section and line.startswith(".EX"):
            block = []
        elif in_section and line.startswith(".EE") and block is not None:
            blocks.append("\n".join(block))
            block = None
        elif block is not None and not line.startswith(".") and not line.startswith("'"):
            block.append(_roff_text(line))
    return blocks


def readme_examples(readme):
    """The sh code blocks of the README, and every `printf ... | ...` pipeline
    quoted in its text, each as one script."""
    text = pathlib.Path(readme).read_text()
    blocks = re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
    blocks += re.findall(r"`(printf [^`]*\|[^`]*)`", text)
    return blocks


def python_examples(page):
    """The python code blocks of a Markdown page, by the heading (## ...) they
    stand under; a heading's second block and on get " 1", " 2" added."""
    found, heading = {}, None
    for part in re.split(r"^(## .*)$", pathlib.Path(page).read_text(), flags=re.M):
        if part.startswith("## "):
            heading = part[3:].strip()
            continue
        for n, code in enumerate(re.findall(r"^```python\n(.*?)^```$", part, re.S | re.M)):
            found[f"{heading} {n}" if n else heading] = code
    return found


def runnable(script):
    long_run = LONG_RUN.search(script)
    return not HARDWARE.search(script) and not (long_run and int(long_run.group(1)) > 60)


def without_comments(script):
    return "\n".join(line.split("   #", 1)[0].rstrip() for line in script.splitlines())


def run_example(script, home, env, cwd, timeout=120, keys=b""):
    """Runs one example with bash -e in a new session, `keys` on its standard
    input. An example that starts the panel runs until its window closes: it
    counts as working once the trace it writes shows the board scanned, and is
    then ended. Returns (status, output); status None means the panel was up
    and scanning."""
    keys_file = pathlib.Path(home) / ".example-keys"
    keys_file.write_bytes(keys)
    with keys_file.open("rb") as stdin:
        process = subprocess.Popen(["bash", "-e", "-c", script], cwd=cwd, env=env,
                                   stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    keys_file.unlink()
    panel = "Haldenview" in script or "haldenview" in script
    deadline = time.monotonic() + timeout
    try:
        while panel and process.poll() is None and time.monotonic() < deadline:
            if any("zebADScan" in _read(p) for p in pathlib.Path(home).rglob("*.trace")):
                os.killpg(process.pid, signal.SIGTERM)
                out, _ = process.communicate(timeout=30)
                return None, out.decode(errors="replace")
            time.sleep(0.1)
        out, _ = process.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        return "timeout", out.decode(errors="replace")
    return process.returncode, out.decode(errors="replace")


def _read(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""
