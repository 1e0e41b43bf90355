"""A Model Context Protocol server over a pyvesk repository (``python -m pyvesk mcp``).

It serves the common knowledge-graph tool set (entities with observations, relations,
search) plus history tools, over stdio: newline-delimited JSON-RPC 2.0 on standard
input and output, diagnostics on standard error. Modules: `framing` (the transport),
`arguments` (input checks), `graph` (the mapping onto the repository and the reads),
`writes` (the mutating tools), `history` (the history tools), `tools` (the tool
table), `session` and `server` (the request loop).
"""

from __future__ import annotations

import contextlib
import os
import sys
from typing import BinaryIO

import pyvesk

from .server import Server
from .session import Session

__all__ = ["open_memory", "serve"]


def open_memory(target: str, lexical: bool | str = True) -> pyvesk.Repo:
    """The repository at `target` (a file, ":memory:" or a postgresql:// URI), opened
    with the lexical lane on (`lexical` names a Snowball language, default English) and
    its unicode analysis (see `pyvesk.Repo.open`)."""
    return pyvesk.Repo.open(target, lexical=lexical, analysis="unicode")


def serve(target: str, *, lexical: bool | str = True, readonly: bool = False,
          stdin: BinaryIO | None = None, stdout: BinaryIO | None = None) -> int:
    """Serves the memory at `target` until end of input; returns the exit status (0,
    or 3 when the repository cannot be opened). Without `stdout`, the messages go to
    the process's standard output and everything else written there (by Python or by
    native code) goes to standard error instead, so only protocol messages reach the
    client."""
    stdin = stdin if stdin is not None else sys.stdin.buffer
    if stdout is None:
        stdout = _take_stdout()
    try:
        repo = open_memory(target, lexical)
        session = Session(repo, readonly=readonly)
    except (pyvesk.VeskError, ValueError, OSError, UnicodeError) as error:
        print(f"python -m pyvesk mcp: {target}: {error}", file=sys.stderr)
        return 3
    server = Server(session, stdout)
    with contextlib.redirect_stdout(sys.stderr):
        try:
            server.serve(stdin)
        except (BrokenPipeError, KeyboardInterrupt):
            pass
    return 0


def _take_stdout() -> BinaryIO:
    """A private stream on the process's standard output; file descriptor 1 itself is
    pointed at standard error."""
    sys.stdout.flush()
    private = os.dup(1)
    os.dup2(2, 1)
    return os.fdopen(private, "wb")
