"""Crafted images that try to crash, confuse or escape the readers, and the child process that
feeds them to read_manifest, checkout_filesystem and merge.

Run as `python hostile_corpus.py <sandbox>`: it prints one JSON line before each call (so that a
crash names its case) and one with the call's outcome.
"""
import json
import sys
from pathlib import Path

DEEP = 100_000  # nesting far beyond any recursion limit


def canonical(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def deep_array(n=DEEP):
    return b"[" * n + b"]" * n


class Ref(str):
    """A layer digest text used as it stands instead of stored content."""


# Layers: "manifest" replaces the whole manifest; the others replace one layer's document.
# A value is bytes (stored as they are), a Ref (a digest text), a callable (given the context,
# returns one of these) or anything else (stored as compact JSON).
CASES = []


def case(name, layer, value, sibling="world", checkout=None, merge=None, read=None):
    """`read`/`checkout`/`merge`: None for "succeeds or raises a documented error", "ok", or
    (exception name, message prefix). A manifest that the checkout finds unreadable is also
    unreadable to read_manifest, unless `read` says otherwise."""
    CASES.append(dict(name=name, layer=layer, value=value, sibling=sibling, checkout=checkout,
                      merge=merge, read=read))


def manifest_with(ctx, **raw):
    m = ctx["base"]
    doc = {"schema_version": 1, "media_type": "application/vnd.quillon.image.v1+json",
           "agent": m["agent"], "model": dict(m["model"]), "cache": m["cache"],
           "world": dict(m["world"]), "effects": dict(m["effects"]), "trace": dict(m["trace"]),
           "created_at": m["created_at"], "parents": [ctx["P"]]}
    doc.update(raw)
    return doc


def raw_manifest(**raw):
    return lambda ctx: canonical(manifest_with(ctx, **raw))


def manifest_text(old, new):
    return lambda ctx: canonical(manifest_with(ctx)).replace(old, new)


INTEGRITY, IO, MANIFEST = ("RuntimeError", "integrity: "), ("RuntimeError", "io: "), (
    "ValueError", "manifest: ")
INVALID_DIGEST = ("ValueError", "invalid digest: ")
DASH = "\u2014"

# --- manifests ----------------------------------------------------------------------------
for i, raw in enumerate([b"", b"{", b"null", b"[]", b"5", b'"x"', b"\xff\xfe", b"{}" * 2]):
    case(f"manifest-garbage-{i}", "manifest", raw, checkout=MANIFEST)
case("manifest-invalid-utf8", "manifest", manifest_text(b'"qn-py"', b'"q\xffn"'), checkout=MANIFEST)
case("manifest-lone-surrogate", "manifest", manifest_text(b'"qn-py"', b'"\\ud800"'),
     checkout=MANIFEST)
case("manifest-nul-escape", "manifest", manifest_text(b'"qn-py"', b'"a\\u0000b"'), checkout="ok")
case("manifest-deep-undeclared", "manifest",
     lambda ctx: canonical(manifest_with(ctx))[:-1] + b',"x":' + deep_array() + b"}",
     checkout="ok")
case("manifest-deep-parents", "manifest", lambda ctx: canonical(manifest_with(ctx, parents=0))
     .replace(b'"parents":0', b'"parents":' + deep_array(300)), checkout=MANIFEST)
case("manifest-deep-agent", "manifest",
     lambda ctx: canonical(manifest_with(ctx, agent=0)).replace(b'"agent":0', b'"agent":'
                                                                + deep_array(300)),
     checkout=MANIFEST)
for i, v in enumerate([b"1" + b"0" * 400, b"1e999", b"-1", b"4294967296", b'"1"', b"1.5",
                       b"18446744073709551616"]):
    case(f"manifest-schema-{i}", "manifest",
         manifest_text(b'"schema_version":1', b'"schema_version":' + v), checkout=MANIFEST)
for i, v in enumerate(["+10000-01-01T00:00:00Z", "9999-12-31T23:59:59-23:59",
                       "0000-01-01T00:00:00+23:59", "2025-01-01T00:00:00.123456789123456789Z"]):
    case(f"manifest-created-at-{i}", "manifest", raw_manifest(created_at=v))
for i, v in enumerate([5, "yesterday", "2025-13-01T00:00:00Z", None]):
    case(f"manifest-created-at-bad-{i}", "manifest", raw_manifest(created_at=v), checkout=MANIFEST)
case("manifest-duplicate-key", "manifest", lambda ctx: canonical(manifest_with(ctx))[:-1]
     + b',"agent":{"kind":"x","version":"y","fingerprint":"z"}}', checkout=MANIFEST)
case("manifest-trailing", "manifest", lambda ctx: canonical(manifest_with(ctx)) + b" x",
     checkout=MANIFEST)
case("manifest-array-form", "manifest",
     lambda ctx: canonical(list(manifest_with(ctx).values())), checkout="ok")
case("manifest-parents-text", "manifest", raw_manifest(parents="sha256:x"), checkout=MANIFEST)
case("manifest-parents-numbers", "manifest", raw_manifest(parents=[1, 2]), checkout=MANIFEST)
for i, p in enumerate(["sha256:../../../outside/x", "sha256:/outside", "/etc/passwd",
                       "sha256:" + "ab/" + "." * 61, "sha256:\u00e9" + "a" * 62,
                       "sha256:\u0000" + "a" * 63]):
    case(f"manifest-parent-digest-{i}", "manifest", raw_manifest(parents=[p]), checkout="ok",
         merge=("RuntimeError", "merge: ancestor: store: invalid digest: "))
case("manifest-parent-upper-case", "manifest",
     lambda ctx: canonical(manifest_with(ctx, parents=[ctx["P"].upper().replace("SHA256:",
                                                                                "sha256:")])),
     checkout="ok", merge=("RuntimeError", "merge: ancestor: store: io: "))
case("manifest-three-parents", "manifest", lambda ctx: canonical(manifest_with(
    ctx, parents=[ctx["P"], ctx["P"], ctx["P"]])), checkout="ok",
     merge=("RuntimeError", "merge: ancestor: multi-parent (octopus) ancestor at "))
case("manifest-many-parents-two-distinct", "manifest", lambda ctx: canonical(manifest_with(
    ctx, parents=[ctx["P"], ctx["P"]])), checkout="ok", merge="ok")
for i, d in enumerate(["sha256:../../../../outside/x", "sha256:/outside/x", "x", "",
                       "sha256:" + "0" * 64, "sha256:\u00e9\u00e9" + "a" * 60]):
    case(f"manifest-fs-digest-{i}", "manifest", raw_manifest(world={
        "fs": d, "env": "sha256:" + "0" * 64, "procs": "sha256:" + "0" * 64}),
         checkout=IO if d == "sha256:" + "0" * 64 else INVALID_DIGEST)
case("manifest-fs-upper-case", "manifest", lambda ctx: canonical(manifest_with(ctx, world=dict(
    ctx["base"]["world"], fs=ctx["base"]["world"]["fs"].upper().replace("SHA256:", "sha256:")))),
     checkout=IO)
case("manifest-fs-is-a-ledger", "manifest", lambda ctx: canonical(manifest_with(ctx, world=dict(
    ctx["base"]["world"], fs=ctx["base"]["effects"]["ledger"]))), checkout=MANIFEST, read="ok")


# --- filesystem trees ---------------------------------------------------------------------
def tree(*entries, kind="fs.tree.v1"):
    return {"kind": kind, "entries": list(entries)}


def f(path, data=b"x", **extra):
    return lambda ctx: dict({"path": path, "mode": "0644", "size": len(data), "kind": "file",
                             "blob": ctx["blob"](data)}, **extra)


def dirent(path, mode="0755"):
    return {"path": path, "mode": mode, "size": 0, "kind": "dir"}


def ln(path, target):
    return lambda ctx: {"path": path, "mode": "0777", "size": len(target.encode()),
                        "kind": "symlink", "blob": ctx["blob"](target.encode()),
                        "link_target": target}


def tree_case(name, *entries, kind="fs.tree.v1", **kw):
    def build(ctx):
        return tree(*[e(ctx) if callable(e) else e for e in entries], kind=kind)
    case(name, "fs", build, **kw)


def refused_path(p):
    return ("RuntimeError", f"integrity: fs.tree entry path {p} contains `..` {DASH} refusing")


def escapes(t):
    return ("RuntimeError", f"integrity: symlink target {t} escapes restore root {DASH} refusing")


tree_case("tree-kind-v2", f("a"), kind="fs.tree.v2",
          checkout=("RuntimeError", "integrity: expected fs.tree.v1, got fs.tree.v2"))
case("tree-kind-missing", "fs", {"entries": []}, checkout=MANIFEST)
case("tree-kind-number", "fs", {"kind": 5, "entries": []}, checkout=MANIFEST)
case("tree-entries-object", "fs", {"kind": "fs.tree.v1", "entries": {}}, checkout=MANIFEST)
case("tree-entries-junk", "fs", {"kind": "fs.tree.v1", "entries": [1, "x", None]},
     checkout=MANIFEST)
case("tree-not-json", "fs", b"\x00\x01binary", checkout=MANIFEST)
case("tree-empty-blob", "fs", b"", checkout=MANIFEST)
case("tree-deep-entries", "fs", b'{"kind":"fs.tree.v1","entries":' + deep_array() + b"}",
     checkout=MANIFEST)
case("tree-deep-undeclared", "fs",
     b'{"x":' + deep_array() + b',"kind":"fs.tree.v1","entries":[]}', checkout="ok")
case("tree-array-form", "fs",
     lambda ctx: ["fs.tree.v1", [["a", "0600", 1, "file", ctx["blob"](b"1")], ["d", "0700", 0,
                                                                             "dir"]]],
     checkout="ok")
for i, k in enumerate(["fifo", "File", 5, {"file": 1}, {}, None]):
    tree_case(f"tree-entry-kind-{i}", dict(dirent("x"), kind=k), checkout=MANIFEST)
tree_case("tree-entry-kind-object", dict(dirent("x"), kind={"dir": None}), checkout="ok")
for i, size in enumerate([b"-1", b"18446744073709551616", b"1e400", b"1.0", b'"1"']):
    case(f"tree-entry-size-{i}", "fs", b'{"kind":"fs.tree.v1","entries":[{"path":"x","mode":'
         b'"0755","size":' + size + b',"kind":"dir"}]}', checkout=MANIFEST)
tree_case("tree-entry-size-max", f("a", size=2**64 - 1), checkout="ok")
for i, mode in enumerate(["99999999999999", "+777", "-1", "0o777", "", "rwx", "17777", "0000"]):
    tree_case(f"tree-mode-{i}", f("a", mode=mode), dirent("d", mode=mode), checkout="ok")
tree_case("tree-mode-number", f("a", mode=755), checkout=MANIFEST)
for i, p in enumerate(["../outside", "a/../../outside", "sub/../../../outside", "..", "a/..",
                       "./../outside"]):
    tree_case(f"tree-path-dotdot-{i}", f(p), checkout=refused_path(p))
    tree_case(f"tree-dir-dotdot-{i}", dirent(p), checkout=refused_path(p))
tree_case("tree-path-absolute", lambda ctx: f(ctx["outside"] + "/pwned")(ctx), checkout=(
    "RuntimeError", "integrity: fs.tree entry has absolute path "))
tree_case("tree-dir-absolute", lambda ctx: dirent(ctx["outside"]), checkout=(
    "RuntimeError", "integrity: fs.tree entry has absolute path "))
tree_case("tree-path-empty-file", f(""), checkout=IO)
tree_case("tree-path-dot-dir", dirent("."), dirent(""), checkout="ok")
tree_case("tree-path-backslash", f("..\\outside"), checkout="ok")
tree_case("tree-path-nul", f("a\u0000b"))
tree_case("tree-path-long-name", f("n" * 300), checkout=IO)
tree_case("tree-path-long", f("/".join(["d" * 200] * 30)))
tree_case("tree-path-file-under-file", f("a"), f("a/b"), checkout=IO)
tree_case("tree-file-missing-blob", {"path": "a", "mode": "0644", "size": 1, "kind": "file"},
          checkout=("RuntimeError", "integrity: file entry a missing blob"))
tree_case("tree-link-missing-target", {"path": "l", "mode": "0777", "size": 1,
                                       "kind": "symlink"},
          checkout=("RuntimeError", "integrity: symlink entry l missing link_target"))
for i, d in enumerate(["sha256:../../../../outside/x", "sha256:/outside/x", "sha256:ab/../../x",
                       "sha256:" + "A" * 64, "sha256:" + "0" * 64, ""]):
    expected = (IO if d.startswith("sha256:" + "A") or d == "sha256:" + "0" * 64 else
                INVALID_DIGEST)
    tree_case(f"tree-blob-digest-{i}", {"path": "a", "mode": "0644", "size": 1, "kind": "file",
                                        "blob": d}, checkout=expected)
tree_case("tree-blob-is-a-manifest-copy", lambda ctx: dict(f("a")(ctx), blob=ctx["P"]),
          checkout="ok")
# Symbolic links that reach out, directly or through one another.
tree_case("tree-link-up", ln("up", "../outside"), checkout=escapes("../outside"))
tree_case("tree-link-deep-up", ln("sub/l", "../../outside"), checkout=escapes("../../outside"))
tree_case("tree-link-absolute", lambda ctx: ln("abs", ctx["outside"])(ctx), checkout="ok")
tree_case("tree-link-empty-target", ln("e", ""), checkout=IO)
tree_case("tree-link-nul-target", ln("n", "a\u0000b"))
tree_case("tree-file-through-link", ln("d", "sub"), f("d/f"), checkout=INTEGRITY)
tree_case("tree-file-through-dot-link", ln("l", "."), f("l/f"), checkout=INTEGRITY)
tree_case("tree-file-through-parent-link", dirent("sub"), ln("sub/up", ".."), f("sub/up/f"),
          checkout=INTEGRITY)
tree_case("tree-file-onto-link", ln("x", "y"), f("x"), checkout=INTEGRITY)
tree_case("tree-link-cycle", ln("l1", "l2"), ln("l2", "l1"), f("l1/f"), checkout=INTEGRITY)
# Each of these links stays inside by its text alone; followed on disk, "esc" leads above the
# target, in whichever order the links are made.
tree_case("tree-link-chain-out", dirent("sub"), ln("sub/up", ".."),
          ln("esc", "sub/up/sub/up/.."), checkout=escapes("sub/up/sub/up/.."))
tree_case("tree-link-chain-out-reversed", dirent("sub"), ln("esc", "sub/up/sub/up/.."),
          ln("sub/up", ".."), checkout=escapes("sub/up/sub/up/.."))
tree_case("tree-link-chain-out-write", dirent("sub"), ln("sub/up", ".."),
          ln("esc", "sub/up/sub/up/.."), f("esc/pwned"), checkout=INTEGRITY)
tree_case("tree-link-under-link", ln("d", "sub"), ln("d/l", "x"), checkout=INTEGRITY)
tree_case("tree-dir-under-link", ln("d", "sub"), dirent("d/x"), checkout=IO)
tree_case("tree-link-twice", ln("l", "a"), ln("l", "b"), checkout=IO)
tree_case("tree-dir-then-file", dirent("a"), f("a"), checkout=IO)
tree_case("tree-same-path-many", *[f("a", str(i).encode()) for i in range(500)], checkout="ok")
tree_case("tree-conflicting-kinds", dirent("a"), ln("sub/f", "../a"), checkout="ok")


# --- traces -------------------------------------------------------------------------------
def lines(*items):
    return b"".join((i if isinstance(i, bytes) else canonical(i)) + b"\n" for i in items)


for i, raw in enumerate([b"not json\n", b"   \n", b"\r\n", b"[1,2]\n", b'{"role":"a"}\n',
                         b'{"role":"a","content":"b","role":"c"}\n', b"[" * 200 + b"\n",
                         b'{"role":"\xff","content":"b"}\n', deep_array() + b"\n",
                         b'{"role":1,"content":"b"}\n']):
    case(f"trace-bad-{i}", "trace", raw)
case("trace-deep-undeclared", "trace",
     b'{"role":"a","content":"b","x":' + deep_array() + b"}\n", merge="ok")
case("trace-array-form", "trace", lines(["user", "hi"]), merge="ok")
case("trace-long-multibyte", "trace", lines({"role": "user", "content": "\u00e9" * 5000},
                                            {"role": "user", "content": "\U0001f600" * 400}),
     merge="ok")
case("trace-control-characters", "trace",
     lines({"role": "\u0000", "content": "\u001b[31m\u0000\n"}), merge="ok")
case("trace-many-blank-lines", "trace", b"\n" * 100_000, merge="ok")


# --- ledgers ------------------------------------------------------------------------------
HEADER = b'{"entries":1,"kind":"effects.ledger.v1"}\n'
for i, raw in enumerate([b"not json\n", deep_array() + b"\n", b'{"kind":"effects.merged.v1"}\n',
                         b"1" + b"0" * 400 + b"\n", HEADER + deep_array() + b"\n",
                         HEADER + b"NaN\n", HEADER + b"\r\n", HEADER + b"{\xff}\n",
                         b'{"kind":"effects.ledger.v1","x":' + deep_array(126) + b"}\n"]):
    case(f"ledger-bad-{i}", "ledger", raw)
case("ledger-many-lines", "ledger", HEADER + b'{"side_effect_class":"irreversible"}\n' * 50_000,
     merge="ok")
case("ledger-blank", "ledger", b"\n" * 100_000, merge="ok")
case("ledger-huge-numbers", "ledger",
     HEADER + b'{"n":1e308,"m":-18446744073709551617,"k":123456789012345678901234567890}\n',
     merge="ok")


# --- model deltas -------------------------------------------------------------------------
def lora(*adapters):
    return {"layout": "model.diff.v1", "diff": {"kind": "lora", "adapters": list(adapters)}}


def adapter(a, b, layer=0, matrix="q", rank=1, in_dim=2, out_dim=2):
    return {"layer_id": layer, "matrix": matrix, "rank": rank, "in_dim": in_dim,
            "out_dim": out_dim, "a": a, "b": b}


def model_case(name, value, **kw):
    case(name, "model", value, sibling="model", **kw)


for i, raw in enumerate([
        b'{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[{"layer_id":0,'
        b'"matrix":"q","rank":1,"in_dim":2,"out_dim":2,"a":[null,1],"b":[1,1]}]}}',
        b'{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[{"layer_id":0,'
        b'"matrix":"q","rank":1,"in_dim":2,"out_dim":2,"a":[NaN,1],"b":[1,1]}]}}',
        b'{"layout":"model.diff.v1","diff":' + deep_array() + b"}",
        b'{"layout":"model.diff.v1","diff":{"kind":"lora","adapters":' + deep_array() + b"}}",
        b'{"layout":"model.diff.v2","diff":{"kind":"lora","adapters":[]}}',
        b'{"layout":"model.diff.v1","diff":{"kind":"LoRA","adapters":[]}}',
        b'{"layout":"model.diff.v1","diff":{"kind":0}}',
        b'{"layout":"model.diff.v1"}', b"", b'{"entries":0,"kind":"effects.ledger.v1"}\n']):
    model_case(f"model-bad-{i}", raw)
model_case("model-infinities", lora(adapter([1e39, -1e39], [3e38, -3e38])), merge="ok")
model_case("model-extremes", lora(adapter([1e-45, -0.0], [3.4e38, 1.17e-38])), merge="ok")
model_case("model-layer-id-too-big", lora(adapter([1, 1], [1, 1], layer=2**32)))
# A one-sided adapter is only copied, yet the writer checks its shape; the product must not wrap.
model_case("model-huge-shape", lora(adapter([], [], layer=5, rank=2**32 - 1, in_dim=2**32 - 1)),
           merge=("RuntimeError", "merge: layer: CAS integrity check failed for LoraAdapter L5/q: "
                  "a.len 0 \u2260 rank\u00b7in_dim 18446744065119617025"))
model_case("model-short-vectors", lora(adapter([1], [1, 1])))
model_case("model-deep-undeclared", b'{"x":' + deep_array() + b',"layout":"model.diff.v1",'
           b'"diff":{"kind":"lora","adapters":[]}}', merge="ok")
model_case("model-ia3-odd-names", {"layout": "model.diff.v1", "diff": {"kind": "ia3", "scaling": {
    "../x": {"": [1.0]}, "\u0000": {}}}})
model_case("model-ttt-many-steps", {"layout": "model.diff.v1", "diff": {
    "kind": "in-place-ttt", "steps": [{"step_id": 2**32 - 1 - i % 3, "deltas": {"w": [i]}}
                                      for i in range(5000)]}})
model_case("model-many-adapters", lora(*[adapter([0.5, -0.5], [1, 2], layer=i % 7,
                                                 matrix=str(i)) for i in range(3000)]),
           merge="ok")


# --- the child ----------------------------------------------------------------------------


def emit(**record):
    print(json.dumps(record), flush=True)


def attempt(case_name, op, fn):
    emit(case=case_name, op=op, start=True)
    try:
        fn()
        emit(case=case_name, op=op, result="ok")
    except Exception as e:  # the parent judges every outcome
        emit(case=case_name, op=op, result=type(e).__name__, message=str(e))


def run(sandbox):
    import _qn_py as qn
    from reliability_tools import write_tree

    sandbox = Path(sandbox)
    store = qn.QnStore.open(str(sandbox / "store"))
    work = sandbox / "work"
    write_tree(work / "base", {"a": b"base a\n", "sub/f": b"base f\n", "d/x": b"x\n"})
    P = qn.snapshot_filesystem(store, "coder", str(work / "base"), {}, [
        {"role": "user", "content": "task"}])
    base = qn.read_manifest(store, P)
    write_tree(work / "sib", {"a": b"sibling a\n", "sub/f": b"sib f\n", "l": ("link", "a")})
    siblings = {"world": qn.snapshot_filesystem(store, "coder", str(work / "sib"), {}, [
        {"role": "user", "content": "task"}, {"role": "user", "content": "more"}], effects=[
        {"tool_id": "t"}], parents=[P])}
    ctx = {"store": store, "P": P, "base": base, "outside": str(sandbox / "outside"),
           "blob": lambda data: qn.put_blob(store, data)}

    def put(value):
        while callable(value):
            value = value(ctx)
        if isinstance(value, Ref):
            return str(value)
        return qn.put_blob(store, value if isinstance(value, bytes) else canonical(value))

    model_sibling = manifest_with(ctx, model={"base": base["model"]["base"], "diff": put(lora(
        adapter([0.25, -1.5], [2.0, 0.5]), adapter([1.0], [1.0], matrix="k", in_dim=1,
                                                    out_dim=1)))})
    siblings["model"] = put(model_sibling)
    write_tree(work / "kid", {"k": b"kid\n"})
    for n, c in enumerate(CASES):
        layer, name = c["layer"], c["name"]
        if layer == "manifest":
            cid = put(c["value"])
        else:
            section, key = {"fs": ("world", "fs"), "trace": ("trace", "messages"),
                            "ledger": ("effects", "ledger"), "model": ("model", "diff")}[layer]
            doc = manifest_with(ctx)
            doc[section] = dict(doc[section], **{key: put(c["value"])})
            cid = put(doc)
        sib = siblings[c["sibling"]]
        target = sandbox / "targets" / str(n)
        target.mkdir(parents=True)
        attempt(name, "read_manifest", lambda: qn.read_manifest(store, cid))
        attempt(name, "checkout", lambda: qn.checkout_filesystem(store, cid, str(target / "t")))
        attempt(name, "merge-as-a", lambda: qn.merge(store, cid, sib))
        attempt(name, "merge-as-b", lambda: qn.merge(store, sib, cid))

        def children_merge():
            kids = [qn.snapshot_filesystem(store, "coder", str(work / "kid"), {}, [],
                                           parents=[cid]) for _ in range(2)]
            qn.merge(store, *kids)
        attempt(name, "merge-as-ancestor", children_merge)
    emit(done=len(CASES))


if __name__ == "__main__":
    run(sys.argv[1])
