"""A short tour of quillon: snapshot an agent's workspace, fork it into two siblings, merge
them back, and check the merged image out."""

import filecmp
import json
import os
import tempfile

import _qn_py as qn


def write(path: str, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def show_tree(root: str) -> None:
    for dirpath, dirnames, filenames in sorted(os.walk(root)):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                print(f"    {rel} -> {os.readlink(path)}")
            else:
                with open(path) as f:
                    print(f"    {rel}: {f.read()!r}")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        store = qn.QnStore.open(f"{tmp}/store")
        work = f"{tmp}/agent"
        write(f"{work}/README.md", "# todo app\n")
        write(f"{work}/src/app.py", "print('hello')\n")
        write(f"{work}/node_modules/dep/index.js", "ignored by the capture\n")
        os.symlink("src/app.py", f"{work}/main.py")
        env = {"HOME": "/home/agent", "OPENAI_API_KEY": "sk-not-stored", "LANG": "C.UTF-8"}
        chat = [{"role": "user", "content": "build a todo app"}]

        base = qn.snapshot_filesystem(store, "coder", work, env, chat,
                                      effects=[{"tool_id": "shell", "side_effect_class": "pure",
                                                "ts": "2026-01-01T12:00:00Z"}])
        print("snapshot", base)
        manifest = qn.read_manifest(store, base)
        print(json.dumps(manifest, indent=2))
        print("environment document:", qn.read_blob(store, manifest["world"]["env"]).decode())

        restored = f"{tmp}/restored"
        qn.checkout_filesystem(store, base, restored)
        same = filecmp.dircmp(work, restored)
        assert not same.left_only or same.left_only == ["node_modules"], same.left_only
        assert not same.diff_files and not same.right_only
        print("checked out", base[:19], "into", restored, "- identical but for node_modules:")
        show_tree(restored)

        # Two siblings fork from the base and edit the same file differently.
        write(f"{work}/src/app.py", "print('hello from A')\n")
        a = qn.snapshot_filesystem(store, "coder", work, env,
                                   chat + [{"role": "assistant", "content": "A: greeting"}],
                                   parents=[base])
        write(f"{work}/src/app.py", "print('hello from B')\n")
        write(f"{work}/tests/test_app.py", "def test(): pass\n")
        b = qn.snapshot_filesystem(store, "coder", work, env,
                                   chat + [{"role": "assistant", "content": "B: tests"}],
                                   parents=[base])

        report = qn.merge(store, a, b)
        print("merge report:", json.dumps(report, indent=2))
        merged = f"{tmp}/merged"
        qn.checkout_filesystem(store, report["merged_cid"], merged)
        print("merged tree:")
        show_tree(merged)
        print("physical bytes on disk:", store.physical_bytes())


if __name__ == "__main__":
    main()
