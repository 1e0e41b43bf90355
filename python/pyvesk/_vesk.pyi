# Type stub for the extension module pyvesk._vesk.

from collections.abc import Callable, Iterable, Iterator, Sequence
from types import TracebackType
from datetime import datetime
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict, final, overload

__version__: str

# Property values a node can be given (and that query rows give back).
PropValue = str | int | float | bool | None

# Caller-supplied callables of Repo.open / Repo.search.
Embedder = Callable[[list[str]], Sequence[Sequence[SupportsFloat]]]
Reranker = Callable[[str, list[str]], Sequence[SupportsFloat]]
TokenCounter = Callable[[str], int]

class PprSettings(TypedDict, total=False):
    damping: float  # in (0, 1)
    max_iterations: int  # 0..1000
    tolerance: float  # > 0

class ExpandSettings(TypedDict, total=False):
    hops: int
    max_frontier: int
    decay: float  # in [0, 1]
    direction: Literal["out", "in", "both"]
    etypes: Sequence[str]
    etype_weights: dict[str, float]  # each finite, >= 0
    max_neighbors: int
    max_added: int
    ppr: bool | PprSettings
    allow_large_graph: bool

class CommunitySettings(TypedDict, total=False):
    top: int
    members: int
    decay: float  # in [0, 1]
# Graph reads.
Direction = Literal["out", "in", "both"]

class NodeRow(TypedDict):
    node_id: str
    ntype: str
    summary: str | None
    props: dict[str, PropValue]

class NodeRecord(NodeRow):
    content: bytes | None
    embeddings: list[str]

class EdgeRow(TypedDict):
    edge_id: str
    src: str
    dst: str
    etype: str
    props: dict[str, PropValue]

@final
class Repo:
    """A vesk repository, pinned at the current head operation."""

    @staticmethod
    def init_memory() -> Repo: ...
    @staticmethod
    def open_or_init(path: str) -> Repo: ...
    @staticmethod
    def open(
        target: str,
        *,
        typed: bool | None = True,
        embedder: tuple[str, Embedder] | None = None,
        lexical: bool | str | None = False,
        sync: Literal["auto", "manual"] = "auto",
        readonly: bool | None = False,
        timestamps: bool | None = False,
        analysis: Literal["simple", "unicode"] = "simple",
        ann_threshold: int | None = 200000,
    ) -> Repo: ...
    def refresh(self) -> bool: ...
    def wait_for_indexes(self) -> dict[str, list[str]]: ...
    def op_id(self) -> str: ...
    def head_commit_cid(self) -> str | None: ...
    def commit_node(
        self,
        author: str,
        message: str,
        ntype: str,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    def delete_node(self, author: str, message: str, id: str) -> bool: ...
    def update_node(
        self,
        author: str,
        message: str,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
    ) -> str: ...
    def transaction(self, author: str, message: str) -> Transaction: ...
    def query(
        self,
        label: str | None = None,
        where_eq: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        limit: int | None = None,
    ) -> list[dict[str, object]]: ...
    def retrieve(
        self,
        text: str | None = None,
        label: str | None = None,
        vector: Sequence[SupportsFloat | SupportsIndex] | None = None,
        model: str | None = None,
        token_budget: int | None = None,
        limit: int | None = None,
        vector_weight: float | None = None,
    ) -> RetrievalResult: ...
    def search(
        self,
        text: str | None = None,
        *,
        vector: Sequence[SupportsFloat | SupportsIndex] | None = None,
        model: str | None = None,
        sparse: tuple[Sequence[SupportsIndex], Sequence[SupportsFloat], str] | None = None,
        ntype: str | None = None,
        where: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        created_after: int | None = None,
        created_before: int | None = None,
        updated_after: int | None = None,
        updated_before: int | None = None,
        fusion: Literal["score", "rrf"] | None = "score",
        rrf_k: float | None = 60.0,  # finite, >= 0 (as the weights)
        vector_weight: float | None = 1.0,
        sparse_weight: float | None = 1.0,
        lane_top_k: int | None = 256,
        expand: Literal["hops", "ppr"] | ExpandSettings | None = None,
        community: bool | CommunitySettings | None = None,
        # Brings back memories marked deleted by a tombstone only; one removed with
        # delete_node is gone from the head whatever this says.
        include_deleted: bool | None = False,
        reranker: Reranker | None = None,
        rerank_top_k: int | None = 25,
        token_counter: TokenCounter | None = None,
        token_budget: int | None = None,
        limit: int | None = None,
        exact: bool | None = False,
    ) -> RetrievalResult: ...
    # Graph reads and single-edge writes.
    def get(self, id: str) -> NodeRecord | None: ...
    def get_many(self, ids: Iterable[str]) -> list[NodeRecord | None]: ...
    def nodes(
        self,
        ntype: str | None = None,
        where: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        limit: int | None = None,
    ) -> list[NodeRow]: ...
    def edges(
        self, node: str, etype: str | None = None, direction: Direction | None = "out"
    ) -> list[EdgeRow]: ...
    def neighbors(
        self,
        node: str,
        etype: str | None = None,
        direction: Direction | None = "out",
        depth: int | None = 1,
    ) -> list[NodeRow]: ...
    def commit_edge(
        self,
        author: str,
        message: str,
        src: str,
        dst: str,
        etype: str,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
    ) -> str: ...
    def delete_edge(self, author: str, message: str, id: str) -> bool: ...
    # History: the log, reads pinned at an earlier operation, diffs, one node's
    # versions, revert. Op ids are the text `op_id()` gives.
    def log(self, limit: int | None = None) -> list[dict[str, object]]: ...
    def at(self, op_id: str | None = None, *, time: int | datetime | None = None) -> Repo: ...
    def diff(self, from_op: str, to_op: str | None = None) -> dict[str, object]: ...
    def history(self, node_id: str, limit: int | None = None) -> list[dict[str, object]]: ...
    def revert(self, author: str, message: str, op_id: str) -> str: ...
    # What merges of concurrent writers recorded: newest merge first; each dict has
    # op_id, kind ("node" / "edge" / "embedding"), id, model (embedding only), chosen
    # and candidates (None for a removal).
    def conflicts(self, since: str | None = None) -> list[dict[str, object]]: ...
    def restore_node(self, author: str, message: str, id: str, op_id: str) -> str: ...
    # Embeds every node lacking `model` (a commit per batch; resumable); on completion the
    # handle embeds with (model, fn). Returns how many were embedded.
    def reembed(
        self,
        author: str,
        model: str,
        fn: Embedder,
        *,
        batch: int = 1000,
        progress: Callable[[int, int], object] | None = None,
    ) -> int: ...
    # Removes the blocks no operation reaches; every operation stays readable. Returns
    # blocks_removed, bytes_removed and blocks_kept.
    def gc(self) -> dict[str, int]: ...
    # Erases nodes from the whole history (every read, every stored byte); old op ids
    # keep working; history shows one "purge" event. Returns the new op id.
    def purge(
        self, author: str, message: str, node_ids: Sequence[str], *, reason: str | None = None
    ) -> str: ...
    # Drops the states older than `before` (an op id, or a time as at() takes it); a
    # dropped op id raises ValueError "compacted: ..."; then gc and the storage compacted.
    # Returns operations_removed, commits_removed, blocks_removed, bytes_removed,
    # blocks_kept, storage_bytes_before, storage_bytes_after and storage_skipped.
    def compact(self, before: str | int | datetime) -> dict[str, int | str | None]: ...
    # Moves every node to one lexical analysis, a commit per batch; returns how many moved.
    def reindex_lexical(
        self,
        author: str,
        *,
        analysis: Literal["simple", "unicode"] = "unicode",
        batch: int = 1000,
        progress: Callable[[int, int], object] | None = None,
    ) -> int: ...
    # Closing: releases the stores (and a file's lock) now; later calls raise VeskError.
    def close(self) -> None: ...
    def __enter__(self) -> Repo: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]: ...

@final
class Transaction:
    """A write transaction returned by `Repo.transaction(...)`."""

    def add_node(
        self,
        ntype: str,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    # With `node`, the embedding goes to that node (existing at the head or staged in
    # this transaction; KeyError otherwise) instead of the most recently added one.
    # ValueError for an empty vector, a non-finite element, or a length other than the
    # model's (at the head, or of its first vector in this transaction); checked again
    # at commit. Every staging call on a committed transaction raises VeskError.
    def add_embedding_f32(
        self,
        model: str,
        values: Sequence[SupportsFloat | SupportsIndex],
        *,
        node: str | None = None,
    ) -> None: ...
    def update_node(
        self,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
    ) -> str: ...
    def delete_node(self, id: str) -> bool: ...
    def add_edge(
        self,
        src: str,
        dst: str,
        etype: str,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
    ) -> str: ...
    def remove_edge(self, id: str) -> None: ...
    def commit(self) -> str: ...
    def pending_count(self) -> int: ...
    def __enter__(self) -> Transaction: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]: ...

@final
class RetrievedItem:
    """One packed retrieval hit. All fields are plain Python types."""

    @property
    def node_id(self) -> str: ...
    @property
    def ntype(self) -> str: ...
    @property
    def summary(self) -> str | None: ...
    @property
    def rendered(self) -> str: ...
    @property
    def tokens(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def lanes(self) -> dict[Literal["vector", "sparse", "graph", "rerank"], float]: ...
    @property
    def props(self) -> dict[str, PropValue]: ...
    @property
    def created_at(self) -> int | None: ...
    @property
    def updated_at(self) -> int | None: ...
    # With a lexical query: the share (0..1) of the query's rarity-weighted words the
    # node holds; None otherwise.
    @property
    def lexical_share(self) -> float | None: ...

@final
class RetrievalResult:
    """A complete retrieval result plus cost metadata."""

    @property
    def items(self) -> list[RetrievedItem]: ...
    @property
    def tokens_used(self) -> int: ...
    @property
    def tokens_budget(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def candidates_seen(self) -> int: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[RetrievedItem]: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> RetrievedItem: ...
    @overload
    def __getitem__(self, key: slice, /) -> list[RetrievedItem]: ...

# Private: the repository check behind `python -m pyvesk fsck`.
def _fsck(path: str) -> tuple[int, str, str]: ...
# Private: the check (and drop) of the persisted dense indexes beside a repository file,
# behind `python -m pyvesk fsck --dense / --drop-dense`.
def _fsck_dense(path: str, drop: bool = False) -> dict[str, object]: ...

# Private: the copy behind `python -m pyvesk copy`.
def _copy(
    source: str, dest: str, progress: Callable[[int, int], object] | None = None
) -> dict[str, int]: ...

class VeskError(RuntimeError):
    """Base class for all vesk-originated exceptions raised from Python."""
