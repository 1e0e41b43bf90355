"""Repo.search: every argument changes the result it should, callables are called only
for what the search hands them, and their failures propagate unchanged."""

import pytest

import _vesk_testing

import pyvesk

NODES = [
    # name, ntype, summary, props, vector
    ("n1", "Memory", "alice lives in berlin", {"user": "u1", "run": 1, "vesk:created_at": 100}, [1.0, 0.0]),
    ("n2", "Memory", "bob moved to paris", {"user": "u2", "run": 1, "vesk:created_at": 200}, [0.9, 0.1]),
    ("n3", "Person", "carol", {"user": "u1", "run": 2, "vesk:created_at": 300}, [0.8, 0.2]),
    ("n4", "Memory", "dave", {"user": "u1", "run": 2, "vesk:created_at": 400}, [0.0, 1.0]),
]


@pytest.fixture
def corpus():
    repo = pyvesk.Repo.open(":memory:")
    ids = {}
    with repo.transaction(author="t", message="seed") as tx:
        for name, ntype, summary, props, vec in NODES:
            ids[tx.add_node(ntype, summary, props)] = name
            tx.add_embedding_f32("m", vec)
    return repo, ids


def names(result, ids):
    return [ids.get(item.node_id, "?") for item in result.items]


VEC = dict(vector=[1.0, 0.0], model="m")


@pytest.mark.parametrize(
    "kwargs, want",
    [
        (dict(VEC), ["n1", "n2", "n3", "n4"]),
        (dict(VEC, ntype="Person"), ["n3"]),
        (dict(VEC, where={"user": "u1"}), ["n1", "n3", "n4"]),
        (dict(VEC, where={"user": "u1", "run": 2}), ["n3", "n4"]),
        (dict(VEC, where={"user": "u1", "run": 3}), []),
        (dict(VEC, where={}), ["n1", "n2", "n3", "n4"]),
        (dict(VEC, created_after=200), ["n2", "n3", "n4"]),
        (dict(VEC, created_before=200), ["n1"]),
        (dict(VEC, created_after=200, created_before=400), ["n2", "n3"]),
        (dict(VEC, lane_top_k=2), ["n1", "n2"]),
        (dict(VEC, limit=3), ["n1", "n2", "n3"]),
        (dict(vector=[0.0, 1.0], model="m"), ["n4", "n3", "n2", "n1"]),
        (dict(ntype="Memory"), ["n1", "n2", "n4"]),  # a pure filter search
        (dict(where={"run": 1}), ["n1", "n2"]),
        (dict(ntype="Memory", where={"user": "u1"}), ["n1", "n4"]),
    ],
)
def test_each_argument_shapes_the_result(corpus, kwargs, want):
    repo, ids = corpus
    got = repo.search(**kwargs)
    if "vector" not in kwargs:
        # Filter searches come in node id order: compare as sets.
        assert sorted(names(got, ids)) == sorted(want)
    else:
        assert names(got, ids) == want


def test_updated_bounds_read_their_own_property(corpus):
    repo, ids = corpus
    repo.commit_node("t", "m", "Memory", "late", {"vesk:updated_at": 50, "user": "u9"})
    got = repo.search(where={"user": "u9"}, updated_after=60)
    assert len(got) == 0
    assert len(repo.search(where={"user": "u9"}, updated_before=60)) == 1
    assert len(repo.search(where={"user": "u9"}, updated_after=50)) == 1


def test_ntype_and_where_are_honoured_on_an_untyped_handle():
    repo = pyvesk.Repo.init_memory()  # stores every node as "Node"
    repo.commit_node("t", "m", "Memory", "x", {"user": "u1"})
    repo.commit_node("t", "m", "Memory", "y", {"user": "u2"})
    assert len(repo.search(ntype="Node")) == 2
    assert len(repo.search(ntype="Memory")) == 0
    assert [i.summary for i in repo.search(where={"user": "u2"})] == ["y"]


def test_vector_lane_scores_and_lanes(corpus):
    repo, ids = corpus
    got = repo.search(**VEC)
    first = got.items[0]
    assert first.score == pytest.approx(1.0)
    assert first.lanes == {"vector": pytest.approx(1.0)}
    assert first.lanes is not first.lanes  # a fresh dict each read
    with pytest.raises(AttributeError):
        first.lanes = {}


def test_include_deleted(corpus):
    repo, ids = corpus
    n1 = next(k for k, v in ids.items() if v == "n1")
    _vesk_testing.tombstone_only(repo, n1)  # deleted by another client: still in the node map
    assert "n1" not in names(repo.search(**VEC), ids)
    assert names(repo.search(**VEC, include_deleted=True), ids)[0] == "n1"
    assert "n1" not in names(repo.retrieve(vector=[1.0, 0.0], model="m"), ids)
    # A memory removed with delete_node is gone from the head: nothing brings it back.
    n2 = next(k for k, v in ids.items() if v == "n2")
    assert repo.delete_node("t", "gone", n2) is True
    assert "n2" not in names(repo.search(**VEC, include_deleted=True), ids)


def test_token_budget(corpus):
    repo, ids = corpus
    full = repo.search(**VEC)
    budget = full.items[0].tokens + full.items[1].tokens
    got = repo.search(**VEC, token_budget=budget)
    assert got.tokens_budget == budget
    assert got.tokens_used <= budget
    assert len(got) == 2 and got.dropped == 2


@pytest.fixture
def two_lanes(corpus):
    """The corpus plus one node that only the sparse lane finds (its sparse embedding is
    ([1, 5], [0.5, 0.25], "vocab-1"))."""
    repo, ids = corpus
    ids[_vesk_testing.commit_foreign_node(repo)] = "F"
    return repo, ids


SPARSE = dict(sparse=([1], [1.0], "vocab-1"))


@pytest.mark.parametrize(
    "kwargs, want_f",
    [
        ({}, 0.5),  # min-max: a single-hit lane contributes weight * 0.5
        (dict(sparse_weight=3.0), 1.5),
        (dict(fusion="rrf"), 1.0 / 61.0),
        (dict(fusion="rrf", rrf_k=0.0), 1.0),
        (dict(fusion="rrf", sparse_weight=2.0), 2.0 / 61.0),
    ],
)
def test_fusion_settings(two_lanes, kwargs, want_f):
    repo, ids = two_lanes
    got = repo.search(**VEC, **SPARSE, **kwargs)
    scores = {ids[i.node_id]: i.score for i in got.items}
    assert scores["F"] == pytest.approx(want_f, rel=1e-5)
    f_item = next(i for i in got.items if ids[i.node_id] == "F")
    assert f_item.lanes == {"sparse": pytest.approx(0.5)}


def test_vector_weight_zero_drops_the_vector_lane(two_lanes):
    repo, ids = two_lanes
    got = repo.search(**VEC, **SPARSE, vector_weight=0.0)
    assert names(got, ids) == ["F"]
    both = repo.search(**VEC, **SPARSE)
    assert names(both, ids)[0] == "n1" and both.items[0].score == pytest.approx(1.0)


@pytest.mark.parametrize(
    "sparse, want",
    [
        (([1], [1.0], "vocab-1"), ["F"]),
        (([5], [2.0], "vocab-1"), ["F"]),
        (([2], [1.0], "vocab-1"), []),
        (([1], [1.0], "other"), []),
    ],
)
def test_sparse_lane_alone(two_lanes, sparse, want):
    repo, ids = two_lanes
    assert names(repo.search(sparse=sparse), ids) == want


def test_reranker_sees_the_head_and_reorders_it(corpus):
    repo, ids = corpus
    calls = []

    def reverse(query, docs):
        calls.append((query, list(docs)))
        return [float(i) for i in range(len(docs))]

    got = repo.search("who?", **VEC, reranker=reverse, rerank_top_k=3)
    assert len(calls) == 1
    query, docs = calls[0]
    assert query == "who?" and len(docs) == 3
    assert docs[0] == repo.search(**VEC).items[0].rendered
    assert names(got, ids) == ["n3", "n2", "n1", "n4"]
    assert got.items[0].lanes == {"vector": pytest.approx(0.8 / (0.8**2 + 0.2**2) ** 0.5), "rerank": 2.0}
    assert "rerank" not in got.items[3].lanes
    # Without text the reranker is not called.
    calls.clear()
    repo.search(**VEC, reranker=reverse)
    assert calls == []


def test_token_counter_replaces_the_estimate(corpus):
    repo, ids = corpus
    seen = []

    def count(text):
        seen.append(text)
        return 7

    got = repo.search(**VEC, token_counter=count, limit=2)
    assert [i.tokens for i in got.items] == [7, 7]
    assert got.tokens_used == 14
    assert seen == [i.rendered for i in got.items]  # only what was packed


class Boom(Exception):
    pass


def raise_boom(*args):
    raise Boom("from the callable")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(reranker=raise_boom), Boom, "from the callable"),
        (dict(reranker=lambda q, d: [1.0]), ValueError, "1 scores for 4 documents"),
        (dict(reranker=lambda q, d: None), TypeError, "sequence"),
        (dict(reranker=lambda q, d: ["x"] * len(d)), TypeError, "number"),
        (dict(reranker=lambda q, d: [float("nan")] * len(d)), ValueError,
         r"non-finite score \(nan\) at index 0"),
        (dict(reranker=lambda q, d: [1.0] * (len(d) - 1) + [float("-inf")]), ValueError,
         r"non-finite score \(-inf\) at index 3"),
        (dict(reranker=lambda q, d: [1e39] * len(d)), ValueError, "non-finite score"),
        (dict(token_counter=raise_boom), Boom, "from the callable"),
        (dict(token_counter=lambda t: 1.5), TypeError, "int"),
        (dict(token_counter=lambda t: -1), ValueError, "0..4294967295"),
        (dict(token_counter=lambda t: 2**40), ValueError, "0..4294967295"),
    ],
)
def test_callable_failures_propagate(corpus, kwargs, error, match):
    repo, _ = corpus
    with pytest.raises(error, match=match) as info:
        repo.search("q", **VEC, **kwargs)
    if error is Boom:
        assert info.value.args == ("from the callable",)
        assert info.traceback[-1].name == "raise_boom"
    assert len(repo.search(**VEC)) == 4  # the repository is untouched


def test_token_counter_stops_after_its_first_failure(corpus):
    repo, _ = corpus
    calls = []

    def once(text):
        calls.append(text)
        raise Boom("x")

    with pytest.raises(Boom):
        repo.search(**VEC, token_counter=once)
    assert len(calls) == 1


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(vector=[1.0, 0.0]), ValueError, "pass `model` whenever `vector` is set"),
        (dict(fusion="max", **VEC), ValueError, "fusion"),
        (dict(sparse=([1], [1.0]), **VEC), TypeError, "sparse"),
        (dict(sparse=([1, 2], [1.0], "v")), ValueError, "2 indices but 1 values"),
        (dict(sparse=([-1], [1.0], "v")), OverflowError, "sparse"),
        (dict(where={1: "x"}), TypeError, "where"),
        (dict(where={"k": [1]}), ValueError, "unsupported prop value type"),
        (dict(where="user=u1"), TypeError, "where"),
        (dict(reranker=5, **VEC), TypeError, "reranker"),
        (dict(token_counter="len", **VEC), TypeError, "token_counter"),
        (dict(include_deleted=1, **VEC), TypeError, "include_deleted"),
        (dict(created_after=-1, **VEC), OverflowError, "created_after"),
        (dict(expand={"hopz": 1}, **VEC), ValueError, "unknown key 'hopz'"),
        (dict(expand={"direction": "up"}, **VEC), ValueError, "direction"),
        (dict(expand="walk", **VEC), ValueError, "expand"),
        (dict(community={"size": 3}, **VEC), ValueError, "unknown key 'size'"),
        (dict(vector=[1.0, 0.0, 0.0], model="m"), ValueError, "vector dim mismatch"),
        # Settings outside their range: the setting and the range are named.
        (dict(rrf_k=-1, **VEC), ValueError, r"'rrf_k': rrf_k must be in \[0, inf\), got -1\.0"),
        (dict(rrf_k=-60.0, fusion="rrf", **VEC), ValueError, r"rrf_k must be in \[0, inf\)"),
        (dict(rrf_k=float("nan"), **VEC), ValueError, r"rrf_k must be in \[0, inf\), got nan"),
        (dict(rrf_k=float("inf"), **VEC), ValueError, r"got inf"),
        (dict(vector_weight=-1.0, **VEC), ValueError,
         r"'vector_weight': vector_weight must be in \[0, inf\), got -1\.0"),
        (dict(sparse_weight=float("nan"), **VEC), ValueError, r"sparse_weight must be in \[0, inf\)"),
        (dict(vector_weight=1e39, **VEC), ValueError, r"vector_weight must be in .*got inf"),
        (dict(expand={"decay": 1.5}, **VEC), ValueError,
         r"'expand': decay must be in \[0, 1\], got 1\.5"),
        (dict(expand={"decay": float("nan")}, **VEC), ValueError, r"decay must be in \[0, 1\]"),
        (dict(expand={"etype_weights": {"knows": -0.5}}, **VEC), ValueError,
         r"etype_weights\['knows'\] must be in \[0, inf\), got -0\.5"),
        (dict(expand={"etype_weights": {"knows": float("nan")}}, **VEC), ValueError,
         r"etype_weights\['knows'\] must be in \[0, inf\)"),
        (dict(expand={"etype_weights": {"knows": float("inf")}}, **VEC), ValueError,
         r"etype_weights\['knows'\] must be in \[0, inf\), got inf"),
        (dict(expand={"ppr": {"damping": 1.0}}, **VEC), ValueError,
         r"ppr damping must be in \(0, 1\), got 1\.0"),
        (dict(expand={"ppr": {"damping": 0}}, **VEC), ValueError, r"ppr damping must be in \(0, 1\)"),
        (dict(expand={"ppr": {"tolerance": 0.0}}, **VEC), ValueError,
         r"ppr tolerance must be in \(0, inf\), got 0\.0"),
        (dict(expand={"ppr": {"tolerance": -1e-6}}, **VEC), ValueError, r"ppr tolerance"),
        (dict(expand={"ppr": {"max_iterations": 4_000_000_000}}, **VEC), ValueError,
         r"ppr max_iterations must be in 0\.\.1000, got 4000000000"),
        (dict(community={"decay": -0.5}, **VEC), ValueError,
         r"'community': decay must be in \[0, 1\], got -0\.5"),
        ({}, ValueError, "no filters or rankers configured"),
        (dict(text="only text"), ValueError, "no filters or rankers configured"),
    ],
)
def test_bad_arguments(corpus, kwargs, error, match):
    repo, _ = corpus
    with pytest.raises(error, match=match):
        repo.search(**kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(rrf_k=0, fusion="rrf", **VEC),
        dict(vector_weight=0.0, sparse_weight=0, **VEC),
        dict(expand={"decay": 0.0, "etype_weights": {"knows": 1.0}}, **VEC),
        dict(expand={"ppr": {"damping": 0.999, "tolerance": 1e-12, "max_iterations": 1000}},
             **VEC),
        dict(expand={"ppr": {"max_iterations": 0}}, **VEC),
        dict(community={"decay": 1.0}, **VEC),
    ],
)
def test_settings_at_the_ends_of_their_ranges_are_accepted(corpus, kwargs):
    repo, _ = corpus
    assert len(repo.search(**kwargs)) == 4


def test_search_before_the_first_commit_finds_nothing(tmp_path):
    """A handle from Repo.open answers a search with no items before its first commit;
    query and retrieve raise their error, as does a handle of Repo.open_or_init or
    Repo.init_memory."""
    for target in (":memory:", str(tmp_path / "new.vesk")):
        repo = pyvesk.Repo.open(target)
        for kwargs in (dict(VEC), dict(ntype="Memory"), dict(where={"user": "u1"}),
                       dict(VEC, expand="ppr"), dict(VEC, community=True),
                       dict(VEC, token_budget=10, limit=3)):
            got = repo.search(**kwargs)
            assert got.items == [] and got.tokens_used == 0, kwargs
        with pytest.raises(pyvesk.VeskError, match="not initialized"):
            repo.query()
        with pytest.raises(pyvesk.VeskError, match="not initialized"):
            repo.retrieve(**VEC)
        repo.commit_node("t", "m", "Memory", "first")
        assert len(repo.search(ntype="Memory")) == 1
        del repo
    with pytest.raises(pyvesk.VeskError, match="not initialized"):
        pyvesk.Repo.init_memory().search(**VEC)


def test_only_text_is_positional(corpus):
    repo, _ = corpus
    with pytest.raises(TypeError):
        repo.search("q", [1.0, 0.0])


def test_retrieve_is_unchanged_beside_search(corpus):
    repo, ids = corpus
    old = repo.retrieve(vector=[1.0, 0.0], model="m")
    new = repo.search(**VEC)
    assert [(i.node_id, i.score, i.rendered, i.tokens) for i in old.items] == [
        (i.node_id, i.score, i.rendered, i.tokens) for i in new.items
    ]


def test_signature_and_help():
    sig = pyvesk.Repo.search.__text_signature__
    assert sig == (
        '($self, text=None, *, vector=None, model=None, sparse=None, ntype=None, where=None, '
        'created_after=None, created_before=None, updated_after=None, updated_before=None, '
        'fusion="score", rrf_k=60.0, vector_weight=1.0, sparse_weight=1.0, lane_top_k=256, '
        'expand=None, community=None, include_deleted=False, reranker=None, rerank_top_k=25, '
        'token_counter=None, token_budget=None, limit=None, exact=False)'
    )
    assert "reranker(query_text, [document_text])" in pyvesk.Repo.search.__doc__
    assert ("include_deleted brings back only memories marked deleted by a tombstone"
            in pyvesk.Repo.search.__doc__)
    assert "removed with\n`delete_node` is gone" in pyvesk.Repo.search.__doc__
    assert pyvesk.RetrievedItem.lanes.__doc__.startswith("Why the item ranked")
