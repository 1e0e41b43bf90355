"""Repo.open(target, *, typed=True): targets, the typed option and how a handle's
options reach its transactions; Repo.open_or_init and Repo.init_memory take no options."""

import inspect

import pytest

from pyvesk import Repo, VeskError

NO_SELECTORS = "repo: retrieve: no filters or rankers configured"


@pytest.fixture(params=["memory", "file"])
def target(request, tmp_path):
    return ":memory:" if request.param == "memory" else str(tmp_path / "repo.vesk")


def commit_person_and_memory(repo):
    person = repo.commit_node("a", "m", "Person", "p")
    with repo.transaction("a", "m") as tx:
        memory = tx.add_node("Memory", "m")
        tx.add_embedding_f32("e", [1.0, 0.0])
    return person, memory


@pytest.mark.parametrize("kwargs, typed", [({}, True), ({"typed": True}, True),
                                            ({"typed": None}, True), ({"typed": False}, False)])
def test_typed_keeps_types_and_honours_labels(target, kwargs, typed):
    repo = Repo.open(target, **kwargs)
    person, memory = commit_person_and_memory(repo)
    types = {r["node_id"]: r["ntype"] for r in repo.query()}
    assert types == ({person: "Person", memory: "Memory"} if typed
                     else {person: "Node", memory: "Node"})
    labelled = {r["node_id"] for r in repo.query(label="Person")}
    assert labelled == ({person} if typed else {person, memory})
    if typed:
        assert [i.node_id for i in repo.retrieve(label="Memory")] == [memory]
        assert [i.ntype for i in repo.retrieve(vector=[1, 0], model="e", label="Person")] == []
    else:
        with pytest.raises(ValueError, match="^" + NO_SELECTORS):
            repo.retrieve(label="Memory")


def test_untyped_handle_still_follows_the_switch(bench):
    repo = Repo.open(":memory:", typed=False)
    bench(True)
    node = repo.commit_node("a", "m", "Person")
    assert repo.query(label="Person")[0]["node_id"] == node


def test_options_are_per_handle(tmp_path):
    path = str(tmp_path / "repo.vesk")
    typed = Repo.open(path)
    node = typed.commit_node("a", "m", "Person")
    del typed
    legacy = Repo.open_or_init(path)
    # The stored type stays; a handle of Repo.open_or_init ignores labels.
    assert [r["ntype"] for r in legacy.query()] == ["Person"]
    legacy.commit_node("a", "m", "Person")
    assert len(legacy.query(label="Person")) == 2
    del legacy
    reopened = Repo.open(path)
    assert [r["node_id"] for r in reopened.query(label="Person")] == [node]


def test_no_banner(target, capfd):
    repo = Repo.open(target)
    repo.commit_node("a", "m", "Person")
    repo.query(label="Person")
    assert capfd.readouterr() == ("", "")


def test_memory_targets_are_fresh_and_files_persist(tmp_path):
    a, b = Repo.open(":memory:"), Repo.open(":memory:")
    a.commit_node("a", "m", "Person")
    assert b.head_commit_cid() is None
    path = str(tmp_path / "repo.vesk")
    first = Repo.open(path)
    first.commit_node("a", "m", "Person")
    op = first.op_id()
    del first
    assert Repo.open(path).op_id() == op
    assert Repo.open_or_init(path).op_id() == op


@pytest.mark.parametrize("call, exc, match", [
    (lambda: Repo.open(), TypeError, "target"),
    (lambda: Repo.open(1), TypeError, "argument 'target'"),
    (lambda: Repo.open(b":memory:"), TypeError, "argument 'target'"),
    (lambda: Repo.open(":memory:", typed=1), TypeError, "argument 'typed'"),
    (lambda: Repo.open(":memory:", typed="yes"), TypeError, "argument 'typed'"),
    (lambda: Repo.open(":memory:", True), TypeError, ""),      # typed is keyword-only
    (lambda: Repo.open(":memory:", typo=True), TypeError, "typo"),
])
def test_bad_arguments(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_unopenable_file_raises_like_open_or_init(tmp_path):
    path = tmp_path / "garbage.vesk"
    path.write_bytes(b"not a repository file" * 512)
    with pytest.raises(VeskError) as legacy:
        Repo.open_or_init(str(path))
    with pytest.raises(VeskError) as new:
        Repo.open(str(path))
    assert str(new.value) == str(legacy.value)


@pytest.mark.parametrize("missing", ["folder", "folder/and/below"])
def test_open_creates_the_file_but_never_a_missing_folder(tmp_path, missing):
    folder = tmp_path / missing
    with pytest.raises(VeskError) as info:
        Repo.open(str(folder / "repo.vesk"))
    assert str(info.value) == (f"store: io: folder not found: {folder} "
                               "(Repo.open creates only the repository file)")
    assert not (tmp_path / "folder").exists()
    folder.mkdir(parents=True)
    Repo.open(str(folder / "repo.vesk")).commit_node("a", "m", "Memory", "kept")
    assert (folder / "repo.vesk").is_file()
    # Repo.open_or_init creates the folders.
    Repo.open_or_init(str(tmp_path / "older" / "repo.vesk"))
    assert (tmp_path / "older" / "repo.vesk").is_file()


def test_signature_and_doc():
    assert Repo.open.__text_signature__ == (
        '(target, *, typed=True, embedder=None, lexical=False, sync="auto", '
        'readonly=False, timestamps=False, analysis="simple", ann_threshold=200000)')
    assert Repo.open.__doc__.startswith("Open a repository.")
    assert list(inspect.signature(Repo.open).parameters) == [
        "target", "typed", "embedder", "lexical", "sync", "readonly", "timestamps", "analysis",
        "ann_threshold"]
