"""The stdio transport of the server: newline-delimited JSON-RPC 2.0 messages.

One message per line in each direction, UTF-8, no embedded newline (the writer escapes
every control character and the Unicode line separators, so a message never spans
lines, whatever a reader takes for a line break). A line longer than
``MAX_LINE`` bytes is skipped up to its end and reported as a parse error, so a
runaway client cannot make the server hold more than that in memory.
"""

from __future__ import annotations

import json
from typing import BinaryIO

MAX_LINE = 64 * 1024 * 1024

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

# Characters besides the control characters (which JSON escapes anyway) that some line
# readers take for a line break; written escaped, so every reader sees one line.
_LINE_BREAKS = ("\x85", "\u2028", "\u2029")


class FrameError(Exception):
    """A line that is not one JSON value: answered with a parse error (id null)."""


class LineReader:
    """Reads one message at a time from a binary stream; `None` at end of input."""

    def __init__(self, stream: BinaryIO, max_line: int = MAX_LINE):
        self._stream = stream
        self._max = max_line

    def read(self) -> object | None:
        """The next message as parsed JSON; `None` at end of input. Blank lines are
        skipped. Raises FrameError for a line that is too long, not UTF-8 or not JSON."""
        while True:
            line = self._stream.readline(self._max + 1)
            if not line:
                return None
            if len(line) > self._max and not line.endswith(b"\n"):
                self._skip_rest()
                raise FrameError(f"message longer than {self._max} bytes")
            if not line.strip():
                continue
            try:
                return json.loads(line.decode("utf-8"))
            except UnicodeDecodeError as error:
                raise FrameError(f"message is not UTF-8: {error}") from None
            except (ValueError, RecursionError) as error:
                raise FrameError(f"malformed JSON: {error}") from None

    def _skip_rest(self) -> None:
        while True:
            chunk = self._stream.readline(self._max)
            if not chunk or chunk.endswith(b"\n"):
                return


def encode(message: object) -> bytes:
    """One message as a line of UTF-8 JSON ending in a newline. Text that UTF-8 cannot
    carry (a lone surrogate) is written as an escape instead."""
    try:
        text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        for char in _LINE_BREAKS:  # only inside strings: escaping keeps the value
            text = text.replace(char, f"\\u{ord(char):04x}")
        return text.encode("utf-8") + b"\n"
    except UnicodeEncodeError:
        return json.dumps(message, separators=(",", ":")).encode("ascii") + b"\n"


def error_response(id_: object, code: int, message: str, data: object = None) -> dict:
    error: dict = {"code": code, "message": message}
    if data is not None:
        error["data"] = data
    return {"jsonrpc": "2.0", "id": id_, "error": error}


def result_response(id_: object, result: object) -> dict:
    return {"jsonrpc": "2.0", "id": id_, "result": result}
