#!/usr/bin/env python3
"""Benchmark of the whole verb pipeline on the real program (not a test).

N verbs of a given size are queued on the fake cloud service and served in pages of 100; one
cycle of the real `ox70svc` brings them down (download, decrypt, check, inflate, store, replay
through the built-in journal queue parser). Reported:
  - pipeline: verbs per second from the first request the fake service receives to the moment
    the last verb is in VerbsProcessed, and the program's peak resident memory (VmHWM);
  - floor: the verb tables' own statements for N verbs, run by ox70svc_store_floor through plain
    SQLite calls (not the service's store code) on a fresh store with the same tables in the same
    folder: the inserts (one commit per page of 100), one read of the waiting verbs, and the moves
    (one transaction each, the delete by VerbId), so the pipeline's cost over SQLite's floor is
    visible.

  - the program's processor time per verb (user and system, from /proc; the whole run);
  - with --strace, instead of the time and memory: the program's synchronous writes (fsync,
    fdatasync) and file removals (unlink, unlinkat) per verb, counted by `strace -f -c`.

The verb tables are by default those of the test set-up (tests/support/store_schema.sql), without
keys or indexes. With --indexed they carry the keys such a product gives them
(tests/support/store_schema_indexed.sql): "id INTEGER PRIMARY KEY" and indexes on
VerbsPending(VerbId) and VerbsPending(DatasetId); without them every id allocation, delete and
selection scans the whole table.

Several builds are compared in one run: for each case (verb count), each repeat runs every build
once and the floor once, one after the other (the order turned by one each repeat), so the load
of the machine falls on all of them alike; then the case's medians are printed as a table. The
floor comes from the first build that has tools/ox70svc_store_floor, or from --floor.

Usage: tools/bench/bench.py [options] <build> [<build> ...] [verbs=10000] [bytes per verb=2048]
  <build>            a build dir of the program, labelled by its source's commit; LABEL=DIR
                     labels it LABEL; commit:REV builds commit REV of this repository (Release,
                     without tests) in /tmp/ox70svc-bench-<commit>, unless built there already
  --indexed          the verb tables with their keys and indexes
  --strace           counts the calls above instead of timing
  --where W          the run folders: tmpfs (/dev/shm), disk (/var/tmp, the default) or a folder
  --verbs N[,N...]   the cases: one per verb count (instead of the verbs argument)
  --bytes N          bytes per verb (instead of the bytes argument)
  --repeat R         runs per build and case (default 1); the tables show medians
  --floor DIR        the build dir whose tools/ox70svc_store_floor measures the floor
"""

import argparse
import json
import os
import random
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import sandbox  # noqa: E402

WHERE = {"tmpfs": "/dev/shm", "disk": "/var/tmp"}
SCRATCH = "/tmp/ox70svc-bench-%s"
BUILD_JOBS = "4"


def verb_text(n, size):
    rnd = random.Random(n)
    filler = "".join(rnd.choice(string.ascii_letters + string.digits + " ") for _ in range(size))
    text = json.dumps({"Table": "Invoice", "Number": n, "Memo": ""})
    return json.dumps({"Table": "Invoice", "Number": n, "Memo": filler[:max(0, size - len(text))]})


# The verb tables with keys and indexes, as the C++ tests make them too.
with open(os.path.join(HERE, "..", "..", "tests", "support", "store_schema_indexed.sql")) as _indexed:
    INDEXED_VERB_TABLES = _indexed.read()


def make_tables(db_path, indexed):
    with sandbox.sqlite3.connect(db_path) as db:
        db.executescript(sandbox.SCHEMA)
        if indexed:
            db.executescript(INDEXED_VERB_TABLES)


def peak_rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# The calls --strace counts.
TRACED_CALLS = ("fsync", "fdatasync", "unlink", "unlinkat")


def cpu_seconds(pid):
    """(user, system) processor time of a running process, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = float(os.sysconf("SC_CLK_TCK"))
        return int(fields[11]) / tick, int(fields[12]) / tick
    except OSError:
        return 0.0, 0.0


def traced_counts(path):
    """{call: count} from the summary table that `strace -c -o path` wrote."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in TRACED_CALLS:
                counts[parts[-1]] = int(parts[3])
    return counts


def file_system(folder):
    """The type of the file system that holds `folder` (e.g. "tmpfs", "ext4")."""
    folder = os.path.realpath(folder)
    best, kind = "", "?"
    with open("/proc/self/mounts") as f:
        for line in f:
            parts = line.split()
            mount = parts[1].replace("\\040", " ")
            inside = folder == mount or folder.startswith(mount.rstrip("/") + "/")
            if inside and len(mount) >= len(best):
                best, kind = mount, parts[2]
    return kind


def run_pipeline(binary, parent, count, size, indexed, traced):
    """One cycle of the program on `count` verbs, in a fresh folder under `parent`: a dict of its
    figures; exits when the program does not bring them all down."""
    with tempfile.TemporaryDirectory(prefix="ox70svc-bench-", dir=parent) as root:
        cloud = sandbox.FakeCloud(os.path.join(root, "cloud"))
        sb = None
        try:
            sb = sandbox.Sandbox(os.path.join(root, "install"), cloud, {"ox70svc_verb_interval": 600000})
            make_tables(sb.db_path, indexed)
            guid = "bench000-0000-4000-8000-000000000001"
            path = sb.add_dataset("Bench", guid, password="bench-password")
            sb.add_verbs(guid, [{"id": "bench-%06d" % i, "text": verb_text(i, size)}
                                for i in range(count)])
            cloud.set_state({"verb_page_size": 100})
            trace_file = os.path.join(root, "strace.txt")
            prefix = ("strace", "-f", "-c", "-o", trace_file, "-e",
                      "trace=" + ",".join(TRACED_CALLS)) if traced else ()
            proc = sb.start(binary, prefix=prefix)
            # The first request is seen by polling the fake service's record.
            sandbox.wait_until(lambda: cloud.requests() or proc.poll() is not None,
                               timeout=60, interval=0.01)
            first = time.time()
            done = sandbox.wait_until(
                lambda: sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0] >= count or
                proc.poll() is not None, timeout=3600, interval=0.05)
            end = time.time()
            peak = peak_rss_kb(proc.pid)
            cpu = cpu_seconds(proc.pid)
            requests = cloud.requests()
            if traced:
                # strace ends when its program does; the stop goes to the program itself.
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    os.kill(int(f.read().split()[0]), signal.SIGTERM)
                proc.wait(timeout=60)
            else:
                sb.stop()
            processed = sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0]
            if not done or processed < count:
                sys.exit("%s: pipeline did not finish: %d of %d verbs processed" % (
                    binary, processed, count))
            elapsed = end - first
            figures = {"seconds": elapsed, "rate": count / elapsed, "peak_mb": peak / 1024.0,
                       "user_ms": 1000.0 * cpu[0] / count, "system_ms": 1000.0 * cpu[1] / count,
                       "cpu_ms": 1000.0 * (cpu[0] + cpu[1]) / count,
                       "pages": sum(1 for r in requests if "/verbs/$service/get" in r["path"]),
                       "journal_lines": len(sb.journal(path))}
            if traced:
                counts = traced_counts(trace_file)
                figures.update({c: counts.get(c, 0) / count for c in TRACED_CALLS})
            return figures
        finally:
            # Kills a service that still runs and removes the gate objects it leaves; gate objects
            # left after a clean stop (as some builds do) are named, and the figures stand.
            try:
                if sb is not None:
                    sb.close()
            except AssertionError as left:
                print("%s: %s (removed)" % (binary, left), file=sys.stderr, flush=True)
            cloud.close()


def run_floor(floor_tool, parent, count, size, indexed):
    """The tables' statements alone, on a fresh store with the same tables under `parent`."""
    with tempfile.TemporaryDirectory(prefix="ox70svc-bench-floor-", dir=parent) as root:
        floor_db = os.path.join(root, "floor.sqlite3")
        make_tables(floor_db, indexed)
        out = subprocess.run([floor_tool, floor_db, str(count), str(size)], check=True,
                             capture_output=True, text=True).stdout.strip()
        fields = dict(kv.split("=") for kv in out.split()[1:])
        return {"seconds": float(fields["seconds"]), "rate": float(fields["verbs_per_second"])}


def git(cwd, *args):
    return subprocess.run(("git",) + args, cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def build_commit(rev):
    """The build dir of commit `rev` of this repository, built first unless it is there: its tree,
    unpacked in /tmp/ox70svc-bench-<commit>/source (no worktree, nothing in the repository),
    built in Release without tests into .../build (the program only)."""
    full = git(HERE, "rev-parse", "--verify", rev + "^{commit}")
    short = git(HERE, "rev-parse", "--short=7", full)
    scratch = SCRATCH % short
    source, build = os.path.join(scratch, "source"), os.path.join(scratch, "build")
    if os.path.exists(os.path.join(build, "ox70svc")):
        return build, short
    if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
        unpacking = source + ".unpacking"
        subprocess.run(["rm", "-rf", unpacking, source], check=True)
        os.makedirs(unpacking)
        # From the top: in a subfolder, git archive takes that subfolder only.
        archive = subprocess.Popen(["git", "archive", "--format=tar", full],
                                   cwd=git(HERE, "rev-parse", "--show-toplevel"),
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", unpacking], stdin=archive.stdout, check=True)
        archive.stdout.close()
        if archive.wait() != 0:
            sys.exit("git archive %s failed" % full)
        os.rename(unpacking, source)
    options = ["-DCMAKE_BUILD_TYPE=Release"]
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        if "OX_BUILD_TESTS" in f.read():
            options.append("-DOX_BUILD_TESTS=OFF")
    print("building %s in %s" % (short, build), file=sys.stderr, flush=True)
    for command in (["cmake", "-S", source, "-B", build] + options,
                    ["cmake", "--build", build, "-j", BUILD_JOBS, "--target", "ox70svc"]):
        if subprocess.run(command, stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit("building %s failed: %s" % (short, " ".join(command)))
    return build, short


def build_label(build):
    """The short commit of the tree a build dir was made from ("+" when it has changes), or the
    dir's name when that is not a git checkout."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            source = next(line.split("=", 1)[1].strip() for line in f
                          if line.startswith("CMAKE_HOME_DIRECTORY:"))
        label = git(source, "rev-parse", "--short=7", "HEAD")
        return label + ("+" if git(source, "status", "--porcelain", "--untracked-files=no") else "")
    except (OSError, StopIteration, subprocess.CalledProcessError):
        return os.path.basename(os.path.normpath(build))


def resolve_build(arg):
    """(label, build dir) of a <build> argument."""
    label, sep, rest = arg.partition("=")
    if not sep:
        label, rest = None, arg
    if rest.startswith("commit:"):
        build, short = build_commit(rest[len("commit:"):])
        return label or short, build
    build = os.path.abspath(rest)
    if not os.path.exists(os.path.join(build, "ox70svc")):
        sys.exit("no program ox70svc in %s" % build)
    return label or build_label(build), build


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def print_single(count, size, indexed, traced, run, floor):
    """The report of one build, one case, one run."""
    print("verbs=%d bytes_per_verb=%d tables=%s pages_requested=%d" % (
        count, size, "indexed" if indexed else "plain", run["pages"]))
    if traced:
        print("pipeline under strace: %.2f s; per verb: %s" % (run["seconds"], ", ".join(
            "%s %.2f" % (c, run[c]) for c in TRACED_CALLS)))
    else:
        print("pipeline: %.2f s, %.1f verbs/s, peak memory %.1f MiB" % (
            run["seconds"], run["rate"], run["peak_mb"]))
        print("processor per verb: user %.3f ms, system %.3f ms" % (run["user_ms"], run["system_ms"]))
    print("floor:    %.2f s, %.1f verbs/s (the tables' statements alone)" % (
        floor["seconds"], floor["rate"]))
    print("pipeline / floor: %.0f%%" % (100.0 * run["rate"] / floor["rate"]))
    print("applied journal lines: %d" % run["journal_lines"])


def print_table(title, traced, labels, runs, floors):
    """A case's medians as a Markdown table: a row per build, then the floor."""
    print()
    print("### " + title)
    print()
    floor_rate = median(floors, "rate")
    if traced:
        print("| build | " + " | ".join("%s per verb" % c for c in TRACED_CALLS) + " |")
        print("|---" * (1 + len(TRACED_CALLS)) + "|")
        for label in labels:
            print("| %s | %s |" % (label, " | ".join("%.2f" % median(runs[label], c)
                                                      for c in TRACED_CALLS)))
    else:
        print("| build | verbs/s | range | processor ms per verb (user+system) | user | system | "
              "peak memory | pipeline / floor |")
        print("|---|---|---|---|---|---|---|---|")
        for label in labels:
            r = runs[label]
            print("| %s | %.1f | %.1f-%.1f | %.3f | %.3f | %.3f | %.1f MiB | %.0f%% |" % (
                label, median(r, "rate"), min(x["rate"] for x in r), max(x["rate"] for x in r),
                median(r, "cpu_ms"), median(r, "user_ms"), median(r, "system_ms"),
                median(r, "peak_mb"), 100.0 * median(r, "rate") / floor_rate))
    floor_range = "%.1f-%.1f" % (min(x["rate"] for x in floors), max(x["rate"] for x in floors))
    if traced:
        print("\nfloor: %.1f verbs/s (%s)" % (floor_rate, floor_range))
    else:
        print("| floor (the tables' statements alone) | %.1f | %s | | | | | |" % (
            floor_rate, floor_range))
    sys.stdout.flush()


def parse_args(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split("Usage: ", 1)[1], add_help=True)
    parser.add_argument("--indexed", action="store_true")
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--where", default="disk")
    parser.add_argument("--verbs")
    parser.add_argument("--bytes", type=int)
    parser.add_argument("--floor")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("args", nargs="*")
    opts = parser.parse_intermixed_args(argv)
    # Trailing numbers are the verbs and the bytes per verb, as in the one-build usage.
    builds, numbers = list(opts.args), []
    while builds and builds[-1].isdigit() and len(numbers) < 2:
        numbers.insert(0, int(builds.pop()))
    if not builds or opts.repeat < 1:
        sys.exit(__doc__)
    if (opts.verbs or opts.bytes) and numbers:
        sys.exit("verbs and bytes per verb: either --verbs/--bytes or the trailing numbers")
    counts = [int(n) for n in opts.verbs.split(",")] if opts.verbs else numbers[:1] or [10000]
    size = opts.bytes or (numbers[1] if len(numbers) > 1 else 2048)
    if any(n <= 0 for n in counts) or size <= 0:
        sys.exit("verbs and bytes per verb must be positive")
    return opts, builds, counts, size


def main():
    opts, build_args, counts, size = parse_args(sys.argv[1:])
    folder = os.path.abspath(WHERE.get(opts.where, opts.where))
    if not os.path.isdir(folder):
        sys.exit("--where: no folder %s" % folder)
    builds = [resolve_build(a) for a in build_args]
    labels = [label for label, _ in builds]
    if len(set(labels)) != len(labels):
        sys.exit("two builds with one label: name them LABEL=DIR")
    floor_dirs = [os.path.abspath(opts.floor)] if opts.floor else [b for _, b in builds]
    floor_tool = next((os.path.join(b, "tools", "ox70svc_store_floor") for b in floor_dirs
                       if os.path.exists(os.path.join(b, "tools", "ox70svc_store_floor"))), None)
    if floor_tool is None:
        sys.exit("no tools/ox70svc_store_floor in %s (cmake --build <dir> --target "
                 "ox70svc_store_floor)" % ", ".join(floor_dirs))
    single = len(builds) == 1 and len(counts) == 1 and opts.repeat == 1
    tables = "indexed" if opts.indexed else "plain"
    if not single:
        print("# %s tables, %d bytes per verb, run folders in %s (%s), median of %d run%s" % (
            tables, size, folder, file_system(folder), opts.repeat, "s" if opts.repeat > 1 else ""))
        print("# builds: %s; floor from %s" % (
            ", ".join("%s (%s)" % (label, b) for label, b in builds), floor_tool))
    participants = labels + ["floor"]
    for count in counts:
        runs, floors = {label: [] for label in labels}, []
        for rep in range(opts.repeat):
            turn = rep % len(participants)
            for who in participants[turn:] + participants[:turn]:
                if who == "floor":
                    r = run_floor(floor_tool, folder, count, size, opts.indexed)
                    floors.append(r)
                    line = "%.2f s, %.1f verbs/s" % (r["seconds"], r["rate"])
                else:
                    r = run_pipeline(os.path.join(dict(builds)[who], "ox70svc"), folder, count,
                                     size, opts.indexed, opts.strace)
                    runs[who].append(r)
                    if opts.strace:
                        line = "per verb " + ", ".join("%s %.2f" % (c, r[c]) for c in TRACED_CALLS)
                    else:
                        line = "%.2f s, %.1f verbs/s, %.3f ms processor per verb, peak %.1f MiB" % (
                            r["seconds"], r["rate"], r["cpu_ms"], r["peak_mb"])
                if not single:
                    print("  %d verbs, run %d/%d, %s: %s" % (count, rep + 1, opts.repeat, who, line),
                          file=sys.stderr, flush=True)
        if single:
            print_single(count, size, opts.indexed, opts.strace, runs[labels[0]][0], floors[0])
        else:
            print_table("%s tables, %d verbs of %d bytes, %s" % (tables, count, size, opts.where),
                        opts.strace, labels, runs, floors)


if __name__ == "__main__":
    main()
