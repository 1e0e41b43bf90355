"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH

``fsck`` checks the repository file at PATH without changing it: it walks every block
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

from ._vesk import VeskError, _fsck

EXIT_CLEAN = 0
EXIT_PROBLEMS = 1
EXIT_UNREADABLE = 3


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m pyvesk")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fsck = commands.add_parser(
        "fsck", help="check a repository file without changing it")
    fsck.add_argument("path", metavar="PATH", help="the repository file")
    return parser


def fsck(path: str) -> int:
    try:
        report = _fsck(path)
    except (VeskError, UnicodeError) as error:
        print(f"python -m pyvesk fsck: {path}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    for cid, message in report["problems"]:
        print(f"{cid} {message}")
    problems = len(report["problems"])
    print(f"{report['blocks_checked']} blocks checked, {problems} problems")
    return EXIT_PROBLEMS if problems else EXIT_CLEAN


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)  # "fsck" is the only command
    return fsck(args.path)


if __name__ == "__main__":
    sys.exit(main())
