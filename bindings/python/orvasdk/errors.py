"""Exceptions raised for the library's negative return codes.

Every export returns 0 on success; a negative code becomes one of these
exceptions, carrying the export's name, the code and what the code means for
that export.
"""

__all__ = ["OrvaError", "BadArgumentError", "NoAnswerError", "RefusedError", "BusyError",
           "NotReadyError"]


class OrvaError(Exception):
    """A call of the library failed.

    Attributes: ``function`` (the export's name), ``code`` (its negative
    return code) and ``meaning`` (what that code means for that export).
    """

    def __init__(self, function: str, code: int, meaning: str):
        super().__init__("%s returned %d: %s" % (function, code, meaning))
        self.function = function
        self.code = code
        self.meaning = meaning


class BadArgumentError(OrvaError, ValueError):
    """-1 of most exports: a bad argument, an unknown device, or a library
    that cannot start (the export is then refused before it acts)."""


class NoAnswerError(OrvaError, TimeoutError):
    """The device did not answer in time."""


class RefusedError(OrvaError):
    """The device or the call state refused the request."""


class BusyError(OrvaError):
    """A buffer or a table is full; try again later."""


class NotReadyError(OrvaError):
    """The object is not in the state the call needs (a task that is not
    broadcasting, a terminal that is not talking)."""
