"""quillon: a content-addressed store of AI-agent images.

Everything lives in the compiled core ``_qn_py``; this package is its Python face.
"""

from _qn_py import (  # noqa: F401
    QnStore,
    __version__,
    checkout_filesystem,
    digest_of,
    merge,
    put_blob,
    read_blob,
    read_manifest,
    snapshot_filesystem,
)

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
