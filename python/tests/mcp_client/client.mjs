// Drives `python -m pyvesk mcp FILE` with the official TypeScript SDK client: lists the
// tools, calls each one (errors included), restarts the server on the same file and
// checks that the memory survived. Usage: node client.mjs PYTHON FILE. Exits non-zero
// on the first failed check; prints one line per check.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [python, file] = process.argv.slice(2);
let passed = 0;
const ok = (what) => { passed += 1; console.log(`ok ${what}`); };

async function connect() {
  const transport = new StdioClientTransport({
    command: python, args: ["-m", "pyvesk", "mcp", file], stderr: "inherit",
    env: { ...process.env },
  });
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

async function toolError(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} should fail`);
  return result.content[0].text;
}

async function rpcError(client, name, args) {
  await assert.rejects(client.callTool({ name, arguments: args }), (error) => {
    assert.equal(error.code, -32602);
    return true;
  });
}

const names = (graph) => graph.entities.map((e) => e.name).sort();

let client = await connect();
assert.equal(client.getServerVersion().name, "pyvesk");
const { tools } = await client.listTools();
const listed = tools.map((t) => t.name);
for (const name of ["create_entities", "create_relations", "add_observations",
  "delete_entities", "delete_observations", "delete_relations", "read_graph",
  "search_nodes", "open_nodes", "list_operations", "search_nodes_as_of",
  "open_nodes_as_of", "changes_since", "entity_history", "undo"]) {
  assert.ok(listed.includes(name), `tools/list lacks ${name}`);
}
assert.equal(tools.find((t) => t.name === "read_graph").annotations.readOnlyHint, true);
assert.equal(tools.find((t) => t.name === "delete_entities").annotations.destructiveHint, true);
ok("tools/list");

let out = await call(client, "create_entities", { entities: [
  { name: "Alice", entityType: "person", observations: ["lives in Berlin", "likes ramen"] },
  { name: "Bob", entityType: "person", observations: ["works at the bakery"] },
  { name: "Berlin", entityType: "city", observations: [] },
] });
assert.deepEqual(out.entities.map((e) => e.name), ["Alice", "Bob", "Berlin"]);
out = await call(client, "create_entities", { entities: [
  { name: "Alice", entityType: "person", observations: [] }] });
assert.deepEqual(out.entities, []);
ok("create_entities");

const beforeObservations = (await call(client, "list_operations", { limit: 1 }))
  .operations[0].operation;

out = await call(client, "create_relations", { relations: [
  { from: "Alice", to: "Berlin", relationType: "lives_in" },
  { from: "Alice", to: "Bob", relationType: "knows" }] });
assert.equal(out.relations.length, 2);
out = await call(client, "create_relations", { relations: [
  { from: "Alice", to: "Bob", relationType: "knows" }] });
assert.deepEqual(out.relations, []);
assert.match(await toolError(client, "create_relations", { relations: [
  { from: "Alice", to: "Nobody", relationType: "knows" }] }), /Entity with name Nobody not found/);
ok("create_relations");

out = await call(client, "add_observations", { observations: [
  { entityName: "Bob", contents: ["bakes bread in Berlin", "works at the bakery"] }] });
assert.deepEqual(out.results, [{ entityName: "Bob", addedObservations: ["bakes bread in Berlin"] }]);
assert.match(await toolError(client, "add_observations", { observations: [
  { entityName: "Bob", contents: ["x"] }, { entityName: "Nobody", contents: ["y"] }] }),
  /Entity with name Nobody not found/);
ok("add_observations");

out = await call(client, "search_nodes", { query: "berlin" });
assert.deepEqual(names(out), ["Alice", "Berlin", "Bob"]);
assert.ok(out.relations.some((r) => r.relationType === "lives_in"));
out = await call(client, "open_nodes", { names: ["Bob", "Nobody"] });
assert.deepEqual(names(out), ["Bob"]);
assert.deepEqual(out.entities[0].observations, ["works at the bakery", "bakes bread in Berlin"]);
assert.deepEqual(out.relations, [{ from: "Alice", to: "Bob", relationType: "knows" }]);
out = await call(client, "read_graph", {});
assert.deepEqual(names(out), ["Alice", "Berlin", "Bob"]);
assert.equal(out.relations.length, 2);
ok("search_nodes, open_nodes, read_graph");

out = await call(client, "search_nodes_as_of", { query: "bread", operation: beforeObservations });
assert.deepEqual(out.entities, []);
out = await call(client, "open_nodes_as_of", { names: ["Bob"], operation: beforeObservations });
assert.deepEqual(out.entities[0].observations, ["works at the bakery"]);
out = await call(client, "changes_since", { operation: beforeObservations });
assert.deepEqual(out.observationsAdded, [{ entityName: "Bob", contents: ["bakes bread in Berlin"] }]);
assert.equal(out.relationsAdded.length, 2);
out = await call(client, "entity_history", { entityName: "Bob" });
assert.deepEqual(out.history.map((h) => h.tool), ["add_observations", "create_relations", "create_entities"]);
assert.equal(out.history[0].author, "sdk-test");
assert.match(await toolError(client, "changes_since", { time: "yesterday" }), /ISO 8601/);
ok("history tools");

await call(client, "delete_observations", { deletions: [{ entityName: "Alice", observations: ["likes ramen"] }] });
await call(client, "delete_relations", { relations: [{ from: "Alice", to: "Bob", relationType: "knows" }] });
out = await call(client, "delete_entities", { entityNames: ["Berlin"] });
assert.equal(out.success, true);
out = await call(client, "read_graph", {});
assert.deepEqual(names(out), ["Alice", "Bob"]);
assert.deepEqual(out.relations, []);
assert.deepEqual(out.entities.find((e) => e.name === "Alice").observations, ["lives in Berlin"]);
out = await call(client, "undo", { count: 2 });
assert.deepEqual(out.undone.map((u) => u.tool), ["delete_entities", "delete_relations"]);
out = await call(client, "read_graph", {});
assert.deepEqual(names(out), ["Alice", "Berlin", "Bob"]);
ok("deletes and undo");

await rpcError(client, "create_entities", { entities: [{ name: "X" }] });
await rpcError(client, "search_nodes", {});
await rpcError(client, "no_such_tool", {});
ok("argument errors");
await client.close();

client = await connect();
out = await call(client, "read_graph", {});
assert.deepEqual(names(out), ["Alice", "Berlin", "Bob"]);
assert.equal(out.relations.length, 2);
out = await call(client, "search_nodes", { query: "bread" });
assert.deepEqual(names(out), ["Bob"]);
await client.close();
ok("restart on the same file");
console.log(`${passed} passed, 0 failed`);
