"""Drives the MCP server in-process: feeds it lines, collects the answers."""

import io
import json

import pyvesk
from pyvesk.mcp.server import Server
from pyvesk.mcp.session import Session


def request(method, params=None, id_=1):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return message


def run_lines(lines, repo=None, readonly=False):
    """Serves the given raw lines (bytes or JSON-able objects) on a fresh in-memory
    memory (or `repo`); returns the parsed answers in order."""
    repo = repo if repo is not None else pyvesk.Repo.open(":memory:", lexical=True)
    raw = b"".join(line if isinstance(line, bytes) else json.dumps(line).encode() + b"\n"
                   for line in lines)
    out = io.BytesIO()
    Server(Session(repo, readonly=readonly), out).serve(io.BytesIO(raw))
    text = out.getvalue().decode("utf-8")
    lines = text.splitlines()  # every Unicode line break: each answer must stay one line
    assert text == "" or text.endswith("\n")
    assert len(lines) == text.count("\n")
    return [json.loads(line) for line in lines]


class Client:
    """A session on one in-memory repository, one call at a time."""

    def __init__(self, name="tester", readonly=False, repo=None):
        self.repo = repo if repo is not None else pyvesk.Repo.open(":memory:", lexical=True)
        self.out = io.BytesIO()
        self.server = Server(Session(self.repo, readonly=readonly), self.out)
        self.next_id = 0
        self.send("initialize", {"protocolVersion": "2025-06-18",
                                 "clientInfo": {"name": name, "version": "1"},
                                 "capabilities": {}})

    def send(self, method, params=None):
        self.next_id += 1
        start = self.out.tell()
        line = json.dumps(request(method, params, self.next_id)).encode() + b"\n"
        self.server.serve(io.BytesIO(line))
        self.out.seek(start)
        answer = json.loads(self.out.read())
        assert answer["id"] == self.next_id
        return answer

    def call(self, tool, **arguments):
        """The structured result of a tool that must succeed."""
        answer = self.send("tools/call", {"name": tool, "arguments": arguments})
        result = answer["result"]
        assert not result.get("isError"), result["content"][0]["text"]
        assert json.loads(result["content"][0]["text"]) == result["structuredContent"]
        return result["structuredContent"]

    def fail(self, tool, **arguments):
        """The text of a tool's failure."""
        result = self.send("tools/call", {"name": tool, "arguments": arguments})["result"]
        assert result["isError"] is True
        return result["content"][0]["text"]
