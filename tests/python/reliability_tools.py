"""Helpers shared by the reliability tests, and the child processes they start.

Run as a script, this module is one child: `python reliability_tools.py <command> <json-args>`.
Children print their results as JSON lines on stdout.
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
_BLOB = re.compile(r"([0-9a-f]{64})\.zst")
_IMAGE = re.compile(r"([0-9a-f]{64})\.json")
_FANOUT = re.compile(r"[0-9a-fA-F]{2}")


def child_env(threads=2, **extra):
    """The environment of a child: this interpreter's import path, a bounded worker pool."""
    env = dict(os.environ, QN_NUM_THREADS=str(threads), **extra)
    env.pop("QN_SESSION_SECRET", None)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + [p for p in sys.path if p])
    return env


def limit_address_space(extra):
    """Caps this process's address space at what it holds now and `extra` bytes more."""
    import resource
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))


def start_child(command, *args, threads=2, **popen):
    return subprocess.Popen(
        [sys.executable, str(HERE / "reliability_tools.py"), command, json.dumps(list(args))],
        env=child_env(threads), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        **popen)


def wait_ready(child, timeout=60):
    """Waits for a child's {"ready": true} line; fails with its stderr when it never comes."""
    import selectors
    with selectors.DefaultSelector() as sel:
        sel.register(child.stdout, selectors.EVENT_READ)
        line = child.stdout.readline() if sel.select(timeout) else ""
    if line != '{"ready": true}\n':
        child.kill()
        raise AssertionError(f"child not ready: {line!r}\n{child.communicate()[1]}")


# --- store check --------------------------------------------------------------------------


def _decode_all(paths):
    """{path: decoded bytes, or None when the file does not decode} for .zst files."""
    try:
        import zstandard
    except ImportError:
        zstandard = None
    out = {}
    if zstandard is not None:
        d = zstandard.ZstdDecompressor()
        for p in paths:
            try:
                with open(p, "rb") as fh, d.stream_reader(fh, read_across_frames=True) as r:
                    out[p] = r.read()
            except zstandard.ZstdError:
                out[p] = None
        return out
    if shutil.which("zstd"):
        with tempfile.TemporaryDirectory() as tmp:
            for start in range(0, len(paths), 500):
                chunk = paths[start:start + 500]
                rc = subprocess.run(
                    ["zstd", "-d", "-q", "-f", "--output-dir-flat", tmp, *map(str, chunk)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                for p in chunk:
                    if rc == 0:
                        out[p] = (Path(tmp) / p.name[: -len(".zst")]).read_bytes()
                    else:  # find the files that failed, one by one
                        one = subprocess.run(["zstd", "-d", "-q", "-c", str(p)],
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                        out[p] = one.stdout if one.returncode == 0 else None
                for f in Path(tmp).iterdir():
                    f.unlink()
        return out
    import _qn_py as qn  # last resort: the module's own reader (it verifies the hash too)
    store = None
    for p in paths:
        store = store or qn.QnStore.open(str(p.parents[3]))
        try:
            out[p] = qn.read_blob(store, "sha256:" + p.name[:64])
        except RuntimeError:
            out[p] = None
    return out


def check_store(root, verified=None):
    """Asserts that the store at `root` is whole: every blob file decodes and hashes to its name,
    every images copy hashes to its name, and nothing else lies there but temporary files.

    `verified` (a set, updated in place) lists files already checked: stored files never
    change, so a later check can skip them. Returns the number of temporary files found."""
    root = Path(root)
    verified = set() if verified is None else verified
    problems, pending, temps = [], [], 0
    extra = sorted(set(os.listdir(root)) - {"blobs", "images"})
    if extra:
        problems.append(f"unexpected entries in the store root: {extra}")
    blobs = root / "blobs" / "sha256"
    if sorted(os.listdir(root / "blobs")) != ["sha256"]:
        problems.append(f"unexpected entries in blobs/: {os.listdir(root / 'blobs')}")
    for fan in sorted(blobs.iterdir()):
        if not fan.is_dir() or fan.is_symlink() or not _FANOUT.fullmatch(fan.name):
            problems.append(f"unexpected entry {fan}")
            continue
        for f in sorted(fan.iterdir()):
            if ".tmp." in f.name and f.is_file():
                temps += 1
                continue
            m = _BLOB.fullmatch(f.name)
            if not m or m[1][:2] != fan.name or not f.is_file() or f.is_symlink():
                problems.append(f"unexpected entry {f}")
            elif f not in verified:
                pending.append(f)
    for f, data in _decode_all(pending).items():
        if data is None:
            problems.append(f"{f} does not decode")
        elif hashlib.sha256(data).hexdigest() != f.name[:64]:
            problems.append(f"{f} holds content that hashes to {hashlib.sha256(data).hexdigest()}")
        else:
            verified.add(f)
    for f in sorted((root / "images").iterdir()):
        if ".tmp." in f.name and f.is_file():
            temps += 1
            continue
        m = _IMAGE.fullmatch(f.name)
        if not m or not f.is_file() or f.is_symlink():
            problems.append(f"unexpected entry {f}")
        elif f not in verified:
            if hashlib.sha256(f.read_bytes()).hexdigest() != m[1]:
                problems.append(f"{f} does not hash to its name")
            else:
                verified.add(f)
    assert not problems, "store check failed:\n" + "\n".join(problems)
    return temps


def assert_image_complete(qn, store, cid):
    """Every blob that the image names can be read back (and is verified on the way)."""
    m = qn.read_manifest(store, cid)
    for layer in ("model", "cache", "world", "effects", "trace"):
        for key, digest in m[layer].items():
            if key != "layout":
                qn.read_blob(store, digest)
    for entry in json.loads(qn.read_blob(store, m["world"]["fs"]))["entries"]:
        if "blob" in entry:
            qn.read_blob(store, entry["blob"])
    return m


# --- trees --------------------------------------------------------------------------------


def write_tree(root, files):
    """Replaces whatever is at `root` by `files`: path -> bytes, or ("link", target)."""
    root = Path(root)
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    for path, value in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(value, bytes):
            p.write_bytes(value)
        else:
            os.symlink(value[1], p)


def read_tree(root):
    """path -> bytes or ("link", target) of every file and link below `root`."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as fh:
                    out[rel] = fh.read()
    return out


def noise(seed, n):
    """n deterministic bytes that do not compress."""
    out, block = bytearray(), hashlib.sha256(repr(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def series_tree(proc, i):
    """The tree that process `proc` snapshots as its `i`-th image. Processes 2k and 2k+1 write
    the same trees, and every process shares some files with every other one."""
    group = proc // 2
    return {
        "common.txt": b"shared by every process\n",
        "README.md": b"# project\n" * 40,
        f"src/step_{i % 4}.py": f"step = {i % 4}\n".encode(),
        "src/state.py": f"group = {group}\ni = {i}\n".encode(),
        "data/noise.bin": noise((group, i // 5), 12000),
        "link": ("link", "common.txt"),
    }


def series_messages(proc, i):
    return [{"role": "user", "content": f"group {proc // 2} step {i}"}]


def text_tree(seed, files, words=400):
    """A tree of compressible text files: `files` files of a few KB each."""
    r = random.Random(repr(seed))
    vocab = ["".join(r.choice("abcdefghijklmnop") for _ in range(r.randint(2, 9)))
             for _ in range(300)]
    return {f"d{k % 7}/f{k:03d}.txt": " ".join(r.choice(vocab) for _ in range(r.randint(
        words, 4 * words))).encode() for k in range(files)}


# --- children -----------------------------------------------------------------------------


def _emit(**record):
    print(json.dumps(record), flush=True)


def cmd_series(store_root, work, proc, count):
    """Takes `count` snapshots, each of the next tree of the series, each the child of the last."""
    import _qn_py as qn
    store = qn.QnStore.open(store_root)
    parent = []
    for i in range(count):
        write_tree(work, series_tree(proc, i))
        cid = qn.snapshot_filesystem(store, "coder", work, {"GROUP": str(proc // 2)},
                                     series_messages(proc, i), parents=parent)
        parent = [cid]
        _emit(cid=cid)


def cmd_snapshot_loop(store_root, work, seed):
    """Snapshots `work` again and again, rewriting a few files before each snapshot, until
    killed; prints each acknowledged CID."""
    import _qn_py as qn
    store = qn.QnStore.open(store_root)
    r = random.Random(seed)
    names = sorted(str(p.relative_to(work)) for p in Path(work).rglob("*.txt"))
    _emit(ready=True)
    for k in range(10**9):
        for name in r.sample(names, 10):
            Path(work, name).write_bytes(text_tree((seed, k, name), 1, 300)["d0/f000.txt"])
        _emit(cid=qn.snapshot_filesystem(store, "coder", work, {}, []))


def cmd_put_loop(store_root, seed, seconds):
    """Puts new small blobs for `seconds`."""
    import time
    import _qn_py as qn
    store = qn.QnStore.open(store_root)
    end, n = time.monotonic() + seconds, 0
    _emit(ready=True)
    while time.monotonic() < end:
        qn.put_blob(store, noise((seed, n), 2000))
        n += 1
    _emit(puts=n)


COMMANDS = {"series": cmd_series, "snapshot-loop": cmd_snapshot_loop, "put-loop": cmd_put_loop}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*json.loads(sys.argv[2]))
