"""The mutating tools of the common set over a repository head.

Each call checks everything first, then queues all its changes in one transaction and
commits them as one operation (author: the client's name, message: the tool's name),
so a call succeeds whole or changes nothing. A call that would change nothing commits
nothing.
"""

from __future__ import annotations

import pyvesk

from .graph import (ENTITY, KIND, NAME, OBSERVATION, OBSERVATION_EDGE, OBSERVATION_TYPE,
                    ORDER, OWNER, RELATION, REV, TYPE_KEY, TYPE_PROP, TYPES_NODE, GraphReader,
                    NameIndex, not_found, types_node)


class Writer:
    """Writes of one client on a repository head whose names `index` keeps."""

    def __init__(self, repo: pyvesk.Repo, index: NameIndex, author: str):
        self.repo = repo
        self.index = index
        self.author = author
        self.reader = GraphReader(repo, index.by_name.get)

    def _id(self, name: str) -> str:
        id_ = self.index.by_name.get(name)
        if id_ is None:
            raise not_found(name)
        return id_

    def _commit(self, message: str, queue) -> None:
        """Runs `queue(tx)` in a new transaction and commits it when it queued
        anything; then brings the name index up to date."""
        tx = self.repo.transaction(self.author, message)
        queue(tx)
        if tx.pending_count():
            tx.commit()
        self.index.sync(self.repo)

    @staticmethod
    def _touch(tx, entities) -> None:
        """A new version of each entity node, so its history shows this operation."""
        for entity in entities:
            props = dict(entity.node["props"])
            props[REV] = int(props.get(REV, 0)) + 1
            tx.update_node(entity.id, props=props)

    def _register_types(self, tx, types: set[str]) -> None:
        """Adds the entity types not yet listed to the types node (made when absent)."""
        new = {f"{TYPE_KEY}{t}": True for t in sorted(types - self.index.types)}
        if not new:
            return
        node = types_node(self.repo)
        if node is None:
            tx.add_node(TYPES_NODE, None, new)
        else:
            tx.update_node(node["node_id"], props={**node["props"], **new})

    @staticmethod
    def _add_observation(tx, entity_id: str, text: str, order: int) -> None:
        obs = tx.add_node(OBSERVATION_TYPE, text, {KIND: OBSERVATION, ORDER: order,
                                                   OWNER: entity_id})
        tx.add_edge(entity_id, obs, OBSERVATION_EDGE, {KIND: OBSERVATION})

    def create_entities(self, entities: list[dict]) -> dict:
        created, seen = [], set()
        for item in entities:
            name = item["name"]
            if name in seen or name in self.index.by_name:
                continue
            seen.add(name)
            created.append({"name": name, "entityType": item["entityType"],
                            "observations": list(dict.fromkeys(item["observations"]))})

        def queue(tx):
            self._register_types(tx, {item["entityType"] for item in created})
            for item in created:
                props = {KIND: ENTITY, NAME: item["name"], TYPE_PROP: item["entityType"],
                         REV: 0}
                id_ = tx.add_node(item["entityType"], item["name"], props)
                for order, text in enumerate(item["observations"]):
                    self._add_observation(tx, id_, text, order)

        self._commit("create_entities", queue)
        return {"entities": created}

    def create_relations(self, relations: list[dict]) -> dict:
        ids = {n: self._id(n) for r in relations for n in (r["from"], r["to"])}
        entities = {e.id: e for e in self.reader.entities(dict.fromkeys(ids.values()))}
        existing = {(e["src"], e["dst"], e["etype"]) for ent in entities.values()
                    for e in ent.relations}
        created, touched = [], {}
        for r in relations:
            key = (ids[r["from"]], ids[r["to"]], r["relationType"])
            if key in existing:
                continue
            existing.add(key)
            created.append((key, {"from": r["from"], "to": r["to"],
                                  "relationType": r["relationType"]}))
            for id_ in key[:2]:
                touched[id_] = entities[id_]

        def queue(tx):
            for (src, dst, etype), _ in created:
                tx.add_edge(src, dst, etype, {KIND: RELATION})
            self._touch(tx, touched.values())

        self._commit("create_relations", queue)
        return {"relations": [r for _, r in created]}

    def add_observations(self, observations: list[dict]) -> dict:
        ids = {item["entityName"]: self._id(item["entityName"]) for item in observations}
        entities = {e.id: e for e in self.reader.entities(dict.fromkeys(ids.values()))}
        known = {id_: {o["summary"] or "" for o in e.observations}
                 for id_, e in entities.items()}
        next_order = {id_: max((o["props"].get(ORDER, 0) for o in e.observations),
                               default=-1) + 1 for id_, e in entities.items()}
        results, planned = [], []
        for item in observations:
            id_ = ids[item["entityName"]]
            added = []
            for text in item["contents"]:
                if text in known[id_]:
                    continue
                known[id_].add(text)
                added.append(text)
                planned.append((id_, text, next_order[id_]))
                next_order[id_] += 1
            results.append({"entityName": item["entityName"], "addedObservations": added})

        def queue(tx):
            for id_, text, order in planned:
                self._add_observation(tx, id_, text, order)
            self._touch(tx, [entities[i] for i in dict.fromkeys(p[0] for p in planned)])

        self._commit("add_observations", queue)
        return {"results": results}

    def delete_entities(self, names: list[str]) -> dict:
        ids = [self.index.by_name[n] for n in dict.fromkeys(names) if n in self.index.by_name]
        entities = self.reader.entities(ids)
        gone = {e.id for e in entities}
        neighbours = {other for e in entities for r in e.relations
                      for other in (r["src"], r["dst"]) if other not in gone}

        def queue(tx):
            for entity in entities:
                for obs in entity.observations:
                    tx.delete_node(obs["node_id"])
                tx.delete_node(entity.id)
            self._touch(tx, self.reader.entities(neighbours))

        self._commit("delete_entities", queue)
        return {"success": True, "message": "Entities deleted successfully"}

    def delete_observations(self, deletions: list[dict]) -> dict:
        ids = [self.index.by_name[d["entityName"]] for d in deletions
               if d["entityName"] in self.index.by_name]
        entities = {e.id: e for e in self.reader.entities(dict.fromkeys(ids))}
        doomed: dict[str, set[str]] = {}
        for d in deletions:
            id_ = self.index.by_name.get(d["entityName"])
            if id_ in entities:
                doomed.setdefault(id_, set()).update(d["observations"])

        def queue(tx):
            touched = []
            for id_, texts in doomed.items():
                hit = [o for o in entities[id_].observations if (o["summary"] or "") in texts]
                for obs in hit:
                    tx.delete_node(obs["node_id"])
                if hit:
                    touched.append(entities[id_])
            self._touch(tx, touched)

        self._commit("delete_observations", queue)
        return {"success": True, "message": "Observations deleted successfully"}

    def delete_relations(self, relations: list[dict]) -> dict:
        wanted = set()
        for r in relations:
            src, dst = self.index.by_name.get(r["from"]), self.index.by_name.get(r["to"])
            if src is not None and dst is not None:
                wanted.add((src, dst, r["relationType"]))
        entities = {e.id: e for e in self.reader.entities({s for s, _, _ in wanted})}

        def queue(tx):
            touched = {}
            for entity in entities.values():
                for edge in entity.relations:
                    key = (edge["src"], edge["dst"], edge["etype"])
                    if edge["src"] == entity.id and key in wanted:
                        tx.remove_edge(edge["edge_id"])
                        touched[edge["src"]] = touched[edge["dst"]] = True
            self._touch(tx, self.reader.entities(touched))

        self._commit("delete_relations", queue)
        return {"success": True, "message": "Relations deleted successfully"}
