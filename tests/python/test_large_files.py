"""Large files: those whose compression waits until the capture's other entries are done, and
files another process writes while they are stored."""
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import _qn_py as qn
from conftest import snapshot
from reliability_tools import HERE, check_store, child_env

pytestmark = pytest.mark.usefixtures("clean_secret")

MIB = 1 << 20


def large(seed, size=4 * MIB):
    """Content of `size` bytes of its own that compresses fast."""
    head = seed.to_bytes(4, "little") * 1024
    return head + bytes(size - len(head))


def file_entries(store, cid):
    tree = json.loads(qn.read_blob(store, qn.read_manifest(store, cid)["world"]["fs"]))
    return [e for e in tree["entries"] if e["kind"] == "file"]


def test_many_large_files_under_a_low_descriptor_limit(tmp_path):
    # More large files than the descriptors the process may open: not all are kept open while
    # the others are captured.
    src = tmp_path / "src"
    src.mkdir()
    for i in range(44):
        (src / f"f{i:02}").write_bytes(large(i))
    code = textwrap.dedent("""
        import resource, sys
        import _qn_py as qn
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (40, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        print(qn.snapshot_filesystem(qn.QnStore.open(sys.argv[1]), "coder", sys.argv[2], {}, []))
    """)
    child = subprocess.run([sys.executable, "-c", code, str(tmp_path / "store"), str(src)],
                           env=child_env(threads=8), capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    store = qn.QnStore.open(str(tmp_path / "store"))
    entries = file_entries(store, child.stdout.strip())
    assert [e["path"] for e in entries] == [f"f{i:02}" for i in range(44)]
    for i, e in enumerate(entries):
        assert (e["blob"], e["size"]) == (qn.digest_of(large(i)), 4 * MIB)


WRITER = textwrap.dedent("""
    import os, random, sys
    path, mode = sys.argv[1], sys.argv[2]
    fd = os.open(path, os.O_WRONLY)
    size = os.fstat(fd).st_size
    r = random.Random(7)
    print("ready", flush=True)
    while True:
        if mode == "rewrite":
            os.pwrite(fd, bytes([r.randrange(256)]), r.randrange(size))
        else:  # cut short and grown back, the new tail different
            os.ftruncate(fd, r.randrange(size // 2, size))
            os.pwrite(fd, os.urandom(64), size - 64)
""")


UNSETTLED = "io: IO error for operation on {}: file kept changing while it was read"


def contents_while_written(store, src, path, writer_code, *args, snapshots):
    """Snapshots of `src` taken while a writer process changes `path`: what each stored of the
    file (its blob holding exactly as many bytes as its entry says), or None where the snapshot
    failed, naming the file, because it never held still."""
    writer = subprocess.Popen([sys.executable, "-c", writer_code, str(path), *map(str, args)],
                              stdout=subprocess.PIPE, text=True)
    stored = []
    try:
        assert writer.stdout.readline() == "ready\n"
        for _ in range(snapshots):
            try:
                (entry,) = file_entries(store, snapshot(store, src))
            except RuntimeError as e:
                assert str(e) == UNSETTLED.format(path)
                stored.append(None)
                continue
            content = qn.read_blob(store, entry["blob"])
            assert len(content) == entry["size"]
            stored.append(content)
    finally:
        writer.kill()
        writer.wait()
    return stored


@pytest.mark.parametrize("mode", ["rewrite", "resize"])
def test_file_changing_while_it_is_stored(store, store_root, tmp_path, mode):
    # Whenever the writer strikes, each entry names a blob holding exactly as many bytes as it
    # says, or the snapshot fails naming the file, and every blob file holds the content its
    # name is the digest of.
    src = tmp_path / "src"
    src.mkdir()
    big = src / "big"
    big.write_bytes(large(1, 5 * MIB))
    contents_while_written(store, src, big, WRITER, mode, snapshots=2)
    assert check_store(store_root) == 0


# A state file saved in place, as an agent's tools save one: opened with O_TRUNC and written
# whole in one call, a new version each time. Every 4 KiB block starts with the version's
# number, so that a mix of two versions shows.
SAVER = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[4])
    from test_large_files import saved_version
    path, size, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    print("ready", flush=True)
    for n in range(1, 1 << 62):
        view = memoryview(saved_version(n, size))
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
        while view:
            view = view[os.write(fd, view):]
        os.close(fd)
        time.sleep(pause)
""")


def saved_version(n, size):
    body = bytearray(random.Random(size).randbytes(size))
    for at in range(0, size, 4096):
        body[at:at + 8] = n.to_bytes(8, "little")
    return bytes(body)


def test_state_file_saved_in_place_is_stored_as_one_version(store, store_root, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    state = src / "state.bin"
    state.write_bytes(saved_version(0, 2 * MIB))
    stored = contents_while_written(store, src, state, SAVER, 2 * MIB, 0.02, HERE, snapshots=20)
    # A snapshot whose first look finds the file between its truncation and its write stores it
    # empty, as every reader finds it then.
    versions = [c for c in stored if c]
    for content in versions:
        n = int.from_bytes(content[:8], "little")
        assert content == saved_version(n, 2 * MIB), f"not version {n} alone"
    assert versions
    assert check_store(store_root) == 0


# A file rewritten in place at the same size without a pause (each version written over the last
# in one call, no truncation): its size never moves, only its times do.
REWRITER = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[3])
    from test_large_files import saved_version
    path, size = sys.argv[1], int(sys.argv[2])
    versions = [saved_version(n, size) for n in range(1, 5)]
    fd = os.open(path, os.O_WRONLY)
    print("ready", flush=True)
    for n in range(1 << 62):
        os.pwrite(fd, versions[n % len(versions)], 0)
""")


@pytest.mark.parametrize("size", [256 << 10, 2 * MIB], ids=["small", "large"])
def test_file_rewritten_in_place_without_pause_is_never_stored_mixed(store, store_root, tmp_path,
                                                                    size):
    src = tmp_path / "src"
    src.mkdir()
    state = src / "state.bin"
    state.write_bytes(saved_version(0, size))
    stored = contents_while_written(store, src, state, REWRITER, size, HERE, snapshots=20)
    for content in stored:
        if content is not None:
            n = int.from_bytes(content[:8], "little")
            assert content == saved_version(n, size), f"not version {n} alone"
    assert check_store(store_root) == 0


OUT_OF_MEMORY = textwrap.dedent("""
    import sys
    import _qn_py as qn
    from reliability_tools import limit_address_space
    store = qn.QnStore.open(sys.argv[1])
    # Room for 64 MiB more: too little for compressing a large file at level 19.
    limit_address_space(64 << 20)
    try:
        qn.snapshot_filesystem(store, "coder", sys.argv[2], {}, [])
        print("stored")
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit leaves the sanitizer runtime no room")
def test_memory_running_out_while_a_file_is_stored_names_it(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    big = src / "big"
    big.write_bytes(large(1, 100 * MIB))
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(tmp_path / "store"), str(src)],
                           env=child_env(threads=8), capture_output=True, text=True, timeout=120)
    assert child.stdout.startswith(f"io: IO error for operation on {big}: "), child.stderr
    assert child.stdout.rstrip("\n").endswith(("Allocation error : not enough memory",
                                               "Cannot allocate memory (os error 12)"))
