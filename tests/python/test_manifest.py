import json
import re

import pytest

import _qn_py as qn
from conftest import EMPTY, MEDIA_TYPE, canonical, manifest_doc, put_json, snapshot

TOP_KEYS = ["agent", "cache", "created_at", "effects", "media_type", "model", "parents",
            "schema_version", "trace", "world"]
INNER_KEYS = {"agent": ["fingerprint", "kind", "version"], "cache": ["layout", "manifest"],
              "effects": ["ledger"], "model": ["base", "diff"], "trace": ["messages"],
              "world": ["env", "fs", "procs"]}
D = ["sha256:" + c * 64 for c in "12345678"]
POSITION = r" at line \d+ column \d+$"


def full_doc(**overrides):
    """A manifest with a distinct digest in every layer field, in declared order."""
    return manifest_doc(**{
        "agent": {"kind": "k", "version": "v", "fingerprint": "f"},
        "model": {"base": D[0], "diff": D[1]},
        "cache": {"layout": "L", "manifest": D[2]},
        "world": {"fs": D[3], "env": D[4], "procs": D[5]},
        "effects": {"ledger": D[6]},
        "trace": {"messages": D[7]},
        "parents": [D[0], D[1]],
        **overrides,
    })


def sorted_dict(doc):
    """`doc` as read_manifest returns it: keys ascending at every level."""
    if isinstance(doc, dict):
        return {k: sorted_dict(doc[k]) for k in sorted(doc)}
    return doc


def assert_key_order(m):
    assert list(m) == TOP_KEYS
    for key, inner in INNER_KEYS.items():
        assert list(m[key]) == inner


def test_snapshot_manifest_dict(store, tmp_path):
    cid = snapshot(store, tmp_path / "none")
    m = qn.read_manifest(store, cid)
    assert_key_order(m)
    assert type(m["schema_version"]) is int and type(m["parents"]) is list
    # Written again in declared order, the dict gives the stored bytes back.
    declared = {k: m[k] for k in manifest_doc()}
    declared = {k: ({f: v[f] for f in manifest_doc()[k]} if isinstance(v, dict) else v)
                for k, v in declared.items()}
    assert canonical(declared) == qn.read_blob(store, cid)


def test_crafted_manifest_reads_as_sorted_dict(store):
    doc = full_doc()
    cid = put_json(store, doc)
    assert cid == qn.digest_of(canonical(doc))
    m = qn.read_manifest(store, cid)
    assert m == sorted_dict(doc)
    assert_key_order(m)


def test_key_order_undeclared_keys_and_missing_parents(store):
    doc = full_doc()
    reordered = {"extra": {"deep": [1, {"x": None}]}, "trace": doc["trace"],
                 "world": {"procs": D[5], "zz": 1, "fs": D[3], "env": D[4]}}
    reordered.update({k: v for k, v in reversed(list(doc.items())) if k not in reordered})
    reordered["extra"] = "twice is fine for an undeclared key"
    assert qn.read_manifest(store, put_json(store, reordered)) == sorted_dict(doc)

    del doc["parents"]
    m = qn.read_manifest(store, put_json(store, doc))
    assert m["parents"] == [] and list(m) == TOP_KEYS


def test_pretty_printed_manifest(store):
    doc = full_doc()
    cid = qn.put_blob(store, json.dumps(doc, indent=4).encode() + b"\r\n\t ")
    assert qn.read_manifest(store, cid) == sorted_dict(doc)


def test_array_forms(store):
    doc = full_doc()
    as_array = [v if not isinstance(v, dict) else list(v.values()) for v in doc.values()]
    assert qn.read_manifest(store, put_json(store, as_array)) == sorted_dict(doc)
    # Nine elements: parents left off; top level array with layers as objects.
    nine = list(doc.values())[:9]
    assert qn.read_manifest(store, put_json(store, nine)) == sorted_dict({**doc, "parents": []})
    # Object form with only some layers as arrays.
    mixed = {**doc, "agent": ["k", "v", "f"], "effects": [D[6]]}
    assert qn.read_manifest(store, put_json(store, mixed)) == sorted_dict(doc)


@pytest.mark.parametrize(
    "stored, shown",
    [
        ("2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"),
        ("2025-01-02T04:04:05+01:00", "2025-01-02T03:04:05Z"),
        ("2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.500Z"),
        ("2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"),
        ("2025-01-02T03:04:05.00025Z", "2025-01-02T03:04:05.000250Z"),
        ("2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456789Z"),
        ("2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001Z"),
        ("2025-01-02t03:04:05z", "2025-01-02T03:04:05Z"),
        ("2025-01-02 03:04:05Z", "2025-01-02T03:04:05Z"),
        ("2025-01-01T23:30:00-03:34", "2025-01-02T03:04:00Z"),
        ("2025-01-02T03:04:05UTC", "2025-01-02T03:04:05Z"),
        ("2025-01-02T03:04:05utc", "2025-01-02T03:04:05Z"),
        ("0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"),
        ("9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"),
    ],
)
def test_created_at_is_rendered_again(store, stored, shown):
    cid = put_json(store, full_doc(created_at=stored))
    assert qn.read_manifest(store, cid)["created_at"] == shown


@pytest.mark.parametrize(
    "overrides, key, value",
    [
        ({"schema_version": 2}, "schema_version", 2),
        ({"schema_version": 0}, "schema_version", 0),
        ({"schema_version": 4294967295}, "schema_version", 4294967295),
        ({"media_type": "text/plain \u00e9\n"}, "media_type", "text/plain \u00e9\n"),
        ({"world": {"fs": "x", "env": "", "procs": "sha256:XYZ"}}, "world",
         {"env": "", "fs": "x", "procs": "sha256:XYZ"}),
        ({"parents": ["x", "x"]}, "parents", ["x", "x"]),
    ],
)
def test_values_read_unchecked(store, overrides, key, value):
    assert qn.read_manifest(store, put_json(store, full_doc(**overrides)))[key] == value


def test_escaped_keys_name_fields(store):
    text = canonical(full_doc()).replace(b'"media_type"', b'"media\\u005ftype"')
    assert qn.read_manifest(store, qn.put_blob(store, text)) == sorted_dict(full_doc())


def drop(*keys):
    doc = full_doc()
    for k in keys:
        del doc[k]
    return canonical(doc)


def replace(old, new):
    text = canonical(full_doc())
    assert old in text
    return text.replace(old, new, 1)


@pytest.mark.parametrize(
    "blob, message",
    [
        (b"", "EOF while parsing a value at line 1 column 0"),
        (b"x", "expected value at line 1 column 1"),
        (b"null", "invalid type: null, expected struct Manifest" + POSITION),
        (b'"m"', 'invalid type: string "m", expected struct Manifest' + POSITION),
        (b"[]", "invalid length 0, expected struct Manifest with 10 elements" + POSITION),
        (canonical(list(full_doc().values())[:8]),
         "invalid length 8, expected struct Manifest with 10 elements" + POSITION),
        (canonical(list(full_doc().values()) + [1]), "trailing characters" + POSITION),
        (canonical(full_doc()) + b" x", "trailing characters" + POSITION),
        (drop("created_at"), "missing field `created_at`" + POSITION),
        (drop("media_type", "created_at"), "missing field `media_type`" + POSITION),
        (replace(b'"agent":', b'"agent":{"kind":"a","version":"b","fingerprint":"c"},"agent":'),
         "duplicate field `agent`" + POSITION),
        (replace(b'"schema_version":1', b'"schema_version":1.0'),
         "invalid type: floating point `1.0`, expected u32" + POSITION),
        (replace(b'"schema_version":1', b'"schema_version":1e0'),
         "invalid type: floating point `1.0`, expected u32" + POSITION),
        (replace(b'"schema_version":1', b'"schema_version":-1'),
         "invalid value: integer `-1`, expected u32" + POSITION),
        (replace(b'"schema_version":1', b'"schema_version":4294967296'),
         "invalid value: integer `4294967296`, expected u32" + POSITION),
        (replace(b'"schema_version":1', b'"schema_version":"1"'),
         'invalid type: string "1", expected u32' + POSITION),
        (replace(b'"agent":{"kind":"k","version":"v","fingerprint":"f"}', b'"agent":"x"'),
         'invalid type: string "x", expected struct AgentInfo' + POSITION),
        (replace(b'"agent":{"kind":"k","version":"v","fingerprint":"f"}', b'"agent":["k","v"]'),
         "invalid length 2, expected struct AgentInfo with 3 elements" + POSITION),
        (replace(b'"effects":{"ledger":"' + D[6].encode() + b'"}', b'"effects":[]'),
         "invalid length 0, expected struct EffectsLayer with 1 element" + POSITION),
        (replace(b'"world":{"fs"', b'"world":{"env":"a","fs"'), "duplicate field `env`" + POSITION),
        (replace(b',"procs":"' + D[5].encode() + b'"', b""), "missing field `procs`" + POSITION),
        (replace(b'"ledger":"' + D[6].encode() + b'"', b'"ledger":7'),
         "invalid type: integer `7`, expected a string" + POSITION),
        (replace(b'"created_at":"2025-01-02T03:04:05Z"', b'"created_at":5'),
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"
         + POSITION),
        (replace(b"2025-01-02T03:04:05Z", b"yesterday"),
         "input contains invalid characters" + POSITION),
        (replace(b"2025-01-02T03:04:05Z", b"2025-01-02"), "premature end of input" + POSITION),
        (replace(b"2025-01-02T03:04:05Z", b"2025-01-02T03:04:05Zx"), "trailing input" + POSITION),
        (replace(b"2025-01-02T03:04:05Z", b"2025-13-02T03:04:05Z"),
         "input is out of range" + POSITION),
        (replace(b'"parents":[', b'"parents":"x","p":['),
         'invalid type: string "x", expected a sequence' + POSITION),
        (replace(b'"parents":["' + D[0].encode() + b'"', b'"parents":[null'),
         "invalid type: null, expected a string" + POSITION),
        (canonical(full_doc())[:-1], "EOF while parsing an object" + POSITION),
        (b"\xff", ".*"),
    ],
)
def test_not_a_manifest(store, blob, message):
    cid = qn.put_blob(store, blob)
    with pytest.raises(ValueError) as info:
        qn.read_manifest(store, cid)
    assert re.fullmatch("manifest: " + message, str(info.value), re.S), str(info.value)


@pytest.mark.parametrize(
    "cid, prefix",
    [
        ("abc", 'invalid digest: missing sha256: prefix in "abc"'),
        ("", 'invalid digest: missing sha256: prefix in ""'),
        ("sha256:xyz", 'invalid digest: not 64 hex chars: "sha256:xyz"'),
        ("SHA256:" + "0" * 64, "invalid digest: missing sha256: prefix in "),
    ],
)
def test_invalid_cid_touches_nothing(store, store_root, cid, prefix):
    with pytest.raises(ValueError) as info:
        qn.read_manifest(store, cid)
    assert str(info.value).startswith(prefix)
    assert list((store_root / "blobs" / "sha256").iterdir()) == []


def test_missing_and_corrupt_images(store, store_root):
    with pytest.raises(RuntimeError, match=r"^io: No such file or directory \(os error 2\)$"):
        qn.read_manifest(store, "sha256:" + "0" * 64)
    cid = put_json(store, full_doc())
    with pytest.raises(RuntimeError, match="^io: "):
        qn.read_manifest(store, cid.upper().replace("SHA256:", "sha256:"))
    # Another blob's file under this CID's name fails the digest check.
    other = qn.put_blob(store, b"other")

    def blob_file(d):
        return store_root / "blobs" / "sha256" / d[7:9] / (d[7:] + ".zst")

    blob_file(cid).write_bytes(blob_file(other).read_bytes())
    with pytest.raises(RuntimeError) as info:
        qn.read_manifest(store, cid)
    assert str(info.value) == f"integrity: blob {cid} on disk hashes to {other}"


def test_argument_errors(store):
    with pytest.raises(TypeError, match="^argument 'store': 'str' object cannot be converted to "
                                        "'QnStore'$"):
        qn.read_manifest("store", 5)
    with pytest.raises(TypeError, match="^argument 'cid': "):
        qn.read_manifest(store, EMPTY.encode())
    with pytest.raises(TypeError):
        qn.read_manifest(store)
    assert qn.read_manifest(cid=put_json(store, full_doc()), store=store)["media_type"] == \
        MEDIA_TYPE
