"""A short tour of quillon: store blobs, read them back, measure the store."""

import tempfile

import _qn_py as qn


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        store = qn.QnStore.open(f"{tmp}/store")
        print(store)
        pages = [b"kv-cache page 0" * 100, b"kv-cache page 1" * 100, b"kv-cache page 0" * 100]
        digests = [qn.put_blob(store, page) for page in pages]
        for digest in digests:
            print("stored", digest)
        assert digests[0] == digests[2], "identical content is stored once"
        assert all(qn.read_blob(store, d) == p for d, p in zip(digests, pages))
        print("read back", len(pages), "blobs intact")
        print("physical bytes on disk:", store.physical_bytes())


if __name__ == "__main__":
    main()
