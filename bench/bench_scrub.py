#!/usr/bin/env python3
"""What hostile scrub patterns cost a snapshot: --patterns copies of a pattern that backtracks
for most of each search's own limit (default "^(A+)+$") against --names names built to make it
do so ("AAAAAAAAAAAAAAAAAB0", ...), beside the same snapshot without caller patterns. All the
searches of one snapshot share one step budget, so the first line stays near the budget's cost
whatever the product of names and patterns; the count of redacted names is printed too.

usage: bench_scrub.py [--build-dir BUILD] [--patterns 300] [--names 100] [--pattern RE]
                      [--repeats 3]
"""

import argparse
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--patterns", type=int, default=300)
    ap.add_argument("--names", type=int, default=100)
    ap.add_argument("--pattern", default="^(A+)+$")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    qn = common.import_qn(args)

    env = {"A" * 17 + "B" + str(i): "v" for i in range(args.names)}
    with tempfile.TemporaryDirectory(dir=args.tmp) as scratch:
        root = Path(scratch) / "w"
        root.mkdir()
        store = qn.QnStore.open(str(Path(scratch) / "store"))
        print(f"scrubbing {args.names} names with {args.patterns} x {args.pattern!r} "
              f"(median of {args.repeats})")
        for label, patterns in [(f"{args.patterns} patterns", [args.pattern] * args.patterns),
                                ("no caller patterns", None)]:
            times = []
            for _ in range(args.repeats):
                seconds, cid = common.timed(qn.snapshot_filesystem, store, "bench", str(root),
                                            env, [], scrub_env=patterns)
                times.append(seconds)
            doc = json.loads(qn.read_blob(store, qn.read_manifest(store, cid)["world"]["env"]))
            redacted = sum(v == "<redacted>" for v in doc["vars"].values())
            common.row(label, common.median(times),
                       f"min {min(times):.3f} s, max {max(times):.3f} s, "
                       f"{redacted}/{len(env)} redacted")


if __name__ == "__main__":
    main()
