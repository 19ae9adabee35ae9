"""The OS layer's Windows path text, held against what the host does on Windows.

There, os.fsencode gives UTF-8 with lone surrogates passed through, and the wide
API takes UTF-16; the layer turns the one into the other in both directions.
"""

import sys

import pytest

import _oslayer_probe as probe

UTF16 = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"

NAMES = {
    "ascii": "dataset_01.nc",
    "latin": "caf\u00e9 r\u00e9sum\u00e9",
    "three-byte": "\u6570\u636e\u96c6",
    "astral": "\U0001f600 and \U00010437",
    "lone high surrogate": "bad\ud800name",
    "lone low surrogate": "\udc80tail",
    "nul and controls": "a\x00b\x1f",
    "long path": "\\\\?\\C:\\" + "\\".join(["d\u00e9ep"] * 80),
}


@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
def test_host_bytes_become_the_wide_api_text_and_back(name):
    host = name.encode("utf-8", "surrogatepass")
    wide = name.encode(UTF16, "surrogatepass")

    assert probe.utf16_of(host) == wide
    assert probe.host_bytes_of(wide) == host


def test_a_surrogate_pair_from_the_system_is_one_character_to_the_host():
    pair = "\ud83d\ude00".encode(UTF16, "surrogatepass")
    assert probe.host_bytes_of(pair) == "\U0001f600".encode("utf-8")


@pytest.mark.parametrize("host", [b"\xff", b"\xc3", b"a\x80b", b"\xc0\xaf", b"\xf4\x90\x80\x80"],
                         ids=["invalid byte", "cut short", "stray continuation", "overlong", "above U+10FFFF"])
def test_bytes_the_host_never_gives_become_replacement_characters(host):
    assert "\ufffd" in probe.utf16_of(host).decode(UTF16, "surrogatepass")
