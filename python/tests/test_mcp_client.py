"""The MCP server driven by the official TypeScript SDK client (python/tests/mcp_client:
the client script and its pinned dependency). The SDK is installed there with `npm ci`
on first use, into node_modules (ignored by git). Skipped only when node is absent."""

import pathlib
import shutil
import subprocess
import sys

import pytest

CLIENT_DIR = pathlib.Path(__file__).resolve().parent / "mcp_client"


def _install_sdk():
    if (CLIENT_DIR / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        return
    npm = shutil.which("npm")
    assert npm, "node is installed but npm is not (scripts/install-deps.sh installs both)"
    subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                   cwd=CLIENT_DIR, check=True, timeout=600)


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_the_sdk_client_lists_and_calls_every_tool_and_restarts(tmp_path):
    _install_sdk()
    done = subprocess.run(
        ["node", str(CLIENT_DIR / "client.mjs"), sys.executable, str(tmp_path / "memory.vesk")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1].endswith("passed, 0 failed")
