import calendar
import json
import re
import time

import pytest

import _qn_py as qn

EMPTY = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
MEDIA_TYPE = "application/vnd.quillon.image.v1+json"


@pytest.fixture
def store(tmp_path):
    return qn.QnStore.open(str(tmp_path / "store"))


@pytest.fixture
def store_root(tmp_path):
    return tmp_path / "store"


@pytest.fixture
def clean_secret(monkeypatch):
    """Leaves QN_SESSION_SECRET unset, whatever the environment running the tests holds."""
    monkeypatch.delenv("QN_SESSION_SECRET", raising=False)


def canonical(value):
    """Compact JSON bytes: records keep their insertion order, strings raw UTF-8 with the
    writer's escapes (Python's json writes control characters as lower-case \\u00xx)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def manifest_doc(fs=EMPTY, **overrides):
    """A manifest as a dict in declared field order; `overrides` replace top-level fields."""
    doc = {
        "schema_version": 1,
        "media_type": MEDIA_TYPE,
        "agent": {"kind": "coder", "version": "1.0.15", "fingerprint": "qn-py"},
        "model": {"base": EMPTY, "diff": EMPTY},
        "cache": {"layout": "paged-batchinvariant-v1", "manifest": EMPTY},
        "world": {"fs": fs, "env": EMPTY, "procs": EMPTY},
        "effects": {"ledger": EMPTY},
        "trace": {"messages": EMPTY},
        "created_at": "2025-01-02T03:04:05Z",
        "parents": [],
    }
    doc.update(overrides)
    return doc


def put_json(store, value):
    """Stores `value` (bytes as they stand, anything else as compact JSON); returns its digest."""
    return qn.put_blob(store, value if isinstance(value, bytes) else canonical(value))


def make_image(store, tree):
    """Stores a crafted filesystem tree (bytes, or a value written as JSON) and a manifest whose
    world.fs names it; returns the manifest's CID."""
    return put_json(store, manifest_doc(fs=put_json(store, tree)))


def snapshot(store, fs_root, env=None, messages=None, agent_kind="coder", **kwargs):
    return qn.snapshot_filesystem(
        store, agent_kind, str(fs_root), {} if env is None else env,
        [] if messages is None else messages, **kwargs)


def blob_file(root, digest):
    hexpart = digest[7:]
    return root / "blobs" / "sha256" / hexpart[:2] / (hexpart + ".zst")


def raw_frame(content, declared=None):
    """A Zstandard frame of raw blocks (window 128 KiB) holding `content` and declaring
    `declared` as its content size; with None it declares none, as older blobs do."""
    header = b"\x28\xb5\x2f\xfd"
    if declared is None:
        header += bytes([0x00, (17 - 10) << 3])
    else:
        header += bytes([0xC0, (17 - 10) << 3]) + declared.to_bytes(8, "little")
    pieces = [content[i:i + (128 << 10)] for i in range(0, len(content), 128 << 10)] or [b""]
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        header += (len(piece) << 3 | last).to_bytes(3, "little") + piece
    return header


def plant_blob(store_root, content, frame):
    """Writes `frame` as the blob file of `content`'s digest; returns that digest."""
    digest = qn.digest_of(content)
    path = blob_file(store_root, digest)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(frame)
    return digest


def layer(store, cid, *keys):
    """The bytes of the blob that the manifest field at `keys` names."""
    value = qn.read_manifest(store, cid)
    for k in keys:
        value = value[k]
    return qn.read_blob(store, value)


def stored_digests(store_root):
    """Every blob digest present under the store root."""
    return {
        "sha256:" + p.name[: -len(".zst")]
        for p in (store_root / "blobs" / "sha256").glob("*/*.zst")
    }


_TS = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z")


def parse_canonical_ts(text):
    """Nanoseconds since the epoch of a timestamp in the writer's canonical form; fails on any
    other form (a fraction that could be shorter, a zero fraction, a missing "Z")."""
    m = _TS.fullmatch(text)
    assert m, f"not a canonical timestamp: {text!r}"
    fraction = m.group(2) or ""
    assert not fraction or not fraction.endswith("000"), f"fraction not the shortest: {text!r}"
    seconds = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
    return seconds * 10**9 + int(fraction.ljust(9, "0") or 0)
