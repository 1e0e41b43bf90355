"""Prints inspect.signature, __text_signature__ and __doc__ of every class and callable of
pyvesk and pyvesk._vesk, one block each in a stable order: run it with the installed
package before and after a change to the binding and diff the two outputs.

    build/venv/bin/python scripts/dump-python-api.py > before.txt"""
import inspect, sys
import pyvesk
from pyvesk import _vesk

def sig(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError) as e:
        return f"<no signature: {type(e).__name__}>"

def dump_callable(prefix, obj, out):
    out.append(f"== {prefix}")
    out.append(f"signature: {sig(obj)}")
    out.append(f"text_signature: {getattr(obj, '__text_signature__', None)!r}")
    out.append(f"doc: {getattr(obj, '__doc__', None)!r}")

def main():
    out = []
    for mod in (_vesk, pyvesk):
        for name in sorted(dir(mod)):
            obj = getattr(mod, name)
            prefix = f"{mod.__name__}.{name}"
            if inspect.isclass(obj):
                out.append(f"== class {prefix}")
                out.append(f"doc: {obj.__doc__!r}")
                out.append(f"signature: {sig(obj)}")
                for attr in sorted(vars(obj)):
                    dump_callable(f"{prefix}.{attr}", getattr(obj, attr), out)
            elif callable(obj):
                dump_callable(prefix, obj, out)
    sys.stdout.write("\n".join(out) + "\n")

main()
