"""The tool table of the server: each tool's name, description, input and output
schemas, annotations, and the function that runs it over a `Session`.

The common knowledge-graph tools keep the usual names, input schemas and result shapes;
the history tools (``list_operations``, ``search_nodes_as_of``, ``open_nodes_as_of``,
``changes_since``, ``entity_history``, ``undo``) are this server's own.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from . import history

_STR = {"type": "string"}
_STRS = {"type": "array", "items": _STR}
_ENTITY = {"type": "object", "properties": {
    "name": {"type": "string", "description": "The name of the entity"},
    "entityType": {"type": "string", "description": "The type of the entity"},
    "observations": {"type": "array", "items": _STR,
                     "description": "Observation texts about the entity"}},
    "required": ["name", "entityType", "observations"]}
_RELATION = {"type": "object", "properties": {
    "from": {"type": "string", "description": "Name of the entity the relation starts at"},
    "to": {"type": "string", "description": "Name of the entity the relation ends at"},
    "relationType": {"type": "string", "description": "The relation, in active voice"}},
    "required": ["from", "to", "relationType"]}
_GRAPH = {"type": "object", "properties": {
    "entities": {"type": "array", "items": _ENTITY},
    "relations": {"type": "array", "items": _RELATION}},
    "required": ["entities", "relations"]}
_DONE = {"type": "object", "properties": {"success": {"type": "boolean"},
                                           "message": _STR},
         "required": ["success", "message"]}
_LIMIT = {"type": "integer", "minimum": 1, "maximum": 1000}
_WHEN = {
    "operation": {"type": "string", "description": "An operation id (list_operations)"},
    "time": {"type": "string",
             "description": "An ISO 8601 time such as 2026-12-13T10:00:00Z (UTC if no offset)"},
}
_EXCHANGE = {"type": "object", "properties": {"entityName": _STR, "contents": _STRS}}


def _obj(properties: dict | None = None, required: list | None = None) -> dict:
    schema: dict = {"type": "object", "properties": properties or {}}
    if required:
        schema["required"] = required
    return schema


def _hints(read_only: bool, destructive: bool = False, idempotent: bool = False) -> dict:
    return {"readOnlyHint": read_only, "destructiveHint": destructive,
            "idempotentHint": idempotent, "openWorldHint": False}


@dataclass(frozen=True)
class Tool:
    name: str
    description: str
    input_schema: dict
    output_schema: dict
    annotations: dict
    run: Callable  # (session, arguments) -> result object

    @property
    def mutating(self) -> bool:
        return not self.annotations["readOnlyHint"]

    def listing(self) -> dict:
        return {"name": self.name, "description": self.description,
                "inputSchema": self.input_schema, "outputSchema": self.output_schema,
                "annotations": self.annotations}


TOOLS = [
    Tool("create_entities",
         "Create entities in the knowledge graph, each with its observations. An "
         "entity whose name exists already is skipped. Returns the entities created.",
         _obj({"entities": {"type": "array", "items": _ENTITY}}, ["entities"]),
         _obj({"entities": {"type": "array", "items": _ENTITY}}, ["entities"]),
         _hints(False, idempotent=True),
         lambda s, a: s.writer().create_entities(a["entities"])),
    Tool("create_relations",
         "Create relations between entities (in active voice). Both ends must exist; an "
         "identical relation is skipped. Returns the relations created.",
         _obj({"relations": {"type": "array", "items": _RELATION}}, ["relations"]),
         _obj({"relations": {"type": "array", "items": _RELATION}}, ["relations"]),
         _hints(False, idempotent=True),
         lambda s, a: s.writer().create_relations(a["relations"])),
    Tool("add_observations",
         "Add observations to existing entities; texts the entity has already are "
         "skipped. An unknown entity fails the whole call.",
         _obj({"observations": {"type": "array", "items": {
             "type": "object", "properties": {"entityName": _STR, "contents": _STRS},
             "required": ["entityName", "contents"]}}}, ["observations"]),
         _obj({"results": {"type": "array", "items": {"type": "object", "properties": {
             "entityName": _STR, "addedObservations": _STRS}}}}, ["results"]),
         _hints(False, idempotent=True),
         lambda s, a: s.writer().add_observations(a["observations"])),
    Tool("delete_entities",
         "Delete entities with their observations and every relation at them. Unknown "
         "names are ignored.",
         _obj({"entityNames": _STRS}, ["entityNames"]), _DONE,
         _hints(False, destructive=True, idempotent=True),
         lambda s, a: s.writer().delete_entities(a["entityNames"])),
    Tool("delete_observations",
         "Delete observations (by their exact text) from entities.",
         _obj({"deletions": {"type": "array", "items": {
             "type": "object", "properties": {"entityName": _STR, "observations": _STRS},
             "required": ["entityName", "observations"]}}}, ["deletions"]), _DONE,
         _hints(False, destructive=True, idempotent=True),
         lambda s, a: s.writer().delete_observations(a["deletions"])),
    Tool("delete_relations",
         "Delete relations from the knowledge graph.",
         _obj({"relations": {"type": "array", "items": _RELATION}}, ["relations"]), _DONE,
         _hints(False, destructive=True, idempotent=True),
         lambda s, a: s.writer().delete_relations(a["relations"])),
    Tool("read_graph",
         "Read the whole knowledge graph.",
         _obj(), _GRAPH, _hints(True, idempotent=True),
         lambda s, a: s.reader().read_graph()),
    Tool("search_nodes",
         "Ranked search over entity names, types and observations (word stems, best "
         "first; entities holding the query as a whole word first). Returns the entities "
         "found and the relations at them. `limit` (default 20) caps the entities.",
         _obj({"query": {"type": "string", "description": "Words to look for"},
               "limit": _LIMIT}, ["query"]),
         _GRAPH, _hints(True, idempotent=True),
         lambda s, a: s.reader().search_nodes(a["query"], a.get("limit", 20))),
    Tool("open_nodes",
         "Read entities by name, with every relation that has at least one end among them.",
         _obj({"names": _STRS}, ["names"]), _GRAPH, _hints(True, idempotent=True),
         lambda s, a: s.reader().open_nodes(a["names"])),
    Tool("list_operations",
         "The memory's operations, newest first: id, time, author and tool.",
         _obj({"limit": _LIMIT}),
         _obj({"operations": {"type": "array", "items": _obj(
             {"operation": _STR, "time": _STR, "author": _STR,
              "tool": {"type": ["string", "null"]}})}}, ["operations"]),
         _hints(True),
         lambda s, a: history.list_operations(s.repo(), a.get("limit", 20))),
    Tool("search_nodes_as_of",
         "search_nodes on the memory as it was at an operation or a time.",
         _obj({"query": _STR, "limit": _LIMIT, **_WHEN}, ["query"]),
         _GRAPH, _hints(True, idempotent=True),
         lambda s, a: history.past_reader(s.repo(), a).search_nodes(
             a["query"], a.get("limit", 20))),
    Tool("open_nodes_as_of",
         "open_nodes on the memory as it was at an operation or a time.",
         _obj({"names": _STRS, **_WHEN}, ["names"]),
         _GRAPH, _hints(True, idempotent=True),
         lambda s, a: history.past_reader(s.repo(), a).open_nodes(a["names"])),
    Tool("changes_since",
         "What changed since an operation or a time: entities added and removed, "
         "observations and relations added and removed.",
         _obj(dict(_WHEN)),
         _obj({"since": _obj({"operation": _STR}),
               "entitiesAdded": _STRS, "entitiesRemoved": _STRS,
               "observationsAdded": {"type": "array", "items": _EXCHANGE},
               "observationsRemoved": {"type": "array", "items": _EXCHANGE},
               "relationsAdded": {"type": "array", "items": _RELATION},
               "relationsRemoved": {"type": "array", "items": _RELATION}}),
         _hints(True),
         lambda s, a: history.changes_since(s.repo(), a)),
    Tool("entity_history",
         "One entity's history, newest first: each operation that changed it (who, "
         "when, which tool) with the observations and relations it added and removed.",
         _obj({"entityName": _STR, "limit": _LIMIT}, ["entityName"]),
         _obj({"entityName": _STR, "history": {"type": "array", "items": _obj({
             "operation": _STR, "time": _STR, "author": _STR,
             "tool": {"type": ["string", "null"]}, "event": _STR,
             "observationsAdded": _STRS, "observationsRemoved": _STRS,
             "relationsAdded": {"type": "array", "items": _RELATION},
             "relationsRemoved": {"type": "array", "items": _RELATION}})}},
             ["entityName", "history"]),
         _hints(True),
         lambda s, a: history.entity_history(s.repo(), s.index(), a["entityName"],
                                             a.get("limit", 20))),
    Tool("undo",
         "Undo this client's last `count` operations (default 1) as a new operation; "
         "refused when another client wrote after them. Undoing an undo redoes.",
         _obj({"count": {"type": "integer", "minimum": 1, "maximum": 1000}}),
         _obj({"undone": {"type": "array", "items": _obj({"operation": _STR,
                                                          "tool": _STR})},
               "restored": _STR, "operation": _STR}),
         _hints(False, destructive=True),
         lambda s, a: s.undo(a.get("count", 1))),
]

BY_NAME = {tool.name: tool for tool in TOOLS}
