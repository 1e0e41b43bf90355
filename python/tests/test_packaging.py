"""The wheel and sdist the in-tree backend writes, and the installed extension."""

import base64
import hashlib
import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from pyvesk import _vesk

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
PLATFORM = sysconfig.get_platform().replace("-", "_").replace(".", "_")
TAG = f"cp310-abi3-{PLATFORM}"
MCP_FILES = sorted(f"pyvesk/mcp/{p.name}"
                   for p in (SOURCE_ROOT / "python" / "pyvesk" / "mcp").glob("*.py"))


def backend():
    sys.path.insert(0, str(SOURCE_ROOT / "tools"))
    try:
        import vesk_build
    finally:
        sys.path.pop(0)
    return vesk_build


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(
        b"=").decode()


def test_installed_distribution_is_abi3():
    dist = importlib.metadata.distribution("pyvesk")
    wheel = dist.read_text("WHEEL")
    assert "Wheel-Version: 1.0\n" in wheel
    assert "Root-Is-Purelib: false\n" in wheel
    assert f"Tag: {TAG}\n" in wheel
    assert dist.metadata["Requires-Python"] == ">=3.10"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", _vesk.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__vesk"]


@pytest.mark.skipif(not os.environ.get("VESK_BUILD_DIR"),
                    reason="needs VESK_BUILD_DIR, a CMake build of this tree to reuse")
def test_build_wheel(tmp_path):
    name = backend().build_wheel(str(tmp_path))
    assert name == f"pyvesk-0.1.3-{TAG}.whl"
    with zipfile.ZipFile(tmp_path / name) as zf:
        names = zf.namelist()
        assert names == [
            "pyvesk/__init__.py", "pyvesk/__main__.py", "pyvesk/_vesk.abi3.so",
            "pyvesk/_vesk.pyi", "pyvesk/async_memory.py", *MCP_FILES, "pyvesk/memory.py",
            "pyvesk/memory_filters.py", "pyvesk/py.typed", "pyvesk-0.1.3.dist-info/METADATA",
            "pyvesk-0.1.3.dist-info/WHEEL", "pyvesk-0.1.3.dist-info/RECORD"]
        assert zf.read("pyvesk-0.1.3.dist-info/WHEEL").decode() == (
            "Wheel-Version: 1.0\nGenerator: vesk_build\nRoot-Is-Purelib: false\n"
            f"Tag: {TAG}\n")
        metadata = zf.read("pyvesk-0.1.3.dist-info/METADATA").decode()
        assert metadata.startswith(
            "Metadata-Version: 2.1\nName: pyvesk\nVersion: 0.1.3\n")
        record = zf.read("pyvesk-0.1.3.dist-info/RECORD").decode().splitlines()
        assert record[-1] == "pyvesk-0.1.3.dist-info/RECORD,,"
        assert len(record) == len(names)
        for line in record[:-1]:
            path, digest, size = line.split(",")
            data = zf.read(path)
            assert (digest, int(size)) == (record_hash(data), len(data)), path


def test_build_sdist(tmp_path):
    name = backend().build_sdist(str(tmp_path))
    assert name == "pyvesk-0.1.3.tar.gz"
    with tarfile.open(tmp_path / name) as tar:
        members = set(tar.getnames())
        pkg_info = tar.extractfile("pyvesk-0.1.3/PKG-INFO").read().decode()
    for required in ["pyproject.toml", "CMakeLists.txt", "tools/vesk_build.py",
                     "python/CMakeLists.txt", "python/src/module.cc",
                     "python/pyvesk/__init__.py", "core/include/vesk/codec/error.h"]:
        assert f"pyvesk-0.1.3/{required}" in members
    assert not [m for m in members
                if m.split("/")[1].startswith("build") or "__pycache__" in m]
    assert "Name: pyvesk\nVersion: 0.1.3\n" in pkg_info
