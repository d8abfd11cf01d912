import os
import subprocess
import sys
import textwrap

import pytest

import _qn_py as qn
from conftest import blob_file, plant_blob, raw_frame

EMPTY = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def test_open_creates_layout_and_repr(tmp_path):
    root = tmp_path / "a" / "b" / "store"
    store = qn.QnStore.open(str(root))
    assert (root / "images").is_dir() and (root / "blobs" / "sha256").is_dir()
    assert repr(store) == f"<QnStore at {root}>"
    assert store.physical_bytes() == 0


def test_open_on_regular_file_fails(tmp_path):
    f = tmp_path / "file"
    f.write_bytes(b"x")
    with pytest.raises(RuntimeError, match="^io: "):
        qn.QnStore.open(str(f))


def test_repr_keeps_relative_root(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert repr(qn.QnStore.open("store")) == "<QnStore at store>"


@pytest.mark.parametrize(
    "home, path, expected",
    [
        ("/home/u", "~/s", "/home/u/s"),
        ("/home/u/", "~/s", "/home/u/s"),
        (None, "~/s", "~/s"),
        ("/home/u", "~", "~"),
        ("/home/u", "~user/s", "~user/s"),
    ],
)
def test_home_expansion(tmp_path, monkeypatch, home, path, expected):
    monkeypatch.chdir(tmp_path)
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        home = str(tmp_path) + home
        expected = expected.replace("/home/u", home.rstrip("/")) if expected.startswith("/home") else expected
        monkeypatch.setenv("HOME", home)
    assert repr(qn.QnStore.open(path)) == f"<QnStore at {expected}>"


def test_put_read_round_trip_and_dedup(store, store_root):
    d = qn.put_blob(store, b"hello world")
    assert d == qn.digest_of(b"hello world")
    assert qn.read_blob(store, d) == b"hello world"
    size = store.physical_bytes()
    assert size == blob_file(store_root, d).stat().st_size
    assert qn.put_blob(store, bytearray(b"hello world")) == d
    assert store.physical_bytes() == size


def test_empty_blob(store, store_root):
    assert qn.put_blob(store, b"") == EMPTY
    assert qn.read_blob(store, EMPTY) == b""
    assert blob_file(store_root, EMPTY).stat().st_size > 0


def test_taken_temporary_names_are_left_alone(store, store_root):
    # Other writers' names for this content, as a writer with this process id in another PID
    # namespace would hold them: each is skipped for the next number, never opened or renamed.
    data = b"my content " * 1000
    final = blob_file(store_root, qn.digest_of(data))
    final.parent.mkdir(parents=True)
    taken = [final.with_name(f"{final.stem}.tmp.{os.getpid()}.{n}") for n in (1, 2, 3)]
    taken[0].write_bytes(b"another writer's frame")
    taken[1].mkdir()
    taken[2].symlink_to("nowhere")
    before = [(p.lstat().st_ino, p.lstat().st_mtime_ns) for p in taken]
    assert qn.put_blob(store, data) == qn.digest_of(data)
    assert qn.read_blob(store, qn.digest_of(data)) == data
    assert [(p.lstat().st_ino, p.lstat().st_mtime_ns) for p in taken] == before
    assert taken[0].read_bytes() == b"another writer's frame"
    assert sorted(final.parent.iterdir()) == sorted(taken + [final])


@pytest.mark.parametrize(
    "digest, exc, prefix",
    [
        ("sha256:xyz", ValueError, "invalid digest: not 64 hex chars: "),
        ("SHA256:" + "0" * 64, ValueError, "invalid digest: missing sha256: prefix in "),
        ("", ValueError, "invalid digest: missing sha256: prefix in "),
        ("sha256:" + "0" * 64, RuntimeError, "io: No such file or directory (os error 2)"),
        ("sha256:" + "A" * 64, RuntimeError, "io: "),
    ],
)
def test_read_blob_errors(store, digest, exc, prefix):
    with pytest.raises(exc) as info:
        qn.read_blob(store, digest)
    assert str(info.value).startswith(prefix)


def test_read_of_missing_blob_leaves_fanout_dir(store, store_root):
    with pytest.raises(RuntimeError):
        qn.read_blob(store, "sha256:ab" + "0" * 62)
    assert (store_root / "blobs" / "sha256" / "ab").is_dir()


def test_corrupted_blob_fails_integrity(store, store_root):
    a = qn.put_blob(store, b"content a")
    b = qn.put_blob(store, b"content b")
    blob_file(store_root, a).write_bytes(blob_file(store_root, b).read_bytes())
    with pytest.raises(RuntimeError) as info:
        qn.read_blob(store, a)
    assert str(info.value) == f"integrity: blob {a} on disk hashes to {b}"


def test_large_blob_round_trip(store, store_root):
    # Above the size from which compression runs in parallel; still one frame that records it.
    data = os.urandom(1 << 20) * 5
    d = qn.put_blob(store, data)
    assert d == qn.digest_of(data)
    assert qn.read_blob(store, d) == data
    header = blob_file(store_root, d).read_bytes()[:18]
    assert header[:4] == b"\x28\xb5\x2f\xfd" and header[4] >> 6 == 2  # a 4-byte size field
    at = 5 if header[4] & 0x20 else 6  # after the window size, unless there is none
    assert int.from_bytes(header[at:at + 4], "little") == len(data)


@pytest.mark.parametrize("size", [0, 1000, 65536, 300_001])
def test_blobs_without_declared_size_still_read(store, store_root, size):
    data = bytes(i * 7 % 251 for i in range(size))
    assert qn.read_blob(store, plant_blob(store_root, data, raw_frame(data))) == data


@pytest.mark.parametrize(
    "declared, exc, message",
    [
        (0, RuntimeError, "io: Data corruption detected"),
        (199_999, RuntimeError, "io: Data corruption detected"),
        (200_001, RuntimeError, "io: Data corruption detected"),
        (1 << 30, RuntimeError, "io: Data corruption detected"),
        (1 << 60, RuntimeError, "io: Data corruption detected"),
        ((1 << 64) - 3, RuntimeError, "io: Data corruption detected"),
    ],
)
def test_declared_size_that_lies(store, store_root, declared, exc, message):
    data = bytes(i * 7 % 251 for i in range(200_000))
    d = plant_blob(store_root, data, raw_frame(data, declared))
    with pytest.raises(exc) as info:
        qn.read_blob(store, d)
    assert str(info.value) == message
    assert qn.read_blob(store, plant_blob(store_root, data, raw_frame(data, len(data)))) == data


def test_physical_bytes_ignores_links_images_and_missing_blobs(store, store_root):
    d = qn.put_blob(store, b"x" * 1000)
    size = store.physical_bytes()
    (store_root / "images" / "big.json").write_bytes(b"y" * 5000)
    os.symlink(blob_file(store_root, d), store_root / "blobs" / "link")
    assert store.physical_bytes() == size
    import shutil

    shutil.rmtree(store_root / "blobs")
    assert store.physical_bytes() == 0


LARGE_BLOB_FORK_SCRIPT = textwrap.dedent("""
    import os, sys
    import _qn_py as qn
    store = qn.QnStore.open(sys.argv[1])
    big = os.urandom(5 << 20)  # large enough to be compressed by several threads
    qn.put_blob(store, big)
    pid = os.fork()
    if pid == 0:
        if sys.argv[2] == "put":
            other = os.urandom(5 << 20)
            assert qn.read_blob(store, qn.put_blob(store, other)) == other
        sys.exit(0)  # a normal exit: the interpreter and every thread's state wind down
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


@pytest.mark.parametrize("child", ["put", "exit"])
def test_forked_child_after_a_large_put(store_root, child):
    # The parent's compression threads do not exist in the child.
    run = subprocess.run([sys.executable, "-c", LARGE_BLOB_FORK_SCRIPT, str(store_root), child],
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "0\n"), run.stderr


NAMESPACE_WRITER = textwrap.dedent("""
    import os, sys, time
    import _qn_py as qn
    root, go = sys.argv[1], sys.argv[2]
    assert os.getpid() == 1, os.getpid()
    for _ in range(10_000):
        if os.path.exists(go):
            break
        time.sleep(0.001)
    deadline = time.monotonic() + 2
    done = 0
    while done < 30 and time.monotonic() < deadline:
        # A fresh store each round: both writers draw the same first temporary name again.
        store = qn.QnStore.open(f"{root}/{done}")
        data = bytes((i * 31 + done) % 251 for i in range(1 << 16)) * 4
        assert qn.read_blob(store, qn.put_blob(store, data)) == data
        done += 1
    print(done)
""")


def test_same_pid_in_two_pid_namespaces(tmp_path):
    # Two containers sharing one store volume: both writers are pid 1 and name their temporary
    # files alike; neither may write into the other's file.
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no PID namespaces here: {probe.stderr.strip()}")
    go = tmp_path / "go"
    writers = [subprocess.Popen(["unshare", "--pid", "--fork", sys.executable, "-c",
                                 NAMESPACE_WRITER, str(tmp_path / "stores"), str(go)],
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(2)]
    go.touch()
    results = [w.communicate(timeout=120) for w in writers]
    assert [w.returncode for w in writers] == [0, 0], results
    rounds = min(int(out) for out, _ in results)
    assert rounds > 0
    for r in range(max(int(out) for out, _ in results)):
        store = qn.QnStore.open(str(tmp_path / "stores" / str(r)))
        data = bytes((i * 31 + r) % 251 for i in range(1 << 16)) * 4
        assert qn.read_blob(store, qn.digest_of(data)) == data
    left = [p for p in (tmp_path / "stores").rglob("*") if ".tmp." in p.name]
    assert left == []
