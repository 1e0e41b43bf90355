"""pyvesk.Memory: an agent's memory store (add, search, get, update, delete, history,
undo) over a versioned repository.

Each memory is one node of a `Repo`: its text is the node's summary, its kind the node
type, its scopes the properties "user_id", "agent_id" and "run_id", its metadata the
other properties (the "vesk:" ones are the store's own: times and expiry). Every call
writes one commit at most, so the repository's history, `as_of` and `undo` see each
change on its own.

Thread rules: a Memory may be shared by threads (the Repo underneath serialises its
writes); two concurrent `update` calls on the same memory may each merge their metadata
into the version they read, the later one winning.
"""

from __future__ import annotations

import datetime as _dt
import math
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from ._vesk import Repo
from .memory_filters import (
    _CREATED,
    _EPOCH,
    _TIME_FIELDS,
    _UPDATED,
    _check_filters,
    _equal,
    _matches,
    _micros,
    _only_pushed,
    _Pushed,
    _pushed_branches,
)

__all__ = ["Memory"]

SCOPES = ("user_id", "agent_id", "run_id")
_EXPIRES = "vesk:expires_at"
_EXPIRING = "vesk:expiring"  # an indexed marker: the memories that carry an expiry
_INT64 = (-(1 << 63), (1 << 63) - 1)

Embedder = Callable[[list[str]], Sequence[Sequence[float]]]


def _datetime(micros: Any) -> _dt.datetime | None:
    if isinstance(micros, bool) or not isinstance(micros, int):
        return None
    return _EPOCH + _dt.timedelta(microseconds=micros)


def _now_micros() -> int:
    return time.time_ns() // 1000


def _check_value(key: str, value: Any) -> Any:
    """A metadata or scope value as it is stored; TypeError / ValueError naming `key`."""
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise ValueError(f"metadata {key!r}: {value} does not fit in 64 bits")
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"metadata {key!r}: {value} is not a finite number")
        return value
    raise TypeError(f"metadata {key!r}: a {type(value).__name__} is not a scalar "
                    "(use str, int, float, bool or None)")


def _check_metadata(metadata: Mapping[str, Any] | None) -> dict[str, Any]:
    if metadata is None:
        return {}
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    out = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise TypeError(f"metadata key {key!r} is not a str")
        if key in SCOPES:
            raise ValueError(f"metadata key {key!r} is a scope: pass it as {key}=...")
        if key.startswith("vesk:"):
            raise ValueError(f"metadata key {key!r}: keys starting with 'vesk:' are reserved")
        out[key] = _check_value(key, value)
    return out


def _scopes(user_id: Any, agent_id: Any, run_id: Any) -> dict[str, str]:
    out = {}
    for key, value in zip(SCOPES, (user_id, agent_id, run_id)):
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(f"{key} must be a str, not {type(value).__name__}")
        out[key] = value
    return out


def _normalised(embed: Embedder) -> Embedder:
    """`embed` with each vector scaled to length 1, so the vector lane's dot product is
    the cosine similarity."""
    def unit(texts: list[str]) -> list[list[float]]:
        out = []
        for vector in embed(texts):
            values = [float(v) for v in vector]
            norm = math.sqrt(sum(v * v for v in values))
            out.append([v / norm for v in values] if norm > 0 else values)
        return out
    return unit


def _embedder_arg(embedder: Any) -> tuple[str, Embedder] | None:
    if embedder is None:
        return None
    if callable(embedder):
        return ("default", _normalised(embedder))
    if (isinstance(embedder, tuple) and len(embedder) == 2 and isinstance(embedder[0], str)
            and callable(embedder[1])):
        return (embedder[0], _normalised(embedder[1]))
    raise TypeError("embedder must be a function from texts to vectors or a "
                    "(model_name, function) tuple")


class Memory:
    """An agent's memory store over a versioned repository (see the module docs).

    `target` is a repository file path, ":memory:" or a postgresql:// URI. `embedder` is
    a function from a list of texts to one vector each, or a (model_name, function)
    tuple; its vectors are normalised, so search scores are cosine similarities.
    `lexical` turns on the built-in lexical lane (True, or a Snowball language name),
    with the unicode analysis (`Repo.open(analysis="unicode")`: accents, ligatures and
    fullwidth forms match their plain forms; Chinese, Japanese and Thai split into words).
    `author` is recorded on every change.

    Memory dicts have the keys id, memory (the text), kind, user_id, agent_id, run_id,
    metadata, created_at and updated_at (aware UTC datetimes), plus score in search
    results. Metadata values are str, int (64 bits), finite float, bool or None.
    """

    def __init__(self, target: str = ":memory:", *, embedder: Any = None,
                 lexical: bool | str = True, author: str = "pyvesk") -> None:
        if not isinstance(author, str):
            raise TypeError(f"author must be a str, not {type(author).__name__}")
        if not isinstance(target, str):
            raise TypeError(f"target must be a str, not {type(target).__name__}")
        spec = _embedder_arg(embedder)
        self._author = author
        self._pinned_now: int | None = None
        self._has_embedder = spec is not None
        self._model = spec[0] if spec is not None else None
        self._repo = Repo.open(target, embedder=spec, lexical=lexical, timestamps=True,
                               analysis="unicode")
        self._next_expiry: int | None = self._earliest_expiry()

    @classmethod
    def _view(cls, repo: Repo, *, author: str, has_embedder: bool, now: int | None) -> Memory:
        """A Memory over `repo` (a handle pinned in the past) whose reads judge expiry
        at `now`."""
        view = cls.__new__(cls)
        view._author = author
        view._pinned_now = now
        view._has_embedder = has_embedder
        view._model = None
        view._repo = repo
        view._next_expiry = None
        return view

    # ---- lifecycle

    @property
    def repo(self) -> Repo:
        """The Repo underneath (its history, graph and search are all available)."""
        return self._repo

    def close(self) -> None:
        """Close the store (and the Repo underneath); later calls raise VeskError."""
        self._repo.close()

    def __enter__(self) -> Memory:
        return self

    def __exit__(self, *exc: object) -> bool:
        self.close()
        return False

    # ---- writes

    def add(self, text: str, *, user_id: str | None = None, agent_id: str | None = None,
            run_id: str | None = None, metadata: Mapping[str, Any] | None = None,
            kind: str = "Memory", expires_at: _dt.datetime | None = None,
            ttl: _dt.timedelta | None = None) -> str:
        """Store `text` as a new memory in the given scopes; returns its id.

        `expires_at` (an aware datetime) or `ttl` (a timedelta from now) make it expire:
        reads of the current state skip it from then on and the next write deletes it.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        if not text:
            raise ValueError("text must not be empty")
        if not isinstance(kind, str) or not kind:
            raise ValueError("kind must be a non-empty str")
        props: dict[str, Any] = _scopes(user_id, agent_id, run_id)
        props.update({k: v for k, v in _check_metadata(metadata).items() if v is not None})
        expiry = self._expiry(expires_at, ttl)
        if expiry is not None:
            props[_EXPIRES] = expiry
            props[_EXPIRING] = True
        expired = self._expired_ids()
        if expired:
            with self._repo.transaction(self._author, "add") as tx:
                for mid in expired:
                    tx.delete_node(mid)
                mid = tx.add_node(kind, text, props)
        else:
            mid = self._repo.commit_node(self._author, "add", kind, text, props)
        if expiry is not None and (self._next_expiry is None or expiry < self._next_expiry):
            self._next_expiry = expiry
        return mid

    def update(self, mid: str, text: str | None = None, *,
               metadata: Mapping[str, Any] | None = None) -> dict:
        """Change a memory's text and/or metadata (merged key by key; a None value
        removes the key); returns the memory as it is now. KeyError when absent."""
        if text is not None and (not isinstance(text, str) or not text):
            raise ValueError("text must be a non-empty str")
        changes = _check_metadata(metadata)
        row = self._live_row(mid)
        if row is None:
            raise KeyError(mid)
        props = dict(row["props"])
        for key, value in changes.items():
            if value is None:
                props.pop(key, None)
            else:
                props[key] = value
        expired = [e for e in self._expired_ids() if e != row["node_id"]]
        if expired:
            with self._repo.transaction(self._author, "update") as tx:
                for other in expired:
                    tx.delete_node(other)
                tx.update_node(row["node_id"], summary=text, props=props)
        else:
            self._repo.update_node(self._author, "update", row["node_id"], summary=text,
                                   props=props)
        return self.get(row["node_id"])

    def delete(self, mid: str) -> bool:
        """Delete a memory; False when there was none (or it had expired)."""
        live = self._live_row(mid) is not None
        expired = self._expired_ids()
        if not live and not expired:
            return False
        with self._repo.transaction(self._author, "delete") as tx:
            for other in expired:
                tx.delete_node(other)
            if live:
                tx.delete_node(mid)
        return live

    def delete_all(self, *, user_id: str | None = None, agent_id: str | None = None,
                   run_id: str | None = None) -> int:
        """Delete every memory of the given scopes (at least one is required); returns
        how many there were."""
        scopes = _scopes(user_id, agent_id, run_id)
        if not scopes:
            raise ValueError("delete_all needs at least one of user_id, agent_id, run_id")
        now = self._now()
        ids = [r["node_id"] for r in self._scoped_rows(scopes) if not self._is_expired(r, now)]
        expired = self._expired_ids()
        if not ids and not expired:
            return 0
        with self._repo.transaction(self._author, "delete_all") as tx:
            for mid in dict.fromkeys(ids + expired):
                tx.delete_node(mid)
        return len(ids)

    def undo(self, mid: str) -> dict | None:
        """Put one memory back to its version before its last change: an update is
        undone, a deleted memory comes back (same id), an add is undone by deleting.
        Returns the memory as it is then (None when that is "absent")."""
        versions = self._repo.history(mid, 2)
        if not versions:
            raise KeyError(mid)
        if len(versions) == 1:  # its last change was its add
            # Every delete of this front end removes the memory's edges with it.
            with self._repo.transaction(self._author, "undo") as tx:
                tx.delete_node(mid)
            return None
        self._repo.restore_node(self._author, "undo", mid, versions[1]["op_id"])
        return self.get(mid)

    # ---- reads

    def get(self, mid: str) -> dict | None:
        """The memory `mid` as a memory dict, or None (absent, deleted or expired)."""
        row = self._live_row(mid)
        return None if row is None else _memory_dict(row)

    def get_all(self, *, user_id: str | None = None, agent_id: str | None = None,
                run_id: str | None = None, filters: Mapping | None = None,
                limit: int | None = 100) -> list[dict]:
        """The memories of the given scopes that match `filters`, newest first."""
        scopes = _scopes(user_id, agent_id, run_id)
        if filters is not None:
            _check_filters(filters)
        rows = self._scoped_rows(scopes, filters)
        now = self._now()
        rows = [r for r in rows if not self._is_expired(r, now)
                and (filters is None or _matches(filters, r))]
        rows.sort(key=lambda r: (r["props"].get(_CREATED) or 0, r["node_id"]), reverse=True)
        if limit is not None:
            rows = rows[:limit]
        return [_memory_dict(r) for r in rows]

    def search(self, query: str, *, user_id: str | None = None, agent_id: str | None = None,
               run_id: str | None = None, filters: Mapping | None = None, limit: int = 10,
               threshold: float | None = None, token_budget: int | None = None,
               reranker: Callable | None = None, expand: Any = None) -> list[dict]:
        """The memories most relevant to `query` in the given scopes, best first.

        Scopes and filters restrict the search lanes themselves (equalities, "$in" and
        "$or" branches, created-time bounds); what the lanes cannot express ("$ne",
        ranges on metadata, updated_at) is checked on a wider set of candidates.
        `score` is the relevance: the cosine similarity of the vector lane with an
        embedder, otherwise the share of the query's words a memory holds, each word
        weighted by its rarity (BM25's inverse document frequency).
        `threshold` (0..1) drops memories below that relevance.
        """
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError("limit must be a positive int")
        if threshold is not None and not (isinstance(threshold, (int, float))
                                          and 0.0 <= threshold <= 1.0):
            raise ValueError("threshold must be a number in [0, 1]")
        if filters is not None:
            _check_filters(filters)
        base = _Pushed()
        for key, value in _scopes(user_id, agent_id, run_id).items():
            base.equal(key, value)
        branches = _pushed_branches(filters or {}, base) if not base.empty else []
        exact = filters is None or _only_pushed(filters)
        wanted = limit if exact else limit * 10 + 50
        options: dict[str, Any] = {"limit": wanted, "lane_top_k": max(256, wanted)}
        if token_budget is not None:
            options["token_budget"] = token_budget
        if reranker is not None:
            options["reranker"] = reranker
        if expand is not None:
            options["expand"] = expand
        hits: dict[str, Any] = {}
        order: list[str] = []
        for branch in branches:
            result = self._repo.search(
                query, where=branch.where or None, created_after=branch.after,
                created_before=branch.before, **options)
            for item in result:
                if item.node_id not in hits:
                    hits[item.node_id] = item
                    order.append(item.node_id)
        now = self._now()
        out = []
        for rank, nid in enumerate(order):
            item = hits[nid]
            row = {"node_id": nid, "ntype": item.ntype, "summary": item.summary,
                   "props": item.props}
            if self._is_expired(row, now) or (filters is not None and not _matches(filters, row)):
                continue
            if self._has_embedder:
                score = float(item.lanes.get("vector", 0.0))
            else:
                score = item.lexical_share or 0.0
            if threshold is not None and score < threshold:
                continue
            memory = _memory_dict(row)
            memory["score"] = score
            out.append((rank, memory))
        if reranker is None:
            out.sort(key=lambda pair: (-pair[1]["score"], pair[0]))
        return [m for _, m in out[:limit]]

    def reembed(self, embedder: Any, *, batch: int = 1000,
                progress: Callable[[int, int], None] | None = None) -> int:
        """Move the store to a new embedding model without adding anything again.

        Every memory is embedded with `embedder` (a function or a (model_name, function)
        tuple, as for Memory()), `batch` memories per call and per commit; searches and
        new memories use it from then on. Interrupted, the batches done stay done and a
        second call embeds only the rest. `progress(done, total)` is called after each
        batch. The new model needs a name other than the current one's (a plain function
        is named "default"): pass (name, function). Returns how many were embedded.
        """
        spec = _embedder_arg(embedder)
        if spec is None:
            raise TypeError("reembed needs an embedder: a function or a (model_name, "
                            "function) tuple")
        model, fn = spec
        if model == self._model:
            raise ValueError(f"the store already embeds with model {model!r}: give the new "
                             f"embedder another name, as reembed((name, function))")
        done = self._repo.reembed(self._author, model, fn, batch=batch, progress=progress)
        self._model = model
        self._has_embedder = True
        return done

    def history(self, mid: str) -> list[dict]:
        """The changes of one memory, newest first: dicts with event ("add", "update",
        "delete"), memory (the text after the change, None after a delete), previous
        (the text before it), metadata, at (datetime), by (author) and op_id."""
        versions = self._repo.history(mid)
        out = []
        for i, v in enumerate(versions):
            node = v["node"]
            before = versions[i + 1]["node"] if i + 1 < len(versions) else None
            out.append({
                "event": v["event"],
                "memory": node["summary"] if node else None,
                "previous": before["summary"] if before else None,
                "metadata": _metadata_of(node["props"]) if node else None,
                "at": _datetime(v["time"]),
                "by": v["author"],
                "op_id": v["op_id"],
            })
        return out

    def as_of(self, when: _dt.datetime | str) -> Memory:
        """A read-only view of the store as it was at `when` (an aware datetime or an
        operation id); its writes raise VeskError. Memories that had not expired then
        are shown."""
        if isinstance(when, _dt.datetime):
            now = _micros(when)
            pinned = self._repo.at(time=when)
        elif isinstance(when, str):
            pinned = self._repo.at(when)
            entry = next((e for e in pinned.log(1)), None)
            now = entry["time"] if entry else None
        else:
            raise TypeError(f"as_of takes a datetime or an operation id, "
                            f"not {type(when).__name__}")
        return Memory._view(pinned, author=self._author, has_embedder=self._has_embedder,
                            now=now)

    # ---- internals

    def _now(self) -> int:
        return self._pinned_now if self._pinned_now is not None else _now_micros()

    @staticmethod
    def _is_expired(row: dict, now: int) -> bool:
        expiry = row["props"].get(_EXPIRES)
        return isinstance(expiry, int) and not isinstance(expiry, bool) and expiry <= now

    def _live_row(self, mid: str) -> dict | None:
        row = self._repo.get(mid)
        if row is None or self._is_expired(row, self._now()):
            return None
        return row

    def _scoped_rows(self, scopes: dict[str, str], filters: Mapping | None = None) -> list:
        """Candidate rows: the scopes and the top-level equalities of the filter, listed
        through the filter index (`Repo.nodes(where=...)`), so the cost follows them."""
        where = dict(scopes)
        for k, v in (filters or {}).items():
            if (not k.startswith("$") and k not in _TIME_FIELDS and k != "kind"
                    and not isinstance(v, Mapping) and k not in where):
                where[k] = v
        return self._repo.nodes(where=where or None)

    def _expiry(self, expires_at: _dt.datetime | None, ttl: _dt.timedelta | None) -> int | None:
        if expires_at is not None and ttl is not None:
            raise ValueError("give expires_at or ttl, not both")
        if ttl is not None:
            if not isinstance(ttl, _dt.timedelta):
                raise TypeError(f"ttl must be a timedelta, not {type(ttl).__name__}")
            return _now_micros() + ttl // _dt.timedelta(microseconds=1)
        if expires_at is not None:
            return _micros(expires_at)
        return None

    def _earliest_expiry(self) -> int | None:
        times = [r["props"].get(_EXPIRES) for r in self._repo.nodes(where={_EXPIRING: True})]
        times = [t for t in times if isinstance(t, int)]
        return min(times) if times else None

    def _expired_ids(self) -> list[str]:
        """The memories whose expiry has passed (to delete with the current write)."""
        if self._next_expiry is None or self._next_expiry > _now_micros():
            return []
        now = _now_micros()
        rows = self._repo.nodes(where={_EXPIRING: True})
        expired = [r["node_id"] for r in rows if self._is_expired(r, now)]
        later = [r["props"][_EXPIRES] for r in rows if not self._is_expired(r, now)]
        self._next_expiry = min(later) if later else None
        return expired


def _metadata_of(props: Mapping[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in props.items() if k not in SCOPES and not k.startswith("vesk:")}


def _memory_dict(row: dict) -> dict:
    props = row["props"]
    created = props.get(_CREATED)
    return {
        "id": row["node_id"],
        "memory": row["summary"],
        "kind": row["ntype"],
        "user_id": props.get("user_id"),
        "agent_id": props.get("agent_id"),
        "run_id": props.get("run_id"),
        "metadata": _metadata_of(props),
        "created_at": _datetime(created),
        "updated_at": _datetime(props.get(_UPDATED, created)),
    }
