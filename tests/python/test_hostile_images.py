"""Crafted images never crash the module, never steer a write outside the store, the checkout
target and its staging directory, and fail only with the documented exceptions."""
import json
import os
import subprocess
import sys

import pytest

from hostile_corpus import CASES, DASH
from reliability_tools import HERE, check_store, child_env

OPS = ("read_manifest", "checkout", "merge-as-a", "merge-as-b", "merge-as-ancestor")
DOCUMENTED = {
    "read_manifest": {("ValueError", "manifest: "), ("ValueError", "invalid digest: "),
                      ("RuntimeError", "io: "), ("RuntimeError", "integrity: ")},
    "merge": {("RuntimeError", "merge: ")},
}
DOCUMENTED["checkout"] = DOCUMENTED["read_manifest"]
MANIFEST = ("ValueError", "manifest: ")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Runs the whole corpus once, in a child process whose crash cannot take pytest down."""
    sandbox = tmp_path_factory.mktemp("hostile")
    for d in ("cwd", "home", "tmp"):
        (sandbox / d).mkdir()
    env = child_env(threads=2, HOME=str(sandbox / "home"), TMPDIR=str(sandbox / "tmp"))
    try:
        run = subprocess.run([sys.executable, str(HERE / "hostile_corpus.py"), str(sandbox)],
                             cwd=sandbox / "cwd", env=env, capture_output=True, text=True,
                             timeout=300)
        out, err, code = run.stdout, run.stderr, run.returncode
    except subprocess.TimeoutExpired as e:
        out, err, code = (e.stdout or b"").decode(), (e.stderr or b"").decode(), "timeout"
    records = [json.loads(line) for line in out.splitlines()]
    results = {(r["case"], r["op"]): r for r in records if "result" in r}
    started = [r for r in records if r.get("start")]
    return {"sandbox": sandbox, "results": results, "code": code, "stderr": err,
            "last": started[-1] if started else None, "done": records and "done" in records[-1]}


def test_corpus_runs_to_the_end(corpus):
    assert corpus["code"] == 0 and corpus["done"], (
        f"the child ended with {corpus['code']} during {corpus['last']}\n"
        f"{corpus['stderr'][-3000:]}")


def expectations(c):
    layer, read, checkout, merge = c["layer"], c["read"], c["checkout"], c["merge"]
    if layer in ("trace", "ledger", "model"):
        checkout = "ok"  # only the tree matters to a checkout
    if read is None and (layer != "manifest" or checkout not in (None, MANIFEST)):
        read = "ok"
    elif read is None and checkout == MANIFEST:
        read = MANIFEST
    return {"read_manifest": read, "checkout": checkout, "merge-as-a": merge,
            "merge-as-b": merge}


@pytest.mark.parametrize("c", CASES, ids=[c["name"] for c in CASES])
def test_hostile_image(corpus, c):
    results = corpus["results"]
    if not results:
        pytest.skip("the corpus did not run")
    expected = expectations(c)
    for op in OPS:
        got = results.get((c["name"], op))
        assert got is not None, f"{op} never finished (see test_corpus_runs_to_the_end)"
        outcome = got["result"]
        want = expected.get(op)
        shown = f"{op}: {outcome}: {got.get('message', '')}"
        if want == "ok":
            assert outcome == "ok", shown
        elif want is not None:
            assert outcome == want[0] and got["message"].startswith(want[1]), shown
        elif outcome != "ok":
            allowed = DOCUMENTED["merge" if op.startswith("merge") else op]
            assert any(outcome == cls and got["message"].startswith(prefix)
                       for cls, prefix in allowed), shown


def test_nothing_written_outside_store_and_targets(corpus):
    sandbox = corpus["sandbox"]
    assert sorted(os.listdir(sandbox)) == ["cwd", "home", "store", "targets", "tmp", "work"]
    for d in ("cwd", "home", "tmp"):
        assert os.listdir(sandbox / d) == [], d
    for target in (sandbox / "targets").iterdir():
        stray = [n for n in os.listdir(target) if n != "t" and not n.startswith(".qn-restore.")]
        assert not stray, (CASES[int(target.name)]["name"], stray)
    check_store(sandbox / "store")


def test_absolute_link_is_skipped_with_a_warning(corpus):
    n = next(i for i, c in enumerate(CASES) if c["name"] == "tree-link-absolute")
    outside = corpus["sandbox"] / "outside"
    assert not os.path.lexists(corpus["sandbox"] / "targets" / str(n) / "t" / "abs")
    assert (f"warning: skipped absolute symlink abs -> {outside} "
            "(pass --allow-absolute-symlinks to restore)\n") in corpus["stderr"]
