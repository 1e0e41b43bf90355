"""The MCP server on a PostgreSQL memory that another process writes: a read-only
server sees the other writer's commits at its next call."""

import json
import subprocess
import sys

import pyvesk
from mcp_helpers import Client, request
from pg_server import repo_uri


class Served:
    """`python -m pyvesk mcp` in a child process, one request at a time."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "pyvesk", "mcp", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.send("initialize", {"protocolVersion": "2025-11-25",
                                 "clientInfo": {"name": "reader", "version": "1"}})

    def send(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps(request(method, params, self.next_id)).encode() + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["result"]

    def call(self, tool, **arguments):
        return self.send("tools/call", {"name": tool, "arguments": arguments})

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def test_a_readonly_server_follows_another_writer():
    uri = repo_uri()
    writer = Client("writer", repo=pyvesk.Repo.open(uri, lexical=True))
    writer.call("create_entities", entities=[
        {"name": "Alice", "entityType": "person", "observations": ["lives in Berlin"]}])
    reader = Served(uri, "--readonly")
    try:
        assert reader.call("open_nodes", names=["Alice"])["structuredContent"]["entities"]
        writer.call("create_entities", entities=[
            {"name": "Bob", "entityType": "person", "observations": ["moved to Berlin"]}])
        writer.call("delete_entities", entityNames=["Alice"])
        found = reader.call("search_nodes", query="berlin")["structuredContent"]
        assert [e["name"] for e in found["entities"]] == ["Bob"]
        refused = reader.call("add_observations", observations=[
            {"entityName": "Bob", "contents": ["x"]}])
        assert refused["isError"] is True and "read-only" in refused["content"][0]["text"]
    finally:
        assert reader.close() == 0
