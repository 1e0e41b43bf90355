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
import re
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from ._vesk import Repo

__all__ = ["Memory"]

SCOPES = ("user_id", "agent_id", "run_id")
_CREATED = "vesk:created_at"
_UPDATED = "vesk:updated_at"
_EXPIRES = "vesk:expires_at"
_EXPIRING = "vesk:expiring"  # an indexed marker: the memories that carry an expiry
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_INT64 = (-(1 << 63), (1 << 63) - 1)
_TIME_FIELDS = {"created_at": _CREATED, "updated_at": _UPDATED}
_COMPARISONS = ("$gt", "$gte", "$lt", "$lte")
_OPERATORS = frozenset(("$in", "$ne", "$eq") + _COMPARISONS)
# The most searches one call fans out to for "$in" and "$or" pushed into the lanes.
_MAX_BRANCHES = 16

Embedder = Callable[[list[str]], Sequence[Sequence[float]]]


def _micros(when: _dt.datetime) -> int:
    if not isinstance(when, _dt.datetime):
        raise TypeError(f"expected a datetime, got {type(when).__name__}")
    if when.utcoffset() is None:
        raise ValueError("a naive datetime has no zone; give an aware one "
                         "(e.g. tzinfo=datetime.timezone.utc)")
    return (when - _EPOCH) // _dt.timedelta(microseconds=1)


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


# ---- filters


def _field_value(row: dict, field: str) -> Any:
    props = row["props"]
    if field in _TIME_FIELDS:
        if field == "updated_at":
            return props.get(_UPDATED, props.get(_CREATED))
        return props.get(_CREATED)
    if field == "kind":
        return row["ntype"]
    return props.get(field)


def _operand(field: str, value: Any) -> Any:
    """A filter operand as stored: datetimes as microseconds for the time fields."""
    if field in _TIME_FIELDS:
        if isinstance(value, _dt.datetime):
            return _micros(value)
        raise TypeError(f"filter on {field!r}: compare with a datetime, "
                        f"not {type(value).__name__}")
    if isinstance(value, (list, tuple, dict, set)):
        raise TypeError(f"filter on {field!r}: a {type(value).__name__} is not a scalar")
    return value


def _compare(op: str, have: Any, want: Any) -> bool:
    if have is None or isinstance(have, bool) != isinstance(want, bool):
        return False
    try:
        if op == "$gt":
            return have > want
        if op == "$gte":
            return have >= want
        if op == "$lt":
            return have < want
        return have <= want
    except TypeError:
        return False  # a str against a number: no match


def _check_filters(flt: Any) -> None:
    """Raises for a malformed filter: ValueError naming unknown operators."""
    if not isinstance(flt, Mapping):
        raise TypeError(f"filters must be a dict, not {type(flt).__name__}")
    for key, value in flt.items():
        if key in ("$and", "$or"):
            if not isinstance(value, (list, tuple)) or not value:
                raise ValueError(f"{key} takes a non-empty list of filters")
            for sub in value:
                _check_filters(sub)
        elif key.startswith("$"):
            raise ValueError(f"unknown filter operator {key!r} "
                             "(known: $and, $or, $in, $ne, $eq, $gt, $gte, $lt, $lte)")
        elif isinstance(value, Mapping):
            unknown = sorted(op for op in value if op not in _OPERATORS)
            if unknown:
                raise ValueError(f"unknown filter operator(s) {', '.join(map(repr, unknown))} "
                                 f"on {key!r} (known: {', '.join(sorted(_OPERATORS))})")
            if not value:
                raise ValueError(f"filter on {key!r}: an empty operator dict")
            for op, operand in value.items():
                if op == "$in":
                    if not isinstance(operand, (list, tuple, set, frozenset)):
                        raise TypeError(f"filter on {key!r}: $in takes a list")
                    for v in operand:
                        _operand(key, v)
                else:
                    _operand(key, operand)
        else:
            _operand(key, value)


def _matches(flt: Mapping, row: dict) -> bool:
    for key, value in flt.items():
        if key == "$and":
            if not all(_matches(sub, row) for sub in value):
                return False
        elif key == "$or":
            if not any(_matches(sub, row) for sub in value):
                return False
        else:
            have = _field_value(row, key)
            ops = value if isinstance(value, Mapping) else {"$eq": value}
            for op, operand in ops.items():
                if op == "$in":
                    wanted = [_operand(key, v) for v in operand]
                    if not any(_equal(have, w) for w in wanted):
                        return False
                elif op == "$eq":
                    if not _equal(have, _operand(key, operand)):
                        return False
                elif op == "$ne":
                    if _equal(have, _operand(key, operand)):
                        return False
                elif not _compare(op, have, _operand(key, operand)):
                    return False
    return True


def _equal(have: Any, want: Any) -> bool:
    return isinstance(have, bool) == isinstance(want, bool) and have == want


class _Pushed:
    """What one search of the lanes can carry: property equalities and created-time
    bounds (`where`, created_after / created_before)."""

    def __init__(self) -> None:
        self.where: dict[str, Any] = {}
        self.after: int | None = None
        self.before: int | None = None
        self.empty = False  # contradictory equalities: nothing can match

    def copy(self) -> _Pushed:
        out = _Pushed()
        out.where, out.after, out.before, out.empty = (
            dict(self.where), self.after, self.before, self.empty)
        return out

    def equal(self, key: str, value: Any) -> None:
        if key in self.where and not _equal(self.where[key], value):
            self.empty = True
        self.where[key] = value

    def bound(self, op: str, micros: int) -> None:
        if op in ("$gt", "$gte"):
            low = micros + 1 if op == "$gt" else micros
            self.after = low if self.after is None else max(self.after, low)
        else:
            high = micros + 1 if op == "$lte" else micros
            self.before = high if self.before is None else min(self.before, high)


def _pushed_branches(flt: Mapping, base: _Pushed) -> list[_Pushed]:
    """The searches that together cover every memory `flt` can match, each carrying what
    the lanes can filter on: the equalities of the conjunction (one search per value of
    an "$in", per branch of an "$or", up to _MAX_BRANCHES) and the created-time bounds.
    The rest of the filter is checked on the hits."""
    branches = [base.copy()]
    for key, value in flt.items():
        if key == "$and":
            for sub in value:
                branches = [b2 for b in branches for b2 in _pushed_branches(sub, b)]
        elif key == "$or":
            fanned = [b2 for b in branches for sub in value for b2 in _pushed_branches(sub, b)]
            if len(fanned) <= _MAX_BRANCHES:
                branches = fanned
        elif key == "kind" or key == "updated_at":
            continue
        elif key == "created_at":
            ops = value if isinstance(value, Mapping) else {}
            for op, operand in ops.items():
                if op in _COMPARISONS:
                    for b in branches:
                        b.bound(op, _operand(key, operand))
        elif not isinstance(value, Mapping):
            for b in branches:
                b.equal(key, value)
        else:
            if "$eq" in value:
                for b in branches:
                    b.equal(key, value["$eq"])
            if "$in" in value:
                values = list(value["$in"])
                if not values:
                    return []
                fanned = []
                for b in branches:
                    for v in values:
                        b2 = b.copy()
                        b2.equal(key, v)
                        fanned.append(b2)
                if len(fanned) <= _MAX_BRANCHES:
                    branches = fanned
    return [b for b in branches if not b.empty]


def _only_pushed(flt: Mapping) -> bool:
    """Whether `flt` is a conjunction of equalities and created-time bounds only (the
    lanes then filter exactly, and no widening of the candidates is needed)."""
    for key, value in flt.items():
        if key == "$and":
            if not all(_only_pushed(sub) for sub in value):
                return False
        elif key.startswith("$") or key in ("kind", "updated_at"):
            return False
        elif isinstance(value, Mapping):
            allowed = _COMPARISONS if key == "created_at" else ("$eq",)
            if any(op not in allowed for op in value):
                return False
        elif key == "created_at":
            return False
    return True


# ---- lexical relevance

_WORD = re.compile(r"\w+")
_STOPWORDS = frozenset("""
a an and are as at be been but by did do does for from had has have he her his how i if in
into is it its me my no not of on or our she so that the their them then there these they
this to was we were what when where which who whom why will with would you your
""".split())


def _stem(word: str) -> str:
    for suffix in ("ingly", "edly", "ing", "ies", "ied", "es", "ed", "ly", "s"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            return word[: -len(suffix)]
    return word


def _terms(text: str) -> set[str]:
    words = _WORD.findall(text.lower())
    return {_stem(w) for w in words
            if (len(w) > 1 or w.isdigit()) and w not in _STOPWORDS}


def _coverage(query_terms: set[str], text: str | None) -> float:
    """The share of the query's content words that `text` holds (equal weights)."""
    if not query_terms or not text:
        return 0.0
    return len(query_terms & _terms(text)) / len(query_terms)


class Memory:
    """An agent's memory store over a versioned repository (see the module docs).

    `target` is a repository file path, ":memory:" or a postgresql:// URI. `embedder` is
    a function from a list of texts to one vector each, or a (model_name, function)
    tuple; its vectors are normalised, so search scores are cosine similarities.
    `lexical` turns on the built-in lexical lane (True, or a Snowball language name).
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
        self._repo = Repo.open(target, embedder=spec, lexical=lexical, timestamps=True)
        self._next_expiry: int | None = self._earliest_expiry()

    @classmethod
    def _view(cls, repo: Repo, *, author: str, has_embedder: bool, now: int | None) -> Memory:
        """A Memory over `repo` (a handle pinned in the past) whose reads judge expiry
        at `now`."""
        view = cls.__new__(cls)
        view._author = author
        view._pinned_now = now
        view._has_embedder = has_embedder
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
            self._repo.delete_node(self._author, "undo", mid)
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
        embedder, otherwise the share of the query's content words a memory holds.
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
        query_terms = _terms(query)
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
                score = _coverage(query_terms, item.summary)
            if threshold is not None and score < threshold:
                continue
            memory = _memory_dict(row)
            memory["score"] = score
            out.append((rank, memory))
        if reranker is None:
            out.sort(key=lambda pair: (-pair[1]["score"], pair[0]))
        return [m for _, m in out[:limit]]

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
