class NoLoginInfoFoundException(Exception):
    """Nobody is logged in: no user and token in the user settings."""
