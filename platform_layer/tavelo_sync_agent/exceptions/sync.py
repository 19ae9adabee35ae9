"""Errors of the sync machinery."""


class NoConvertorException(Exception):
    """No converter is registered under the name asked for; the text says which."""

    def __init__(self, message: str) -> None:
        self.message = message
        super().__init__(message)
