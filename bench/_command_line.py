"""The benchmarks' command line: --help prints a benchmark's usage and, from its docstring,
what it measures. Not a benchmark itself (scripts/bench.sh passes over names beginning with _)."""

import argparse
from typing import List


def command_line(description: str) -> argparse.ArgumentParser:
    return argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)


def chosen_parts(description: str, parts: List[str]) -> List[str]:
    """The parts named on the command line; every one when none is."""
    parser = command_line(description)
    parser.add_argument("parts", nargs="*", metavar="PART", help=f"any of {', '.join(parts)} (default: all)")
    chosen = parser.parse_args().parts
    # Checked here: argparse's own choices would refuse an empty list of parts.
    if not set(chosen) <= set(parts):
        parser.error(f"a PART is one of {', '.join(parts)}")
    return chosen or parts
