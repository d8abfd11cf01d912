#!/usr/bin/env python3
"""One quillon operation in a process of its own, timed from inside, and the parent's side.

A process of its own gives each figure a fresh worker pool sized by QN_NUM_THREADS, fresh
compression contexts (as an agent's first snapshot has them), and a clean peak RSS. The child
prints one JSON line per call: wall seconds, user and system CPU seconds of the whole process
(every thread) during the call, the process's peak RSS so far, and the CLOCK_MONOTONIC start and
end, which the parent uses to cut its CPU samples to the call.

usage (child): qn_ops.py [--build-dir B] [--cores N] snapshot STORE ROOT [--again K]
               qn_ops.py [--build-dir B] [--cores N] checkout STORE CID TARGET
               qn_ops.py [--build-dir B] [--cores N] open STORE     (start-up only: a baseline)
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
MESSAGES = [{"role": "user", "content": "train the adapter"}]


def _measure(fn):
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.monotonic()
    result = fn()
    t1 = time.monotonic()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return {
        "seconds": t1 - t0,
        "user": r1.ru_utime - r0.ru_utime,
        "sys": r1.ru_stime - r0.ru_stime,
        "maxrss_mb": r1.ru_maxrss / 1024,
        "start": t0,
        "end": t1,
        "result": result,
    }


def child_main() -> None:
    ap = argparse.ArgumentParser()
    common.add_build_args(ap)
    sub = ap.add_subparsers(dest="op", required=True)
    s = sub.add_parser("snapshot")
    s.add_argument("store")
    s.add_argument("root")
    s.add_argument("--again", type=int, default=0, help="unchanged re-snapshots after the first")
    c = sub.add_parser("checkout")
    c.add_argument("store")
    c.add_argument("cid")
    c.add_argument("target")
    o = sub.add_parser("open")
    o.add_argument("store")
    args = ap.parse_args()
    qn = common.import_qn(args)
    store = qn.QnStore.open(args.store)
    out = {"op": args.op}
    if args.op == "snapshot":
        def snap(parents=None):
            return qn.snapshot_filesystem(store, "bench", args.root, ENV, MESSAGES, parents=parents)

        out["first"] = _measure(snap)
        cid = out["first"]["result"]
        out["again"] = [_measure(lambda: snap([cid])) for _ in range(args.again)]
        out["physical_bytes"] = store.physical_bytes()
    elif args.op == "checkout":
        out["checkout"] = _measure(
            lambda: qn.checkout_filesystem(store, args.cid, args.target))
    print(json.dumps(out))


class CpuSampler:
    """Samples a process's CPU time (all its threads) from /proc, to show how many cores it keeps
    busy over the course of a call."""

    def __init__(self, pid: int, interval: float = 0.25):
        self.pid, self.interval = pid, interval
        self.samples = []  # (monotonic time, CPU seconds)
        self.tick = os.sysconf("SC_CLK_TCK")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _cpu(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / self.tick  # utime, stime

    def _run(self):
        while not self._stop.is_set():
            cpu = self._cpu()
            if cpu is not None:
                self.samples.append((time.monotonic(), cpu))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def busy_by_part(self, start: float, end: float, parts: int = 10) -> list:
        """Average cores busy in each of `parts` equal slices of [start, end]."""
        inside = [(t, c) for t, c in self.samples if start - self.interval <= t <= end]
        if len(inside) < 2 or end <= start:
            return []
        out = []
        width = (end - start) / parts
        for k in range(parts):
            lo, hi = start + k * width, start + (k + 1) * width
            pts = [(t, c) for t, c in inside if lo - self.interval <= t <= hi + self.interval]
            if len(pts) < 2:
                out.append(float("nan"))
                continue
            (t0, c0), (t1, c1) = pts[0], pts[-1]
            out.append((c1 - c0) / (t1 - t0) if t1 > t0 else float("nan"))
        return out


def run(args, op_argv, cores=None, wrap=(), sample=False) -> dict:
    """Runs qn_ops.py OP... in a child sized to `cores` (default args.cores) and returns its
    JSON; with `sample`, adds "busy": cores busy by tenth of the first timed call."""
    cmd = [*wrap, sys.executable, __file__, "--cores", str(cores or args.cores)]
    if args.build_dir:
        cmd += ["--build-dir", str(args.build_dir)]
    cmd += [str(a) for a in op_argv]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    sampler = CpuSampler(proc.pid) if sample and not wrap else None
    out, _ = proc.communicate()
    if sampler:
        sampler.stop()
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with exit status {proc.returncode}")
    result = json.loads(out.strip().splitlines()[-1])
    if sampler:
        timed = result.get("first") or result.get("checkout")
        result["busy"] = sampler.busy_by_part(timed["start"], timed["end"])
    return result


def cores_busy(m: dict) -> float:
    return (m["user"] + m["sys"]) / m["seconds"] if m["seconds"] > 0 else 0.0


if __name__ == "__main__":
    child_main()
