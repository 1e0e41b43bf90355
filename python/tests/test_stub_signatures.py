"""The stub `_vesk.pyi` against the extension: every class and function it declares exists,
and every def's parameters (names, kinds, which have defaults) are those of the runtime
object's signature, which comes from its docstring's signature line."""

import ast
import inspect
from pathlib import Path

import pytest

import pyvesk
from pyvesk import _vesk

STUB = Path(pyvesk.__file__).with_name("_vesk.pyi")

# Parameters the stub declares that the runtime signature does not show, each with why.
STUB_ONLY_PARAMS = {
    # Its documented signature line names the positional parameters only.
    "Transaction.add_embedding_f32": {"node"},
}

P = inspect.Parameter


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_params(func):
    """(name, kind, has_default) of each parameter of an ast function definition."""
    a = func.args
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [
        (x, P.POSITIONAL_OR_KEYWORD) for x in a.args
    ]
    first_default = len(positional) - len(a.defaults)
    out = [(x.arg, kind, i >= first_default) for i, (x, kind) in enumerate(positional)]
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, False))
    out += [(x.arg, P.KEYWORD_ONLY, d is not None) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, False))
    return out


def runtime_params(obj):
    return [
        (p.name, p.kind, p.default is not P.empty)
        for p in inspect.signature(obj).parameters.values()
    ]


def without_receiver(params, where):
    assert params and params[0][0] == "self", f"{where}: no self parameter in {params}"
    return params[1:]


def stub_entries():
    """(qualified name, runtime object, ast def, is_method) for every def in the stub
    (each overload on its own), and the names of the classes it declares."""
    entries, classes = [], []
    typed_dicts = {"TypedDict"}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            entries.append((node.name, getattr(_vesk, node.name, None), node, False))
        elif isinstance(node, ast.ClassDef):
            bases = {b.id for b in node.bases if isinstance(b, ast.Name)}
            if bases & typed_dicts:  # a type for checkers only
                typed_dicts.add(node.name)
                continue
            classes.append(node.name)
            cls = getattr(_vesk, node.name, None)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    obj = getattr(cls, item.name, None)
                    entries.append((f"{node.name}.{item.name}", obj, item, True))
    return entries, classes


ENTRIES, CLASSES = stub_entries()


@pytest.mark.parametrize("name", CLASSES)
def test_stub_class_exists(name):
    assert inspect.isclass(getattr(_vesk, name, None)), f"{name} is in the stub only"


@pytest.mark.parametrize(
    "name,obj,func,is_method", ENTRIES, ids=[f"{e[0]}#{i}" for i, e in enumerate(ENTRIES)]
)
def test_stub_def_matches_runtime(name, obj, func, is_method):
    assert obj is not None, f"{name} is in the stub only"
    marks = decorators(func)
    if "property" in marks:
        assert inspect.isdatadescriptor(obj) or isinstance(obj, property), name
        return
    stub = stub_params(func)
    runtime = runtime_params(obj)
    if is_method and "staticmethod" not in marks:
        stub = without_receiver(stub, f"stub {name}")
        runtime = without_receiver(runtime, f"runtime {name}")
    extra = STUB_ONLY_PARAMS.get(name, set())
    assert {p[0] for p in stub} >= extra, f"{name}: the listed exception no longer applies"
    stub = [p for p in stub if p[0] not in extra]
    assert stub == runtime, f"{name}: stub {stub} != runtime {runtime}"


@pytest.mark.parametrize("cls", [_vesk.Repo, _vesk.Transaction, _vesk.RetrievalResult,
                                 _vesk.RetrievedItem])
def test_every_runtime_method_is_in_the_stub(cls):
    described = {e[0].split(".", 1)[1] for e in ENTRIES if e[0].startswith(cls.__name__ + ".")}
    runtime = {n for n, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)}
    public = {n for n in runtime if not n.startswith("_") or n in ("__enter__", "__exit__")}
    missing = public - described
    assert not missing, f"{cls.__name__}: not in the stub: {sorted(missing)}"
