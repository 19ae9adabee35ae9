class TokenInvalid(Exception):
    """The platform does not accept the API token presented."""


class TokenRevoked(Exception):
    """The API token presented was revoked on the platform."""
