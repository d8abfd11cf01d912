import json
import math
import os
import stat
import struct

import pytest

import _qn_py as qn
from conftest import EMPTY, canonical, manifest_doc, put_json, snapshot
from reliability_tools import read_tree

pytestmark = pytest.mark.usefixtures("clean_secret")

KEYS = ["merged_cid", "ancestor", "overall", "world_conflicts", "trace_summary",
        "model_applied_task_arithmetic"]
EMPTY_LORA = b'{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[]}}'


def write_tree(root, files):
    """Writes `files` below `root`: path -> bytes, ("link", target) or ("mode", bits) (a mode
    change of a file already there)."""
    for path, value in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(value, bytes):
            p.write_bytes(value)
        elif value[0] == "link":
            os.symlink(value[1], p)
        else:
            os.chmod(p, value[1])


def siblings(tmp_path, store, base, a_files, b_files, drop_b=(), **kw):
    """Snapshots `base`, then two children of it: A with `a_files` applied, B with `b_files`
    applied and `drop_b` removed. Returns (parent, a, b)."""
    root = tmp_path / "work"
    write_tree(root, base)
    parent = snapshot(store, root, messages=kw.get("parent_msgs"))
    out = [parent]
    for side, files, drop in (("a", a_files, ()), ("b", b_files, drop_b)):
        side_root = tmp_path / side
        write_tree(side_root, base)
        write_tree(side_root, files)
        for path in drop:
            (side_root / path).unlink()
        out.append(snapshot(store, side_root, parents=[parent], **kw.get(side, {})))
    return tuple(out)


def checkout(store, cid, tmp_path):
    qn.checkout_filesystem(store, cid, str(tmp_path / "out"))
    return tmp_path / "out"


def test_siblings_merge_clean(tmp_path, store):
    base = {"keep.txt": b"same\n", "edit.txt": b"v1\n", "gone.txt": b"bye\n",
            "src/mod.py": b"x = 0\n"}
    task = [{"role": "user", "content": "task"}]
    parent, a, b = siblings(
        tmp_path, store, base,
        {"edit.txt": b"v2\n", "a_only.txt": b"a\n", "both.txt": b"same new\n"},
        {"keep.txt": ("mode", 0o600), "sub/b_only.txt": b"b\n", "both.txt": b"same new\n"},
        drop_b=["gone.txt"], parent_msgs=task,
        a={"messages": task + [{"role": "assistant", "content": "a-work"}]},
        b={"agent_kind": "reviewer",
           "messages": task + [{"role": "user", "content": "hello"},
                               {"role": "assistant", "content": "hi"}],
           "effects": [{"tool_id": "send"}, {"tool_id": "ls", "side_effect_class": "pure"}]})
    r = qn.merge(store, a, b)

    assert list(r) == KEYS
    summary = "[merged from sibling] [user] hello / [assistant] hi"
    assert r["ancestor"] == parent
    assert (r["overall"], r["world_conflicts"], r["trace_summary"]) == ("clean", [], summary)
    assert r["model_applied_task_arithmetic"] is False

    out = checkout(store, r["merged_cid"], tmp_path)
    assert read_tree(out) == {
        "keep.txt": b"same\n", "edit.txt": b"v2\n", "src/mod.py": b"x = 0\n",
        "a_only.txt": b"a\n", "both.txt": b"same new\n", "sub/b_only.txt": b"b\n"}
    assert stat.S_IMODE(os.stat(out / "keep.txt").st_mode) == 0o644  # a mode change is no change

    m = qn.read_manifest(store, r["merged_cid"])
    ma, mb, mp = (qn.read_manifest(store, c) for c in (a, b, parent))
    assert m["parents"] == [a, b]
    assert m["agent"] == {"fingerprint": "merge:qn-py+qn-py", "kind": "coder",
                          "version": "1.0.15"}
    assert m["model"]["base"] == ma["model"]["base"] != mb["model"]["base"]
    assert (m["cache"], m["world"]["env"], m["world"]["procs"]) == (
        ma["cache"], ma["world"]["env"], ma["world"]["procs"])
    assert qn.read_blob(store, m["trace"]["messages"]) == (
        b'{"role":"user","content":"task"}\n{"role":"assistant","content":"a-work"}\n'
        b'{"role":"system","content":"' + summary.encode() + b'"}\n')
    assert qn.read_blob(store, m["effects"]["ledger"]) == canonical({
        "kind": "effects.merged.v1", "parent_a": ma["effects"]["ledger"],
        "parent_b": mb["effects"]["ledger"], "ancestor": mp["effects"]["ledger"],
        "replay_with_new_key": [],
        "summary": {"a_entries": 0, "b_entries": 2, "b_irreversible_cached": 1}})
    # Both sides carry the snapshot's empty delta: A's is kept, in the canonical key order.
    assert qn.read_blob(store, m["model"]["diff"]) == EMPTY_LORA


def test_merge_with_itself(tmp_path, store):
    a = snapshot(store, tmp_path)
    r = qn.merge(store, a, a)
    assert (r["ancestor"], r["overall"], r["world_conflicts"]) == (a, "clean", [])
    assert r["trace_summary"] == "[merged from sibling] (no divergence)"
    assert qn.read_manifest(store, r["merged_cid"])["parents"] == [a, a]


def marker(a, b):
    return b"<<<<<<< A\n" + a + b"\n=======\n" + b + b"\n>>>>>>> B\n"


def test_conflicts_and_marker_files(tmp_path, store):
    base = {"notes.txt": b"x = 0", "del.txt": b"base\n", "bin.dat": b"\x00\xff"}
    parent, a, b = siblings(
        tmp_path, store, base,
        {"notes.txt": b"x = 1", "del.txt": b"a-edit\n", "new.txt": b"from a\n",
         "bin.dat": b"\xff\xfe\x00", "ln": ("link", "notes.txt")},
        {"notes.txt": b"x = 2", "new.txt": b"from b\n", "bin.dat": b"text\n",
         "ln": ("link", "del.txt")},
        drop_b=["del.txt"])
    r = qn.merge(store, a, b)
    assert r["overall"] == "conflicted"
    dg = qn.digest_of
    assert r["world_conflicts"] == [
        {"path": "bin.dat", "a_digest": dg(b"\xff\xfe\x00"), "b_digest": dg(b"text\n"),
         "x_digest": dg(b"\x00\xff")},
        {"path": "del.txt", "a_digest": dg(b"a-edit\n"), "b_digest": EMPTY,
         "x_digest": dg(b"base\n")},
        {"path": "ln", "a_digest": dg(b"notes.txt"), "b_digest": dg(b"del.txt"),
         "x_digest": None},
        {"path": "new.txt", "a_digest": dg(b"from a\n"), "b_digest": dg(b"from b\n"),
         "x_digest": None},
        {"path": "notes.txt", "a_digest": dg(b"x = 1"), "b_digest": dg(b"x = 2"),
         "x_digest": dg(b"x = 0")},
    ]
    assert {tuple(c) for c in r["world_conflicts"]} == {("path", "a_digest", "b_digest",
                                                          "x_digest")}
    expected = {
        "bin.dat": marker(b"<binary: 3 bytes>", b"text\n"),
        "del.txt": b"a-edit\n",  # changed by A, deleted by B: A's file stays
        "ln": marker(b"notes.txt", b"del.txt"),  # a conflicting link becomes a file
        "new.txt": marker(b"from a\n", b"from b\n"),
        "notes.txt": b"<<<<<<< A\nx = 1\n=======\nx = 2\n>>>>>>> B\n",
    }
    assert read_tree(checkout(store, r["merged_cid"], tmp_path)) == expected

    fs = json.loads(qn.read_blob(store, qn.read_manifest(store, r["merged_cid"])["world"]["fs"]))
    assert [e["path"] for e in fs["entries"]] == sorted(expected)
    for e in fs["entries"]:
        assert (e["kind"], e["size"]) == ("file", len(expected[e["path"]]))
        assert "link_target" not in e


# --- model deltas -------------------------------------------------------------------------

M64 = (1 << 64) - 1


def f32(x):
    """The nearest 32-bit float; infinity where that rounding overflows."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


F32_MAX = (2 - 2**-23) * 2.0**127
F32_ROUNDS_TO_INF = 2.0**128 - 2.0**103  # halfway between the largest float and 2**128


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def dare(delta, p, seed):
    """Drop-and-rescale with a SplitMix64 stream (its first output skipped)."""
    scale = 1.0 / (1.0 - p)
    s = (seed + 0x3C6EF372FE94F82A) & M64
    out = []
    for x in delta:
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        z ^= z >> 31
        s = (s + 0x9E3779B97F4A7C15) & M64
        out.append(0.0 if p > (z >> 11) * 2.0**-53 else f32(x * scale))
    return out


def ties(deltas, lam, keep_top=0.2):
    trimmed = []
    for d in deltas:
        if not d:
            trimmed.append([])
            continue
        t = sorted(abs(x) for x in d)[min(len(d) - 1, int(keep_top * len(d)))]
        trimmed.append([x if abs(x) >= t else 0.0 for x in d])
    out = []
    for col in zip(*trimmed):
        pos = sum(v for v in col if v > 0)
        neg = sum(-v for v in col if v < 0)
        chosen = [v for v in col if (v > 0 if pos >= neg else v < 0)]
        mean = sum(chosen) / len(chosen) if chosen else 0.0
        out.append(f32(mean * lam))
    return out


def test_reference_arithmetic_matches_worked_examples():
    assert dare([1.0, -2.0, 3.0, 0.5, -0.25], 0.3, 0) == [
        1.4285714626312256, 0.0, 4.285714149475098, 0.0, -0.3571428656578064]
    a = [0.5, -1.0, 0.25, 2.0, f32(0.4)]
    b = [-0.75, -0.5, 0.0, 1.0, f32(-0.4)]
    assert ties([a, b], 0.5) == [-0.375, -0.375, 0.0, 0.75, f32(0.2)]


def vec(n, k):
    """n distinct 32-bit values of both signs, different for each k."""
    return [f32(((i * 7 + k * 13) % 23 - 11) / (3.0 + k) + 0.01 * i) for i in range(n)]


def adapter(layer, matrix, rank, in_dim, out_dim, k):
    return {"layer_id": layer, "matrix": matrix, "rank": rank, "in_dim": in_dim,
            "out_dim": out_dim, "a": vec(rank * in_dim, k), "b": vec(out_dim * rank, k + 50)}


def lora(*adapters):
    return {"layout": "model.diff.v1", "diff": {"kind": "lora", "adapters": list(adapters)}}


SHARED_A = adapter(0, "q_proj", 2, 4, 3, 1)
SHARED_B = adapter(0, "q_proj", 2, 4, 3, 2)
ONLY_A = adapter(1, "v", 1, 2, 2, 3)
ONLY_B = adapter(0, "k", 1, 3, 1, 4)
# A lists its key twice: only the later adapter takes part, so the earlier one's other shape
# must not trip the shape check.
DOC_A = lora(adapter(0, "q_proj", 1, 4, 3, 9), ONLY_A, SHARED_A)
# B's one-sided adapter in the record's array form, which is written back as an object.
DOC_B = lora(list(ONLY_B.values()), SHARED_B)


def model_siblings(store, tmp_path, doc_a, doc_b):
    """Two images that differ from their snapshot parent only in the model delta."""
    parent = snapshot(store, tmp_path / "empty")
    p = qn.read_manifest(store, parent)
    layers = {k: p[k] for k in ("agent", "cache", "world", "effects", "trace", "created_at")}
    cids = []
    for doc in (doc_a, doc_b):
        model = {"base": p["model"]["base"], "diff": put_json(store, doc)}
        cids.append(put_json(store, manifest_doc(model=model, parents=[parent], **layers)))
    return cids


def merged_model(store, result):
    diff = qn.read_manifest(store, result["merged_cid"])["model"]["diff"]
    return qn.read_blob(store, diff)


def as_shape(value):
    """Key order kept, floats as their 32-bit patterns, so that == compares what was written."""
    if isinstance(value, dict):
        return [(k, as_shape(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [as_shape(v) for v in value]
    if isinstance(value, float):
        return ("f32", bits(value)) if math.isfinite(value) else None  # written as null
    return value


def expected_lora(alpha, dare_p, seed):
    s = lambda i: (seed + i) & M64  # noqa: E731
    a = ties([dare(SHARED_A["a"], dare_p, s(0)), dare(SHARED_B["a"], dare_p, s(1))], alpha)
    b = ties([dare(SHARED_A["b"], dare_p, s(2)), dare(SHARED_B["b"], dare_p, s(3))], alpha)
    return lora(ONLY_B, dict(SHARED_A, a=a, b=b), ONLY_A)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


@pytest.mark.parametrize("kwargs, used", [
    ({}, (0.5, 0.7, 0)),
    ({"alpha": None, "dare_p": None, "seed": None}, (0.5, 0.7, 0)),
    # alpha reaches the arithmetic as a 32-bit float, dare_p as a 64-bit one.
    ({"alpha": 0.1, "dare_p": 0.3, "seed": 5}, (f32(0.1), 0.3, 5)),
    ({"seed": M64}, (0.5, 0.7, M64)),  # the four seeds wrap around: M64, 0, 1, 2
    ({"alpha": 1, "seed": True}, (1.0, 0.7, 1)),
    ({"alpha": Index(2), "dare_p": FloatLike(0.55), "seed": Index(7)}, (2.0, 0.55, 7)),
    ({"alpha": -0.75, "dare_p": 0.999}, (-0.75, 0.999, 0)),
    # Beyond the 32-bit range alpha becomes the infinity of its sign; up to half a unit above
    # the largest float it rounds down to it; NaN stays NaN. (Trimmed zeros tell the largest
    # float from infinity: 0 * inf is NaN.)
    ({"alpha": 1e300}, (math.inf, 0.7, 0)),
    ({"alpha": -1e300}, (-math.inf, 0.7, 0)),
    ({"alpha": math.inf}, (math.inf, 0.7, 0)),
    ({"alpha": F32_MAX}, (F32_MAX, 0.7, 0)),
    ({"alpha": -F32_MAX}, (-F32_MAX, 0.7, 0)),
    ({"alpha": math.nextafter(F32_ROUNDS_TO_INF, 0)}, (F32_MAX, 0.7, 0)),
    ({"alpha": F32_ROUNDS_TO_INF}, (math.inf, 0.7, 0)),
    ({"alpha": -F32_ROUNDS_TO_INF}, (-math.inf, 0.7, 0)),
    ({"alpha": math.nan}, (math.nan, 0.7, 0)),
    ({"alpha": 1e-40}, (f32(1e-40), 0.7, 0)),  # a subnormal 32-bit value
])
def test_lora_merge_matches_reference(tmp_path, store, kwargs, used):
    a, b = model_siblings(store, tmp_path, DOC_A, DOC_B)
    r = qn.merge(store, a, b, **kwargs)
    assert (r["overall"], r["model_applied_task_arithmetic"]) == ("clean", True)
    got = json.loads(merged_model(store, r))
    assert as_shape(got) == as_shape(expected_lora(*used))


def test_reference_tells_the_argument_widths_apart():
    # Guards the table above: with these vectors a 64-bit alpha or a 32-bit dare_p would give
    # other bits, so the merge really shows which width it used.
    right = as_shape(expected_lora(f32(0.1), 0.3, 5))
    assert right != as_shape(expected_lora(0.1, 0.3, 5))
    assert right != as_shape(expected_lora(f32(0.1), f32(0.3), 5))


def ia3(scaling):
    return {"layout": "model.diff.v1", "diff": {"kind": "ia3", "scaling": scaling}}


@pytest.mark.parametrize("doc_a, doc_b, kept, overall", [
    # Content of two kinds: A's document is kept and the merge is conflicted.
    (lora(ONLY_A), ia3({"l0": {}}), lora(ONLY_A), "conflicted"),
    # An empty side of another kind is no conflict: the other side is kept.
    ({"layout": "model.diff.v1", "diff": {"kind": "full", "params": {}}}, lora(ONLY_B),
     lora(ONLY_B), "clean"),
    # Disjoint keys need no arithmetic, so even dare_p 1 passes.
    (lora(ONLY_A), lora(ONLY_B), lora(ONLY_B, ONLY_A), "clean"),
])
def test_model_kinds(tmp_path, store, doc_a, doc_b, kept, overall):
    a, b = model_siblings(store, tmp_path, doc_a, doc_b)
    r = qn.merge(store, a, b, dare_p=1.0)
    assert (r["overall"], r["world_conflicts"]) == (overall, [])
    assert as_shape(json.loads(merged_model(store, r))) == as_shape(kept)


@pytest.mark.parametrize("dare_p, text", [
    (0.0, "0"), (1.0, "1"), (-0.0, "-0"), (1.5, "1.5"), (math.nan, "NaN"), (math.inf, "inf"),
])
def test_bad_dare_p_with_a_shared_tensor(tmp_path, store, store_root, dare_p, text):
    a, b = model_siblings(store, tmp_path, DOC_A, DOC_B)
    images = set(os.listdir(store_root / "images"))
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, a, b, dare_p=dare_p)
    assert str(e.value) == (
        "merge: layer: CAS integrity check failed for dare: p must be in (0,1), got " + text)
    assert set(os.listdir(store_root / "images")) == images


def test_lora_shape_mismatch(tmp_path, store):
    a, b = model_siblings(store, tmp_path, lora(SHARED_A), lora(adapter(0, "q_proj", 1, 4, 3, 2)))
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, a, b)
    assert str(e.value) == ("merge: layer: CAS integrity check failed for LoRA shape mismatch on "
                            "layer 0 matrix q_proj: A=(2/4/3) B=(1/4/3)")


# --- arguments ----------------------------------------------------------------------------

BAD_CID = "sha256:xyz"
UNSTORED = "sha256:" + "ab" * 32


S = object()  # stands for the store in the table below


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("s", UNSTORED, UNSTORED), {}, TypeError,
     "argument 'store': 'str' object cannot be converted to 'QnStore'"),
    ((None, 5, UNSTORED), {"seed": -1}, TypeError, "argument 'store': "),
    ((S, UNSTORED.encode(), UNSTORED), {}, TypeError, "argument 'a': "),
    ((S, UNSTORED, None), {}, TypeError, "argument 'b': "),
    ((S, UNSTORED, UNSTORED), {"alpha": "x"}, TypeError, "argument 'alpha': "),
    ((S, UNSTORED, UNSTORED), {"dare_p": [0.5]}, TypeError, "argument 'dare_p': "),
    ((S, UNSTORED, UNSTORED), {"seed": 1.5}, TypeError, "argument 'seed': "),
    ((S, UNSTORED, UNSTORED), {"seed": "1"}, TypeError, "argument 'seed': "),
    ((S, UNSTORED, UNSTORED), {"alpha": "x", "seed": -1}, TypeError, "argument 'alpha': "),
    ((S, UNSTORED, UNSTORED), {"seed": -1}, OverflowError, ""),
    ((S, UNSTORED, UNSTORED), {"seed": 2**64}, OverflowError, ""),
    ((S, BAD_CID, UNSTORED), {"seed": -1}, OverflowError, ""),
    ((S, UNSTORED, BAD_CID), {}, ValueError, 'invalid digest: not 64 hex chars: "sha256:xyz"'),
    ((S, "abc", BAD_CID), {}, ValueError, 'invalid digest: missing sha256: prefix in "abc"'),
    ((S, UNSTORED, UNSTORED, 0.5, 0.5, 0, 1), {}, TypeError,
     "merge() takes from 3 to 6 positional arguments but 7 were given"),
    ((S, UNSTORED), {}, TypeError, "merge() missing 1 required positional argument: 'b'"),
    ((S, UNSTORED, UNSTORED), {"gamma": 1}, TypeError,
     "merge() got an unexpected keyword argument 'gamma'"),
    ((S, UNSTORED), {"a": UNSTORED, "b": UNSTORED}, TypeError,
     "merge() got multiple values for argument 'a'"),
])
def test_argument_errors_leave_the_store_untouched(store, store_root, args, kwargs, exc, text):
    call = [store if x is S else x for x in args]
    before = sorted(p.relative_to(store_root) for p in store_root.rglob("*"))
    with pytest.raises(exc) as e:
        qn.merge(*call, **kwargs)
    assert type(e.value) is exc
    message = str(e.value)
    assert message.startswith(text)
    if exc is OverflowError:
        assert not message.startswith("argument")
    # Converting and parsing come first: not even a fan-out directory has been made.
    assert sorted(p.relative_to(store_root) for p in store_root.rglob("*")) == before


# --- engine errors ------------------------------------------------------------------------


def test_no_common_ancestor(tmp_path, store):
    a = snapshot(store, tmp_path, messages=[{"role": "user", "content": "a"}])
    b = snapshot(store, tmp_path, messages=[{"role": "user", "content": "b"}])
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, a, b)
    assert str(e.value) == f"merge: ancestor: no common ancestor between {a} and {b}"


def test_missing_image(tmp_path, store):
    b = snapshot(store, tmp_path)
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, UNSTORED, b)
    assert str(e.value).startswith("merge: ancestor: store: io: No such file or directory")
    # Given twice, no search runs: the manifest read fails as a layer step.
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, UNSTORED, UNSTORED)
    assert str(e.value).startswith("merge: layer: io: No such file or directory")


def test_octopus(tmp_path, store):
    p, q, r = (snapshot(store, tmp_path, messages=[{"role": "user", "content": c}])
               for c in "pqr")
    octopus = snapshot(store, tmp_path, parents=[p, q, r])
    b = snapshot(store, tmp_path, parents=[p])
    with pytest.raises(RuntimeError) as e:
        qn.merge(store, octopus, b)
    assert str(e.value) == (f"merge: ancestor: multi-parent (octopus) ancestor at {octopus}; "
                            "v1 merge supports at most 2 parents")


def debug_str(s):
    return 'String("' + s + '")'


def test_merged_image_cannot_be_a_side(tmp_path, store, store_root):
    parent, a, b = siblings(tmp_path, store, {"f": b"0"}, {"f": b"1"}, {"g": b"2"})
    merged = qn.merge(store, a, b)["merged_cid"]
    m, ma, mb, mp = (qn.read_manifest(store, c) for c in (merged, a, b, parent))
    record = ("Object {" + ", ".join([
        '"ancestor": ' + debug_str(mp["effects"]["ledger"]),
        '"kind": ' + debug_str("effects.merged.v1"),
        '"parent_a": ' + debug_str(ma["effects"]["ledger"]),
        '"parent_b": ' + debug_str(mb["effects"]["ledger"]),
        '"replay_with_new_key": Array []',
        '"summary": Object {"a_entries": Number(0), "b_entries": Number(0), '
        '"b_irreversible_cached": Number(0)}']) + "}")
    images = set(os.listdir(store_root / "images"))
    for x, y in ((merged, a), (a, merged)):
        with pytest.raises(RuntimeError) as e:
            qn.merge(store, x, y)
        assert str(e.value) == (
            "merge: layer: CAS integrity check failed for expected effects.ledger.v1, got "
            + record)
    assert set(os.listdir(store_root / "images")) == images
    # As the ancestor of a later merge it is fine: its ledger is never read.
    c1 = snapshot(store, tmp_path / "a", parents=[merged])
    c2 = snapshot(store, tmp_path / "b", parents=[merged])
    assert qn.merge(store, c1, c2)["ancestor"] == merged
