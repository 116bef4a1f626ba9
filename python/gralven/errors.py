"""Exceptions raised by gralven.

Each class also derives from the matching builtin, so ``except ValueError``
catches ``InvalidInput`` and ``except KeyError`` catches ``MissingColumn``.
A failure of the operating system is a ``FileError`` of the ``OSError``
subclass Python itself raises for its error number, so ``except
FileNotFoundError`` catches a missing file, with ``errno``, ``strerror`` and
the file's path in ``filename`` (and ``filename2`` for a second file). Its
message names the file, then gives the system's text and error number:
``"lattice.dbf": No such file or directory (os error 2)``.
"""

import os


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

    def __reduce__(self):
        # OSError's own form would call the class with the error number and
        # the path; this one is called with the message alone.
        if self.errno is None and self.filename is None:
            return super().__reduce__()
        base = type(self).__dict__.get("_base", type(self))
        message = self.args[0] if self.args else ""
        return (_os_error, (base, message, self.errno, self.filename, self.filename2),
                self.__dict__ or None)


class MissingColumn(GralvenError, KeyError):
    """A column name that a table or container lacks."""

    def __str__(self):
        # KeyError quotes its message; show it as written.
        return str(self.args[0]) if self.args else ""


# (base, builtin) -> the class deriving from both.
_joined = {}


def _with_builtin(base, builtin):
    """`base` joined with the OSError subclass `builtin`: a class of the
    builtin's name deriving from both, made once; `base` itself when it
    already derives from the builtin or cannot be joined with it."""
    if builtin is OSError or issubclass(base, builtin):
        return base
    cls = _joined.get((base, builtin))
    if cls is None:
        try:
            cls = type(builtin.__name__, (base, builtin), {
                "__module__": __name__,
                "__doc__": f"{base.__name__} that is also a {builtin.__name__}.",
                "_base": base,
            })
        except TypeError:
            # A replacement class whose instances cannot also be OSErrors.
            cls = base
        _joined[(base, builtin)] = cls
    return cls


def _os_error(base, message, errno, filename=None, filename2=None):
    """The exception for an operating-system failure: `base` (FileError)
    called with `message` alone, of the class that also derives from the
    OSError subclass Python raises for `errno` (FileNotFoundError for
    ENOENT, PermissionError for EACCES, ...), with the OSError attributes
    set. Without an error number (0 or None: a FIFO where a regular file
    must be, say), `base` itself with the file alone."""
    builtin = type(OSError(errno, "")) if errno else OSError
    error = _with_builtin(base, builtin)(message)
    if isinstance(error, OSError):
        if errno:
            error.errno = errno
            error.strerror = os.strerror(errno)
        error.filename = filename
        error.filename2 = filename2
    return error


__all__ = ["GralvenError", "InvalidInput", "FileError", "MissingColumn"]
