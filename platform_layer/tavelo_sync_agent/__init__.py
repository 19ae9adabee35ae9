"""Sync agent: keeps the data platform up to date with the datasets of configured sync sources.

The schema migrations live in the ``migrations`` folder beside this file; the database
start-up finds them through this module's path.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("tavelo_sync_agent")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"
