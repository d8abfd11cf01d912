"""Type-checked against the installed stubs by scripts/typecheck.sh (mypy --strict), never run.

Each "type: ignore" marks a call the binding refuses; --strict reports an ignore that is not
needed, so a stub that accepts such a call, or that mypy cannot find, fails the check."""

import os
import pathlib

import _qn_py
import quillon

store: quillon.QnStore = _qn_py.QnStore.open("/tmp/store")
digest: str = quillon.put_blob(store, b"page")
data: bytes = quillon.read_blob(store, digest)
size: int = store.physical_bytes()
same: str = _qn_py.digest_of(bytearray(data)) + quillon.digest_of([1, 2, 3])
cid: str = quillon.snapshot_filesystem(
    store, "coder", "/w", {"A": "1"}, [{"role": "user", "content": "hi"}],
    effects=[{"tool_id": "t"}], default_scrub_env=False, scrub_env=("^X$",), parents=[digest])
manifest: dict[str, object] = quillon.read_manifest(store, cid)
report: dict[str, object] = quillon.merge(store, cid, cid, alpha=1, dare_p=0.5, seed=True)
quillon.checkout_filesystem(store, cid, "/t")

quillon.snapshot_filesystem(store, "coder", "/w", os.environ, [])  # type: ignore[arg-type]
quillon.snapshot_filesystem(store, "coder", "/w", {}, ())  # type: ignore[arg-type]
quillon.snapshot_filesystem(store, "c", "/w", {}, [], effects=({},))  # type: ignore[arg-type]
quillon.snapshot_filesystem(store, "c", "/w", {}, [], scrub_env={"x"})  # type: ignore[arg-type]
quillon.snapshot_filesystem(store, "c", "/w", {}, [], parents=cid)  # type: ignore[arg-type]
quillon.snapshot_filesystem(store, "c", "/w", {}, [], default_scrub_env=1)  # type: ignore[arg-type]
quillon.digest_of("text")  # type: ignore[arg-type]
quillon.QnStore.open(pathlib.Path("/tmp/store"))  # type: ignore[arg-type]
quillon.read_blob(store, digest.encode())  # type: ignore[arg-type]
quillon.merge(store, cid, cid, alpha="0.5")  # type: ignore[arg-type]
quillon.merge(store, cid, cid, seed=1.5)  # type: ignore[arg-type]
