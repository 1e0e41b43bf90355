"""The MCP server's tools over a repository: the common knowledge-graph set, the
history tools, read-only serving and large inputs."""

import datetime
import time

import pytest

from mcp_helpers import Client

PEOPLE = [
    {"name": "Alice", "entityType": "person", "observations": ["lives in Berlin", "likes ramen"]},
    {"name": "Bob", "entityType": "person", "observations": ["runs a bakery"]},
    {"name": "Berlin", "entityType": "city", "observations": []},
    {"name": "Carol", "entityType": "engineer", "observations": ["Berliner by choice"]},
]


@pytest.fixture
def client():
    c = Client()
    c.call("create_entities", entities=PEOPLE)
    c.call("create_relations", relations=[
        {"from": "Alice", "to": "Berlin", "relationType": "lives_in"},
        {"from": "Bob", "to": "Alice", "relationType": "knows"}])
    return c


def names(graph):
    return sorted(e["name"] for e in graph["entities"])


def test_each_write_is_one_commit_by_the_client_named_after_the_tool(client):
    log = client.repo.log()
    assert [(e["author"], e["message"]) for e in log[:2]] == [
        ("tester", "create_relations"), ("tester", "create_entities")]
    before = client.repo.op_id()
    assert client.call("create_entities", entities=PEOPLE[:1]) == {"entities": []}
    assert client.call("create_relations", relations=[
        {"from": "Alice", "to": "Berlin", "relationType": "lives_in"}]) == {"relations": []}
    assert client.repo.op_id() == before  # nothing to write: no commit


@pytest.mark.parametrize("tool, arguments", [
    ("add_observations", {"observations": [{"entityName": "Alice", "contents": ["new"]},
                                           {"entityName": "Nobody", "contents": ["x"]}]}),
    ("create_relations", {"relations": [{"from": "Alice", "to": "Bob", "relationType": "knows"},
                                        {"from": "Nobody", "to": "Bob", "relationType": "x"}]}),
])
def test_an_unknown_entity_fails_the_whole_call(client, tool, arguments):
    before = client.repo.op_id()
    assert client.fail(tool, **arguments) == "Entity with name Nobody not found"
    assert client.repo.op_id() == before
    assert client.call("open_nodes", names=["Alice"])["entities"][0]["observations"] == [
        "lives in Berlin", "likes ramen"]


def test_add_observations_skips_texts_the_entity_has(client):
    out = client.call("add_observations", observations=[
        {"entityName": "Bob", "contents": ["runs a bakery", "bakes rye", "bakes rye"]},
        {"entityName": "Bob", "contents": ["sells cake"]}])
    assert out == {"results": [{"entityName": "Bob", "addedObservations": ["bakes rye"]},
                               {"entityName": "Bob", "addedObservations": ["sells cake"]}]}
    bob = client.call("open_nodes", names=["Bob"])["entities"][0]
    assert bob["observations"] == ["runs a bakery", "bakes rye", "sells cake"]


def test_open_nodes_gives_relations_with_at_least_one_end_among_them(client):
    graph = client.call("open_nodes", names=["Berlin", "Nobody"])
    assert names(graph) == ["Berlin"]
    assert graph["relations"] == [{"from": "Alice", "to": "Berlin", "relationType": "lives_in"}]


@pytest.mark.parametrize("query, found", [
    ("berlin", ["Alice", "Berlin", "Carol"]),  # name, observation; "Berliner" by stem
    ("BERLIN", ["Alice", "Berlin", "Carol"]),
    ("person", ["Alice", "Bob"]),          # the type
    ("bakeries", ["Bob"]),                 # by stem
    ("zebra xylophone", []),
    ("", []),
])
def test_search_nodes_finds_names_types_and_observations(client, query, found):
    assert names(client.call("search_nodes", query=query)) == found


def test_search_nodes_ranks_whole_word_hits_first_and_respects_limit(client):
    found = [e["name"] for e in client.call("search_nodes", query="Berlin")["entities"]]
    assert found == ["Berlin", "Alice", "Carol"]  # the exact name, whole word, stem
    client.call("create_entities", entities=[
        {"name": f"Note {i}", "entityType": "note", "observations": [f"ramen place {i}"]}
        for i in range(30)])
    graph = client.call("search_nodes", query="likes ramen", limit=5)
    assert graph["entities"][0]["name"] == "Alice"
    assert len(graph["entities"]) == 5
    exact = client.call("search_nodes", query="Note 7", limit=1)
    assert names(exact) == ["Note 7"]


def test_delete_entities_takes_observations_and_relations_along(client):
    nodes_before = len(client.repo.nodes())
    client.call("delete_entities", entityNames=["Alice", "Nobody"])
    graph = client.call("read_graph")
    assert names(graph) == ["Berlin", "Bob", "Carol"]
    assert graph["relations"] == []
    assert len(client.repo.nodes()) == nodes_before - 3
    assert client.call("search_nodes", query="ramen")["entities"] == []


def test_delete_observations_and_relations(client):
    done = client.call("delete_observations", deletions=[
        {"entityName": "Alice", "observations": ["likes ramen", "not there"]},
        {"entityName": "Nobody", "observations": ["x"]}])
    assert done["success"] is True
    client.call("delete_relations", relations=[
        {"from": "Bob", "to": "Alice", "relationType": "knows"},
        {"from": "Alice", "to": "Bob", "relationType": "knows"}])
    graph = client.call("open_nodes", names=["Alice"])
    assert graph["entities"][0]["observations"] == ["lives in Berlin"]
    assert graph["relations"] == [{"from": "Alice", "to": "Berlin", "relationType": "lives_in"}]


def test_entity_history_names_each_change_with_who_and_which_tool(client):
    other = Client("other", repo=client.repo)
    other.call("add_observations", observations=[{"entityName": "Alice", "contents": ["cycles"]}])
    client.call("delete_relations", relations=[
        {"from": "Alice", "to": "Berlin", "relationType": "lives_in"}])
    history = client.call("entity_history", entityName="Alice")["history"]
    assert [(h["tool"], h["author"], h["event"]) for h in history] == [
        ("delete_relations", "tester", "changed"), ("add_observations", "other", "changed"),
        ("create_relations", "tester", "changed"), ("create_entities", "tester", "created")]
    assert history[0]["relationsRemoved"] == [
        {"from": "Alice", "to": "Berlin", "relationType": "lives_in"}]
    assert history[1]["observationsAdded"] == ["cycles"]
    assert history[3]["observationsAdded"] == ["lives in Berlin", "likes ramen"]
    assert client.fail("entity_history", entityName="Nobody") == "Entity with name Nobody not found"


def test_reads_as_of_a_time_and_changes_since(client):
    time.sleep(0.01)
    then = datetime.datetime.now(datetime.timezone.utc).isoformat()
    time.sleep(0.01)
    client.call("add_observations", observations=[{"entityName": "Bob", "contents": ["sells rye"]}])
    client.call("delete_entities", entityNames=["Carol"])
    assert client.call("search_nodes_as_of", query="rye", time=then)["entities"] == []
    assert names(client.call("search_nodes_as_of", query="choice", time=then)) == ["Carol"]
    assert client.call("search_nodes", query="choice")["entities"] == []
    assert names(client.call("open_nodes_as_of", names=["Carol"], time=then)) == ["Carol"]
    changes = client.call("changes_since", time=then)
    assert changes["entitiesRemoved"] == ["Carol"]
    assert changes["observationsAdded"] == [{"entityName": "Bob", "contents": ["sells rye"]}]
    assert changes["observationsRemoved"] == [{"entityName": "Carol",
                                               "contents": ["Berliner by choice"]}]
    everything = client.call("changes_since", time="1970-01-01T00:00:00Z")
    assert sorted(everything["entitiesAdded"]) == ["Alice", "Berlin", "Bob"]


@pytest.mark.parametrize("arguments, text", [
    ({"query": "x"}, "exactly one of"),
    ({"query": "x", "time": "soon"}, "ISO 8601"),
    ({"query": "x", "operation": "nope"}, "unknown operation"),
])
def test_past_reads_explain_a_bad_point_in_time(client, arguments, text):
    assert text in client.fail("search_nodes_as_of", **arguments)


def test_undo_reverts_this_clients_last_operations_only(client):
    client.call("delete_entities", entityNames=["Alice"])
    out = client.call("undo", count=1)
    assert [u["tool"] for u in out["undone"]] == ["delete_entities"]
    assert names(client.call("open_nodes", names=["Alice"])) == ["Alice"]
    assert client.repo.log(1)[0]["message"] == "undo"
    other = Client("other", repo=client.repo)
    other.call("create_entities", entities=[{"name": "Dan", "entityType": "person",
                                             "observations": []}])
    before = client.repo.op_id()
    assert "'other'" in client.fail("undo", count=1)
    assert client.repo.op_id() == before


def test_readonly_lists_and_runs_only_reads(client):
    reader = Client(readonly=True, repo=client.repo)
    listed = {t["name"] for t in reader.send("tools/list")["result"]["tools"]}
    assert "read_graph" in listed and "create_entities" not in listed and "undo" not in listed
    assert "read-only" in reader.fail("create_entities", entities=[])
    assert names(reader.call("search_nodes", query="ramen")) == ["Alice"]


def test_large_inputs_a_10_mb_observation_and_10000_entities_in_one_call():
    c = Client()
    big = "word " * (2 * 1024 * 1024)
    c.call("create_entities", entities=[{"name": "Big", "entityType": "blob",
                                         "observations": [big]}])
    assert c.call("open_nodes", names=["Big"])["entities"][0]["observations"] == [big]
    many = [{"name": f"e{i}", "entityType": "t", "observations": [f"fact {i}"]}
            for i in range(10_000)]
    assert len(c.call("create_entities", entities=many)["entities"]) == 10_000
    assert c.repo.log(1)[0]["message"] == "create_entities"
    assert names(c.call("search_nodes", query="e9999")) == ["e9999"]
