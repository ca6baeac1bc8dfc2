"""Checks the systemd unit as an install lays it down: `systemd-analyze verify` finds nothing to
say about it, `systemd-analyze security --offline=true` rates its exposure 4.0 or lower, and its
confinement hides no place where dataset folders, token folders or gates may lie (a private /tmp
or /var/tmp above all: see unit_view.py), it starts only once the shares that may hold dataset
folders are mounted, and its descriptor limit serves the datasets a machine may have.

Usage: check_unit.py <build dir> [cmake program]. Installs the build into a temporary staging folder (DESTDIR), as
a package build would. Exits 77 (skipped) where systemd-analyze is not available."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import unit_view

MAX_EXPOSURE = 4.0
UNIT = "ox70svc.service"


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def main():
    build_dir = sys.argv[1]
    cmake = sys.argv[2] if len(sys.argv) > 2 else "cmake"
    failures = []
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                           UNIT)) as f:
        for problem, _ in unit_view.hidden_places(f.read()):
            failures.append("the unit hides what the service must see: " + problem)
        f.seek(0)
        for problem in unit_view.start_order_problems(f.read()):
            failures.append("the unit starts too early: " + problem)
        f.seek(0)
        for problem in unit_view.descriptor_problems(f.read()):
            failures.append("the unit allows too few descriptors: " + problem)
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        for failure in failures:
            print("FAILED: " + failure)
        if failures:
            return 1
        print("SKIPPED: systemd-analyze is not installed")
        return 77
    with tempfile.TemporaryDirectory(prefix="ox70svc-unit-") as stage:
        env = dict(os.environ, DESTDIR=stage)
        out = run([cmake, "--install", build_dir], env=env)
        if out.returncode != 0:
            print(out.stdout)
            return 1
        units = [os.path.join(root, UNIT) for root, _, files in os.walk(stage) if UNIT in files]
        if len(units) != 1:
            print("expected one installed %s, found %r" % (UNIT, units))
            return 1
        unit = units[0]
        with open(unit) as f:
            text = f.read()
        match = re.search(r"^ExecStart=(\S+)", text, re.M)
        if not match:
            print("no ExecStart in the installed unit:\n" + text)
            return 1

        # verify checks that the program exists and is executable: point a copy of the unit at the
        # staged program (the only change), as the install would find it at its final place.
        program = match.group(1)
        staged = os.path.join(stage, program.lstrip("/"))
        if not os.access(staged, os.X_OK):
            failures.append("the unit's program %s is not installed" % program)
        checked = os.path.join(stage, UNIT)
        with open(checked, "w") as f:
            f.write(text.replace("ExecStart=" + program, "ExecStart=" + staged, 1))
        out = run([analyze, "verify", checked])
        remarks = [l for l in out.stdout.splitlines() if UNIT in l]
        print("systemd-analyze verify: exit %d\n%s" % (out.returncode, out.stdout))
        if out.returncode != 0 or remarks:
            failures.append("systemd-analyze verify complains about the unit:\n" + "\n".join(remarks))

        out = run([analyze, "security", "--offline=true", "--root=" + stage, unit])
        print(out.stdout)
        level = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(UNIT), out.stdout)
        if level is None:
            failures.append("no exposure level in the output of systemd-analyze security")
        elif float(level.group(1)) > MAX_EXPOSURE:
            failures.append("exposure %s is above %.1f" % (level.group(1), MAX_EXPOSURE))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
