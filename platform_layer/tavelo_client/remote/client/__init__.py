"""The remote client: the user-session check."""

from tavelo_client.remote.client import client  # noqa: F401  (importers take it as an attribute)
