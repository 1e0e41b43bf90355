"""One server's open memory: the repository handle, its name index, the client's name
(author of every write) and whether writes are refused.

Before each tool call the handle is refreshed (other processes may write a PostgreSQL
memory) and the name index brought to the new head from the diff.
"""

from __future__ import annotations

import threading

import pyvesk

from . import history
from .graph import GraphReader, NameIndex, ToolError
from .writes import Writer

DEFAULT_AUTHOR = "mcp-client"


class Session:
    """The name index is built by a background thread started here (it reads every
    entity once), so the handshake is answered at once; the first tool call waits for
    it. Until then nothing else touches the repository."""

    def __init__(self, repo: pyvesk.Repo, readonly: bool = False):
        self._repo = repo
        self._built: list = []
        self._builder = threading.Thread(target=self._build, name="mcp-name-index",
                                         daemon=True)
        self._builder.start()
        self.readonly = readonly
        self.author = DEFAULT_AUTHOR

    def _build(self) -> None:
        try:
            self._built.append(NameIndex(self._repo))
        except BaseException as error:  # handed to the first tool call
            self._built.append(error)

    @property
    def _index(self) -> NameIndex:
        self._builder.join()
        built = self._built[0]
        if isinstance(built, BaseException):
            raise ToolError(f"cannot read the memory's entities: {built}")
        return built

    def begin_call(self) -> None:
        index = self._index
        self._repo.refresh()
        index.sync(self._repo)

    def repo(self) -> pyvesk.Repo:
        return self._repo

    def index(self) -> NameIndex:
        return self._index

    def reader(self) -> GraphReader:
        return GraphReader(self._repo, self._index.by_name.get)

    def writer(self) -> Writer:
        self._refuse_if_readonly()
        return Writer(self._repo, self._index, self.author)

    def undo(self, count: int) -> dict:
        self._refuse_if_readonly()
        result = history.undo(self._repo, self.author, count)
        self._index.sync(self._repo)
        return result

    def _refuse_if_readonly(self) -> None:
        if self.readonly:
            raise ToolError("this memory is served read-only (--readonly): nothing was written")
