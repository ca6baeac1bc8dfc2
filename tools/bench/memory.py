#!/usr/bin/env python3
"""Memory benchmark of the real program against answers and verbs of every shape (not a test).

Each row starts the real `ox70svc` on a fresh sandbox with the fake cloud service and lets one
cycle bring a page down:
  - verb rows: one verb of the given shape and size (inflated) is queued and applied;
  - answer rows: the page answer itself is padded with a member "pad" of the given shape and size,
    beside one small verb, so the answer's bytes are what the program has to handle.
Once the program has gone quiet (no processor time for 2 s), it prints the peak resident memory
(VmHWM), then, 3 s later, the resident memory (VmRSS), beside the raw size of the verb or answer,
and what came of the page (the verb applied, or the answer refused).

Shapes: one long string; many short strings; many numbers (and fractions, whose stored text is
longer than the verb); deep nesting; comments; white space.

Usage: tools/bench/memory.py <build dir> [--only TEXT] [--markdown]
  --only TEXT  runs only the rows whose name holds TEXT (e.g. "verb", "numbers")
  --markdown   prints the table as Markdown (as in the README)
The whole run takes about 4 minutes.
"""

import base64
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fake_cloud", "routes"))
import sandbox  # noqa: E402
import verb_crypto  # noqa: E402

MB = 1000 * 1000
MIB = 1024 * 1024  # every figure printed is in MiB
GUID = "bench000-0000-4000-8000-000000000002"
PASSWORD = "bench-password"
SMALL_VERB = json.dumps({"Table": "Invoice", "Number": 1, "Memo": "small"})


def repeat_to(unit, size, head="[", sep=",", tail="]"):
    """head + unit + sep + unit ... + tail, about `size` bytes, and the number of units."""
    count = max(1, int(size - len(head) - len(tail)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * count) + tail, count


def nested(depth):
    return "[" * depth + "0" + "]" * depth


# Each shape: (name, builder of a JSON text of about `size` bytes -> (text, values in it)).
def long_string(size):
    body = ("abcdefghijklmnopqrstuvwxyz0123456789" * (size // 36 + 1))[:max(0, size - 8)]
    return '{"s":"' + body + '"}', 2


def short_strings(size):
    return repeat_to('"abcdefghijklmn"', size)


def numbers(size):
    return repeat_to("0", size)


def fractions(size):
    # Stored as the JSON library writes them: 0.10000000000000001, 19 bytes for 3.
    return repeat_to("0.1", size)


def deep_nesting(size):
    # 100 levels inside the outer array: the JSON library refuses more than 128.
    text, count = repeat_to(nested(100), size)
    return text, count * 101


def comments(size):
    text, count = repeat_to("0/*" + "c" * 60 + "*/", size)
    return text, count


def comments_hiding_values(size):
    # A quote inside a comment: a count that follows strings by their quotes sees one value.
    text, count = repeat_to("0", size - 6, head='[/*"*/')
    return text, count


def white_space(size):
    text, count = repeat_to("0" + " " * 60, size)
    return text, count


SHAPES = [("one long string", long_string), ("short strings", short_strings),
          ("numbers", numbers), ("deep nesting", deep_nesting), ("comments", comments),
          ("white space", white_space)]

VERB_SIZES = [30 * MB, 60 * MB]
# The answer's own limits: 64 MiB and a million JSON values.
ANSWER_ROWS = [
    ("one long string", 60 * MB), ("short strings", 16 * MB), ("short strings", 60 * MB),
    ("numbers", 1.9 * MB), ("numbers", 60 * MB), ("deep nesting", 1.9 * MB),
    ("deep nesting", 60 * MB), ("comments", 60 * MB), ("comments hiding values", 60 * MB),
    ("white space", 60 * MB),
]


def status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return -1


def wait_quiet(proc, quiet_s=2.0, timeout=300):
    """Until the program has used no processor time for `quiet_s` seconds."""
    last, since, start = cpu_ticks(proc.pid), time.time(), time.time()
    while time.time() - start < timeout and proc.poll() is None:
        time.sleep(0.25)
        now = cpu_ticks(proc.pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet_s:
            return True
    return False


def answer_body(pad_text):
    """A page of one small verb whose answer carries `pad_text` as its member "pad"."""
    instruction, _ = verb_crypto.build_instruction(
        PASSWORD, SMALL_VERB, "Update", "application/json", {"SourceIdentifier": "answer-verb"})
    page = {"$uuid": "bench-page", "$syncState": "1", "scope": "/$verb", "lockId": "",
            "instructions": [instruction], "CompletionUrl": "", "CancellationUrl": "",
            "size": 1, "type": 0}
    text = json.dumps(page)
    return text[:-1] + ',"pad":' + pad_text + "}"


def run_row(build, root, kind, shape, builder, size):
    cloud = sandbox.FakeCloud(os.path.join(root, "cloud"))
    proc = None
    sb = None
    try:
        sb = sandbox.Sandbox(os.path.join(root, "install"), cloud,
                             {"ox70svc_verb_interval": 600000, "ox70svc_logging": 1})
        path = sb.add_dataset("Bench", GUID, password=PASSWORD)
        text, values = builder(size)
        if kind == "verb":
            sb.add_verbs(GUID, [{"id": "bench-verb", "text": text}])
            raw = len(text)
        else:
            body = answer_body(text).encode()
            raw = len(body)
            # The small verb of the scripted page is also the feed's first verb, so the page
            # after it is the feed's end.
            sb.add_verbs(GUID, [{"id": "answer-verb", "text": SMALL_VERB}])
            cloud.script(method="POST", path=r"/verbs/\$service/get", status=200,
                         headers=[["Content-Type", "application/json"]],
                         body_b64=base64.b64encode(body).decode(), gzip=True, count=1)
        del text
        cloud.set_state({"verb_page_size": 1})
        proc = sb.start(os.path.join(build, "ox70svc"))
        sandbox.wait_until(lambda: cloud.requests() or proc.poll() is not None, timeout=60,
                           interval=0.05)
        # The replay follows the download, whether the page was stored or its answer refused.
        sandbox.wait_until(lambda: "ReplayVerbs() Begin" in sb.log() or proc.poll() is not None,
                           timeout=300, interval=0.25)
        wait_quiet(proc)
        peak = status_kb(proc.pid, "VmHWM")
        time.sleep(3)
        after = status_kb(proc.pid, "VmRSS")
        applied = sb.query("SELECT COUNT(*) FROM VerbsProcessed")[0][0] >= 1
        sb.stop()
        return {"kind": kind, "shape": shape, "raw": raw, "values": values,
                "outcome": "applied" if applied else "not applied",
                "peak_mb": peak / 1024.0, "after_mb": after / 1024.0}
    finally:
        # Kills a service that still runs and removes the gate objects it leaves.
        if sb is not None:
            sb.close()
        cloud.close()


def main():
    args = sys.argv[1:]
    markdown = "--markdown" in args
    args = [a for a in args if a != "--markdown"]
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = args[i + 1]
        del args[i:i + 2]
    if not args:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])

    rows = [("idle", "one 2 KB verb", lambda size: (SMALL_VERB, 3), len(SMALL_VERB))]
    rows += [("verb", name, fn, size) for name, fn in SHAPES for size in VERB_SIZES]
    rows.insert(7, ("verb", "fractions", fractions, 30 * MB))
    shape_fn = dict(SHAPES + [("comments hiding values", comments_hiding_values)])
    rows += [("answer", name, shape_fn[name], size) for name, size in ANSWER_ROWS]
    if only:
        rows = [r for r in rows if only in "%s %s" % (r[0], r[1])]

    if markdown:
        print("| what | shape | raw size | JSON values | outcome | peak | resident after | "
              "peak / raw size |")
        print("|---|---|---|---|---|---|---|---|")
    for kind, shape, fn, size in rows:
        with tempfile.TemporaryDirectory(prefix="ox70svc-memory-") as root:
            kind_run = "verb" if kind == "idle" else kind
            r = run_row(build, root, kind_run, shape, fn, size)
        ratio = r["peak_mb"] * 1024 * 1024 / r["raw"]
        if markdown:
            print("| %s | %s | %.1f MiB | %d | %s | %.0f MiB | %.0f MiB | %s |" % (
                kind, shape, r["raw"] / MIB, r["values"], r["outcome"], r["peak_mb"],
                r["after_mb"], "%.1f" % ratio if r["raw"] >= MB else "-"))
        else:
            print("%-6s %-16s raw %8.1f MiB  values %9d  %-11s  peak %7.1f MiB  after %7.1f MiB" % (
                kind, shape, r["raw"] / MIB, r["values"], r["outcome"], r["peak_mb"],
                r["after_mb"]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
