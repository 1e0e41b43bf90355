"""The MCP server's transport and JSON-RPC layer: framing, handshake, error codes."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import pyvesk
from mcp_helpers import request, run_lines

INIT = request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "t", "version": "0"}})


@pytest.mark.parametrize("asked, answered", [
    ("2025-11-25", "2025-11-25"), ("2025-06-18", "2025-06-18"),
    ("2025-03-26", "2025-03-26"), ("2024-11-05", "2025-11-25"), (None, "2025-11-25")])
def test_initialize_negotiates_the_revision(asked, answered):
    [answer] = run_lines([request("initialize", {"protocolVersion": asked})])
    result = answer["result"]
    assert result["protocolVersion"] == answered
    assert result["serverInfo"] == {"name": "pyvesk", "version": pyvesk.__version__}
    assert result["capabilities"]["tools"] == {"listChanged": False}


def test_notifications_are_not_answered_and_requests_are_answered_in_order():
    answers = run_lines([INIT, {"jsonrpc": "2.0", "method": "notifications/initialized"},
                         request("ping", id_="a"), request("tools/list", id_=7),
                         {"jsonrpc": "2.0", "method": "notifications/unknown"},
                         request("ping", id_=8)])
    assert [a["id"] for a in answers] == [1, "a", 7, 8]
    assert answers[1]["result"] == {}
    assert {t["name"] for t in answers[2]["result"]["tools"]} >= {"search_nodes", "undo"}


@pytest.mark.parametrize("line, code", [
    (b"{not json\n", -32700),
    (b"\xff\xfe{}\n", -32700),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "ping"\n', -32700),
    (b"[" * 100_000 + b"]" * 100_000 + b"\n", -32700),
    (b'"just a string"\n', -32600),
    (b'{"id": 1, "method": "ping"}\n', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": 5}\n', -32600),
    (b'{"jsonrpc": "2.0", "id": {"x": 1}, "method": "ping"}\n', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "resources/list"}\n', -32601),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": [1]}\n', -32602),
])
def test_bad_messages_get_their_error_code_and_the_server_keeps_serving(line, code):
    answers = run_lines([line, request("ping", id_=99)])
    assert answers[0]["error"]["code"] == code
    assert answers[1] == {"jsonrpc": "2.0", "id": 99, "result": {}}


@pytest.mark.parametrize("params, field", [
    ({"name": "create_entities", "arguments": {}}, "arguments.entities"),
    ({"name": "create_entities", "arguments": {"entities": [{"name": "a", "entityType": "t"}]}},
     "arguments.entities[0].observations"),
    ({"name": "create_entities", "arguments": {"entities": [
        {"name": 3, "entityType": "t", "observations": []}]}}, "arguments.entities[0].name"),
    ({"name": "add_observations", "arguments": {"observations": [
        {"entityName": "a", "contents": ["ok", 5]}]}}, "arguments.observations[0].contents[1]"),
    ({"name": "search_nodes", "arguments": {"query": "x", "limit": 0}}, "arguments.limit"),
    ({"name": "search_nodes", "arguments": {"query": "\ud800"}}, "arguments.query"),
    ({"name": "search_nodes", "arguments": []}, "arguments"),
    ({"name": "no_such_tool", "arguments": {}}, "name"),
    ({"arguments": {}}, "name"),
])
def test_wrong_arguments_are_invalid_params_naming_the_field(params, field):
    [_, answer] = run_lines([INIT, request("tools/call", params, id_=2)])
    assert answer["error"]["code"] == -32602
    assert answer["error"]["data"] == {"field": field}
    assert field in answer["error"]["message"]


def test_batches_only_under_the_revision_that_allows_them():
    batch = [request("ping", id_=1), {"jsonrpc": "2.0", "method": "notifications/x"},
             request("ping", id_=2)]
    refused = run_lines([INIT, batch])
    assert refused[1]["error"]["code"] == -32600 and refused[1]["id"] is None
    old = request("initialize", {"protocolVersion": "2025-03-26"})
    served = run_lines([old, batch, []])
    assert [a["id"] for a in served[1]] == [1, 2]
    assert served[2]["error"]["code"] == -32600


def test_an_overlong_line_is_skipped_whole():
    from pyvesk.mcp import framing
    import io
    stream = io.BytesIO(b"x" * 100 + b"\n" + b'{"a": 1}\n')
    reader = framing.LineReader(stream, max_line=10)
    with pytest.raises(framing.FrameError, match="longer than 10 bytes"):
        reader.read()
    assert reader.read() == {"a": 1}
    assert reader.read() is None


def test_every_answer_is_one_line_even_with_newlines_and_any_unicode():
    texts = ["line one\nline two\r\n", "\u2028\u2029 sep", "emoji 🧠 zwj 👩‍👩‍👧", "nul \x00 char",
             "right-to-left مرحبا", "combining é"]
    answers = run_lines([INIT, request("tools/call", {"name": "create_entities", "arguments": {
        "entities": [{"name": t, "entityType": t, "observations": [t]} for t in texts]}}, 2),
        request("tools/call", {"name": "read_graph", "arguments": {}}, 3)])
    graph = answers[2]["result"]["structuredContent"]
    assert sorted(e["name"] for e in graph["entities"]) == sorted(texts)
    assert all(e["observations"] == [e["name"]] for e in graph["entities"])


def _run_server(path, stdin, *extra):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "pyvesk", "mcp", str(path), *extra],
                          input=stdin, capture_output=True, env=env, timeout=60,
                          cwd=path.parent if isinstance(path, pathlib.Path) else None)


def test_the_command_serves_until_end_of_input_and_its_commits_last(tmp_path):
    path = tmp_path / "memory.vesk"
    create = request("tools/call", {"name": "create_entities", "arguments": {"entities": [
        {"name": "Alice", "entityType": "person", "observations": ["lives in Berlin"]}]}}, 2)
    lines = (json.dumps(INIT) + "\n" + json.dumps(create) + "\n").encode()
    done = _run_server(path, lines)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["id"] for line in done.stdout.splitlines()] == [1, 2]
    search = request("tools/call", {"name": "search_nodes", "arguments": {"query": "berlin"}}, 3)
    again = _run_server(path, (json.dumps(INIT) + "\n" + json.dumps(search) + "\n").encode(),
                        "--readonly")
    assert again.returncode == 0, again.stderr
    found = json.loads(again.stdout.splitlines()[1])["result"]["structuredContent"]
    assert [e["name"] for e in found["entities"]] == ["Alice"]


def test_the_command_fails_cleanly_on_a_target_it_cannot_open(tmp_path):
    (tmp_path / "junk.vesk").write_bytes(b"not a repository")
    done = _run_server(tmp_path / "junk.vesk", b"")
    assert done.returncode == 3
    assert done.stdout == b""
    assert b"junk.vesk" in done.stderr
