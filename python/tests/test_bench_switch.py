"""VESK_BENCH: the import-time notice appears exactly when the switch is on."""

import os
import subprocess
import sys

import pytest

NOTICE = (
    b"pyvesk: VESK_BENCH set; caller-supplied `ntype` / `label` kwargs will be "
    b"honoured on add_node, retrieve, and query.\n"
)


def import_stderr(tmp_path, value):
    env = {k: v for k, v in os.environ.items() if k != "VESK_BENCH"}
    if value is not None:
        env["VESK_BENCH"] = value
    done = subprocess.run([sys.executable, "-c", "import pyvesk"], env=env, cwd=tmp_path,
                          capture_output=True, check=True)
    assert done.stdout == b""
    return done.stderr


@pytest.mark.parametrize("value, on", [
    (None, False),
    ("", False),
    ("   ", False),
    ("0", False),
    (" NO ", False),
    ("off", False),
    ("\tOFF\n", False),
    ("False", False),
    ("\u00a0no\u3000", False),       # Unicode white space is trimmed too
    (b"\xff", False),                # not valid UTF-8
    (b"\xc0\xb1", False),            # an overlong "1" is not valid UTF-8 either
    ("1", True),
    ("yes", True),
    ("2", True),
    ("true", True),
    ("n o", True),
    ("\u00e9", True),
])
def test_notice_follows_the_switch(tmp_path, value, on):
    assert import_stderr(tmp_path, value) == (NOTICE if on else b"")
