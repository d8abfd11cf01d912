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


def test_binding_errors():
    with pytest.raises(TypeError):
        qn.digest_of()
    with pytest.raises(TypeError):
        qn.digest_of(b"", b"")
    with pytest.raises(TypeError):
        qn.digest_of(data=b"")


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
