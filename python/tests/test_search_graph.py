"""Repo.search grows its hits along the repository's own edges: hop-wise expansion,
personalised PageRank and community expansion, each setting visible in the result."""

import pytest

import pyvesk

pytestmark = pytest.mark.skipif(
    not hasattr(pyvesk.Repo, "commit_edge"), reason="needs Repo.commit_edge"
)


@pytest.fixture
def chain():
    """a -knows-> b -knows-> c, a -likes-> d, e alone; each node has name and a vector."""
    repo = pyvesk.Repo.open(":memory:")
    ids = {}
    with repo.transaction(author="t", message="nodes") as tx:
        for i, name in enumerate("abcde"):
            ids[name] = tx.add_node("N", name, {"name": name})
            tx.add_embedding_f32("m", [1.0, float(i)])
    for src, dst, etype in [("a", "b", "knows"), ("b", "c", "knows"), ("a", "d", "likes")]:
        repo.commit_edge("t", "edge", ids[src], ids[dst], etype)
    names = {v: k for k, v in ids.items()}
    return repo, ids, names


def scored(result, names):
    return [(names[i.node_id], round(i.score, 4)) for i in result.items]


@pytest.mark.parametrize(
    "seed, expand, want",
    [
        ("a", None, [("a", 1.0)]),
        ("a", "hops", [("a", 1.0), ("b", 0.5), ("d", 0.5)]),
        ("a", {"hops": 2}, [("a", 1.0), ("b", 0.5), ("d", 0.5), ("c", 0.25)]),
        ("a", {"hops": 2, "decay": 0.25}, [("a", 1.0), ("b", 0.25), ("d", 0.25), ("c", 0.0625)]),
        ("a", {"hops": 2, "etypes": ["knows"]}, [("a", 1.0), ("b", 0.5), ("c", 0.25)]),
        ("a", {"etype_weights": {"likes": 1.5}}, [("a", 1.0), ("d", 0.75), ("b", 0.5)]),
        ("a", {"hops": 2, "max_added": 1}, [("a", 1.0), ("b", 0.5)]),
        ("c", {"direction": "in", "hops": 2}, [("c", 1.0), ("b", 0.5), ("a", 0.25)]),
        ("c", {"direction": "out"}, [("c", 1.0)]),
        ("b", {"direction": "both"}, [("b", 1.0), ("a", 0.5), ("c", 0.5)]),
        ("e", {"hops": 3}, [("e", 1.0)]),
    ],
)
def test_hop_expansion(chain, seed, expand, want):
    repo, ids, names = chain
    got = repo.search(where={"name": seed}, expand=expand)
    assert scored(got, names) == want
    for item in got.items[1:]:
        assert item.lanes == {"graph": pytest.approx(item.score)}


def test_max_neighbors_caps_each_node(chain):
    repo, ids, names = chain
    assert len(repo.search(where={"name": "a"}, expand={"max_neighbors": 1})) == 2
    assert len(repo.search(where={"name": "a"}, expand={"max_neighbors": 2})) == 3


def test_frontier_cap_stops_the_expansion(chain, capfd):
    repo, ids, names = chain
    got = repo.search(where={"name": "a"}, expand={"hops": 2, "max_frontier": 1})
    assert "graph-expand aborting hop" in capfd.readouterr().err
    assert {n for n, _ in scored(got, names)} == {"a", "b", "d"}


def test_personalised_pagerank(chain):
    repo, ids, names = chain
    got = repo.search(where={"name": "a"}, expand={"ppr": True, "max_added": 2})
    found = scored(got, names)
    assert found[0] == ("a", 1.0)
    assert {n for n, _ in found[1:]} == {"b", "d"}  # a's direct neighbours first
    assert all(set(i.lanes) == {"graph"} for i in got.items[1:])
    damped = repo.search(where={"name": "a"}, expand={"ppr": {"damping": 0.1}, "max_added": 2})
    assert scored(damped, names)[1][1] < found[1][1]  # less walking, less mass away from a
    # Every other node of the graph comes in (zero scores included); e has no edge.
    assert {n for n, _ in scored(repo.search(where={"name": "a"}, expand="ppr"), names)} == set("abcd")


def test_community_expansion():
    repo = pyvesk.Repo.open(":memory:")
    ids = []
    with repo.transaction(author="t", message="nodes") as tx:
        for i in range(8):
            ids.append(tx.add_node("N", f"n{i}"))
            tx.add_embedding_f32("m", [1.0, 0.0] if i == 0 else [0.0, 1.0])
    for group in (ids[:4], ids[4:]):
        for a in group:
            for b in group:
                if a < b:
                    repo.commit_edge("t", "e", a, b, "near")
    search = dict(vector=[1.0, 0.0], model="m", lane_top_k=1)
    assert [i.node_id for i in repo.search(**search)] == [ids[0]]
    got = repo.search(**search, community=True)
    assert {i.node_id for i in got.items} == set(ids[:4])
    assert sorted(round(i.score, 4) for i in got.items) == [0.85, 0.85, 0.85, 1.0]
    assert len(repo.search(**search, community={"members": 1})) == 2
    assert len(repo.search(**search, community={"top": 0})) == 1
    assert len(repo.search(**search, community=False)) == 1
    halved = repo.search(**search, community={"decay": 0.5})
    assert sorted(round(i.score, 4) for i in halved.items) == [0.5, 0.5, 0.5, 1.0]
