"""The knowledge graph of the MCP tools, mapped onto a pyvesk repository.

An entity is a node of type ``entityType`` whose summary is its name; each observation
is a node of its own (type "Observation", summary the text), linked from its entity by
an edge of type "has_observation", so it is ranked, versioned and deleted on its own
(it also names its entity in the property ``vesk:mcp_of``, so a search hit finds its
entity without an edge lookup); a relation is an edge ``from -> to`` of type
``relationType``. What kind of object a
node or edge is sits in the property ``vesk:mcp`` ("entity", "observation",
"relation"); properties named ``vesk:...`` are not indexed for the lexical lane, so
only names, types (the text property ``entityType``) and observations are searched.

Every write through these tools also bumps the property ``vesk:mcp_rev`` of each entity
whose observations or relations it changed, so the entity node's own versions
(`Repo.history`) are exactly the operations that changed the entity.

The entity types in use are listed on one node of type ``vesk:mcp_types``, so the
entities are listed type by type through the label index. Names are looked up in a
`NameIndex` kept in memory beside the head (built once when the server opens the
repository, then kept current from diffs, so a lookup costs the same at any size);
pinned past states are asked through the property index instead.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable

import pyvesk

KIND = "vesk:mcp"
NAME = "vesk:mcp_name"
ORDER = "vesk:mcp_order"
REV = "vesk:mcp_rev"
OWNER = "vesk:mcp_of"
TYPE_PROP = "entityType"
OBSERVATION_TYPE = "Observation"
OBSERVATION_EDGE = "has_observation"
# The node listing the entity types in use, one property "vesk:type:<entityType>" each,
# so the entities can be listed through the label index instead of a walk of all nodes.
TYPES_NODE = "vesk:mcp_types"
TYPE_KEY = "vesk:type:"
ENTITY, OBSERVATION, RELATION = "entity", "observation", "relation"


class ToolError(Exception):
    """A tool's failure, shown to the client as a result with ``isError: true``."""


def not_found(name: str) -> ToolError:
    return ToolError(f"Entity with name {name} not found")


def types_node(repo: pyvesk.Repo) -> dict | None:
    found = repo.nodes(ntype=TYPES_NODE, limit=1)
    return found[0] if found else None


def entity_types(repo: pyvesk.Repo) -> list[str]:
    types = set()
    for node in repo.nodes(ntype=TYPES_NODE):
        types.update(k[len(TYPE_KEY):] for k in node["props"] if k.startswith(TYPE_KEY))
    return sorted(types)


def entity_nodes(repo: pyvesk.Repo) -> list[dict]:
    """Every entity node, type by type through the label index."""
    out: list[dict] = []
    for entity_type in entity_types(repo):
        out += repo.nodes(ntype=entity_type, where={KIND: ENTITY})
    return out


class NameIndex:
    """Entity name -> node id (and back) of one repository's current head."""

    def __init__(self, repo: pyvesk.Repo):
        self.by_name: dict[str, str] = {}
        self.by_id: dict[str, str] = {}
        for node in entity_nodes(repo):
            self._add(node)
        self.types = set(entity_types(repo))
        self.op = repo.op_id()

    def _add(self, node: dict) -> None:
        name = node["props"].get(NAME)
        if isinstance(name, str) and name not in self.by_name:
            self.by_name[name] = node["node_id"]
            self.by_id[node["node_id"]] = name

    def sync(self, repo: pyvesk.Repo) -> None:
        """Brings the index to the repository's current operation: reads only the
        nodes added and removed since the operation it was last brought to."""
        op = repo.op_id()
        if op == self.op:
            return
        change = repo.diff(self.op, op)
        for id_ in change["removed"]:
            name = self.by_id.pop(id_, None)
            if name is not None and self.by_name.get(name) == id_:
                del self.by_name[name]
        for node in repo.get_many(change["added"]):
            if node is not None and node["props"].get(KIND) == ENTITY:
                self._add(node)
        self.types = set(entity_types(repo))
        self.op = op


def props_lookup(repo: pyvesk.Repo) -> Callable[[str], str | None]:
    """Name lookup for a pinned past state, through the property index."""

    def lookup(name: str) -> str | None:
        hits = repo.search(where={NAME: name}, limit=8)
        return min((h.node_id for h in hits), default=None)

    return lookup


class Entity:
    """One entity read whole: its node, observations (in the order added) and the
    relation edges at it."""

    def __init__(self, node: dict, observations: list[dict], relations: list[dict]):
        self.id = node["node_id"]
        self.node = node
        self.name = node["props"].get(NAME, node["summary"] or "")
        self.entity_type = node["props"].get(TYPE_PROP, node["ntype"])
        self.observations = observations  # node dicts, in ORDER
        self.relations = relations  # edge dicts

    def as_json(self) -> dict:
        return {"name": self.name, "entityType": self.entity_type,
                "observations": [o["summary"] or "" for o in self.observations]}


class GraphReader:
    """The graph reads of the tools over one repository handle (the head, or a state
    pinned by `Repo.at`), with `lookup` mapping a name to its entity's node id."""

    def __init__(self, repo: pyvesk.Repo, lookup: Callable[[str], str | None]):
        self.repo = repo
        self.lookup = lookup

    def entities(self, ids: Iterable[str]) -> list[Entity]:
        """The entities of the node ids given (absent ones and non-entities left out);
        one read of the edges per entity, one read of all their observations."""
        parts = []
        for node in self.repo.get_many(list(ids)):
            if node is None or node["props"].get(KIND) != ENTITY:
                continue
            id_ = node["node_id"]
            observation_ids, relations = [], []
            for edge in self.repo.edges(id_, direction="both"):
                kind = edge["props"].get(KIND)
                if kind == OBSERVATION and edge["src"] == id_:
                    observation_ids.append(edge["dst"])
                elif kind == RELATION:
                    relations.append(edge)
            parts.append((node, observation_ids, relations))
        every = self.repo.get_many([i for _, obs, _ in parts for i in obs])
        out, start = [], 0
        for node, observation_ids, relations in parts:
            found = [o for o in every[start:start + len(observation_ids)] if o is not None]
            start += len(observation_ids)
            found.sort(key=lambda o: (o["props"].get(ORDER, 0), o["node_id"]))
            out.append(Entity(node, found, relations))
        return out

    def entity(self, name: str) -> Entity | None:
        id_ = self.lookup(name)
        found = self.entities([id_]) if id_ is not None else []
        return found[0] if found else None

    def names_of(self, ids: Iterable[str]) -> dict[str, str]:
        wanted = list(dict.fromkeys(ids))
        return {n["node_id"]: n["props"].get(NAME, n["summary"] or "")
                for n in self.repo.get_many(wanted) if n is not None}

    def graph_of(self, entities: list[Entity]) -> dict:
        """``{entities, relations}``: the entities and every relation with at least one
        end among them, each once."""
        edges: dict[str, dict] = {}
        for entity in entities:
            for edge in entity.relations:
                edges.setdefault(edge["edge_id"], edge)
        known = {e.id: e.name for e in entities}
        missing = [i for e in edges.values() for i in (e["src"], e["dst"]) if i not in known]
        known.update(self.names_of(missing))
        relations = [relation_json(e, known) for e in edges.values()
                     if e["src"] in known and e["dst"] in known]
        return {"entities": [e.as_json() for e in entities], "relations": relations}

    def open_nodes(self, names: list[str]) -> dict:
        ids = [i for i in (self.lookup(n) for n in dict.fromkeys(names)) if i is not None]
        return self.graph_of(self.entities(ids))

    def read_graph(self) -> dict:
        ids = [n["node_id"] for n in entity_nodes(self.repo)]
        return self.graph_of(self.entities(ids))

    def search_nodes(self, query: str, limit: int) -> dict:
        """Ranked search: the lexical lane's best candidates (names, types and
        observations), those that hold the query as a whole word first, each hit
        mapped to its entity; an entity named exactly `query` comes first."""
        ranked: list[str] = []
        exact = self.lookup(query)
        if exact is not None:
            ranked.append(exact)
        if query.strip():
            top_k = max(64, 5 * limit)
            hits = self.repo.search(query, limit=top_k, lane_top_k=top_k).items
            pattern = whole_word(query)
            whole, rest = [], []
            for hit in hits:
                holds = pattern.search(hit.summary or "") or pattern.search(hit.ntype)
                (whole if holds else rest).append(hit.node_id)
            ranked += self._owners(whole + rest, limit)
        ids = list(dict.fromkeys(ranked))[:limit]
        return self.graph_of(self.entities(ids))

    def _owners(self, node_ids: list[str], limit: int) -> list[str]:
        """The entities the hit nodes belong to, in hit order, stopping at `limit`
        distinct ones."""
        owners: list[str] = []
        seen: set[str] = set()
        step = max(limit, 16)
        for start in range(0, len(node_ids), step):
            for node in self.repo.get_many(node_ids[start:start + step]):
                if node is None:
                    continue
                kind = node["props"].get(KIND)
                if kind == ENTITY:
                    owner = node["node_id"]
                elif kind == OBSERVATION:
                    owner = node["props"].get(OWNER)
                else:
                    owner = None
                if owner is not None and owner not in seen:
                    seen.add(owner)
                    owners.append(owner)
                    if len(owners) >= limit:
                        return owners
        return owners


def relation_json(edge: dict, names: dict[str, str]) -> dict:
    return {"from": names[edge["src"]], "to": names[edge["dst"]], "relationType": edge["etype"]}


def whole_word(query: str) -> re.Pattern:
    """Case-insensitive match of `query` not preceded or followed by a letter or digit."""
    return re.compile(r"(?<!\w)" + re.escape(query.strip()) + r"(?!\w)", re.IGNORECASE)
