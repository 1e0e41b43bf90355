"""Checks a tool's arguments against its input schema, naming the first wrong field.

Understands the part of JSON Schema the tools' schemas use: ``type`` (object, array,
string, integer, boolean), ``properties``, ``required``, ``items``, ``minimum`` and
``maximum``. Properties a schema does not name are allowed (and ignored by the tools).
Text must be encodable as UTF-8 (a lone surrogate is refused).
"""

from __future__ import annotations


class ArgumentError(ValueError):
    """A wrong argument; `field` is its path, such as ``entities[2].name``."""

    def __init__(self, field: str, problem: str):
        super().__init__(f"{field}: {problem}" if field else problem)
        self.field = field
        self.problem = problem


_TYPES = {
    "object": (dict, "an object"),
    "array": (list, "an array"),
    "string": (str, "a string"),
    "boolean": (bool, "a boolean"),
}


def check(schema: dict, value: object, field: str = "") -> None:
    """Raises ArgumentError for the first place where `value` breaks `schema`."""
    kind = schema.get("type")
    if kind == "integer":
        if isinstance(value, bool) or not isinstance(value, int):
            raise ArgumentError(field, "expected an integer")
        if "minimum" in schema and value < schema["minimum"]:
            raise ArgumentError(field, f"must be at least {schema['minimum']}")
        if "maximum" in schema and value > schema["maximum"]:
            raise ArgumentError(field, f"must be at most {schema['maximum']}")
        return
    if kind in _TYPES:
        py_type, name = _TYPES[kind]
        if not isinstance(value, py_type):
            raise ArgumentError(field, f"expected {name}")
    if kind == "string":
        try:
            value.encode("utf-8")  # type: ignore[union-attr]
        except UnicodeEncodeError:
            raise ArgumentError(field, "text is not valid Unicode (lone surrogate)") from None
    elif kind == "object":
        assert isinstance(value, dict)
        for name in schema.get("required", ()):
            if name not in value:
                raise ArgumentError(_join(field, name), "required")
        for name, sub in schema.get("properties", {}).items():
            if name in value:
                check(sub, value[name], _join(field, name))
    elif kind == "array":
        assert isinstance(value, list)
        items = schema.get("items")
        if items is not None:
            for i, item in enumerate(value):
                check(items, item, f"{field}[{i}]")


def _join(field: str, name: str) -> str:
    return f"{field}.{name}" if field else name
