# Each parameter's type is what the binding takes: exactly a dict or list (or a subclass) where
# it checks for one, a list or tuple where it takes any sequence that is not a str.
from typing import Any, Optional, Sequence, SupportsFloat, SupportsIndex, Union, final

_Bytes = Union[bytes, bytearray, memoryview, Sequence[SupportsIndex]]
_Texts = Union[list[str], tuple[str, ...]]
_Float = Union[SupportsFloat, SupportsIndex]

__all__ = [
    "QnStore",
    "digest_of",
    "snapshot_filesystem",
    "checkout_filesystem",
    "read_manifest",
    "read_blob",
    "put_blob",
    "merge",
    "__version__",
]
__version__: str

@final
class QnStore:
    """Python handle for a `qn_core::store::QnStore`. Cheap to copy: the inner state is shared by
    reference counting."""

    @staticmethod
    def open(path: str) -> QnStore: ...
    def physical_bytes(self) -> int: ...

def digest_of(bytes: _Bytes) -> str: ...
def snapshot_filesystem(
    store: QnStore,
    agent_kind: str,
    fs_root: str,
    env: dict[str, str],
    messages: list[dict[str, str]],
    effects: Optional[list[dict[str, str]]] = None,
    default_scrub_env: bool = True,
    scrub_env: Optional[_Texts] = None,
    parents: Optional[_Texts] = None,
) -> str: ...
def checkout_filesystem(store: QnStore, cid: str, target_path: str) -> None: ...
def read_manifest(store: QnStore, cid: str) -> dict[str, Any]: ...
def read_blob(store: QnStore, digest: str) -> bytes: ...
def put_blob(store: QnStore, bytes: _Bytes) -> str: ...
def merge(
    store: QnStore,
    a: str,
    b: str,
    alpha: Optional[_Float] = None,
    dare_p: Optional[_Float] = None,
    seed: Optional[SupportsIndex] = None,
) -> dict[str, Any]: ...
