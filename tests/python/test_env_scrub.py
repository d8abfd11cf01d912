import hashlib
import hmac
import json
import os

import pytest

import _qn_py as qn
from conftest import EMPTY, canonical, layer, snapshot, stored_digests

pytestmark = pytest.mark.usefixtures("clean_secret")

REDACTED = ["GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "SSH_AUTH_SOCK", "API_KEY", "APIKEY",
            "OPENAI_API_KEY", "DB_PASSWD", "db_password", "auth_token", "x_bearer_y", "Secret",
            "SECRET_", "PWD", "Api_Key", "_TOKEN_", "MY_PWD",
            # Letter case by simple case folding: the Kelvin sign is a k, the long s an s.
            "TO\u212aEN", "\u017fECRET", "API_\u212aEY", "PA\u017f\u017fWD"]
KEPT = ["OLDPWD", "MYSECRET", "PASSWORDS", "MY_APIKEYS", "TOKENIZERS_PARALLELISM", "AUTHOR",
        "GIT_ASKPASS", "api-key", "HOME", "PATH", "", "API__KEY", "TOKEN-X", "SECRETS_DIR",
        # No full case folding ("\u00df" is not "ss", a dotted I is not an i) ...
        "PA\u00dfWORD", "pa\u1e9ewd", "AP\u0130_KEY", "AP\u0131KEY",
        # ... and the end is the very end of the name, not before a final line break.
        "GITHUB_TOKEN\n", "GITHUB_TOKEN\r\n", "AUTH\u2028", "\nPWD"]


@pytest.fixture
def root(tmp_path):
    d = tmp_path / "w"
    d.mkdir()
    return d


def scrubbed_vars(store, root, env, **kwargs):
    doc = layer(store, snapshot(store, root, env=env, **kwargs), "world", "env")
    parsed = json.loads(doc)
    assert list(parsed) == ["cwd", "kind", "vars"] and parsed["kind"] == "env.v1"
    return parsed["vars"]


def test_builtin_pattern(store, root):
    env = {name: "value of " + name for name in REDACTED + KEPT}
    got = scrubbed_vars(store, root, env)
    assert got == {name: "<redacted>" if name in REDACTED else env[name] for name in env}


def test_nothing_redacted_without_patterns(store, root):
    env = {name: "v" for name in REDACTED}
    assert scrubbed_vars(store, root, env, default_scrub_env=False) == env
    assert scrubbed_vars(store, root, env, default_scrub_env=False, scrub_env=[]) == env


@pytest.mark.parametrize(
    "default, patterns, env, redacted",
    [
        (False, ["^FOO$"], ["FOO", "FOOBAR", "XFOO", "foo", "GITHUB_TOKEN"], {"FOO"}),
        (False, ["^db_"], ["db_host", "DB_HOST", "mydb_x"], {"db_host"}),
        (False, ["(?i)^db_"], ["db_host", "DB_HOST", "mydb_x"], {"db_host", "DB_HOST"}),
        (False, ["HOST"], ["DB_HOST", "HOSTNAME", "host"], {"DB_HOST", "HOSTNAME"}),
        (False, ["^A$", "^B$"], ["A", "B", "C"], {"A", "B"}),
        (True, ["^PATH$"], ["PATH", "GITHUB_TOKEN", "HOME"], {"PATH", "GITHUB_TOKEN"}),
        (False, ["é"], ["café", "cafe"], {"café"}),
        (False, ["^.$"], ["é", "ab", "x"], {"é", "x"}),  # Unicode-aware: one character
        # Classes and word boundaries by their Unicode definitions.
        (False, [r"^\w+_KEY$"], ["CL\u00c9_KEY", "CL-_KEY"], {"CL\u00c9_KEY"}),
        (False, [r"^\d$"], ["\u0663", "7", "x"], {"\u0663", "7"}),
        (False, [r"^\s$"], ["\u3000", " ", "_"], {"\u3000", " "}),
        (False, [r"\bTOKEN"], ["\u00e9TOKEN", "X_TOKEN", "X-TOKEN", "TOKEN"], {"X-TOKEN", "TOKEN"}),
        # Intersection and difference inside classes.
        (False, ["^[a-z&&[^aeiou]]$"], ["b", "a", "B"], {"b"}),
        (False, ["^[a-z--[aeiou]]$"], ["b", "a"], {"b"}),
        # Back-references and look-around are part of the syntax.
        (False, [r"^(.)\1$"], ["aa", "ab"], {"aa"}),
        (False, [r"(?<=_)KEY$", "^(?!HOME$)H"], ["A_KEY", "AKEY", "HOME", "HOST"],
         {"A_KEY", "HOST"}),
        # A search that exhausts its step or backtracking budget leaves the name undecided,
        # and an undecided name is redacted.
        (False, ["(a+)+$"], ["a" * 40 + "b", "aab", "aaa"], {"a" * 40 + "b", "aaa"}),
        (False, ["^(a|b)*c"], ["ab" * 1000, "ab" * 200000, "abc"], {"ab" * 200000, "abc"}),
    ],
)
def test_caller_patterns(store, root, default, patterns, env, redacted):
    got = scrubbed_vars(store, root, {n: "v" for n in env}, default_scrub_env=default,
                        scrub_env=patterns)
    assert got == {n: "<redacted>" if n in redacted else "v" for n in env}


@pytest.mark.parametrize("default", [True, False])
@pytest.mark.parametrize(
    "patterns, bad",
    [(["("], "("), (["^ok$", "[", "("], "["), ([r"(a)\2"], r"(a)\2"),
     # An unknown escape is refused rather than read as the letter itself.
     ([r"KEY\y"], r"KEY\y"), (["(?P<n>x)"], "(?P<n>x)"), (["a{2,1}"], "a{2,1}"),
     (["(\x00"], "(\x00")],
)
def test_bad_pattern(store, store_root, root, capfd, default, patterns, bad):
    with pytest.raises(ValueError) as info:
        snapshot(store, root, env={}, default_scrub_env=default, scrub_env=patterns)
    assert str(info.value).startswith(f"scrub_env regex {bad}: ")
    assert len(str(info.value)) > len(f"scrub_env regex {bad}: ")
    # The capture is stored, nothing after it; and the engine logs nothing of its own.
    assert stored_digests(store_root) == {qn.digest_of(b'{"kind":"fs.tree.v1","entries":[]}')}
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("pattern, error", [
    ("(", "U_REGEX_MISMATCHED_PAREN at line 1, offset 1"),
    ("\u00e9\u00e9[", "U_REGEX_MISSING_CLOSE_BRACKET at line 1, offset 3"),
    ("ok\n\\y", "U_REGEX_BAD_ESCAPE_SEQUENCE at line 2, offset 2"),
])
def test_bad_pattern_names_the_engine_error(store, root, pattern, error):
    with pytest.raises(ValueError) as info:
        snapshot(store, root, env={}, scrub_env=[pattern])
    assert str(info.value) == f"scrub_env regex {pattern}: {error}"


class Str(str):
    pass


class Dict(dict):
    pass


@pytest.mark.parametrize(
    "env, exc",
    [
        ({"A": 1}, TypeError),
        ({1: "a"}, TypeError),
        ({"GITHUB_TOKEN": None}, TypeError),
        ({b"A": "a"}, TypeError),
        ({"A": b"a"}, TypeError),
        ({"A": "\udc80"}, UnicodeEncodeError),
        ({"\ud800": "a"}, UnicodeEncodeError),
    ],
)
def test_non_text_items(store, store_root, root, env, exc):
    with pytest.raises(exc) as info:
        snapshot(store, root, env={"OK": "fine", **env})
    assert not str(info.value).startswith("argument")
    assert stored_digests(store_root) == {qn.digest_of(b'{"kind":"fs.tree.v1","entries":[]}')}


@pytest.mark.parametrize("env, named", [({"A": 1.5, 2: "x"}, "'float'"), ({3: 1.5}, "'int'")])
def test_first_bad_item_in_dict_order_key_before_value(store, root, env, named):
    with pytest.raises(TypeError, match=named):
        snapshot(store, root, env=env)


def test_sorted_by_name_bytes(store, root):
    env = Dict({"b": "1", "B": "2", "a": "3", "ab": "4", "é": "5", "_": "6", "Z": "7",
                Str("z"): Str("8")})
    doc = layer(store, snapshot(store, root, env=env), "world", "env")
    assert doc == canonical({"cwd": str(root), "kind": "env.v1", "vars": {
        "B": "2", "Z": "7", "_": "6", "a": "3", "ab": "4", "b": "1", "z": "8", "é": "5"}})


class SameText(str):
    """Distinct dict keys that convert to the same text."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


def test_later_item_wins_for_the_same_name(store, root):
    env = {SameText("A"): "first", SameText("A"): "second"}
    assert len(env) == 2
    assert scrubbed_vars(store, root, env) == {"A": "second"}


def test_process_environment_stays_out(store, root, monkeypatch):
    monkeypatch.setenv("QN_CANARY_VARIABLE", "leak")
    assert scrubbed_vars(store, root, {"A": "1"}) == {"A": "1"}


# ---- session secret ------------------------------------------------------------------------

TS = "2024-01-01T00:00:00Z"


def expected_tag(key):
    line = canonical({"ts": TS, "tool_id": "t", "args_hash": EMPTY, "idempotency_key": "",
                      "result_hash": EMPTY, "side_effect_class": "irreversible",
                      "session_hmac": ""})
    own = hashlib.sha256(line).hexdigest()
    return hmac.new(key, own.encode(), hashlib.sha256).hexdigest()


def tag_and_header(store, root):
    blob = layer(store, snapshot(store, root, effects=[{"tool_id": "t", "ts": TS}]),
                 "effects", "ledger")
    header, entry = blob.splitlines()
    return json.loads(entry)["session_hmac"], header


@pytest.mark.parametrize(
    "value, key",
    [
        ("0aBc", b"\x0a\xbc"),
        ("0ABC", b"\x0a\xbc"),
        (" \t0abc\n\r ", b"\x0a\xbc"),
        ("\u3000\u00a0\u20280abc\u2029\u0085\u200a", b"\x0a\xbc"),
        ("\x0b\x0c\u1680\u202f\u205f0abc\u2000", b"\x0a\xbc"),
        ("", b""),
        (" \t\n ", b""),
        ("ff" * 100, b"\xff" * 100),
    ],
)
def test_secret_decoding(store, root, monkeypatch, value, key):
    monkeypatch.setenv("QN_SESSION_SECRET", value)
    tag, header = tag_and_header(store, root)
    assert tag == expected_tag(key)
    assert header == b'{"entries":1,"kind":"effects.ledger.v1"}'


def test_secret_is_read_at_every_call(store, root, monkeypatch):
    monkeypatch.setenv("QN_SESSION_SECRET", "01")
    assert tag_and_header(store, root)[0] == expected_tag(b"\x01")
    monkeypatch.setenv("QN_SESSION_SECRET", "02")
    assert tag_and_header(store, root)[0] == expected_tag(b"\x02")
    monkeypatch.delenv("QN_SESSION_SECRET")
    assert tag_and_header(store, root)[1].endswith(b',"verification_mode":"tamper-detection"}')


@pytest.mark.parametrize(
    "value, message",
    [
        ("abc", "Odd number of digits"),
        ("abz", "Odd number of digits"),
        ("zzz", "Odd number of digits"),
        ("\u200b00", "Odd number of digits"),  # a zero-width space is no white space
        ("\u180e00", "Odd number of digits"),
        ("\x1c0ab", "Invalid character '\\u{1c}' at position 0"),  # no White_Space either
        ("abcg", "Invalid character 'g' at position 3"),
        ("  abcg\n", "Invalid character 'g' at position 3"),
        ("zz", "Invalid character 'z' at position 0"),
        ("0a b", "Invalid character ' ' at position 2"),
        ("0a\tb", "Invalid character '\\t' at position 2"),
        ("0a'b", "Invalid character '\\'' at position 2"),
        ('0a"b', "Invalid character '\"' at position 2"),
        ("0a\\b", "Invalid character '\\\\' at position 2"),
        ("0\x01", "Invalid character '\\u{1}' at position 1"),
        ("0aé", "Invalid character '\u00c3' at position 2"),
        ("0x12", "Invalid character 'x' at position 1"),
    ],
)
def test_secret_errors(store, store_root, root, monkeypatch, value, message):
    monkeypatch.setenv("QN_SESSION_SECRET", value)
    with pytest.raises(ValueError) as info:
        snapshot(store, root, messages=[{"role": "u", "content": "c"}])
    assert str(info.value) == "QN_SESSION_SECRET hex: " + message
    # Stored: tree, environment, process placeholder and trace; no ledger.
    assert qn.digest_of(b'{"content":"c","role":"u"}\n') in stored_digests(store_root)
    assert len(stored_digests(store_root)) == 4


def test_non_utf8_secret_draws_a_key(store, root, monkeypatch):
    monkeypatch.setitem(os.environb, b"QN_SESSION_SECRET", b"zz\xff")
    tag, header = tag_and_header(store, root)
    assert header == (
        b'{"entries":1,"kind":"effects.ledger.v1","verification_mode":"tamper-detection"}')
    assert tag != expected_tag(b"")
