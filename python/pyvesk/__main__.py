"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH

``fsck`` checks the repository file at PATH without changing it (the same front end
as the compiled ``vesk_fsck``): it walks every block
reachable from the operation heads, re-hashes each one against its content identifier,
decodes it strictly and checks that every link it holds resolves. It prints one line
per problem, ``<cid> <message>``, then a summary line
``<N> blocks checked, <M> problems``.

Exit status: 0 when there is no problem, 1 when there are problems, 2 on a usage
error, 3 when the file cannot be checked (absent, not a repository file, open in
another process, or its heads cannot be read); the reason goes to standard error.
"""

from __future__ import annotations

import argparse
import sys

from ._vesk import _fsck

EXIT_UNREADABLE = 3
PROGRAM = "python -m pyvesk fsck"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m pyvesk")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fsck = commands.add_parser(
        "fsck", help="check a repository file without changing it")
    fsck.add_argument("path", metavar="PATH", help="the repository file")
    return parser


def fsck(path: str) -> int:
    try:
        status, out, err = _fsck(path)
    except UnicodeError as error:  # a path that is not valid text
        print(f"{PROGRAM}: {path}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    sys.stdout.write(out)
    sys.stderr.write(err)
    return status


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)  # "fsck" is the only command
    return fsck(args.path)


if __name__ == "__main__":
    sys.exit(main())
