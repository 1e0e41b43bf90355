"""The approximate vector index of `Repo.open(ann_threshold=...)`: searches of the head
answer from it once it is made in the background (close to the exact scan), scopes and
`exact=True` keep their meaning, past states and closed handles are unaffected, and the
option is checked."""

import random

import pytest

import pyvesk

DIM = 16


def unit(rng):
    v = [rng.gauss(0, 1) for _ in range(DIM)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


def fill(repo, n, seed, first=0):
    rng = random.Random(seed)
    vectors = {}
    with repo.transaction("a", "bulk") as tx:
        for i in range(first, first + n):
            v = unit(rng)
            vectors[tx.add_node("Memory" if i % 4 else "Note", summary=f"m{i}",
                                props={"i": i})] = v
            tx.add_embedding_f32("m", v)
    return vectors


def ids(result):
    return [item.node_id for item in result.items]


def test_searches_of_the_head_answer_from_the_approximate_index(target):
    repo = pyvesk.Repo.open(target, ann_threshold=1000)
    vectors = fill(repo, 900, 1)
    assert repo.wait_for_indexes() == {"approximate": []}  # below the threshold
    vectors.update(fill(repo, 600, 2, first=900))
    assert repo.wait_for_indexes() == {"approximate": ["m"]}

    rng = random.Random(3)
    found = wanted = 0
    for _ in range(30):
        q = unit(rng)
        approx = repo.search(vector=q, model="m", lane_top_k=10, limit=10)
        exact = repo.search(vector=q, model="m", lane_top_k=10, limit=10, exact=True)
        found += len(set(ids(approx)) & set(ids(exact)))
        wanted += len(ids(exact))
        # A row both found has the exact scan's score.
        scores = {item.node_id: item.score for item in exact.items}
        for item in approx.items:
            if item.node_id in scores:
                assert item.score == scores[item.node_id]
    assert found / wanted >= 0.9

    # A commit brings it along: the new memory is found by its own vector.
    new = fill(repo, 1, 4, first=1500)
    assert repo.wait_for_indexes() == {"approximate": ["m"]}
    (node_id, v), = new.items()
    assert ids(repo.search(vector=v, model="m", limit=1)) == [node_id]

    # Scoped searches keep to their scope, small or large.
    for where in ({"i": 8}, None):
        result = repo.search(vector=v, model="m", ntype="Note", where=where, limit=5)
        assert result.items
        assert all(repo.get(i)["ntype"] == "Note" for i in ids(result))
    assert ids(repo.search(vector=v, model="m", where={"i": 7}, limit=5)) == \
        [i for i in vectors if repo.get(i)["props"]["i"] == 7]


def test_past_states_and_unset_thresholds_scan(tmp_path):
    repo = pyvesk.Repo.open(":memory:", ann_threshold=500)
    fill(repo, 600, 1)
    past = repo.op_id()
    new = fill(repo, 1, 2, first=600)
    assert repo.wait_for_indexes() == {"approximate": ["m"]}
    (node_id, v), = new.items()
    old = repo.at(past)
    assert node_id not in ids(old.search(vector=v, model="m", limit=5))
    assert repo.wait_for_indexes() == {"approximate": ["m"]}  # still at the head

    plain = pyvesk.Repo.open(str(tmp_path / "r.vesk"), ann_threshold=None)
    fill(plain, 600, 1)
    assert plain.wait_for_indexes() == {"approximate": []}
    assert pyvesk.Repo.open(":memory:").wait_for_indexes() == {"approximate": []}


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-1, OverflowError), ("many", TypeError), (1.5, TypeError)])
def test_bad_thresholds_are_refused(value, error):
    with pytest.raises(error, match="ann_threshold"):
        pyvesk.Repo.open(":memory:", ann_threshold=value)


def test_exact_is_checked():
    repo = pyvesk.Repo.open(":memory:")
    with pytest.raises(TypeError, match="exact"):
        repo.search(vector=[1.0] * DIM, model="m", exact="yes")
