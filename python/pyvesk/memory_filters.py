"""The filters of `pyvesk.Memory`: their checks, their evaluation on a memory's node
row, and what of them the search lanes can carry (property equalities, created-time
bounds, one search per value of an "$in" or branch of an "$or").

Fields are metadata keys, the scopes, "kind", and "created_at" / "updated_at" (compared
as aware datetimes; stored as microseconds since the epoch in "vesk:created_at" /
"vesk:updated_at", a never-updated memory's update time being its creation time).
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Mapping
from typing import Any

_CREATED = "vesk:created_at"
_UPDATED = "vesk:updated_at"
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_TIME_FIELDS = {"created_at": _CREATED, "updated_at": _UPDATED}
_COMPARISONS = ("$gt", "$gte", "$lt", "$lte")
_OPERATORS = frozenset(("$in", "$ne", "$eq") + _COMPARISONS)
# The most searches one call fans out to for "$in" and "$or" pushed into the lanes.
_MAX_BRANCHES = 16


def _micros(when: _dt.datetime) -> int:
    if not isinstance(when, _dt.datetime):
        raise TypeError(f"expected a datetime, got {type(when).__name__}")
    if when.utcoffset() is None:
        raise ValueError("a naive datetime has no zone; give an aware one "
                         "(e.g. tzinfo=datetime.timezone.utc)")
    return (when - _EPOCH) // _dt.timedelta(microseconds=1)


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
