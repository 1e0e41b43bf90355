"""The MCP server loop: reads requests from the transport, answers each in order.

Handles ``initialize`` (the protocol revision is the client's when this server knows
it, else the newest it knows), ``ping``, ``tools/list`` and ``tools/call``;
notifications are read and never answered. A JSON array (a batch) is served only under
the revision that allows batches (2025-03-26) and refused otherwise. Wrong arguments of
a tool are a JSON-RPC error -32602 naming the field; a tool that fails answers a result
with ``isError: true`` and the server keeps serving. End of input ends the loop.
"""

from __future__ import annotations

import json
import sys
import traceback
from typing import BinaryIO

import pyvesk

from . import framing
from .arguments import ArgumentError, check
from .framing import (INTERNAL_ERROR, INVALID_PARAMS, INVALID_REQUEST, METHOD_NOT_FOUND,
                      PARSE_ERROR, error_response, result_response)
from .graph import ToolError
from .session import Session
from .tools import BY_NAME, TOOLS

PROTOCOL_VERSIONS = ("2025-11-25", "2025-06-18", "2025-03-26")
BATCH_VERSIONS = ("2025-03-26",)


class _Fault(Exception):
    """A request answered with a JSON-RPC error."""

    def __init__(self, code: int, message: str, data: object = None):
        super().__init__(message)
        self.code, self.message, self.data = code, message, data


class Server:
    def __init__(self, session: Session, out: BinaryIO, log=sys.stderr):
        self.session = session
        self.out = out
        self.log = log
        self.protocol: str | None = None

    # ---- the loop ----

    def serve(self, stream: BinaryIO) -> None:
        reader = framing.LineReader(stream)
        while True:
            try:
                message = reader.read()
            except framing.FrameError as error:
                self._send(error_response(None, PARSE_ERROR, f"Parse error: {error}"))
                continue
            if message is None:
                return
            if isinstance(message, list):
                self._batch(message)
            else:
                answer = self._one(message)
                if answer is not None:
                    self._send(answer)

    def _batch(self, messages: list) -> None:
        if self.protocol not in BATCH_VERSIONS:
            self._send(error_response(None, INVALID_REQUEST,
                                      "Invalid Request: batches are not allowed by "
                                      f"protocol revision {self.protocol or PROTOCOL_VERSIONS[0]}"))
            return
        if not messages:
            self._send(error_response(None, INVALID_REQUEST, "Invalid Request: empty batch"))
            return
        answers = [a for a in (self._one(m) for m in messages) if a is not None]
        if answers:
            self._send(answers)

    def _send(self, message: object) -> None:
        self.out.write(framing.encode(message))
        self.out.flush()

    # ---- one message ----

    def _one(self, message: object) -> dict | None:
        if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
            return error_response(_id_of(message), INVALID_REQUEST,
                                  "Invalid Request: not a JSON-RPC 2.0 message")
        if "method" not in message:
            return None  # a response to a request of ours: this server sends none
        method, has_id = message["method"], "id" in message
        id_ = message.get("id")
        if not isinstance(method, str) or (has_id and not _valid_id(id_)):
            return error_response(id_ if _valid_id(id_) else None, INVALID_REQUEST,
                                  "Invalid Request: bad method or id")
        params = message.get("params", {})
        if not has_id:
            return None  # notifications: initialized, cancelled, progress, ...
        try:
            if params is None:
                params = {}
            if not isinstance(params, dict):
                raise _Fault(INVALID_PARAMS, "Invalid params: params must be an object",
                             {"field": "params"})
            handler = self._methods().get(method)
            if handler is None:
                raise _Fault(METHOD_NOT_FOUND, f"Method not found: {method}")
            return result_response(id_, handler(params))
        except _Fault as fault:
            return error_response(id_, fault.code, fault.message, fault.data)
        except Exception as error:  # the server keeps serving whatever went wrong
            traceback.print_exc(file=self.log)
            return error_response(id_, INTERNAL_ERROR, f"Internal error: {error}")

    def _methods(self) -> dict:
        return {"initialize": self._initialize, "ping": lambda params: {},
                "tools/list": self._list_tools, "tools/call": self._call_tool}

    def _initialize(self, params: dict) -> dict:
        asked = params.get("protocolVersion")
        self.protocol = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        client = params.get("clientInfo")
        if isinstance(client, dict) and isinstance(client.get("name"), str) and client["name"]:
            self.session.author = client["name"]
        mode = "read-only " if self.session.readonly else ""
        return {
            "protocolVersion": self.protocol,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "pyvesk", "version": pyvesk.__version__},
            "instructions": f"A {mode}versioned knowledge-graph memory: entities with "
                            "observations and relations, ranked search, and its history.",
        }

    def _list_tools(self, params: dict) -> dict:
        tools = [t for t in TOOLS if not (self.session.readonly and t.mutating)]
        return {"tools": [t.listing() for t in tools]}

    def _call_tool(self, params: dict) -> dict:
        name = params.get("name")
        if not isinstance(name, str):
            raise _Fault(INVALID_PARAMS, "Invalid params: name: expected a string",
                         {"field": "name"})
        tool = BY_NAME.get(name)
        if tool is None:
            raise _Fault(INVALID_PARAMS, f"Unknown tool: {name} (params.name)", {"field": "name"})
        arguments = params.get("arguments", {})
        if arguments is None:
            arguments = {}
        try:
            if not isinstance(arguments, dict):
                raise ArgumentError("arguments", "expected an object")
            check(tool.input_schema, arguments)
        except ArgumentError as error:
            field = error.field if error.field.startswith("arguments") else (
                f"arguments.{error.field}" if error.field else "arguments")
            raise _Fault(INVALID_PARAMS,
                         f"Invalid params for tool {name}: {field}: {error.problem}",
                         {"field": field}) from None
        try:
            self.session.begin_call()
            result = tool.run(self.session, arguments)
        except ToolError as error:
            return _tool_error(str(error))
        except Exception as error:  # a failed call is the call's error, not the server's
            traceback.print_exc(file=self.log)
            return _tool_error(f"{name} failed: {type(error).__name__}: {error}")
        text = json.dumps(result, ensure_ascii=False)
        return {"content": [{"type": "text", "text": text}], "structuredContent": result}


def _tool_error(text: str) -> dict:
    return {"content": [{"type": "text", "text": text}], "isError": True}


def _valid_id(id_: object) -> bool:
    return isinstance(id_, str) or (isinstance(id_, int) and not isinstance(id_, bool))


def _id_of(message: object) -> object:
    if isinstance(message, dict) and _valid_id(message.get("id")):
        return message["id"]
    return None
