"""Whether the platform can be reached: every remote call of the stand-in asks here first.

Two switches take it offline: ``set_reachable(False)`` in this process, and a file named
``offline`` in the platform folder, which another process (or a user) can create and remove.
``TAVELO_PLATFORM_LATENCY`` (seconds, default 0) delays every remote call, so that a test
can catch the agent in the middle of one.
"""

import math
import os
import time
from functools import lru_cache
from pathlib import Path

from tavelo_client.remote.errors import PlatformUnreachable
from tavelo_client.settings.folders import get_platform_dir

OFFLINE_FILE_NAME = "offline"

_reachable = True


def set_reachable(reachable: bool) -> None:
    global _reachable
    _reachable = bool(reachable)


@lru_cache(maxsize=16)
def _offline_file(platform_dir: Path) -> str:
    return os.path.join(platform_dir, OFFLINE_FILE_NAME)


def is_reachable() -> bool:
    return _reachable and not os.path.exists(_offline_file(get_platform_dir()))


def platform_latency() -> float:
    """The delay in seconds; anything but a finite number, 0 or more, raises ValueError naming the variable."""
    text = os.environ.get("TAVELO_PLATFORM_LATENCY") or "0"
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds >= 0):
        raise ValueError(f"TAVELO_PLATFORM_LATENCY must be a number of seconds, 0 or more, not {text!r}")
    return seconds


def ensure_reachable() -> None:
    """Raise the library's connection error while the platform is offline; then wait the latency."""
    if not is_reachable():
        raise PlatformUnreachable("The platform cannot be reached")
    latency = platform_latency()
    if latency > 0:
        time.sleep(latency)
