"""What the launcher writes is one line per line: the control characters of a message and of
its arguments appear escaped, so that a dataset's name can neither forge a log line nor send
the terminal a command; a traceback keeps its own line breaks."""

import io
import logging

import pytest

from tavelo_sync_agent.__main__ import OneLineFormatter, printable

FORGED = "evil\n2026-01-01 00:00:00,000 INFO    tavelo_sync_agent.run: Synced forged"
COLOURED = "\x1b[31mred\x9b2J\x7f\ttab\r"


@pytest.fixture
def log():
    """A logger through the launcher's formatter; answers what it wrote so far."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(OneLineFormatter("%(levelname)s %(name)s: %(message)s"))
    logger = logging.getLogger("test.one_line")
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    yield logger, stream.getvalue
    logger.removeHandler(handler)


def test_every_control_character_is_escaped_and_nothing_else():
    controls = "".join(chr(code) for code in (*range(0x20), *range(0x7F, 0xA0)))
    escaped = printable(controls)
    assert escaped == "".join(repr(character)[1:-1] for character in controls)
    assert escaped.isprintable() and escaped.isascii()
    assert printable("naïve \\ café ✓ \u00a0") == "naïve \\ café ✓ \u00a0"
    assert printable("caf\udce9") == "caf\\udce9", "a name that is not UTF-8"


def test_a_message_and_its_arguments_stay_on_one_line(log):
    logger, written = log
    logger.info("Synced %s from %s.", FORGED, COLOURED)
    logger.warning("a template\nof two lines and a bell\x07")
    assert written().splitlines() == [
        "INFO test.one_line: Synced evil\\n2026-01-01 00:00:00,000 INFO    tavelo_sync_agent.run: Synced forged"
        " from \\x1b[31mred\\x9b2J\\x7f\\ttab\\r.",
        "WARNING test.one_line: a template\\nof two lines and a bell\\x07",
    ]


def test_a_traceback_keeps_its_lines_and_escapes_what_the_errors_say(log):
    logger, written = log
    try:
        try:
            raise OSError(f"cannot read {FORGED}")
        except OSError as error:
            error.add_note(f"note {COLOURED}")
            raise ValueError(f"dataset {COLOURED}\nsecond line") from error
    except ValueError:
        logger.exception("Failed to sync %s", FORGED)
    lines = written().splitlines()
    assert lines[0] == f"ERROR test.one_line: Failed to sync {printable(FORGED)}"
    assert lines[1] == "Traceback (most recent call last):"
    assert f"OSError: cannot read {printable(FORGED)}" in lines
    assert f"note {printable(COLOURED)}" in lines
    assert f"ValueError: dataset {printable(COLOURED)}\\nsecond line" in lines
    assert "The above exception was the direct cause of the following exception:" in lines
    assert not any(line.startswith("2026-01-01") or line.startswith("second line") for line in lines)
    assert all(line.isprintable() for line in lines)


def test_a_stack_is_written_line_by_line(log):
    logger, written = log
    logger.info("where %s", "a\nb", stack_info=True)
    lines = written().splitlines()
    assert lines[0] == "INFO test.one_line: where a\\nb"
    assert lines[1] == "Stack (most recent call last):"
    assert len(lines) > 3 and all(line.isprintable() for line in lines)
