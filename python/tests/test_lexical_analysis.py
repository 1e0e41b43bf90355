"""The lexical lane's two analyses: Repo.open(analysis="unicode") normalises and segments
text with ICU, a repository holding vectors of both stays searchable from either kind of
handle, and reindex_lexical moves it to one analysis a batch per commit."""

import pytest

import pyvesk


@pytest.mark.parametrize(
    "query, doc, simple_finds",
    [
        ("caf\u00e9", "cafe\u0301 au lait", False),  # composed vs decomposed accent
        ("cafe\u0301", "Caf\u00e9 Central", False),
        ("\ufb01nance", "finance report", False),  # ligature
        ("\uff26\uff29\uff2e\uff21\uff2e\uff23\uff25", "finance report", False),  # fullwidth
        ("東京", "東京都に住んでいます", False),  # no spaces between words
        ("กรุงเทพ", "ฉันอาศัยอยู่ในกรุงเทพ", False),
        ("running", "she runs daily", True),
    ],
)
def test_unicode_analysis_finds_what_the_simple_one_misses(query, doc, simple_finds):
    for analysis, finds in (("unicode", True), ("simple", simple_finds)):
        repo = pyvesk.Repo.open(":memory:", lexical=True, analysis=analysis)
        nid = repo.commit_node("t", "m", "Memory", doc)
        repo.commit_node("t", "m", "Memory", "unrelated words here")
        got = [i.node_id for i in repo.search(query)]
        assert (got[:1] == [nid]) == finds, (analysis, query, got)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(analysis="icu"), ValueError, "argument 'analysis': expected \"simple\" or \"unicode\""),
    (dict(analysis=1), TypeError, "analysis"),
])
def test_open_refuses_unknown_analyses(kwargs, error, match):
    with pytest.raises(error, match=match):
        pyvesk.Repo.open(":memory:", lexical=True, **kwargs)


def mixed_repository(path):
    """A file whose first memories were written by a simple-analysis handle
    and later ones by a unicode handle; returns their ids."""
    old = pyvesk.Repo.open(path, lexical=True)
    ids = [old.commit_node("t", "m", "Memory", s) for s in
           ("Alice lives in Berlin", "Bob works at the caf\u00e9", "Dave moved to 東京都")]
    old.close()
    new = pyvesk.Repo.open(path, lexical=True, analysis="unicode")
    ids += [new.commit_node("t", "m", "Memory", s) for s in
            ("Erin opened a cafe\u0301 in Berlin", "Frank studies \ufb01nance in 東京")]
    new.close()
    return ids


def found(repo, text):
    return {i.node_id for i in repo.search(text)}


@pytest.mark.parametrize("analysis", ["simple", "unicode"])
def test_mixed_repository_is_searchable_from_both_kinds_of_handle(tmp_path, analysis):
    path = str(tmp_path / "mixed.vesk")
    alice, bob, dave, erin, frank = mixed_repository(path)
    repo = pyvesk.Repo.open(path, lexical=True, analysis=analysis)
    assert found(repo, "berlin") == {alice, erin}
    assert found(repo, "caf\u00e9") == {bob, erin}
    assert found(repo, "finance") == {frank}
    assert found(repo, "東京") == {frank}  # the old node holds "東京都" as one word
    # A simple handle rewriting a moved node keeps it moved.
    repo.update_node("t", "m", frank, summary="Frank studies \ufb01nance in 東京 and Osaka")
    assert found(repo, "東京") == {frank}


def test_reindex_moves_the_repository_and_keeps_results(tmp_path):
    path = str(tmp_path / "mixed.vesk")
    alice, bob, dave, erin, frank = mixed_repository(path)
    repo = pyvesk.Repo.open(path, lexical=True, analysis="unicode")
    before = {q: found(repo, q) for q in ("berlin", "alice", "finance")}
    calls = []
    ops = len(repo.log())
    assert repo.reindex_lexical("t", batch=2, progress=lambda d, t: calls.append((d, t))) == 3
    assert calls == [(2, 3), (3, 3)]
    assert len(repo.log()) == ops + 2  # one commit per batch
    assert {q: found(repo, q) for q in before} == before
    assert found(repo, "東京") == {dave, frank}
    assert found(repo, "cafe\u0301") == {bob, erin}
    assert repo.reindex_lexical("t") == 0  # nothing left
    # And back: the simple analysis again.
    assert repo.reindex_lexical("t", analysis="simple") == 5
    assert found(repo, "東京") == {frank}  # a word of its own only in Frank's text


def test_reindex_interrupted_keeps_its_batches_and_finishes_later(tmp_path):
    path = str(tmp_path / "mixed.vesk")
    alice, bob, dave, erin, frank = mixed_repository(path)
    repo = pyvesk.Repo.open(path, lexical=True)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        repo.reindex_lexical("t", batch=1, progress=stop)
    assert repo.reindex_lexical("t") == 2


def test_reindex_keeps_embeddings():
    def embed(texts):
        return [[1.0, float(len(t))] for t in texts]

    repo = pyvesk.Repo.open(":memory:", embedder=("toy", embed), lexical=True)
    nid = repo.commit_node("t", "m", "Memory", "Dave moved to 東京都")
    assert repo.reindex_lexical("t") == 1
    got = repo.search("東京")
    assert got.items[0].node_id == nid
    assert got.items[0].lanes.keys() == {"vector", "sparse"}


@pytest.mark.parametrize("open_kwargs, kwargs, error, match", [
    (dict(), dict(), ValueError, "no lexical lane"),
    (dict(lexical=True), dict(batch=0), ValueError, "argument 'batch': must be at least 1"),
    (dict(lexical=True), dict(analysis="icu"), ValueError, "argument 'analysis'"),
    (dict(lexical=True), dict(progress=3), TypeError, "progress"),
])
def test_reindex_argument_errors(open_kwargs, kwargs, error, match):
    repo = pyvesk.Repo.open(":memory:", **open_kwargs)
    repo.commit_node("t", "m", "Memory", "text")
    with pytest.raises(error, match=match):
        repo.reindex_lexical("t", **kwargs)
