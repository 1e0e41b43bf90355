"""The in-tree build backend of pyvesk (PEP 517), standard library only.

``build_wheel`` compiles the extension with CMake and Ninja and packs a
``cp310-abi3-<platform>`` wheel holding the ``pyvesk`` package:

    pyvesk/__init__.py  pyvesk/__main__.py  pyvesk/_vesk.abi3.so  pyvesk/_vesk.pyi
    pyvesk/async_memory.py  pyvesk/mcp/*.py  pyvesk/memory.py  ...  pyvesk/py.typed

(every ``.py`` / ``.pyi`` file of python/pyvesk, subpackages included, in name order).

``build_sdist`` packs the source tree (the files git tracks, or every file outside
the build folders when there is no git checkout) with a PKG-INFO.

The build folder is a temporary one, configured as a Release build without tests or
benchmarks, unless the environment variable VESK_BUILD_DIR names one: that folder is
reused as it is (only configured when it holds no CMake cache yet) and only the
``_vesk`` target is built in it, so an existing C++ build is not redone. Set
CMAKE_BUILD_PARALLEL_LEVEL to bound the parallel jobs.
"""

from __future__ import annotations

import ast
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_DIR = ROOT / "python" / "pyvesk"
MODULE_FILE = "_vesk.abi3.so"
# The oldest CPython whose stable ABI the module is compiled against (Py_LIMITED_API).
PYTHON_TAG = "cp310"
ABI_TAG = "abi3"
# Top-level folders that never go into an sdist.
EXCLUDED_TOP = re.compile(r"^(build|build-.*|dist|\.git)$")


# ---- PEP 517 hooks ----


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _Project.load()
    dist_info = Path(metadata_directory) / project.dist_info
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_bytes(project.metadata())
    (dist_info / "WHEEL").write_bytes(_wheel_file(_wheel_tag()))
    return project.dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _Project.load()
    tag = _wheel_tag()
    with tempfile.TemporaryDirectory(prefix="vesk-build-") as tmp:
        module = _build_extension(Path(tmp))
        files = _package_files(module) + [
            (f"{project.dist_info}/METADATA", project.metadata(), 0o644),
            (f"{project.dist_info}/WHEEL", _wheel_file(tag), 0o644),
        ]
    name = f"{project.dist_name}-{project.version}-{tag}.whl"
    _write_wheel(Path(wheel_directory) / name, files, f"{project.dist_info}/RECORD")
    return name


def build_sdist(sdist_directory, config_settings=None):
    project = _Project.load()
    base = f"{project.dist_name}-{project.version}"
    name = f"{base}.tar.gz"
    mtime = _source_date_epoch() or int(time.time())

    def add(tar: tarfile.TarFile, arcname: str, data: bytes, mode: int) -> None:
        info = tarfile.TarInfo(f"{base}/{arcname}")
        info.size, info.mode, info.mtime = len(data), mode, mtime
        tar.addfile(info, io.BytesIO(data))

    path = Path(sdist_directory) / name
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for rel in _source_files():
            full = ROOT / rel
            mode = 0o755 if os.access(full, os.X_OK) else 0o644
            add(tar, rel, full.read_bytes(), mode)
        add(tar, "PKG-INFO", project.metadata(), 0o644)
    return name


def _package_files(module: Path) -> list:
    """The package's sources (``.py``, ``.pyi``, ``py.typed``, subpackages included)
    and the compiled module, as (archive name, bytes, mode), sorted by name."""
    entries = {
        f"pyvesk/{path.relative_to(PACKAGE_DIR).as_posix()}": (path.read_bytes(), 0o644)
        for path in PACKAGE_DIR.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
        and (path.suffix in (".py", ".pyi") or path.name == "py.typed")
    }
    entries[f"pyvesk/{MODULE_FILE}"] = (module.read_bytes(), 0o755)
    return [(name, data, mode) for name, (data, mode) in sorted(entries.items())]


# ---- project metadata ----


class _Project:
    """The [project] table of pyproject.toml, as far as the metadata needs it."""

    def __init__(self, table: dict):
        self.name = table["name"]
        self.version = table["version"]
        self.summary = table.get("description", "")
        self.requires_python = table.get("requires-python")
        self.readme = table.get("readme")
        # Wheel and sdist file names use the normalised name with underscores.
        self.dist_name = re.sub(r"[-_.]+", "_", self.name).lower()
        self.dist_info = f"{self.dist_name}-{self.version}.dist-info"

    @classmethod
    def load(cls) -> "_Project":
        text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
        return cls(_parse_toml(text)["project"])

    def metadata(self) -> bytes:
        lines = [
            "Metadata-Version: 2.1",
            f"Name: {self.name}",
            f"Version: {self.version}",
        ]
        if self.summary:
            lines.append(f"Summary: {self.summary}")
        if self.requires_python:
            lines.append(f"Requires-Python: {self.requires_python}")
        body = ""
        if self.readme:
            lines.append("Description-Content-Type: text/markdown")
            body = (ROOT / self.readme).read_text(encoding="utf-8")
        return ("\n".join(lines) + "\n\n" + body).encode("utf-8")


def _parse_toml(text: str) -> dict:
    try:
        import tomllib  # Python 3.11+
    except ModuleNotFoundError:
        return _parse_simple_toml(text)
    return tomllib.loads(text)


def _parse_simple_toml(text: str) -> dict:
    """Reads the TOML subset pyproject.toml uses here (Python 3.10 has no tomllib):
    [table] headers and `key = value` lines whose value is a basic string, an
    integer, a boolean, or an array of strings and integers over one or more lines."""
    root: dict = {}
    table = root
    pending = ""
    for line in text.splitlines():
        if not pending:
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            header = re.fullmatch(r"\[\s*([A-Za-z0-9_.\-]+)\s*\]", stripped)
            if header:
                table = root
                for part in header.group(1).split("."):
                    table = table.setdefault(part, {})
                continue
        pending += line + "\n"
        key, sep, value = pending.partition("=")
        if not sep:
            raise ValueError(f"pyproject.toml: cannot read line {line!r}")
        value = value.strip()
        try:
            parsed = {"true": True, "false": False}.get(value)
            if parsed is None:
                parsed = ast.literal_eval(value)
        except (SyntaxError, ValueError):
            continue  # an array that goes on over the next lines
        table[key.strip().strip('"')] = parsed
        pending = ""
    if pending:
        raise ValueError(f"pyproject.toml: cannot read {pending!r}")
    return root


# ---- building the extension ----


def _build_extension(tmp: Path) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building pyvesk needs CMake (and Ninja) on PATH")
    override = os.environ.get("VESK_BUILD_DIR")
    build = Path(override).resolve() if override else tmp / "cmake-build"
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        _run([cmake, "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release",
              "-DVESK_BUILD_TESTS=OFF", "-DVESK_BUILD_BENCH=OFF", "-DVESK_BUILD_PYTHON=ON",
              f"-DPython3_EXECUTABLE={sys.executable}"])
    elif re.search(r"^VESK_BUILD_PYTHON:BOOL=(OFF|0|FALSE|NO)$",
                   cache.read_text(encoding="utf-8", errors="replace"),
                   re.MULTILINE | re.IGNORECASE):
        # A folder configured without the extension: add its target, change nothing else.
        _run([cmake, "-DVESK_BUILD_PYTHON=ON", str(build)])
    _run([cmake, "--build", str(build), "--target", "_vesk"])
    module = build / "python" / MODULE_FILE
    if not module.is_file():
        raise RuntimeError(f"the build did not produce {module}")
    return module


def _run(cmd: list[str]) -> None:
    print("vesk_build:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True)


# ---- wheel and sdist contents ----


def _wheel_tag() -> str:
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{PYTHON_TAG}-{ABI_TAG}-{platform}"


def _wheel_file(tag: str) -> bytes:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: vesk_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    ).encode("utf-8")


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _write_wheel(path: Path, files: list, record_name: str) -> None:
    epoch = _source_date_epoch()
    date_time = time.gmtime(epoch)[:6] if epoch else (1980, 1, 1, 0, 0, 0)
    record = "".join(f"{arc},{_record_hash(data)},{len(data)}\n" for arc, data, _ in files)
    record += f"{record_name},,\n"
    entries = files + [(record_name, record.encode("utf-8"), 0o644)]
    tmp = path.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for arcname, data, mode in entries:
            info = zipfile.ZipInfo(arcname, date_time=date_time)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    tmp.replace(path)


def _source_date_epoch() -> int | None:
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    return max(int(value), 315532800) if value.isdigit() else None


def _source_files() -> list[str]:
    """Relative paths of the source tree, sorted: git's tracked and unignored files when
    this is a git checkout, else every file outside the build folders."""
    files = None
    if (ROOT / ".git").exists() and shutil.which("git"):
        result = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
             "--exclude-standard"],
            capture_output=True)
        if result.returncode == 0:
            files = [f for f in result.stdout.decode("utf-8").split("\0") if f]
    if files is None:
        files = []
        for dirpath, dirnames, filenames in os.walk(ROOT):
            rel_dir = Path(dirpath).relative_to(ROOT)
            if rel_dir == Path("."):
                dirnames[:] = [d for d in dirnames if not EXCLUDED_TOP.match(d)]
            dirnames[:] = [d for d in dirnames if d != "__pycache__"]
            files += [(rel_dir / f).as_posix() for f in filenames if not f.endswith(".pyc")]
    keep = []
    for rel in files:
        parts = rel.split("/")
        if EXCLUDED_TOP.match(parts[0]) or "__pycache__" in parts:
            continue
        if (ROOT / rel).is_file():  # tracked files deleted in the work tree are skipped
            keep.append(rel)
    return sorted(set(keep))
