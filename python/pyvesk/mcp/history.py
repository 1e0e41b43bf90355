"""The history tools: the operation log, reads as of a past operation or time, the
changes since one, one entity's history, and undo of the client's last operations.

Times are ISO 8601 text (a time without an offset is UTC) or microseconds since the
epoch; operations are the ids `list_operations` shows.
"""

from __future__ import annotations

import datetime as dt

import pyvesk

from .graph import (ENTITY, KIND, GraphReader, NameIndex, ToolError, not_found,
                    props_lookup, relation_json)


def iso_time(micros: int) -> str:
    moment = dt.datetime.fromtimestamp(micros / 1e6, tz=dt.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_time(text: str) -> int:
    """Microseconds since the epoch of an ISO 8601 time; ToolError when malformed."""
    try:
        moment = dt.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z")
                                           else text)
    except ValueError:
        raise ToolError(f"time {text!r} is not an ISO 8601 time "
                        "(such as 2026-12-13T10:00:00Z)") from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=dt.timezone.utc)
    delta = moment - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    return delta // dt.timedelta(microseconds=1)


def pinned(repo: pyvesk.Repo, args: dict) -> pyvesk.Repo:
    """The handle of the state named by the arguments `operation` or `time`."""
    if ("operation" in args) == ("time" in args):
        raise ToolError("give exactly one of 'operation' and 'time'")
    if "operation" in args:
        try:
            return repo.at(args["operation"])
        except (ValueError, pyvesk.VeskError) as error:
            raise ToolError(f"unknown operation {args['operation']!r}: {error}") from None
    micros = parse_time(args["time"])
    try:
        return repo.at(time=micros)
    except (ValueError, pyvesk.VeskError):
        return repo.at(_root(repo))


def _root(repo: pyvesk.Repo) -> str:
    return repo.log()[-1]["op_id"]


def past_reader(repo: pyvesk.Repo, args: dict) -> GraphReader:
    state = pinned(repo, args)
    return GraphReader(state, props_lookup(state))


def list_operations(repo: pyvesk.Repo, limit: int) -> dict:
    return {"operations": [
        {"operation": e["op_id"], "time": iso_time(e["time"]), "author": e["author"],
         "tool": e["message"]} for e in repo.log(limit)]}


def _entity_state(reader: GraphReader, id_: str):
    """(observations by node id, relations by edge id, entity) of one entity at
    `reader`'s state; empty when it is absent there."""
    found = reader.entities([id_])
    if not found:
        return {}, {}, None
    entity = found[0]
    names = reader.names_of(i for r in entity.relations for i in (r["src"], r["dst"]))
    observations = {o["node_id"]: o["summary"] or "" for o in entity.observations}
    relations = {r["edge_id"]: relation_json(r, names) for r in entity.relations
                 if r["src"] in names and r["dst"] in names}
    return observations, relations, entity


def _compare(before, after) -> dict:
    (obs_a, rel_a, _), (obs_b, rel_b, _) = before, after
    return {
        "observationsAdded": [t for i, t in obs_b.items() if i not in obs_a],
        "observationsRemoved": [t for i, t in obs_a.items() if i not in obs_b],
        "relationsAdded": [r for i, r in rel_b.items() if i not in rel_a],
        "relationsRemoved": [r for i, r in rel_a.items() if i not in rel_b],
    }


def entity_history(repo: pyvesk.Repo, index: NameIndex, name: str, limit: int) -> dict:
    """The operations that changed one entity, newest first, each with what it added
    and removed. Each version is compared with the one before it (the entity node gets
    a new version whenever its observations or relations change)."""
    id_ = index.by_name.get(name)
    if id_ is None:
        raise not_found(name)
    versions = repo.history(id_, limit + 1)
    states = [_entity_state(GraphReader(repo.at(v["op_id"]), index.by_name.get), id_)
              for v in versions]
    out = []
    for i, version in enumerate(versions[:limit]):
        before = states[i + 1] if i + 1 < len(states) else ({}, {}, None)
        entry = {"operation": version["op_id"], "time": iso_time(version["time"]),
                 "author": version["author"], "tool": version["message"],
                 "event": {"add": "created", "update": "changed",
                           "delete": "deleted"}[version["event"]]}
        entry.update(_compare(before, states[i]))
        out.append(entry)
    return {"entityName": name, "history": out}


def changes_since(repo: pyvesk.Repo, args: dict) -> dict:
    """What the tools changed between a past state and now, per entity."""
    old = pinned(repo, args)
    change = repo.diff(old.op_id())
    old_reader = GraphReader(old, props_lookup(old))
    new_reader = GraphReader(repo, props_lookup(repo))
    entity_ids = set()
    for reader, ids in ((old_reader, change["removed"] + change["changed"]),
                        (new_reader, change["added"] + change["changed"])):
        for node in reader.repo.get_many(ids):
            if node is not None and node["props"].get(KIND) == ENTITY:
                entity_ids.add(node["node_id"])
    added, removed, observations_added, observations_removed = [], [], [], []
    relations_added: dict[tuple, dict] = {}
    relations_removed: dict[tuple, dict] = {}
    for id_ in sorted(entity_ids):
        before, after = _entity_state(old_reader, id_), _entity_state(new_reader, id_)
        name = (after[2] or before[2]).name
        if before[2] is None:
            added.append(name)
        if after[2] is None:
            removed.append(name)
        diff = _compare(before, after)
        if diff["observationsAdded"]:
            observations_added.append({"entityName": name,
                                       "contents": diff["observationsAdded"]})
        if diff["observationsRemoved"]:
            observations_removed.append({"entityName": name,
                                         "contents": diff["observationsRemoved"]})
        for r in diff["relationsAdded"]:
            relations_added[tuple(r.values())] = r
        for r in diff["relationsRemoved"]:
            relations_removed[tuple(r.values())] = r
    return {
        "since": {"operation": old.op_id()},
        "entitiesAdded": added, "entitiesRemoved": removed,
        "observationsAdded": observations_added,
        "observationsRemoved": observations_removed,
        "relationsAdded": list(relations_added.values()),
        "relationsRemoved": list(relations_removed.values()),
    }


def undo(repo: pyvesk.Repo, author: str, count: int) -> dict:
    """Commits the memory as it was before this client's last `count` operations.
    They must be the newest operations of the memory: when another client wrote after
    them, nothing is undone (its writes would be undone too)."""
    entries = repo.log(count + 1)
    if len(entries) <= count:
        raise ToolError(f"the memory has only {len(entries) - 1} operation(s) after its "
                        "creation; nothing was undone")
    undone = entries[:count]
    for entry in undone:
        if entry["author"] != author or len(entry["parents"]) != 1 or entry["message"] is None:
            raise ToolError(
                f"cannot undo the last {count} operation(s) of {author!r}: the newest "
                f"operations include {entry['op_id']} ({entry['message'] or 'a merge'}) "
                f"by {entry['author']!r}; nothing was undone")
    target = undone[-1]["parents"][0]
    op = repo.revert(author, "undo", target)
    return {"undone": [{"operation": e["op_id"], "tool": e["message"]} for e in undone],
            "restored": target, "operation": op}
