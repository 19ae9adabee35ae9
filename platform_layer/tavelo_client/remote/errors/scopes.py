class ScopeNotFound(Exception):
    """The platform has no scope with the UUID asked for."""
