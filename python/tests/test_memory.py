"""pyvesk.Memory: the everyday jobs of an agent's memory on each kind of target, filters
pushed into the lanes, relevance thresholds, undo of one memory, reads of the past,
expiry and argument errors."""

import datetime as dt
import time

import pytest

import pyvesk

UTC = dt.timezone.utc
WORDS = ("berlin", "paris", "ramen", "sushi", "tennis", "chess")


def embed(texts):
    """A toy model: one dimension per known word, plus a small constant one."""
    return [[float(w in t.lower()) for w in WORDS] + [0.05] for t in texts]


@pytest.mark.parametrize("embedder", [None, embed], ids=["lexical", "hybrid"])
def test_everyday_jobs(target, embedder):
    with pyvesk.Memory(target, embedder=embedder) as mem:
        alice = mem.add("Alice lives in Berlin", user_id="alice", metadata={"topic": "home"})
        mem.add("Alice likes ramen", user_id="alice", metadata={"topic": "food"})
        bob = mem.add("Bob lives in Berlin", user_id="bob")

        got = mem.get(alice)
        assert (got["memory"], got["user_id"], got["metadata"]) == (
            "Alice lives in Berlin", "alice", {"topic": "home"})
        assert got["created_at"].tzinfo is not None and got["updated_at"] == got["created_at"]
        assert [m["memory"] for m in mem.get_all(user_id="alice")] == [
            "Alice likes ramen", "Alice lives in Berlin"]

        hits = mem.search("who lives in berlin?", user_id="alice", threshold=0.3)
        assert [h["id"] for h in hits] == [alice]
        assert 0 < hits[0]["score"] <= 1

        updated = mem.update(alice, "Alice lives in Lisbon", metadata={"since": 2024})
        assert updated["metadata"] == {"topic": "home", "since": 2024}
        assert updated["user_id"] == "alice" and updated["updated_at"] > updated["created_at"]
        assert [h["event"] for h in mem.history(alice)] == ["update", "add"]
        assert mem.history(alice)[0]["previous"] == "Alice lives in Berlin"

        assert mem.undo(alice)["memory"] == "Alice lives in Berlin"
        assert mem.delete(bob) and mem.get(bob) is None and not mem.delete(bob)
        assert mem.undo(bob)["memory"] == "Bob lives in Berlin"
        assert mem.delete_all(user_id="alice") == 2
        assert [m["id"] for m in mem.get_all()] == [bob]


def test_search_scope_restricts_the_lanes():
    """A scope holding a small share of the memories still returns its best hit."""
    mem = pyvesk.Memory()
    with mem.repo.transaction("t", "fill") as tx:
        for i in range(300):
            tx.add_node("Memory", f"note {i} about berlin", {"user_id": "crowd"})
    mine = mem.add("I once visited berlin", user_id="me")
    assert [h["id"] for h in mem.search("berlin", user_id="me", limit=3)] == [mine]


@pytest.fixture
def filtered():
    mem = pyvesk.Memory()
    ids = {}
    for name, topic, stars in [("a", "travel", 1), ("b", "travel", 5), ("c", "food", 3),
                               ("d", "work", 4)]:
        ids[name] = mem.add(f"note {name} about berlin", user_id="u",
                            metadata={"topic": topic, "stars": stars})
    return mem, ids


@pytest.mark.parametrize("filters, expected", [
    ({"topic": "travel"}, "ab"),
    ({"topic": {"$in": ["food", "work"]}}, "cd"),
    ({"topic": {"$ne": "travel"}}, "cd"),
    ({"stars": {"$gt": 3}}, "bd"),
    ({"stars": {"$gte": 3, "$lt": 5}}, "cd"),
    ({"stars": {"$lte": 1}}, "a"),
    ({"$and": [{"topic": "travel"}, {"stars": {"$gt": 2}}]}, "b"),
    ({"$or": [{"topic": "food"}, {"stars": 5}]}, "bc"),
    ({"topic": {"$in": []}}, ""),
    ({"topic": "travel", "stars": "5"}, ""),
])
def test_filters(filtered, filters, expected):
    mem, ids = filtered
    want = sorted(ids[k] for k in expected)
    assert sorted(h["id"] for h in mem.search("berlin", user_id="u", filters=filters)) == want
    assert sorted(m["id"] for m in mem.get_all(user_id="u", filters=filters)) == want


def test_time_filters(filtered):
    mem, ids = filtered
    later = mem.add("note e about berlin", user_id="u")
    cut = mem.get(later)["created_at"]
    assert [h["id"] for h in mem.search("berlin", filters={"created_at": {"$gte": cut}})] == [
        later]
    assert later not in {m["id"] for m in mem.get_all(filters={"created_at": {"$lt": cut}})}
    mem.update(ids["a"], metadata={"stars": 2})
    touched = mem.get(ids["a"])["updated_at"]
    assert [m["id"] for m in mem.get_all(filters={"updated_at": {"$gte": touched}})] == [
        ids["a"]]


@pytest.mark.parametrize("filters, error, text", [
    ({"topic": {"$regex": "x"}}, ValueError, "$regex"),
    ({"$not": {"topic": "x"}}, ValueError, "$not"),
    ({"$or": []}, ValueError, "$or"),
    ({"created_at": {"$gt": 5}}, TypeError, "datetime"),
    ({"topic": {"$in": "travel"}}, TypeError, "$in"),
    ("topic=travel", TypeError, "dict"),
])
def test_bad_filters(filtered, filters, error, text):
    mem, _ = filtered
    with pytest.raises(error, match=text.replace("$", r"\$")):
        mem.search("berlin", filters=filters)


@pytest.mark.parametrize("embedder", [None, embed], ids=["lexical", "vector"])
def test_threshold_drops_an_unrelated_query(embedder):
    mem = pyvesk.Memory(embedder=embedder)
    mem.add("Alice lives in Berlin")
    mem.add("Bob plays tennis")
    assert mem.search("quantum chromodynamics lecture", threshold=0.3) == []
    [hit] = mem.search("who lives in berlin", threshold=0.3)
    assert hit["memory"] == "Alice lives in Berlin" and hit["score"] >= 0.3


def test_as_of_by_datetime_and_op_id():
    mem = pyvesk.Memory()
    mid = mem.add("Alice lives in Berlin", user_id="alice")
    op = mem.repo.op_id()
    time.sleep(0.002)
    between = dt.datetime.now(UTC)
    mem.update(mid, "Alice lives in Lisbon")
    mem.add("Alice likes chess", user_id="alice")
    for when in (between, op):
        past = mem.as_of(when)
        assert [m["memory"] for m in past.get_all(user_id="alice")] == ["Alice lives in Berlin"]
        with pytest.raises(pyvesk.VeskError):
            past.add("nope")
    with pytest.raises(ValueError, match="naive"):
        mem.as_of(dt.datetime.now())


def test_expiry():
    mem = pyvesk.Memory()
    short = mem.add("temporary code 1234", user_id="u", ttl=dt.timedelta(milliseconds=300))
    stays = mem.add("permanent code 5678", user_id="u")
    made = dt.datetime.now(UTC)
    assert mem.get(short) is not None
    time.sleep(0.35)
    assert mem.get(short) is None
    assert [m["id"] for m in mem.get_all(user_id="u")] == [stays]
    assert [h["id"] for h in mem.search("code", user_id="u")] == [stays]
    assert mem.repo.get(short) is not None  # still stored until the next write
    mem.add("another", user_id="u")
    assert mem.repo.get(short) is None
    assert short in {m["id"] for m in mem.as_of(made).get_all(user_id="u")}


def test_undo_of_add_deletes_and_unknown_raises():
    mem = pyvesk.Memory()
    mid = mem.add("a passing thought")
    other = mem.add("a lasting one")
    mem.repo.commit_edge("t", "link", other, mid, "ABOUT")
    assert mem.undo(mid) is None and mem.get(mid) is None
    # As every delete of the front end, undo removes the memory's edges too: a restore
    # of it later does not bring an edge back.
    mem.repo.restore_node("t", "back", mid, mem.repo.log()[1]["op_id"])
    assert mem.repo.edges(other) == []
    with pytest.raises(KeyError):
        mem.undo("0190a0c5-0000-7000-8000-000000000000")


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.add("x", metadata={"tags": ["a"]}), TypeError, "'tags'"),
    (lambda m: m.add("x", metadata={"n": 1 << 64}), ValueError, "64 bits"),
    (lambda m: m.add("x", metadata={"f": float("nan")}), ValueError, "finite"),
    (lambda m: m.add("x", metadata={"user_id": "a"}), ValueError, "scope"),
    (lambda m: m.add("x", metadata={"vesk:x": 1}), ValueError, "reserved"),
    (lambda m: m.add(""), ValueError, "empty"),
    (lambda m: m.add("x", user_id=5), TypeError, "user_id"),
    (lambda m: m.delete_all(), ValueError, "at least one"),
    (lambda m: m.search("x", threshold=2), ValueError, "threshold"),
    (lambda m: m.update("0190a0c5-0000-7000-8000-000000000000", "x"), KeyError, ""),
])
def test_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call(pyvesk.Memory())


def test_update_removes_metadata_with_none():
    mem = pyvesk.Memory()
    mid = mem.add("x", metadata={"a": 1, "b": True})
    assert mem.update(mid, metadata={"a": None, "c": 1.5})["metadata"] == {"b": True, "c": 1.5}


def test_close_releases_the_file(tmp_path):
    path = str(tmp_path / "m.vesk")
    with pyvesk.Memory(path) as mem:
        mid = mem.add("kept")
    with pytest.raises(pyvesk.VeskError, match="repository is closed"):
        mem.get(mid)
    with pyvesk.Memory(path) as again:
        assert again.get(mid)["memory"] == "kept"
