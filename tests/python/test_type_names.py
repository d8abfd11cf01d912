"""Conversion errors name the argument's type; a type that lies about its names, or fails to
give them, still gets the plain TypeError, never a crash or an error of its own."""
import pytest

import _qn_py as qn

CID = "sha256:" + "ab" * 32
UNKNOWN = "<unknown type>"


def hostile(attr, answer):
    """An instance of a class named Hostile whose metaclass answers `answer(cls)` when asked
    for `attr` (raising when `answer` raises)."""
    class Meta(type):
        def __getattribute__(cls, name):
            if name == attr:
                return answer(cls)
            return type.__getattribute__(cls, name)

    return Meta("Hostile", (), {})()


def fail(cls):
    raise RuntimeError("no name for you")


# (attribute, its answer, the name the message shows)
KINDS = [
    ("__qualname__", fail, UNKNOWN),
    ("__qualname__", lambda cls: 5, UNKNOWN),
    ("__qualname__", lambda cls: cls(), UNKNOWN),  # the answer is another liar
    ("__qualname__", lambda cls: b"Hostile", UNKNOWN),
    ("__qualname__", lambda cls: type("S", (str,), {})("Sub"), "Sub"),
    ("__qualname__", lambda cls: "Lone\udc80", "Lone\\udc80"),
    ("__name__", fail, "Hostile"),
    ("__name__", lambda cls: 5, "Hostile"),
    ("__name__", lambda cls: cls(), "Hostile"),
    ("__module__", fail, "Hostile"),
    ("__module__", lambda cls: 5, "Hostile"),
    ("__module__", lambda cls: cls(), "Hostile"),
]
KIND_IDS = ["qualname-raises", "qualname-int", "qualname-self", "qualname-bytes",
            "qualname-str-subclass", "qualname-surrogate", "name-raises", "name-int",
            "name-self", "module-raises", "module-int", "module-self"]


def snap(s, root, **overrides):
    args = dict(store=s, agent_kind="coder", fs_root=str(root), env={}, messages=[])
    args.update(overrides)
    return qn.snapshot_filesystem(**args)


# (call of the bad value x, prefix of the message, target type); "" for values inside a
# snapshot's env, messages and effects, which convert without an argument name.
SITES = [
    (lambda s, r, x: qn.digest_of(x), "argument 'bytes': ", "Sequence"),
    (lambda s, r, x: qn.put_blob(x, b""), "argument 'store': ", "QnStore"),
    (lambda s, r, x: qn.put_blob(s, x), "argument 'bytes': ", "Sequence"),
    (lambda s, r, x: qn.read_blob(x, CID), "argument 'store': ", "QnStore"),
    (lambda s, r, x: qn.read_blob(s, x), "argument 'digest': ", "str"),
    (lambda s, r, x: qn.read_manifest(x, CID), "argument 'store': ", "QnStore"),
    (lambda s, r, x: qn.read_manifest(s, x), "argument 'cid': ", "str"),
    (lambda s, r, x: qn.checkout_filesystem(x, CID, "/t"), "argument 'store': ", "QnStore"),
    (lambda s, r, x: qn.checkout_filesystem(s, x, "/t"), "argument 'cid': ", "str"),
    (lambda s, r, x: qn.checkout_filesystem(s, CID, x), "argument 'target_path': ", "str"),
    (lambda s, r, x: qn.merge(x, CID, CID), "argument 'store': ", "QnStore"),
    (lambda s, r, x: qn.merge(s, x, CID), "argument 'a': ", "str"),
    (lambda s, r, x: qn.merge(s, CID, x), "argument 'b': ", "str"),
    (lambda s, r, x: qn.QnStore.open(x), "argument 'path': ", "str"),
    (lambda s, r, x: snap(s, r, store=x), "argument 'store': ", "QnStore"),
    (lambda s, r, x: snap(s, r, agent_kind=x), "argument 'agent_kind': ", "str"),
    (lambda s, r, x: snap(s, r, fs_root=x), "argument 'fs_root': ", "str"),
    (lambda s, r, x: snap(s, r, env=x), "argument 'env': ", "dict"),
    (lambda s, r, x: snap(s, r, messages=x), "argument 'messages': ", "list"),
    (lambda s, r, x: snap(s, r, effects=x), "argument 'effects': ", "list"),
    (lambda s, r, x: snap(s, r, default_scrub_env=x), "argument 'default_scrub_env': ", "bool"),
    (lambda s, r, x: snap(s, r, scrub_env=x), "argument 'scrub_env': ", "Sequence"),
    (lambda s, r, x: snap(s, r, scrub_env=[x]), "argument 'scrub_env': ", "str"),
    (lambda s, r, x: snap(s, r, parents=x), "argument 'parents': ", "Sequence"),
    (lambda s, r, x: snap(s, r, parents=[x]), "argument 'parents': ", "str"),
    (lambda s, r, x: snap(s, r, env={"A": x}), "", "str"),
    (lambda s, r, x: snap(s, r, env={x: "v"}), "", "str"),
    (lambda s, r, x: snap(s, r, messages=[x]), "", "dict"),
    (lambda s, r, x: snap(s, r, messages=[{"role": x, "content": "c"}]), "", "str"),
    (lambda s, r, x: snap(s, r, messages=[{"role": "user", "content": x}]), "", "str"),
    (lambda s, r, x: snap(s, r, effects=[x]), "", "dict"),
    (lambda s, r, x: snap(s, r, effects=[{"tool_id": x}]), "", "str"),
    (lambda s, r, x: snap(s, r, effects=[{"tool_id": "t", "args_hash": x}]), "", "str"),
]
SITE_IDS = ["digest_of", "put_blob-store", "put_blob-bytes", "read_blob-store",
            "read_blob-digest", "read_manifest-store", "read_manifest-cid", "checkout-store",
            "checkout-cid", "checkout-target", "merge-store", "merge-a", "merge-b", "open",
            "snapshot-store", "snapshot-agent_kind", "snapshot-fs_root", "snapshot-env",
            "snapshot-messages", "snapshot-effects", "snapshot-default_scrub_env",
            "snapshot-scrub_env", "snapshot-scrub_env-item", "snapshot-parents",
            "snapshot-parents-item", "env-value", "env-key", "message", "message-role",
            "message-content", "effect", "effect-tool_id", "effect-args_hash"]


@pytest.mark.parametrize("site, prefix, target", SITES, ids=SITE_IDS)
@pytest.mark.parametrize("attr, answer, shown", KINDS, ids=KIND_IDS)
def test_lying_type_gets_plain_type_error(store, tmp_path, site, prefix, target, attr, answer,
                                          shown):
    with pytest.raises(TypeError) as info:
        site(store, tmp_path, hostile(attr, answer))
    assert type(info.value) is TypeError
    assert str(info.value) == f"{prefix}'{shown}' object cannot be converted to '{target}'"


def test_type_reading_its_name_may_drop_the_value(store, tmp_path):
    # The name's getter empties the dict that held the only reference to the bad value.
    env = {}

    def drop(cls):
        env.clear()
        return "Dropped"

    env["A"] = hostile("__qualname__", drop)
    with pytest.raises(TypeError, match="^'Dropped' object cannot be converted to 'str'$"):
        snap(store, tmp_path, env=env)
