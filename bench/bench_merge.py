#!/usr/bin/env python3
"""Three-way merge of two sibling images beside `git merge` of the same two branches.

Builds the benchmark workspace (bench/workspace.py), snapshots it as the common ancestor X, and
makes two siblings A and B, each changing --changed (5%) of the files. A share --overlap of each
side's files is changed on both sides: half of those the same way (clean for both tools), half
on the same line in different ways (a conflict for both tools). The same tree, with the same
edits, is committed to a git repository as a base commit and two branches. Timed:
  quillon  _qn_py.merge(store, A, B)   (reads the three trees, writes the merged tree and
                                        conflict markers into the store)
  git      git merge --no-edit B on A  (also updates the index and the working tree)
Each repeat uses fresh siblings and fresh branches, so every merge writes new content; the
figures are the best of --repeats. The snapshots and commits themselves are not timed.

usage: bench_merge.py [--build-dir BUILD] [--files 3000] [--changed 0.05] [--overlap 0.2]
                      [--repeats 3] [--cores N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from workspace import (  # noqa: E402
    WorkspaceSpec,
    add_workspace_args,
    build_workspace,
    change_files,
    restore_files,
)

ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
GIT_ENV = {
    **os.environ,
    "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
    "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid",
    "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
}


def git(repo: Path, *args, check=True) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["git", "-C", str(repo), "-c", "gc.auto=0", *args],
        env=GIT_ENV, check=check, capture_output=True, text=True,
    )


def plan_edits(sources, n_changed: int, overlap: float, rng: random.Random):
    """Per side, a list of (paths, tag) edit groups; and the number of conflicting paths."""
    n_shared = int(n_changed * overlap)
    picked = rng.sample(sources, 2 * n_changed - n_shared)
    shared = picked[:n_shared]
    same, differ = shared[: n_shared // 2], shared[n_shared // 2 :]
    only_a = picked[n_shared:n_changed]
    only_b = picked[n_changed:]
    tag = rng.getrandbits(32)
    a = [(same, f"s{tag}"), (differ, f"a{tag}"), (only_a, f"a{tag}")]
    b = [(same, f"s{tag}"), (differ, f"b{tag}"), (only_b, f"b{tag}")]
    return a, b, len(differ)


def apply(root: Path, side) -> dict:
    before = {}
    for paths, tag in side:
        before.update(change_files(root, paths, tag))
    return before


def snapshot_side(qn, store, root: Path, side, parent: str, text: str) -> str:
    before = apply(root, side)
    try:
        return qn.snapshot_filesystem(
            store, "bench", str(root), ENV, [{"role": "assistant", "content": text}],
            parents=[parent],
        )
    finally:
        restore_files(root, before)


def commit_side(repo: Path, side, branch: str) -> None:
    git(repo, "checkout", "-q", "-B", branch, "base")
    apply(repo, side)
    git(repo, "commit", "-q", "-a", "-m", branch)


def make_git_repo(root: Path, repo: Path, ws) -> None:
    repo.mkdir()
    git(repo, "init", "-q", "-b", "base")
    for rel in ws.captured_files():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(root / rel, repo / rel)
    for link in ("current", "src/README.link"):
        os.symlink(os.readlink(root / link), repo / link)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    add_workspace_args(ap)
    ap.add_argument("--changed", type=float, default=0.05, help="share of files each side changes")
    ap.add_argument("--overlap", type=float, default=0.2,
                    help="share of each side's changed files that the other side changes too")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    available = sorted(os.sched_getaffinity(0))
    if args.cores < len(available):
        os.sched_setaffinity(0, available[: args.cores])
    qn = common.import_qn(args)
    common.need_tool("git", "git")

    with tempfile.TemporaryDirectory(prefix="qn-bench-merge-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        root, repo = scratch / "ws", scratch / "git"
        spec = WorkspaceSpec(args.files, args.binaries, args.binary_mb, args.ignored_files)
        ws = build_workspace(root, spec)
        n_files = len(ws.captured_files())
        n_changed = max(1, round(args.changed * n_files))
        store = qn.QnStore.open(str(scratch / "store"))
        t_base, x = common.timed(
            qn.snapshot_filesystem, store, "bench", str(root), ENV,
            [{"role": "user", "content": "start"}],
        )
        make_git_repo(root, repo, ws)
        print(
            f"workspace: {n_files} files; each side changes {n_changed} "
            f"({100 * args.changed:g}%), {int(n_changed * args.overlap)} of them on both sides; "
            f"{args.cores} cores; ancestor snapshot {t_base:.2f} s"
        )

        rng = random.Random(11)
        t_qn, t_git = [], []
        for r in range(args.repeats):
            side_a, side_b, n_conflicts = plan_edits(ws.sources, n_changed, args.overlap, rng)
            a = snapshot_side(qn, store, root, side_a, x, f"side a {r}")
            b = snapshot_side(qn, store, root, side_b, x, f"side b {r}")
            seconds, report = common.timed(qn.merge, store, a, b)
            t_qn.append(seconds)

            commit_side(repo, side_a, f"a{r}")
            commit_side(repo, side_b, f"b{r}")
            git(repo, "checkout", "-q", f"a{r}")
            t0 = time.perf_counter()
            merged = git(repo, "merge", "-q", "--no-edit", f"b{r}", check=False)
            t_git.append(time.perf_counter() - t0)
            unmerged = git(repo, "diff", "--name-only", "--diff-filter=U").stdout.split()
            if merged.returncode not in (0, 1) or (merged.returncode == 1 and not unmerged):
                sys.exit(f"git merge failed: {merged.stderr}")
            git(repo, "reset", "-q", "--hard")
            git(repo, "checkout", "-q", "base")

            got = len(report["world_conflicts"])
            if got != n_conflicts or len(unmerged) != n_conflicts:
                sys.exit(f"expected {n_conflicts} conflicts: quillon {got}, git {len(unmerged)}")
            print(
                f"  repeat {r}: quillon merge {seconds:.3f} s ({report['overall']}, {got} "
                f"conflicts), git merge {t_git[-1]:.3f} s ({len(unmerged)} conflicts)"
            )

        print(f"best of {args.repeats}:")
        common.row("_qn_py.merge", min(t_qn))
        common.row("git merge", min(t_git))
        print(f"ratio merge / git merge: {min(t_qn) / min(t_git):.2f}x  (target <= 1.0x)")


if __name__ == "__main__":
    main()
