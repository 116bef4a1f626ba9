"""Exceptions raised by gralven.

Each class also derives from the matching builtin, so ``except ValueError``
catches ``InvalidInput`` and ``except KeyError`` catches ``MissingColumn``.
"""


class GralvenError(Exception):
    """Base class of every error that gralven raises itself."""


class InvalidInput(GralvenError, ValueError):
    """An argument, a table or a saved model that the operation cannot use."""


class FileError(GralvenError, OSError):
    """An operating-system failure while opening, reading or writing a file."""

    def __init__(self, message):
        # OSError's two-argument form would reinterpret the message.
        super().__init__(message)

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class MissingColumn(GralvenError, KeyError):
    """A column name that a table or container lacks."""

    def __str__(self):
        # KeyError quotes its message; show it as written.
        return str(self.args[0]) if self.args else ""


__all__ = ["GralvenError", "InvalidInput", "FileError", "MissingColumn"]
