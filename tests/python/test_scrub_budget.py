"""All the pattern searches of one snapshot share one step budget: patterns that each stay just
under their own search limit cannot add up to minutes, and once the budget is spent every name
not yet decided is redacted."""
import json

import pytest

from conftest import layer, snapshot

pytestmark = pytest.mark.usefixtures("clean_secret")

# Each search of a name like this backtracks for nearly its whole own limit and then fails.
SLOW = "^(A+)+$"


def scrubbed(store, root, env, patterns):
    cid = snapshot(store, root, env=env, scrub_env=patterns)
    return json.loads(layer(store, cid, "world", "env"))["vars"]


def test_spent_budget_redacts_every_undecided_name(store, tmp_path):
    # 300 patterns by 100 such names: minutes of searching under limits of each search alone.
    slow_names = ["A" * 17 + "B" + str(i) for i in range(100)]
    env = {"SAFE": "v", "GITHUB_TOKEN": "t", **{n: "v" for n in slow_names}, "LATE": "v"}
    got = scrubbed(store, tmp_path, env, [SLOW] * 300)
    # Decided before the budget ran out: kept, or redacted by the built-in pattern.
    assert got["SAFE"] == "v" and got["GITHUB_TOKEN"] == "<redacted>"
    # Some of the slow names may be decided (no match) before it runs out; the one whose search
    # spent it and every name after it are undecided, so redacted.
    kept = [got[n] == "v" for n in slow_names + ["LATE"]]
    assert kept == sorted(kept, reverse=True) and not kept[-1]
    # The next snapshot has a budget of its own.
    assert scrubbed(store, tmp_path, {"SAFE": "v", slow_names[0]: "v"}, [SLOW]) == {
        "SAFE": "v", slow_names[0]: "v"}
