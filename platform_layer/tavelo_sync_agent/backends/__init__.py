"""Backend plug-ins: the built-in backend identifiers and the lookups of the backend registry.

The names are the registry's own objects, so importers of this package and of
``tavelo_sync_agent.backends.backends`` share one registry.
"""

from tavelo_sync_agent.backends.backends import BACKENDS, get_source_config_class, get_source_sync_class

__all__ = ["BACKENDS", "get_source_config_class", "get_source_sync_class"]
