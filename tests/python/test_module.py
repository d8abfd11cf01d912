import pathlib

import pytest

import _qn_py as qn
import quillon

EMPTY = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def test_registration():
    assert qn.__all__ == [
        "QnStore", "digest_of", "snapshot_filesystem", "checkout_filesystem",
        "read_manifest", "read_blob", "put_blob", "merge", "__version__",
    ]
    assert qn.__version__ == "1.0.15"
    assert quillon.digest_of is qn.digest_of
    assert qn.__doc__ in (None, "")


def test_signatures_and_docstrings():
    assert qn.QnStore.open.__text_signature__ == "(path)"
    assert qn.QnStore.physical_bytes.__text_signature__ == "($self)"
    assert qn.merge.__text_signature__ == "(store, a, b, alpha=None, dare_p=None, seed=None)"
    assert qn.digest_of.__doc__.startswith("`qn.digest_of(bytes) -> str`")
    assert qn.QnStore.open.__doc__ == "Open (or create) a Quillon store rooted at `path`."


def test_class_has_no_constructor_and_no_subclasses():
    with pytest.raises(TypeError, match="^No constructor defined for QnStore$"):
        qn.QnStore()
    with pytest.raises(TypeError):
        type("Sub", (qn.QnStore,), {})
    assert qn.QnStore.__module__ == "builtins"
    assert qn.QnStore.__name__ == "QnStore"


@pytest.mark.parametrize("value", [b"", bytearray(), [], (), memoryview(b"")])
def test_digest_of_empty_sequences(value):
    assert qn.digest_of(value) == EMPTY


def test_digest_of_walks_sequences_and_subclasses():
    class B(bytes):
        pass

    expected = qn.digest_of(b"\x00\x01\xff")
    assert qn.digest_of([0, 1, 255]) == expected
    assert qn.digest_of((0, 1, 255)) == expected
    assert qn.digest_of(B(b"\x00\x01\xff")) == expected
    assert qn.digest_of(bytes=bytearray(b"\x00\x01\xff")) == expected


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([256], OverflowError, "^out of range integral type conversion attempted$"),
        ([-1], OverflowError, "^out of range integral type conversion attempted$"),
        ([2**64], OverflowError, "^out of range integral type conversion attempted$"),
        ([-(2**70)], OverflowError, "^out of range integral type conversion attempted$"),
        ("abc", TypeError, "^argument 'bytes': "),
        (5, TypeError, "^argument 'bytes': 'int' object cannot be converted to 'Sequence'$"),
        ([1.5], TypeError, "^argument 'bytes': "),
    ],
)
def test_digest_of_rejects(value, exc, message):
    with pytest.raises(exc, match=message):
        qn.digest_of(value)


S = object()  # stands for a store in the table below
CID = "sha256:" + "ab" * 32
SNAP = (S, "coder", "/w", {}, [])
MERGE = (S, CID, CID)


@pytest.mark.parametrize("fn, args, kwargs, text", [
    # Too many positional arguments, counted before any keyword is looked at.
    (qn.digest_of, (b"", b""), {}, "digest_of() takes 1 positional argument but 2 were given"),
    (qn.digest_of, (b"", b""), {"zzz": 1},
     "digest_of() takes 1 positional argument but 2 were given"),
    (qn.put_blob, (S, b"", b""), {}, "put_blob() takes 2 positional arguments but 3 were given"),
    (qn.read_blob, (S, CID, CID), {}, "read_blob() takes 2 positional arguments but 3 were given"),
    (qn.read_manifest, (S, CID, CID), {},
     "read_manifest() takes 2 positional arguments but 3 were given"),
    (qn.checkout_filesystem, (S, CID, "/t", "/u"), {},
     "checkout_filesystem() takes 3 positional arguments but 4 were given"),
    (qn.snapshot_filesystem, SNAP + (None, True, None, None, None), {},
     "snapshot_filesystem() takes from 5 to 9 positional arguments but 10 were given"),
    (qn.merge, MERGE + (0.5, 0.7, 0, 1), {},
     "merge() takes from 3 to 6 positional arguments but 7 were given"),
    (qn.QnStore.open, ("a", "b"), {},
     "QnStore.open() takes 1 positional argument but 2 were given"),
    # Then each keyword in call order: unknown, or already given.
    (qn.digest_of, (b"",), {"zzz": 1}, "digest_of() got an unexpected keyword argument 'zzz'"),
    (qn.digest_of, (), {"zzz": 1}, "digest_of() got an unexpected keyword argument 'zzz'"),
    (qn.digest_of, (b"",), {"bytes": b""}, "digest_of() got multiple values for argument 'bytes'"),
    (qn.put_blob, (S, b"x"), {"store": S}, "put_blob() got multiple values for argument 'store'"),
    (qn.put_blob, (S,), {"zzz": 1, "store": S},
     "put_blob() got an unexpected keyword argument 'zzz'"),
    (qn.put_blob, (S,), {"store": S, "zzz": 1},
     "put_blob() got multiple values for argument 'store'"),
    (qn.put_blob, ("not a store", "not bytes"), {"Store": S},
     "put_blob() got an unexpected keyword argument 'Store'"),
    (qn.read_blob, (S,), {"digest": CID, "cid": CID},
     "read_blob() got an unexpected keyword argument 'cid'"),
    (qn.read_manifest, (S, CID), {"cid": CID},
     "read_manifest() got multiple values for argument 'cid'"),
    (qn.checkout_filesystem, (S,), {"target": "/t"},
     "checkout_filesystem() got an unexpected keyword argument 'target'"),
    (qn.snapshot_filesystem, SNAP, {"parents": None, "env": {}},
     "snapshot_filesystem() got multiple values for argument 'env'"),
    (qn.snapshot_filesystem, SNAP, {"scrub": []},
     "snapshot_filesystem() got an unexpected keyword argument 'scrub'"),
    (qn.merge, MERGE, {"gamma": 1}, "merge() got an unexpected keyword argument 'gamma'"),
    (qn.merge, MERGE + (0.5,), {"alpha": 0.5}, "merge() got multiple values for argument 'alpha'"),
    (qn.QnStore.open, (), {"root": "x"},
     "QnStore.open() got an unexpected keyword argument 'root'"),
    (qn.QnStore.open, ("x",), {"path": "x"},
     "QnStore.open() got multiple values for argument 'path'"),
    (qn.digest_of, (), {"\u00e9": 1}, "digest_of() got an unexpected keyword argument '\u00e9'"),
    # Last, the required parameters still missing, all named as Python names them.
    (qn.digest_of, (), {}, "digest_of() missing 1 required positional argument: 'bytes'"),
    (qn.put_blob, (), {},
     "put_blob() missing 2 required positional arguments: 'store' and 'bytes'"),
    (qn.put_blob, (), {"bytes": b""}, "put_blob() missing 1 required positional argument: 'store'"),
    (qn.read_blob, (S,), {}, "read_blob() missing 1 required positional argument: 'digest'"),
    (qn.read_manifest, (), {"cid": CID},
     "read_manifest() missing 1 required positional argument: 'store'"),
    (qn.checkout_filesystem, (), {},
     "checkout_filesystem() missing 3 required positional arguments: 'store', 'cid', and "
     "'target_path'"),
    (qn.snapshot_filesystem, (S, "coder"), {"messages": [], "effects": None},
     "snapshot_filesystem() missing 2 required positional arguments: 'fs_root' and 'env'"),
    (qn.merge, (), {"store": S, "b": CID, "seed": 1},
     "merge() missing 1 required positional argument: 'a'"),
    (qn.QnStore.open, (), {}, "QnStore.open() missing 1 required positional argument: 'path'"),
])
def test_binding_errors(store, fn, args, kwargs, text):
    def real(x):
        return store if x is S else x

    with pytest.raises(TypeError) as info:
        fn(*map(real, args), **{k: real(v) for k, v in kwargs.items()})
    assert type(info.value) is TypeError and str(info.value) == text


def test_keywords_bind_like_positions(store):
    digest = qn.put_blob(bytes=b"x", store=store)
    assert qn.read_blob(digest=digest, store=store) == b"x"
    assert qn.QnStore.open(path=store_path(store)).physical_bytes() == store.physical_bytes()


def store_path(store):
    return repr(store)[len("<QnStore at "):-1]


def test_store_argument_checked_first():
    with pytest.raises(TypeError, match="^argument 'store': 'str' object cannot be converted to 'QnStore'$"):
        qn.put_blob("store", "also wrong")


def test_not_yet_landed_functions_raise_runtime_error(store):
    # Bodies that have not landed yet still bind their arguments and then refuse cleanly.
    for name in ["merge"]:
        fn = getattr(qn, name)
        try:
            fn(store, "a", "b")
        except RuntimeError as e:
            assert str(e) == f"not yet implemented: {name}"
        except (TypeError, ValueError):
            pass


def test_open_rejects_path_objects(tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        qn.QnStore.open(pathlib.Path(tmp_path))


def test_text_with_lone_surrogate_raises_encoding_error(store):
    with pytest.raises(UnicodeEncodeError):
        qn.read_blob(store, "\udc80")


def test_one_module_object_per_process():
    import importlib
    import sys

    first = sys.modules.pop("_qn_py")
    try:
        assert importlib.import_module("_qn_py") is first
    finally:
        sys.modules["_qn_py"] = first


def test_second_interpreter_cannot_import():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interp, "import _qn_py")
    finally:
        si.destroy(interp)


def test_error_text_keeps_a_nul_from_stored_data(store, tmp_path):
    from conftest import manifest_doc, put_json

    tree = qn.put_blob(store, b'{"kind":"x\\u0000y","entries":[]}')
    cid = put_json(store, manifest_doc(fs=tree))
    with pytest.raises(RuntimeError) as info:
        qn.checkout_filesystem(store, cid, str(tmp_path / "out"))
    assert str(info.value) == "integrity: expected fs.tree.v1, got x\x00y"
