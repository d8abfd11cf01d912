"""A synthetic agent workspace for the benchmarks, and the edits made to it.

The tree looks like what a coding agent works in: a few thousand source-like text files in nested
package folders, a handful of MB-sized binaries (some incompressible, some structured), a couple
of symbolic links, plus a `node_modules` and a `.git/objects` that the capture ignores. Content is
drawn from a seeded generator, so the same flags always give the same bytes.
"""

import os
import random
import zlib
from dataclasses import dataclass, field
from pathlib import Path

# Directories the capture skips by default that this workspace contains; every peer tool in the
# benchmarks is told to skip them too, so all of them read the same files.
IGNORED = ("node_modules", ".git/objects")

_KEYWORDS = (
    "def", "return", "if", "else", "for", "while", "class", "import", "from", "const", "let",
    "async", "await", "struct", "static", "void", "int", "auto", "template", "namespace", "yield",
)
_EXTENSIONS = (".py", ".ts", ".cc", ".h", ".rs", ".go", ".md", ".json", ".yaml", ".txt")


@dataclass
class WorkspaceSpec:
    files: int = 3000
    binaries: int = 6
    binary_mb: float = 2.0
    ignored_files: int = 1500
    seed: int = 1


@dataclass
class Workspace:
    root: Path
    sources: list = field(default_factory=list)  # relative paths of the text files
    binaries: list = field(default_factory=list)  # relative paths of the binaries

    def captured_files(self):
        """Relative paths of every regular file the capture reads (sources and binaries)."""
        return self.sources + self.binaries


class _TextSource:
    """Source-like lines: indented statements over a Zipf-ish vocabulary of identifiers."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        letters = "abcdefghijklmnopqrstuvwxyz_"
        self.vocab = [
            "".join(rng.choice(letters) for _ in range(rng.randint(3, 14))) for _ in range(6000)
        ]
        self.weights = [1.0 / (i + 1) ** 0.9 for i in range(len(self.vocab))]

    def lines(self, n: int) -> list:
        rng = self.rng
        words = rng.choices(self.vocab, self.weights, k=n * 4)
        kws = rng.choices(_KEYWORDS, k=n)
        out = []
        for i in range(n):
            w = words[4 * i : 4 * i + 4]
            indent = "    " * rng.randint(0, 3)
            shape = rng.random()
            if shape < 0.35:
                line = f"{indent}{kws[i]} {w[0]}({w[1]}, {w[2]}.{w[3]})"
            elif shape < 0.7:
                line = f"{indent}{w[0]}.{w[1]} = {w[2]}({rng.randint(0, 9999)}, '{w[3]}')"
            elif shape < 0.85:
                line = f"{indent}# {w[0]} {w[1]} {w[2]} {w[3]} {kws[i]}"
            else:
                line = ""
            out.append(line)
        return out

    def file_text(self, size: int) -> str:
        return "\n".join(self.lines(max(1, size // 38))) + "\n"


def _binary(rng: random.Random, size: int, kind: int) -> bytes:
    if kind % 2 == 0:  # weights, images, archives: incompressible
        return rng.randbytes(size)
    # database pages, caches: fixed-width records with small numbers, compressible
    rec = bytearray()
    while len(rec) < size:
        rec += rng.randint(0, 1 << 20).to_bytes(4, "little") + b"\x00" * 12
        rec += rng.randbytes(16) if rng.random() < 0.25 else bytes(16)
    return bytes(rec[:size])


def _write(path: Path, data) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)


def build_workspace(root: Path, spec: WorkspaceSpec) -> Workspace:
    rng = random.Random(spec.seed)
    text = _TextSource(rng)
    ws = Workspace(root)
    root.mkdir(parents=True, exist_ok=True)

    # Nested packages: src/<pkg>/<sub>/<mod>/file, 1 to 4 levels deep.
    pkgs = [f"pkg{i}" for i in range(max(1, spec.files // 300))]
    for i in range(spec.files):
        depth = rng.randint(1, 4)
        parts = ["src", rng.choice(pkgs)] + [f"m{rng.randint(0, 5)}" for _ in range(depth - 1)]
        ext = rng.choice(_EXTENSIONS)
        rel = "/".join(parts + [f"f{i}{ext}"])
        # Lognormal sizes, median ~4 KB, from 200 B to 64 KB.
        size = int(min(65536, max(200, rng.lognormvariate(8.3, 0.9))))
        _write(root / rel, text.file_text(size))
        ws.sources.append(rel)

    size = int(spec.binary_mb * 1024 * 1024)
    for i in range(spec.binaries):
        rel = f"assets/blob{i}.bin"
        # Sizes spread between half and one and a half times the nominal size.
        this = int(size * (0.5 + i / max(1, spec.binaries - 1)))
        _write(root / rel, _binary(rng, this, i))
        ws.binaries.append(rel)

    # Relative links, as checkouts of tools and virtual environments have them.
    os.symlink("src/" + pkgs[0], root / "current")
    os.symlink("../README.md", root / "src" / "README.link")
    _write(root / "README.md", text.file_text(3000))
    ws.sources.append("README.md")
    _write(root / ".git" / "HEAD", "ref: refs/heads/main\n")

    # What the capture skips: a dependency tree and a git object store.
    for i in range(spec.ignored_files):
        pkg = f"node_modules/dep{i % 60}/lib/part{i % 7}"
        _write(root / pkg / f"index{i}.js", text.file_text(int(rng.lognormvariate(7.5, 0.8))))
        obj = f"{rng.getrandbits(160):040x}"
        data = zlib.compress(text.file_text(int(rng.lognormvariate(7.5, 0.8))).encode())
        _write(root / ".git" / "objects" / obj[:2] / obj[2:], data)
    return ws


def edit_line(text: str, line_no: int, new_line: str) -> str:
    lines = text.split("\n")
    lines[line_no % max(1, len(lines) - 1)] = new_line
    return "\n".join(lines)


def change_files(root: Path, rels, tag: str, line_no: int = 3) -> dict:
    """Rewrites one line of each file and appends another, as an agent's edit does.

    Returns the previous bytes of every changed file, for `restore_files`.
    """
    before = {}
    for rel in rels:
        p = root / rel
        old = p.read_bytes()
        before[rel] = old
        text = old.decode("utf-8", "replace")
        text = edit_line(text, line_no, f"    changed_{tag} = compute_{tag}({len(text)})")
        p.write_text(text + f"# edited by {tag}\n")
    return before


def restore_files(root: Path, before: dict) -> None:
    for rel, data in before.items():
        (root / rel).write_bytes(data)


def tree_bytes(root: Path, ws: Workspace) -> int:
    return sum((root / rel).stat().st_size for rel in ws.captured_files())


def add_workspace_args(ap) -> None:
    """The flags that shape the generated workspace, shared by every benchmark that builds one."""
    ap.add_argument("--files", type=int, default=3000, help="source-like text files")
    ap.add_argument("--binaries", type=int, default=6, help="MB-sized binary files")
    ap.add_argument("--binary-mb", type=float, default=2.0, help="nominal binary size in MB")
    ap.add_argument("--ignored-files", type=int, default=1500,
                    help="files in node_modules and in .git/objects each")
