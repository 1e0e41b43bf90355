"""Moving a repository to a new embedding model: Repo.reembed commits batch by batch,
resumes after an interruption, picks up nodes rewritten while it ran, checks vectors as
every write does, and switches the handle's embedder; Memory.reembed and AsyncMemory
over it."""

import asyncio

import pytest

import pyvesk

WORDS = ("berlin", "paris", "ramen", "sushi")


def old_model(texts):
    return [[1.0, float(len(t))] for t in texts]


def new_model(texts):
    """One dimension per known word, plus a small constant one."""
    return [[float(w in t.lower()) for w in WORDS] + [0.05] for t in texts]


def fill(repo, n):
    texts = [f"note {i} about {WORDS[i % len(WORDS)]}" for i in range(n)]
    with repo.transaction("t", "fill") as tx:
        ids = [tx.add_node("Memory", text) for text in texts]
        tx.add_node("Memory")  # no summary: nothing to embed
    return ids


def test_interrupted_run_keeps_its_batches_and_a_second_run_finishes(target):
    repo = pyvesk.Repo.open(target, embedder=("old", old_model))
    ids = fill(repo, 25)
    calls = []

    def failing_second_call(texts):
        calls.append(len(texts))
        if len(calls) == 2:
            raise RuntimeError("model server down")
        return new_model(texts)

    with pytest.raises(RuntimeError, match="model server down"):
        repo.reembed("t", "new", failing_second_call, batch=10)
    embedded = [i for i in ids if "new" in repo.get(i)["embeddings"]]
    assert len(embedded) == 10
    assert [e["message"] for e in repo.log(1)] == ["reembed new"]

    # Not completed: text queries still use the old model.
    seen = []
    repo.search("berlin", limit=1)
    progress = []
    assert repo.reembed("t", "new", new_model, batch=10,
                        progress=lambda done, total: progress.append((done, total))) == 15
    assert progress == [(10, 15), (15, 15)]
    assert all(repo.get(i)["embeddings"] == ["new", "old"] for i in ids)
    assert repo.reembed("t", "new", new_model) == 0

    # Completed: the handle embeds queries and new nodes with the new model.
    def watching(texts):
        seen.extend(texts)
        return new_model(texts)

    repo.reembed("t", "new", watching)
    assert [h.summary for h in repo.search("sushi", limit=1)][0].endswith("sushi")
    assert seen == ["sushi"]
    later = repo.commit_node("t", "add", "Memory", "ramen in paris")
    assert repo.get(later)["embeddings"] == ["new"]
    repo.close()


def test_a_node_rewritten_while_its_batch_is_embedded_is_embedded_at_its_new_version():
    repo = pyvesk.Repo.open(":memory:")
    ids = fill(repo, 4)

    def rewriting(texts):
        if "note 0 about berlin" in texts:
            repo.update_node("other", "edit", ids[0], summary="note 0 about paris")
        return new_model(texts)

    assert repo.reembed("t", "new", rewriting) == 4
    assert repo.get(ids[0])["summary"] == "note 0 about paris"
    assert all(repo.get(i)["embeddings"] == ["new"] for i in ids)


@pytest.mark.parametrize("fn, kwargs, error, text", [
    (new_model, {"batch": 0}, ValueError, "'batch': must be at least 1"),
    (new_model, {"progress": 3}, TypeError, "'progress'"),
    (42, {}, TypeError, "'fn'"),
    (lambda texts: [[1.0, 2.0]] * len(texts), {}, ValueError, "length 2"),
    (lambda texts: [[float("inf")] * 5] * len(texts), {}, ValueError, "non-finite"),
    (lambda texts: [[]] * len(texts), {}, ValueError, ""),
], ids=["batch-0", "progress", "fn", "length", "inf", "empty"])
def test_bad_arguments_and_vectors_commit_nothing(fn, kwargs, error, text):
    repo = pyvesk.Repo.open(":memory:")
    fill(repo, 3)
    with repo.transaction("t", "first vector") as tx:  # the model's vectors have length 5
        tx.add_node("Memory", "one more note")
        tx.add_embedding_f32("new", new_model(["one more note"])[0])
    before = repo.op_id()
    with pytest.raises(error, match=text):
        repo.reembed("t", "new", fn, **kwargs)
    assert repo.op_id() == before


def test_readonly_and_pinned_handles_refuse(tmp_path):
    path = str(tmp_path / "r.vesk")
    writer = pyvesk.Repo.open(path)
    fill(writer, 2)
    with pytest.raises(pyvesk.VeskError, match="pinned"):
        writer.at(writer.op_id()).reembed("t", "new", new_model)
    writer.close()
    with pytest.raises(pyvesk.VeskError, match="readonly"):
        pyvesk.Repo.open(path, readonly=True).reembed("t", "new", new_model)


def test_memory_moves_to_a_new_model_and_searches_with_it(tmp_path):
    path = str(tmp_path / "m.vesk")
    with pyvesk.Memory(path, embedder=old_model) as mem:
        ann = mem.add("Ann lives in Berlin", user_id="ann")
        mem.add("Ann likes sushi", user_id="ann")
        with pytest.raises(ValueError, match="another name"):
            mem.reembed(old_model)
        assert mem.reembed(("words-v2", new_model)) == 2
        hits = mem.search("berlin", user_id="ann", threshold=0.5)
        assert [h["id"] for h in hits] == [ann] and hits[0]["score"] > 0.9
    with pyvesk.Memory(path, embedder=("words-v2", new_model)) as mem:
        assert mem.reembed(("words-v3", new_model)) == 2


def test_async_memory_reembeds_with_a_coroutine_embedder():
    async def embed(texts):
        await asyncio.sleep(0)
        return new_model(texts)

    async def main():
        async with pyvesk.AsyncMemory() as mem:
            await asyncio.gather(*(mem.add(f"fact {i} about paris", user_id="u")
                                   for i in range(12)))
            assert await mem.reembed(("words", embed), batch=5) == 12
            hits = await mem.search("paris", user_id="u", threshold=0.5)
            assert len(hits) == 10

    asyncio.run(main())
