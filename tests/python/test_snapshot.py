import hashlib
import hmac
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import _qn_py as qn
from conftest import (
    EMPTY,
    MEDIA_TYPE,
    canonical,
    layer,
    parse_canonical_ts,
    snapshot,
    stored_digests,
)

pytestmark = pytest.mark.usefixtures("clean_secret")

EMPTY_TREE = b'{"kind":"fs.tree.v1","entries":[]}'
PROCS = (b'{"kind":"procs.unsupported.v1","note":"qn-py does not yet capture in-flight '
         b'subprocesses","unsupported_on":"macos"}')
MODEL = b'{"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"}'
CACHE = (b'{"dtype":"bf16","head_dim":0,"layout":"paged-batchinvariant-v1","logical_seqs":[],'
         b'"n_heads":0,"n_layers":0,"page_size_tokens":16,"pages":[]}')
LEDGER_HEADER = b'{"entries":%d,"kind":"effects.ledger.v1"}'
PATCHED_HEADER = b'{"entries":%d,"kind":"effects.ledger.v1","verification_mode":"tamper-detection"}'
SECRET_HEX = "00112233445566778899aabbccddeeff"


def env_doc(cwd, variables):
    return canonical({"cwd": str(cwd), "kind": "env.v1", "vars": dict(sorted(variables.items()))})


def entry_json(ts, tool_id, args_hash, key, result_hash, klass, tag):
    return canonical({
        "ts": ts, "tool_id": tool_id, "args_hash": args_hash, "idempotency_key": key,
        "result_hash": result_hash, "side_effect_class": klass, "session_hmac": tag,
    })


def expected_ledger(secret, entries):
    """The ledger blob for `entries` (tuples of the six fields before the tag) under `secret`."""
    lines, previous = [], ""
    for e in entries:
        own = hashlib.sha256(entry_json(*e, "")).hexdigest()
        tag = hmac.new(secret, (previous + own).encode(), hashlib.sha256).hexdigest()
        lines.append(entry_json(*e, tag) + b"\n")
        previous = own
    return LEDGER_HEADER % len(entries) + b"\n" + b"".join(lines)


def ledger_entries(store, cid):
    return [json.loads(line) for line in layer(store, cid, "effects", "ledger").splitlines()[1:]]


@pytest.fixture
def empty_dir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


# ---- documents ---------------------------------------------------------------------------


def test_empty_image_documents_and_manifest(store, store_root, empty_dir):
    before = time.time_ns()
    cid = snapshot(store, empty_dir)
    after = time.time_ns()
    m = qn.read_manifest(store, cid)
    assert qn.read_blob(store, m["world"]["fs"]) == EMPTY_TREE
    assert qn.read_blob(store, m["world"]["env"]) == env_doc(empty_dir, {})
    assert qn.read_blob(store, m["world"]["procs"]) == PROCS
    assert m["trace"]["messages"] == EMPTY
    assert qn.read_blob(store, m["model"]["diff"]) == MODEL
    assert qn.read_blob(store, m["cache"]["manifest"]) == CACHE
    assert qn.read_blob(store, m["model"]["base"]) == b"base:coder"
    assert m["schema_version"] == 1 and m["media_type"] == MEDIA_TYPE
    assert m["agent"] == {"fingerprint": "qn-py", "kind": "coder", "version": "1.0.15"}
    assert m["cache"]["layout"] == "paged-batchinvariant-v1"
    assert m["parents"] == []
    assert before <= parse_canonical_ts(m["created_at"]) <= after

    # The stored bytes are the canonical manifest in declared field order; the images copy too.
    stored = qn.read_blob(store, cid)
    assert stored == canonical({
        "schema_version": 1, "media_type": MEDIA_TYPE,
        "agent": {"kind": "coder", "version": "1.0.15", "fingerprint": "qn-py"},
        "model": {"base": m["model"]["base"], "diff": m["model"]["diff"]},
        "cache": {"layout": "paged-batchinvariant-v1", "manifest": m["cache"]["manifest"]},
        "world": {"fs": m["world"]["fs"], "env": m["world"]["env"], "procs": m["world"]["procs"]},
        "effects": {"ledger": m["effects"]["ledger"]},
        "trace": {"messages": m["trace"]["messages"]},
        "created_at": m["created_at"], "parents": [],
    })
    assert [p.name for p in (store_root / "images").iterdir()] == [cid[7:] + ".json"]
    assert (store_root / "images" / (cid[7:] + ".json")).read_bytes() == stored


def test_env_document_example(store, tmp_path):
    root = tmp_path / "w"  # need not exist
    cid = snapshot(store, root, env={"GITHUB_TOKEN": "ghp_x", "A": "1"})
    assert layer(store, cid, "world", "env") == (
        b'{"cwd":"' + str(root).encode() + b'","kind":"env.v1","vars":{"A":"1",'
        b'"GITHUB_TOKEN":"<redacted>"}}')


def test_env_document_escapes_cwd_and_values(store, tmp_path):
    root = tmp_path / 'q"uo\\te\té'
    value = 'a"b\\c\n\r\t\x08\x0c\x01\x1b\x7f/é'
    cid = snapshot(store, root, env={"V": value}, default_scrub_env=False)
    doc = layer(store, cid, "world", "env")
    assert doc == env_doc(root, {"V": value})
    assert b'\\u001b' in doc and b'\x7f/' in doc and "é".encode() in doc


def test_fixed_documents_are_shared_by_every_image(store, tmp_path, empty_dir):
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "f").write_bytes(b"x")
    a = qn.read_manifest(store, snapshot(store, empty_dir, agent_kind="a"))
    b = qn.read_manifest(store, snapshot(store, tmp_path / "other", agent_kind="b",
                                         env={"K": "v"}, messages=[{"role": "r", "content": "c"}]))
    for keys in (("world", "procs"), ("model", "diff"), ("cache", "manifest")):
        assert a[keys[0]][keys[1]] == b[keys[0]][keys[1]]
    assert a["model"]["diff"] == qn.digest_of(MODEL)
    assert a["world"]["procs"] == qn.digest_of(PROCS)
    assert a["cache"]["manifest"] == qn.digest_of(CACHE)


@pytest.mark.parametrize(
    "kind, blob", [("coder", b"base:coder"), ("", b"base:"), ("ägent", "base:ägent".encode())])
def test_base_model_blob(store, empty_dir, kind, blob):
    cid = snapshot(store, empty_dir, agent_kind=kind)
    assert layer(store, cid, "model", "base") == blob
    assert qn.read_manifest(store, cid)["agent"]["kind"] == kind


def test_same_inputs_share_layers_but_not_the_cid(store, empty_dir, monkeypatch):
    (empty_dir / "f").write_bytes(b"data")
    monkeypatch.setenv("QN_SESSION_SECRET", SECRET_HEX)
    args = dict(env={"A": "1"}, messages=[{"role": "u", "content": "c"}],
                effects=[{"tool_id": "t", "ts": "2024-01-01T00:00:00Z"}])
    a, b = snapshot(store, empty_dir, **args), snapshot(store, empty_dir, **args)
    assert a != b
    ma, mb = qn.read_manifest(store, a), qn.read_manifest(store, b)
    for m in (ma, mb):
        del m["created_at"]
    assert ma == mb


# ---- trace ---------------------------------------------------------------------------------


class Dict(dict):
    pass


class List(list):
    pass


def test_trace_lines(store, empty_dir):
    messages = List([
        {"role": "user", "content": "hi", "name": "ignored"},
        Dict(content='multi\nline "q" \\ \x1b é', role="assistant"),
        {"role": "", "content": ""},
    ])
    cid = snapshot(store, empty_dir, messages=messages)
    assert layer(store, cid, "trace", "messages") == (
        b'{"content":"hi","role":"user"}\n'
        + canonical({"content": 'multi\nline "q" \\ \x1b é', "role": "assistant"}) + b"\n"
        + b'{"content":"","role":""}\n')


@pytest.mark.parametrize(
    "message, exc, text",
    [
        ({"content": "x"}, ValueError, "message missing 'role'"),
        ({}, ValueError, "message missing 'role'"),
        ({"role": "user"}, ValueError, "message missing 'content'"),
        ({"role": None, "content": "x"}, TypeError, None),
        ({"role": None}, TypeError, None),  # role is converted before content is looked up
        ({"role": "user", "content": 5}, TypeError, None),
        ("not a dict", TypeError, None),
        (("role", "content"), TypeError, None),
    ],
)
def test_trace_errors(store, store_root, empty_dir, message, exc, text):
    with pytest.raises(exc) as info:
        snapshot(store, empty_dir, messages=[{"role": "ok", "content": "ok"}, message])
    if text is not None:
        assert str(info.value) == text
    assert not str(info.value).startswith("argument")
    # Tree, environment and process documents are stored; the trace is not.
    assert stored_digests(store_root) == {
        qn.digest_of(EMPTY_TREE), qn.digest_of(env_doc(empty_dir, {})), qn.digest_of(PROCS)}


# ---- ledger ----------------------------------------------------------------------------------


def test_ledger_without_secret_is_patched_and_original_kept(store, empty_dir):
    cid = snapshot(store, empty_dir)
    assert layer(store, cid, "effects", "ledger") == PATCHED_HEADER % 0 + b"\n"
    unpatched = LEDGER_HEADER % 0 + b"\n"
    assert qn.read_blob(store, qn.digest_of(unpatched)) == unpatched


def test_ledger_with_secret_is_not_patched(store, empty_dir, monkeypatch):
    monkeypatch.setenv("QN_SESSION_SECRET", SECRET_HEX)
    cid = snapshot(store, empty_dir)
    assert layer(store, cid, "effects", "ledger") == LEDGER_HEADER % 0 + b"\n"
    with pytest.raises(RuntimeError, match="^io: "):
        qn.read_blob(store, qn.digest_of(PATCHED_HEADER % 0 + b"\n"))


def test_ledger_tags_verify_with_hmac(store, empty_dir, monkeypatch):
    monkeypatch.setenv("QN_SESSION_SECRET", SECRET_HEX.upper())
    d1, d2 = qn.digest_of(b"args"), "sha256:" + "AB" * 32
    effects = [
        {"tool_id": 'send "mail"\n', "args_hash": d1, "result_hash": d2, "idempotency_key": "k1",
         "side_effect_class": "network-only", "ts": "2024-01-01T10:00:00.5+02:00"},
        {"tool_id": "same", "ts": "2024-01-01T00:00:00Z", "side_effect_class": "pure"},
        {"tool_id": "same", "ts": "2024-01-01T00:00:00Z", "side_effect_class": "pure"},
    ]
    cid = snapshot(store, empty_dir, effects=List(effects))
    expected = expected_ledger(bytes.fromhex(SECRET_HEX), [
        ("2024-01-01T08:00:00.500Z", 'send "mail"\n', d1, "k1", d2, "network-only"),
        ("2024-01-01T00:00:00Z", "same", EMPTY, "", EMPTY, "pure"),
        ("2024-01-01T00:00:00Z", "same", EMPTY, "", EMPTY, "pure"),
    ])
    blob = layer(store, cid, "effects", "ledger")
    assert blob == expected
    tags = [e["session_hmac"] for e in ledger_entries(store, cid)]
    assert tags[1] != tags[2]  # the second message starts with the first entry's digest


def test_drawn_secret_patches_header_and_keeps_unpatched_blob(store, empty_dir):
    effects = [{"tool_id": "a", "ts": "2024-01-01T00:00:00Z"},
               {"tool_id": "b", "ts": "2024-01-01T00:00:01Z"}]
    first = layer(store, snapshot(store, empty_dir, effects=effects), "effects", "ledger")
    header, rest = first.split(b"\n", 1)
    assert header == PATCHED_HEADER % 2
    unpatched = LEDGER_HEADER % 2 + b"\n" + rest
    assert qn.read_blob(store, qn.digest_of(unpatched)) == unpatched
    lines = rest.splitlines()
    assert len(lines) == 2 and rest.endswith(b"\n")
    for line, tool in zip(lines, ["a", "b"]):
        entry = json.loads(line)
        assert list(entry) == ["ts", "tool_id", "args_hash", "idempotency_key", "result_hash",
                               "side_effect_class", "session_hmac"]
        assert entry["tool_id"] == tool
        assert len(entry["session_hmac"]) == 64
        assert int(entry["session_hmac"], 16) >= 0
    # A fresh key per snapshot: the same entries get other tags.
    second = layer(store, snapshot(store, empty_dir, effects=effects), "effects", "ledger")
    assert second != first


def test_non_utf8_secret_is_ignored_and_a_key_drawn(store, empty_dir, monkeypatch):
    monkeypatch.setitem(os.environb, b"QN_SESSION_SECRET", b"\xff\xfe")
    cid = snapshot(store, empty_dir)
    assert layer(store, cid, "effects", "ledger") == PATCHED_HEADER % 0 + b"\n"


# ---- effects conversion ----------------------------------------------------------------------


def one_entry(store, empty_dir, monkeypatch, entry):
    monkeypatch.setenv("QN_SESSION_SECRET", "")
    before = time.time_ns()
    [e] = ledger_entries(store, snapshot(store, empty_dir, effects=[entry]))
    return e, before, time.time_ns()


def test_effects_defaults(store, empty_dir, monkeypatch):
    e, before, after = one_entry(store, empty_dir, monkeypatch, {"tool_id": "t"})
    assert e["args_hash"] == EMPTY and e["result_hash"] == EMPTY
    assert e["idempotency_key"] == "" and e["side_effect_class"] == "irreversible"
    assert before <= parse_canonical_ts(e["ts"]) <= after


@pytest.mark.parametrize(
    "given, expected",
    [("pure", "pure"), ("idempotent", "idempotent"), ("network-only", "network-only"),
     ("irreversible", "irreversible"), ("Pure", "irreversible"), ("read-only", "irreversible"),
     ("", "irreversible"), ("network_only", "irreversible")],
)
def test_side_effect_class_mapping(store, empty_dir, monkeypatch, given, expected):
    e, _, _ = one_entry(store, empty_dir, monkeypatch, {"tool_id": "t", "side_effect_class": given})
    assert e["side_effect_class"] == expected


@pytest.mark.parametrize(
    "given, expected",
    [("xyz", EMPTY), ("", EMPTY), ("sha256:" + "AB" * 32, "sha256:" + "AB" * 32),
     ("sha256:" + "ab" * 32, "sha256:" + "ab" * 32), ("SHA256:" + "ab" * 32, EMPTY)],
)
def test_hash_texts(store, empty_dir, monkeypatch, given, expected):
    e, _, _ = one_entry(store, empty_dir, monkeypatch,
                        {"tool_id": "t", "args_hash": given, "result_hash": given})
    assert e["args_hash"] == expected and e["result_hash"] == expected


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"ts": "2024-01-01T10:00:00+02:00"}, "2024-01-01T08:00:00Z"),
        ({"ts": "2024-01-01t10:00:00z"}, "2024-01-01T10:00:00Z"),
        ({"ts": "2024-01-01 10:00:00.25-01:30"}, "2024-01-01T11:30:00.250Z"),
        ({"ts": "2024-01-01T10:00:00.000001Z"}, "2024-01-01T10:00:00.000001Z"),
        ({"ts": "2024-01-01T10:00:00.123456789Z"}, "2024-01-01T10:00:00.123456789Z"),
        ({"ts": "2024-01-01T10:00:00.1234567891Z"}, "2024-01-01T10:00:00.123456789Z"),
        ({"ts": "9999-12-31T23:59:59-01:00"}, "+10000-01-01T00:59:59Z"),
        ({"ts": "0000-01-01T00:00:00+01:00"}, "-0001-12-31T23:00:00Z"),
        ({"timestamp": "2024-02-03T04:05:06Z"}, "2024-02-03T04:05:06Z"),
        ({"ts": "2024-01-01T00:00:00Z", "timestamp": "2030-01-01T00:00:00Z"},
         "2024-01-01T00:00:00Z"),
        # "ts" is taken when present, even when only "timestamp" would parse.
        ({"ts": "yesterday", "timestamp": "2030-01-01T00:00:00Z"}, None),
        ({"ts": "yesterday"}, None),
        ({"ts": "2024-01-01T10:00:00"}, None),  # no offset
        ({"ts": "2024-01-01T10:00:00 UTC"}, None),
        ({"ts": "2024-01-01T10:00:00UTC"}, None),
        ({"ts": "2024-01-01T10:00:00Z "}, None),
        ({"ts": "2024-01-01T10:00:00+0200"}, None),
        # The year is exactly four digits; the signed form of the JSON reader is not taken.
        ({"ts": "+2024-01-01T10:00:00Z"}, None),
        ({"ts": "-0001-12-31T23:00:00Z"}, None),
        ({"ts": ""}, None),
    ],
)
def test_entry_time(store, empty_dir, monkeypatch, fields, expected):
    e, before, after = one_entry(store, empty_dir, monkeypatch, {"tool_id": "t", **fields})
    if expected is None:
        assert before <= parse_canonical_ts(e["ts"]) <= after
    else:
        assert e["ts"] == expected


@pytest.mark.parametrize(
    "entry, exc, text",
    [
        ({}, ValueError, "effects entry missing 'tool_id'"),
        # tool_id is looked up first: the bad value after it is never reached.
        ({"args_hash": 5}, ValueError, "effects entry missing 'tool_id'"),
        ({"tool_id": None}, TypeError, None),
        ({"tool_id": "t", "args_hash": None}, TypeError, None),
        ({"tool_id": "t", "idempotency_key": 1}, TypeError, None),
        ({"tool_id": "t", "side_effect_class": b"pure"}, TypeError, None),
        ({"tool_id": "t", "ts": None}, TypeError, None),
        ({"tool_id": "t", "ts": "2024-01-01T00:00:00Z", "timestamp": 5}, TypeError, None),
        ("tool", TypeError, None),
    ],
)
def test_effects_errors(store, store_root, empty_dir, entry, exc, text):
    with pytest.raises(exc) as info:
        snapshot(store, empty_dir, effects=[{"tool_id": "ok"}, entry])
    if text is not None:
        assert str(info.value) == text
    assert not str(info.value).startswith("argument")
    # Everything up to the trace is stored; no ledger blob.
    assert stored_digests(store_root) == {
        qn.digest_of(EMPTY_TREE), qn.digest_of(env_doc(empty_dir, {})), qn.digest_of(PROCS), EMPTY}


def test_effects_lookup_order(store, empty_dir):
    # args_hash is converted before result_hash: its type is the one reported.
    with pytest.raises(TypeError, match="'int'"):
        snapshot(store, empty_dir, effects=[{"tool_id": "t", "result_hash": 1.5, "args_hash": 1}])


def test_empty_effects_list(store, empty_dir):
    cid = snapshot(store, empty_dir, effects=[])
    assert layer(store, cid, "effects", "ledger") == PATCHED_HEADER % 0 + b"\n"


@pytest.mark.parametrize(
    "kwargs, secret, exc, text",
    [
        # The scrub patterns are compiled before the environment is read.
        (dict(env={"A": 1}, scrub_env=["("]), None, ValueError, "scrub_env regex (: "),
        # The environment comes before the trace.
        (dict(env={"A": 1}, messages=[{}]), None, TypeError, ""),
        # The trace comes before the session secret.
        (dict(messages=[{}]), "abc", ValueError, "message missing 'role'"),
        # The session secret comes before the effects.
        (dict(effects=[{}]), "abc", ValueError, "QN_SESSION_SECRET hex: Odd number of digits"),
        # Effects come before the parents.
        (dict(effects=[{}], parents=["abc"]), None, ValueError, "effects entry missing"),
    ],
)
def test_step_order(store, empty_dir, monkeypatch, kwargs, secret, exc, text):
    if secret is not None:
        monkeypatch.setenv("QN_SESSION_SECRET", secret)
    with pytest.raises(exc) as info:
        snapshot(store, empty_dir, **kwargs)
    assert str(info.value).startswith(text)


# ---- parents -------------------------------------------------------------------------------


def test_parents(store, empty_dir):
    assert qn.read_manifest(store, snapshot(store, empty_dir, parents=None))["parents"] == []
    first = snapshot(store, empty_dir)
    absent = "sha256:" + "0" * 64
    upper = "sha256:" + "A" * 64
    cid = snapshot(store, empty_dir, parents=(first, absent, first, upper))
    assert qn.read_manifest(store, cid)["parents"] == [first, absent, first, upper]
    cid = snapshot(store, empty_dir, parents=List([first]))
    assert qn.read_manifest(store, cid)["parents"] == [first]


def test_bad_parent_after_every_layer_is_stored(store, store_root, empty_dir):
    with pytest.raises(ValueError) as info:
        snapshot(store, empty_dir, parents=["sha256:" + "0" * 64, "abc"])
    assert str(info.value) == 'bad parent CID: invalid digest: missing sha256: prefix in "abc"'
    assert stored_digests(store_root) == {
        qn.digest_of(EMPTY_TREE), qn.digest_of(env_doc(empty_dir, {})), qn.digest_of(PROCS),
        EMPTY, qn.digest_of(LEDGER_HEADER % 0 + b"\n"), qn.digest_of(PATCHED_HEADER % 0 + b"\n"),
        qn.digest_of(MODEL), qn.digest_of(b"base:coder"), qn.digest_of(CACHE)}
    assert list((store_root / "images").iterdir()) == []


def test_bad_parent_hex_text(store, empty_dir):
    with pytest.raises(ValueError, match="^bad parent CID: invalid digest: not 64 hex chars: "):
        snapshot(store, empty_dir, parents=["sha256:xyz"])


# ---- argument conversion -------------------------------------------------------------------


class Str(str):
    pass


@pytest.mark.parametrize(
    "overrides, prefix",
    [
        ({"store": "s", "agent_kind": 5},
         "argument 'store': 'str' object cannot be converted to 'QnStore'"),
        ({"agent_kind": 5}, "argument 'agent_kind': "),
        ({"agent_kind": b"coder"}, "argument 'agent_kind': "),
        ({"fs_root": pathlib.Path("/tmp")}, "argument 'fs_root': "),
        ({"env": [("A", "1")]}, "argument 'env': "),
        ({"env": None}, "argument 'env': "),
        ({"messages": ()}, "argument 'messages': "),
        ({"messages": None}, "argument 'messages': "),
        ({"effects": ()}, "argument 'effects': "),
        ({"effects": {}}, "argument 'effects': "),
        ({"default_scrub_env": 1}, "argument 'default_scrub_env': "),
        ({"default_scrub_env": 0}, "argument 'default_scrub_env': "),
        ({"default_scrub_env": None}, "argument 'default_scrub_env': "),
        ({"default_scrub_env": "yes"}, "argument 'default_scrub_env': "),
        ({"scrub_env": "^A$"}, "argument 'scrub_env': "),
        ({"scrub_env": Str("^A$")}, "argument 'scrub_env': "),
        ({"scrub_env": [1]}, "argument 'scrub_env': "),
        ({"scrub_env": 5}, "argument 'scrub_env': 'int' object cannot be converted to 'Sequence'"),
        ({"parents": EMPTY}, "argument 'parents': "),
        ({"parents": [EMPTY, None]}, "argument 'parents': "),
        ({"parents": {EMPTY}}, "argument 'parents': "),
        # The first failing argument is the one reported.
        ({"env": 1, "messages": 1}, "argument 'env': "),
        ({"default_scrub_env": 1, "parents": 1}, "argument 'default_scrub_env': "),
    ],
)
def test_argument_type_errors(store, store_root, empty_dir, overrides, prefix):
    args = {"store": store, "agent_kind": "coder", "fs_root": str(empty_dir), "env": {},
            "messages": []}
    args.update(overrides)
    with pytest.raises(TypeError) as info:
        qn.snapshot_filesystem(**args)
    assert str(info.value).startswith(prefix)
    assert stored_digests(store_root) == set()


def test_binding_errors_and_unencodable_text(store, store_root, empty_dir):
    with pytest.raises(TypeError, match="snapshot_filesystem"):
        qn.snapshot_filesystem(store, "coder", str(empty_dir), {})
    with pytest.raises(TypeError):
        qn.snapshot_filesystem(store, "coder", str(empty_dir), {}, [], bogus=1)
    with pytest.raises(TypeError):
        qn.snapshot_filesystem(store, "coder", str(empty_dir), {}, [], None, True, None, None, 1)
    with pytest.raises(UnicodeEncodeError):
        qn.snapshot_filesystem(store, "\ud800", str(empty_dir), {}, [])
    assert stored_digests(store_root) == set()


def test_keyword_arguments_and_str_subclasses(store, empty_dir):
    cid = qn.snapshot_filesystem(
        messages=[], env={Str("K"): Str("v")}, fs_root=Str(str(empty_dir)), agent_kind=Str("a"),
        store=store, default_scrub_env=False, scrub_env=[Str("^K$")], parents=[Str(EMPTY)])
    assert qn.read_manifest(store, cid)["parents"] == [EMPTY]
    assert layer(store, cid, "world", "env") == env_doc(empty_dir, {"K": "<redacted>"})


def fake_type(module, name, truth):
    return type(name, (), {"__module__": module, "__bool__": lambda self: truth})()


def test_numpy_bool_is_recognised_by_module_and_name(store, empty_dir):
    env = {"GITHUB_TOKEN": "t"}
    for name in ["bool_", "bool"]:
        cid = snapshot(store, empty_dir, env=env, default_scrub_env=fake_type("numpy", name, False))
        assert layer(store, cid, "world", "env") == env_doc(empty_dir, {"GITHUB_TOKEN": "t"})
    for module, name in [("numpyx", "bool_"), ("numpy", "bool8"), ("builtins", "bool")]:
        with pytest.raises(TypeError, match="^argument 'default_scrub_env': "):
            snapshot(store, empty_dir, default_scrub_env=fake_type(module, name, False))


class Raising:
    """A numpy-looking bool, or a sequence, whose use raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc("from __bool__")

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc("from __getitem__")


class NumpyRaising(Raising):
    pass


NumpyRaising.__module__, NumpyRaising.__name__ = "numpy", "bool_"


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(default_scrub_env=NumpyRaising(ZeroDivisionError)), ZeroDivisionError,
         "from __bool__"),
        (dict(default_scrub_env=NumpyRaising(TypeError)), TypeError,
         "argument 'default_scrub_env': from __bool__"),
        (dict(parents=Raising(KeyError)), KeyError, "'from __getitem__'"),
        (dict(scrub_env=Raising(TypeError)), TypeError, "argument 'scrub_env': from __getitem__"),
    ],
)
def test_conversion_errors_only_type_errors_are_prefixed(store, store_root, empty_dir, kwargs,
                                                         exc, text):
    with pytest.raises(exc) as info:
        snapshot(store, empty_dir, **kwargs)
    assert type(info.value) is exc and str(info.value) == text
    assert stored_digests(store_root) == set()


def test_numpy_bool_for_default_scrub_env(store, empty_dir):
    np = pytest.importorskip("numpy")
    env = {"GITHUB_TOKEN": "t"}
    off = snapshot(store, empty_dir, env=env, default_scrub_env=np.bool_(False))
    on = snapshot(store, empty_dir, env=env, default_scrub_env=np.True_)
    assert layer(store, off, "world", "env") == env_doc(empty_dir, {"GITHUB_TOKEN": "t"})
    assert layer(store, on, "world", "env") == env_doc(empty_dir, {"GITHUB_TOKEN": "<redacted>"})
    with pytest.raises(TypeError, match="^argument 'default_scrub_env': "):
        snapshot(store, empty_dir, default_scrub_env=np.int64(1))


# ---- fs_root -------------------------------------------------------------------------------


def tree_paths(store, cid):
    return [e["path"] for e in json.loads(layer(store, cid, "world", "fs"))["entries"]]


@pytest.mark.parametrize("home_suffix", ["", "/"])
def test_fs_root_home_expansion(store, tmp_path, monkeypatch, home_suffix):
    home = tmp_path / "home"
    (home / "proj").mkdir(parents=True)
    (home / "proj" / "f.txt").write_bytes(b"x")
    monkeypatch.setenv("HOME", str(home) + home_suffix)
    cid = snapshot(store, "~/proj")
    assert tree_paths(store, cid) == ["f.txt"]
    assert layer(store, cid, "world", "env") == env_doc(f"{home}/proj", {})


def test_fs_root_text_is_kept_as_given(store, empty_dir):
    (empty_dir / "f").write_bytes(b"x")
    cid = snapshot(store, str(empty_dir) + "//./")
    assert tree_paths(store, cid) == ["f"]
    assert layer(store, cid, "world", "env") == env_doc(str(empty_dir) + "//./", {})


@pytest.mark.parametrize(
    "home, given, cwd",
    [("/h", "~/", "/h/"), ("/h/", "~/", "/h/"), ("/h", "~//abs/w", "/abs/w"), ("/h", "~", "~"),
     ("/h", "~x/w", "~x/w"), ("/h", "a/~/w", "a/~/w")],
)
def test_fs_root_home_forms(store, tmp_path, monkeypatch, home, given, cwd):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", home)
    cid = snapshot(store, given)
    assert layer(store, cid, "world", "env") == env_doc(cwd, {})


@pytest.mark.parametrize("home, cwd", [(None, "~/proj"), (b"/tmp/\xff", "~/proj"), (b"", "proj")])
def test_fs_root_without_usable_home(store, tmp_path, monkeypatch, home, cwd):
    for d in ["~/proj", "proj"]:
        (tmp_path / d).mkdir(parents=True)
        (tmp_path / d / "g").write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        monkeypatch.setitem(os.environb, b"HOME", home)
    cid = snapshot(store, "~/proj")
    assert tree_paths(store, cid) == ["g"]
    assert layer(store, cid, "world", "env") == env_doc(cwd, {})


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_fs_root_that_is_no_directory_gives_an_empty_tree(store, tmp_path, kind):
    root = tmp_path / "root"
    if kind == "file":
        root.write_bytes(b"not a dir")
    cid = snapshot(store, root)
    assert layer(store, cid, "world", "fs") == EMPTY_TREE
    assert layer(store, cid, "world", "env") == env_doc(root, {})


def test_fs_root_with_nul_gives_an_empty_tree(store, tmp_path):
    cid = snapshot(store, str(tmp_path) + "/a\0b")
    assert layer(store, cid, "world", "fs") == EMPTY_TREE
    assert layer(store, cid, "world", "env") == (
        b'{"cwd":"' + str(tmp_path).encode() + b'/a\\u0000b","kind":"env.v1","vars":{}}')


def test_ignore_list(store, tmp_path):
    root = tmp_path / "w"
    for rel in ["src/target/x.o", "target", "targets", "node_modules/a/b.js",
                ".git/objects/ab/cd", ".git/HEAD", "sub/.git/objects/x", "pkg/__pycache__/m.py",
                "a/b/c.pyc", "a/b/c.pyo", "a/b/c.py", "x.pyc/inner.txt", ".qncid", ".venv/bin/py",
                ".tox/t", ".coverage", ".DS_Store", ".pytest_cache/v", ".mypy_cache/m",
                ".ruff_cache/r", "keep/.coverage.txt", "objects/o"]:
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"x")
    cid = snapshot(store, root)
    assert tree_paths(store, cid) == [
        ".git", ".git/HEAD", "a", "a/b", "a/b/c.py", "keep", "keep/.coverage.txt", "objects",
        "objects/o", "pkg", "src", "sub", "sub/.git", "targets"]


def test_tree_document_bytes(store, tmp_path):
    root = tmp_path / "w"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.txt").write_bytes(b"abc")
    os.chmod(root / "src", 0o755)
    os.chmod(root / "src" / "a.txt", 0o644)
    os.symlink("src/a.txt", root / "latest")
    link_mode = "%04o" % (os.lstat(root / "latest").st_mode & 0o7777)
    cid = snapshot(store, root)
    assert layer(store, cid, "world", "fs") == (
        b'{"kind":"fs.tree.v1","entries":[{"path":"latest","mode":"' + link_mode.encode()
        + b'","size":9,"kind":"symlink","blob":"sha256:cf6cefc853be88e0057529b0357caf263bcf9ff3d'
        b'bea3bb4a601daa70cf3d3ad","link_target":"src/a.txt"},{"path":"src","mode":"0755","size"'
        b':0,"kind":"dir"},{"path":"src/a.txt","mode":"0644","size":3,"kind":"file","blob":"sha25'
        b'6:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]}')
    assert qn.read_blob(store, qn.digest_of(b"src/a.txt")) == b"src/a.txt"


def test_capture_order_modes_and_odd_names(store, tmp_path):
    root = tmp_path / "w"
    (root / "a").mkdir(parents=True)
    for rel, data, mode in [("a/b", b"1", 0o600), ("a.txt", b"2", 0o4755), ("a-1", b"2", 0o644),
                            ("back\\slash", b"3", 0o644)]:
        (root / rel).write_bytes(data)
        os.chmod(root / rel, mode)
    os.chmod(root / "a", 0o1777)
    with open(os.fsencode(root) + b"/n\xff", "wb") as f:
        f.write(b"raw")
    os.link(root / "a-1", root / "hard")
    os.symlink("../x", root / "up")
    os.symlink("a", root / "to_dir")
    os.mkfifo(root / "fifo")
    (root / "empty").mkdir()
    (root / 'new\nline "q"').write_bytes(b"")
    os.symlink(b"t\xff", os.fsencode(root / "odd_target"))

    doc = layer(store, snapshot(store, root), "world", "fs")
    assert b'"path":"new\\nline \\"q\\""' in doc
    entries = json.loads(doc)["entries"]
    by_path = {e["path"]: e for e in entries}
    assert [e["path"] for e in entries] == [
        "a", "a/b", "a-1", "a.txt", "back/slash", "empty", "fifo", "hard",
        'new\nline "q"', "n\ufffd", "odd_target", "to_dir", "up"]
    assert by_path["a"] == {"path": "a", "mode": "1777", "size": 0, "kind": "dir"}
    empty_mode = "%04o" % (os.lstat(root / "empty").st_mode & 0o7777)
    assert by_path["empty"] == {"path": "empty", "mode": empty_mode, "size": 0, "kind": "dir"}
    assert by_path["a/b"]["mode"] == "0600" and by_path["a.txt"]["mode"] == "4755"
    assert by_path["a-1"]["blob"] == by_path["a.txt"]["blob"] == by_path["hard"]["blob"]
    assert by_path["n\ufffd"]["size"] == 3
    assert qn.read_blob(store, by_path["n\ufffd"]["blob"]) == b"raw"
    assert by_path["up"]["size"] == 4 and by_path["up"]["link_target"] == "../x"
    assert qn.read_blob(store, by_path["up"]["blob"]) == b"../x"
    assert by_path["to_dir"]["kind"] == "symlink"  # not walked into
    # The target text is lossy UTF-8; blob, size and text agree.
    odd = by_path["odd_target"]
    assert odd["link_target"] == "t\ufffd" and odd["size"] == 4
    assert qn.read_blob(store, odd["blob"]) == "t\ufffd".encode()
    assert by_path["fifo"] == {"path": "fifo", "mode": by_path["fifo"]["mode"], "size": 0,
                               "kind": "file", "blob": EMPTY}


def test_root_symlink_to_directory_is_entered(store, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "f").write_bytes(b"x")
    os.symlink("real", tmp_path / "link")
    a = snapshot(store, tmp_path / "real")
    b = snapshot(store, tmp_path / "link")
    assert layer(store, a, "world", "fs") == layer(store, b, "world", "fs")
    assert tree_paths(store, b) == ["f"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads past permission bits")
def test_unreadable_entries(store, tmp_path):
    root = tmp_path / "w"
    (root / "locked").mkdir(parents=True)
    (root / "locked" / "hidden").write_bytes(b"x")
    os.chmod(root / "locked", 0o000)
    try:
        assert tree_paths(store, snapshot(store, root)) == ["locked"]
        (root / "secret").write_bytes(b"x")
        os.chmod(root / "secret", 0o000)
        with pytest.raises(RuntimeError, match=r"^io: Permission denied \(os error 13\)"):
            snapshot(store, root)
    finally:
        os.chmod(root / "locked", 0o755)


def test_store_inside_the_captured_directory_is_left_out(tmp_path):
    root = tmp_path / "agent"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.bin").write_bytes(os.urandom(20_000))
    (root / "src" / ".store").mkdir()  # the same name elsewhere is kept
    s = qn.QnStore.open(str(root / ".store"))
    first = snapshot(s, root)
    size = s.physical_bytes()
    second = snapshot(s, root, parents=[first])
    assert tree_paths(s, second) == ["src", "src/.store", "src/a.bin"]
    assert layer(s, first, "world", "fs") == layer(s, second, "world", "fs")
    assert s.physical_bytes() - size < 4000  # a manifest and a ledger, no copy of the blobs
    # Found by what the directory is, not by how the store's root is spelt.
    os.symlink(root, tmp_path / "alias")
    aliased = qn.QnStore.open(str(tmp_path / "alias" / "src" / ".." / ".store"))
    assert tree_paths(aliased, snapshot(aliased, root)) == ["src", "src/.store", "src/a.bin"]


@pytest.mark.parametrize("store_at, given, captured", [
    # The store's own directory: everything but its data.
    ("store", "store", ["notes.txt", "sub", "sub/n.txt"]),
    ("store", "store_link", ["notes.txt", "sub", "sub/n.txt"]),
    ("store", "store/sub", ["n.txt"]),  # a neighbour inside it is no data of the store
    # Inside the data: nothing.
    ("store", "store/blobs", []),
    ("store", "store/blobs/sha256", []),
    ("store", "store/images", []),
    ("store", "blobs_link", []),
    # A store opened at "." in the directory being captured, and one below the root.
    (".", ".", ["notes.txt", "sub", "sub/n.txt"]),
    ("sub", ".", ["notes.txt"]),
])
def test_a_root_at_the_store_captures_all_but_its_data(tmp_path, monkeypatch, store_at, given,
                                                         captured):
    work = tmp_path / "store"
    (work / "sub").mkdir(parents=True)
    (work / "notes.txt").write_bytes(b"notes")
    (work / "sub" / "n.txt").write_bytes(b"n")
    monkeypatch.chdir(work if store_at in (".", "sub") else tmp_path)
    store_dir = work / "sub" if store_at == "sub" else work
    s = qn.QnStore.open(store_at)
    for _ in range(5):
        qn.put_blob(s, os.urandom(20_000))
    os.symlink(work, tmp_path / "store_link")
    os.symlink(work / "blobs", tmp_path / "blobs_link")
    first = snapshot(s, given)
    assert tree_paths(s, first) == captured
    # Unchanged, each further snapshot stores its manifest alone: no copy of the store's blobs.
    for _ in range(2):
        seen = stored_digests(store_dir)
        cid = snapshot(s, given)
        assert stored_digests(store_dir) - seen == {cid}
        assert layer(s, cid, "world", "fs") == layer(s, first, "world", "fs")
    # Directories of the same names elsewhere are captured as any other.
    (tmp_path / "other" / "blobs").mkdir(parents=True)
    (tmp_path / "other" / "images" / "x").mkdir(parents=True)
    assert tree_paths(s, snapshot(s, tmp_path / "other")) == ["blobs", "images", "images/x"]


DEEP_CHILD = r"""
import json, resource, sys, threading
import _qn_py as qn
store_root, root = sys.argv[1:3]
# Past the walk's own bounded share, a descriptor per level would run out here.
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
threading.stack_size(256 * 1024)
out = []
def run():
    s = qn.QnStore.open(store_root)
    cid = qn.snapshot_filesystem(s, "deep", root, {}, [])
    tree = json.loads(qn.read_blob(s, qn.read_manifest(s, cid)["world"]["fs"]))
    out.append([e["path"] for e in tree["entries"]])
t = threading.Thread(target=run)
t.start()
t.join()
print(json.dumps(out[0]))
"""


def test_a_deep_tree_is_captured_on_a_small_thread_stack(tmp_path):
    depth = 2000
    root = tmp_path / "deep"
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            for name in ("a", "e"):
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
            os.mkdir("d", dir_fd=fd)
            nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        os.close(os.open("z", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    try:
        run = subprocess.run([sys.executable, "-c", DEEP_CHILD, str(tmp_path / "store"), str(root)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr[-2000:]
        prefixes = ["d/" * level for level in range(depth + 1)]
        # Each directory comes right before its contents, and the siblings after it follow them.
        assert json.loads(run.stdout) == (
            [p + name for p in prefixes[:-1] for name in ("a", "d")] + [prefixes[-1] + "z"]
            + [p + "e" for p in reversed(prefixes[:-1])])
    finally:
        # Deeper than shutil.rmtree goes.
        subprocess.run(["rm", "-rf", str(root)], check=True)


def make_too_long_path(root):
    """A file whose directory's path below `root` exceeds PATH_MAX: the walk lists it (it goes
    down one name at a time), and examining it, which looks its directory up from the root in
    one go, fails."""
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    depth = 0
    try:
        while depth * 201 < 4096:
            name = "d" * 200
            os.mkdir(name, dir_fd=fd)
            nfd = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            depth += 1
        os.close(os.open("f" * 250, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    return str(root) + ("/" + "d" * 200) * depth + "/" + "f" * 250


def test_capture_failure_stores_no_tree(store, store_root, tmp_path):
    full = make_too_long_path(tmp_path / "deep")
    with pytest.raises(RuntimeError) as info:
        snapshot(store, tmp_path / "deep")
    assert str(info.value) == (
        f"io: IO error for operation on {full}: File name too long (os error 36)")
    assert stored_digests(store_root) == set()
    # The pool is still fine afterwards.
    (tmp_path / "ok").mkdir()
    (tmp_path / "ok" / "f").write_bytes(b"x")
    assert tree_paths(store, snapshot(store, tmp_path / "ok")) == ["f"]


def test_snapshot_in_a_forked_child(store, tmp_path):
    root = tmp_path / "w"
    root.mkdir()
    for i in range(50):
        (root / f"f{i}").write_bytes(b"%d" % i)
    expected = layer(store, snapshot(store, root), "world", "fs")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if layer(store, snapshot(store, root), "world", "fs") == expected else 2
        finally:
            os._exit(code)
    deadline = time.time() + 60
    while time.time() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("snapshot in the forked child did not finish")


class ClearsOnCompare:
    """A dict key that collides with `name` and, once armed, empties `victim` when compared."""

    def __init__(self, name):
        self.name, self.victim = name, None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.victim is not None:
            self.victim.clear()
        return False


def test_lists_emptied_while_being_read(store, empty_dir, monkeypatch):
    monkeypatch.setenv("QN_SESSION_SECRET", "")
    on_role, on_tool = ClearsOnCompare("role"), ClearsOnCompare("tool_id")
    messages = [{on_role: 0, "role": "r", "content": "c"}, {"role": "r2", "content": "c2"}]
    effects = [{on_tool: 0, "tool_id": "first", "ts": "2024-01-01T00:00:00Z"},
               {"tool_id": "second"}]
    on_role.victim, on_tool.victim = messages, effects
    cid = snapshot(store, empty_dir, messages=messages, effects=effects)
    assert messages == [] and effects == []
    assert layer(store, cid, "trace", "messages") == b'{"content":"c","role":"r"}\n'
    assert [e["tool_id"] for e in ledger_entries(store, cid)] == ["first"]


LOW_FD_CHILD = r"""
import json, os, resource, sys
import _qn_py as qn
store_root, root = sys.argv[1:3]
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
s = qn.QnStore.open(store_root)
outcomes = []
for free in range(0, 40, 3):
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    for fd in held[len(held) - free:]:
        os.close(fd)
    held = held[:len(held) - free]
    try:
        cid = qn.snapshot_filesystem(s, "deep", root, {}, [])
        result = ["ok", cid]
    except RuntimeError as e:
        result = ["error", str(e)]
    for fd in held:
        os.close(fd)
    if result[0] == "ok":
        tree = json.loads(qn.read_blob(s, qn.read_manifest(s, result[1])["world"]["fs"]))
        result[1] = [e["path"] for e in tree["entries"]]
    outcomes.append(result)
print(json.dumps(outcomes))
"""


@pytest.mark.skipif("ubsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs descriptors of its own to check a type")
def test_a_capture_short_of_descriptors_fails_rather_than_leave_entries_out(tmp_path):
    # With only a few descriptors free, the walk must either capture the whole tree or fail:
    # a subtree it could not open for want of a descriptor is no empty directory.
    root = tmp_path / "deep"
    (root / ("d/" * 30)).mkdir(parents=True)
    (root / ("d/" * 30) / "f").write_bytes(b"x")
    paths = ["d/" * n + "d" for n in range(30)] + ["d/" * 30 + "f"]
    run = subprocess.run([sys.executable, "-c", LOW_FD_CHILD, str(tmp_path / "store"), str(root)],
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "QN_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = json.loads(run.stdout)
    for kind, detail in outcomes:
        if kind == "ok":
            assert detail == paths
        else:
            assert "Too many open files (os error 24)" in detail
    assert outcomes[-1][0] == "ok"


def test_a_deep_tree_is_captured_under_a_low_descriptor_limit(tmp_path):
    root = tmp_path / "deep"
    (root / ("d/" * 100)).mkdir(parents=True)
    code = ("import resource, sys, json; import _qn_py as qn\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))\n"
            "s = qn.QnStore.open(sys.argv[1])\n"
            "cid = qn.snapshot_filesystem(s, 'deep', sys.argv[2], {}, [])\n"
            "tree = json.loads(qn.read_blob(s, qn.read_manifest(s, cid)['world']['fs']))\n"
            "print(len(tree['entries']))\n")
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "store"), str(root)],
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "QN_NUM_THREADS": "8"})
    assert run.returncode == 0, run.stderr[-2000:]
    assert int(run.stdout) == 100
