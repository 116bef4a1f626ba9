import signal

import pytest


@pytest.fixture(autouse=True, scope="session")
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt throughout the run.

    A run started in the background (nohup, `cmd &` without job control)
    inherits SIGINT ignored, and the tests that stop long calls with it would
    wait for ever.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
