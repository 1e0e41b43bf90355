"""Text search on a handle: an embedder given to Repo.open embeds summaries at commit and
text queries at search time; the built-in lexical lane indexes summaries and runs on text
queries; both fuse. Failures of the embedder commit nothing."""

import math

import pytest

import pyvesk

WORDS = ["berlin", "paris", "ramen", "nurse", "peanut"]


class ToyEmbedder:
    """One dimension per known word (plus a small constant), and a record of its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        return [[float(w in t.lower()) + 0.01 for w in WORDS] for t in texts]


@pytest.fixture
def embedder():
    return ToyEmbedder()


@pytest.fixture
def repo(embedder):
    return pyvesk.Repo.open(":memory:", embedder=("toy", embedder))


def test_commit_node_embeds_its_summary_once(repo, embedder):
    a = repo.commit_node("t", "m", "Memory", "Alice lives in Berlin")
    b = repo.commit_node("t", "m", "Memory", "Bob eats ramen")
    repo.commit_node("t", "m", "Memory")  # no summary: nothing to embed
    assert embedder.calls == [["Alice lives in Berlin"], ["Bob eats ramen"]]
    embedder.calls.clear()
    for text, want in [("ramen please", b), ("in berlin", a)]:
        for result in (repo.search(text), repo.retrieve(text=text)):
            assert result.items[0].node_id == want
        assert repo.search(text).items[0].lanes.keys() == {"vector"}
    assert embedder.calls == [["ramen please"]] * 3 + [["in berlin"]] * 3


def test_transaction_embeds_in_one_call_what_has_no_embedding(repo, embedder):
    with repo.transaction(author="t", message="m") as tx:
        a = tx.add_node("Memory", "nurse in Berlin")
        tx.add_node("Memory", "own vector")
        tx.add_embedding_f32("toy", [0.0, 0.0, 0.0, 0.0, 1.0])  # already embedded
        tx.add_node("Memory")
        tx.add_node("Memory", "Paris")
        tx.add_embedding_f32("other-model", [1.0])  # another model: still embedded
    assert embedder.calls == [["nurse in Berlin", "Paris"]]
    assert repo.search(vector=[0, 0, 0, 0, 1], model="toy").items[0].summary == "own vector"
    assert repo.search("berlin").items[0].node_id == a
    embedder.calls.clear()
    with repo.transaction(author="t", message="nothing to embed") as tx:
        tx.add_node("Memory")
    assert embedder.calls == []


def test_update_node_embeds_the_new_version(repo, embedder):
    nid = repo.commit_node("t", "m", "Memory", "lives in Paris")
    repo.update_node("t", "moved", nid, summary="lives in Berlin")
    assert embedder.calls[-1] == ["lives in Berlin"]
    top = repo.search("berlin").items[0]
    assert top.node_id == nid and top.summary == "lives in Berlin"
    assert top.score > 0.99
    repo.update_node("t", "props only", nid, props={"k": 1})
    assert embedder.calls[-1] == ["lives in Berlin"]  # the kept summary, embedded again
    assert repo.search("berlin").items[0].score > 0.99


class Boom(Exception):
    pass


def raising(texts):
    raise Boom("embedder down")


@pytest.mark.parametrize(
    "fn, error, match",
    [
        (raising, Boom, "embedder down"),
        (lambda texts: [[1.0]] * (len(texts) + 1), ValueError, "2 vectors for 1 texts"),
        (lambda texts: None, TypeError, "sequence"),
        (lambda texts: "vectors", TypeError, "sequence"),
        (lambda texts: [["x"]] * len(texts), TypeError, "embedder"),
        (lambda texts: [[]] * len(texts), ValueError, "length 0"),
        (lambda texts: [[math.nan]] * len(texts), ValueError, "non-finite"),
    ],
)
def test_embedder_failures_commit_nothing(fn, error, match):
    repo = pyvesk.Repo.open(":memory:", embedder=("toy", fn))
    before = (repo.op_id(), repo.head_commit_cid())
    with pytest.raises(error, match=match):
        repo.commit_node("t", "m", "Memory", "text")
    with pytest.raises(error, match=match):
        with repo.transaction(author="t", message="m") as tx:
            tx.add_node("Memory", "text")
    assert tx.pending_count() == 1  # kept: nothing was taken
    with pytest.raises(error, match=match):
        repo.search("text")
    with pytest.raises(error, match=match):
        repo.retrieve(text="text")
    assert (repo.op_id(), repo.head_commit_cid()) == before


def test_embedder_with_numpy_vectors():
    np = pytest.importorskip("numpy")
    repo = pyvesk.Repo.open(":memory:", embedder=("np", lambda texts: np.ones((len(texts), 3), dtype=np.float32)))
    nid = repo.commit_node("t", "m", "Memory", "x")
    assert repo.search("anything").items[0].node_id == nid


def test_without_embedder_text_stays_no_selector():
    repo = pyvesk.Repo.open(":memory:")
    repo.commit_node("t", "m", "Memory", "Alice lives in Berlin")
    with pytest.raises(ValueError, match="A text query requires an embedder"):
        repo.retrieve(text="berlin")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(embedder="toy"), TypeError, "embedder"),
        (dict(embedder=(1, len)), TypeError, "embedder"),
        (dict(embedder=("toy", "not callable")), TypeError, "embedder"),
        (dict(embedder=("", len)), ValueError, "model name is empty"),
        (dict(lexical="klingon"), ValueError, "unknown language 'klingon'.*german"),
        (dict(lexical=1), TypeError, "lexical"),
    ],
)
def test_open_argument_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        pyvesk.Repo.open(":memory:", **kwargs)


ENGLISH = [
    "Alice lives in Berlin and works as a nurse",
    "Bob moved to Paris last spring",
    "The team meeting happens every Monday morning",
    "Carol's favourite food is spicy ramen",
    "Dave is allergic to peanuts and cats",
]
GERMAN = [
    "Anna wohnt in einem kleinen Haus in München",
    "Der Hund von Peter heißt Bello",
    "Die Besprechungen finden jeden Montag statt",
    "Maria trinkt morgens gerne Kaffee mit Milch",
]


@pytest.mark.parametrize(
    "language, corpus, query, want",
    [
        (True, ENGLISH, "where does alice live", 0),
        (True, ENGLISH, "who moved to paris?", 1),
        (True, ENGLISH, "when are the meetings", 2),
        (True, ENGLISH, "spicy food", 3),
        (True, ENGLISH, "PEANUT allergy", 4),
        ("english", ENGLISH, "nursing in berlin", 0),
        ("german", GERMAN, "Wo wohnt Anna?", 0),
        ("german", GERMAN, "Häuser in München", 0),
        ("german", GERMAN, "Wie heißt Peters Hund", 1),
        ("german", GERMAN, "Besprechung am Montag", 2),
        ("german", GERMAN, "KAFFEE", 3),
    ],
)
def test_lexical_search_ranks_the_memory_first(language, corpus, query, want):
    repo = pyvesk.Repo.open(":memory:", lexical=language)
    ids = [repo.commit_node("t", "m", "Memory", s) for s in corpus]
    got = repo.search(query)
    assert got.items[0].node_id == ids[want]
    assert got.items[0].lanes.keys() == {"sparse"}


def test_lexical_indexes_text_properties_and_follows_updates():
    repo = pyvesk.Repo.open(":memory:", lexical=True)
    nid = repo.commit_node("t", "m", "Memory", "Alice", {"city": "Berlin", "n": 3})
    other = repo.commit_node("t", "m", "Memory", "Bob", {"city": "Paris"})
    assert [i.node_id for i in repo.search("berlin")] == [nid]
    repo.update_node("t", "moved", nid, props={"city": "Rome"})
    assert len(repo.search("berlin")) == 0
    assert [i.node_id for i in repo.search("rome")] == [nid]
    with repo.transaction(author="t", message="m") as tx:
        third = tx.add_node("Memory", "Carol visits Rome")
    assert {i.node_id for i in repo.search("rome")} == {nid, third}
    assert [i.node_id for i in repo.search("paris", ntype="Memory", where={"city": "Paris"})] == [other]


def test_hybrid_search_fuses_both_lanes(embedder):
    repo = pyvesk.Repo.open(":memory:", embedder=("toy", embedder), lexical=True)
    a = repo.commit_node("t", "m", "Memory", "Alice is a nurse in Berlin")
    b = repo.commit_node("t", "m", "Memory", "Berlin has a big airport")
    repo.commit_node("t", "m", "Memory", "Paris is far away")
    for fusion in ("score", "rrf"):
        got = repo.search("nurse berlin", fusion=fusion)
        assert got.items[0].node_id == a
        assert got.items[0].lanes.keys() == {"vector", "sparse"}
    # Zero weight on the lexical lane leaves the vector lane alone.
    only_vec = repo.search("nurse berlin", sparse_weight=0.0)
    assert all("vector" in i.lanes for i in only_vec.items)
    # An explicit sparse query takes the lexical lane's place.
    assert len(repo.search("nurse", sparse=([1], [1.0], "nothing"), vector_weight=0.0)) == 0
    assert b in [i.node_id for i in repo.search("airport")]


def test_lexical_vectors_persist_in_the_file(tmp_path):
    path = str(tmp_path / "lex.vesk")
    repo = pyvesk.Repo.open(path, lexical="german")
    nid = repo.commit_node("t", "m", "Memory", "Der Hund bellt laut")
    del repo
    reopened = pyvesk.Repo.open(path, lexical="german")
    assert [i.node_id for i in reopened.search("Hunde")] == [nid]


def test_transaction_updates_keep_both_text_lanes_current(embedder):
    repo = pyvesk.Repo.open(":memory:", embedder=("toy", embedder), lexical=True)
    nid = repo.commit_node("t", "m", "Memory", "lives in Paris")
    embedder.calls.clear()
    with repo.transaction(author="t", message="m") as tx:
        other = tx.add_node("Memory", "eats ramen")
        tx.update_node(nid, summary="lives in Berlin")
        tx.update_node(other, props={"k": 1})  # no new summary: embedded once, as added
    assert embedder.calls == [["eats ramen", "lives in Berlin"]]
    assert [i.node_id for i in repo.search("paris", vector_weight=0.0)] == []
    top = repo.search("berlin")
    assert top.items[0].node_id == nid and top.items[0].lanes.keys() == {"vector", "sparse"}
    assert repo.search("ramen").items[0].node_id == other


@pytest.mark.parametrize("analysis", ["simple", "unicode"])
def test_lexical_share_weighs_the_query_words_by_rarity(analysis):
    repo = pyvesk.Repo.open(":memory:", lexical=True, analysis=analysis)
    texts = ["alice lives in berlin", "bob lives in paris", "carol lives in rome"]
    for text in texts:
        repo.commit_node("t", "add", "Memory", text)

    def idf(df):
        return math.log1p((3 - df + 0.5) / (df + 0.5))

    shares = {h.summary: h.lexical_share for h in repo.search("who lives in berlin", limit=5)}
    # "who" is in no memory, "lives" and "in" in all three, "berlin" in one.
    total = idf(0) + 2 * idf(3) + idf(1)
    assert shares["alice lives in berlin"] == pytest.approx((2 * idf(3) + idf(1)) / total)
    assert shares["bob lives in paris"] == pytest.approx(2 * idf(3) / total)
    assert [h.lexical_share for h in repo.search("berlin", limit=1)] == [1.0]
    # Without a lexical query there is no share.
    listed = repo.search(ntype="Memory")
    assert len(listed) == 3 and all(h.lexical_share is None for h in listed)
