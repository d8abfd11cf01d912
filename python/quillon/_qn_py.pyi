from typing import Any, Iterable, Mapping, Optional, Sequence, SupportsIndex, Union

_Bytes = Union[bytes, bytearray, memoryview, Sequence[SupportsIndex]]

__all__: list[str]
__version__: str

class QnStore:
    """Python handle for a `qn_core::store::QnStore`. Cheap to copy: the inner state is
    shared by reference counting."""

    @staticmethod
    def open(path: str) -> QnStore: ...
    def physical_bytes(self) -> int: ...

def digest_of(bytes: _Bytes) -> str: ...
def snapshot_filesystem(
    store: QnStore,
    agent_kind: str,
    fs_root: str,
    env: Mapping[str, str],
    messages: Sequence[Mapping[str, str]],
    effects: Optional[Sequence[Mapping[str, Any]]] = None,
    default_scrub_env: bool = True,
    scrub_env: Optional[Iterable[str]] = None,
    parents: Optional[Sequence[str]] = None,
) -> str: ...
def checkout_filesystem(store: QnStore, cid: str, target_path: str) -> None: ...
def read_manifest(store: QnStore, cid: str) -> dict[str, Any]: ...
def read_blob(store: QnStore, digest: str) -> bytes: ...
def put_blob(store: QnStore, bytes: _Bytes) -> str: ...
def merge(
    store: QnStore,
    a: str,
    b: str,
    alpha: Optional[float] = None,
    dare_p: Optional[float] = None,
    seed: Optional[int] = None,
) -> dict[str, Any]: ...
