"""Ctrl-C while a table reader runs: KeyboardInterrupt, no table, and the
next read works."""

import os
import signal
import threading

import numpy as np
import pytest

import gralven

ROWS = 20_000


def csv_text():
    body = "".join(f"{i},{i * 0.5},{i % 7}\n" for i in range(ROWS))
    return "x,y,z\n" + body


def gslib_text():
    body = "".join(f"{i} {i * 0.5} {i % 7}\n" for i in range(ROWS))
    return "title\n3\nx\ny\nz\n" + body


# Each case: the reader and the text it reads.
CASES = {"read_csv": (gralven.read_csv, csv_text), "read_gslib": (gralven.read_gslib, gslib_text)}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_during_a_read(tmp_path, name):
    read, text_of = CASES[name]
    text = text_of().encode()
    # The reader blocks on a pipe: the signal arrives while it runs, then the
    # rest of the text lets it finish its work.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)

    handled = threading.Event()

    def on_sigint(signum, frame):
        handled.set()
        raise KeyboardInterrupt

    def feed():
        with open(pipe, "wb") as f:
            f.write(text[: len(text) // 2])
            f.flush()
            os.kill(os.getpid(), signal.SIGINT)
            # The rest only once the call has taken the signal.
            handled.wait(10.0)
            f.write(text[len(text) // 2:])

    previous = signal.signal(signal.SIGINT, on_sigint)
    writer = threading.Thread(target=feed)
    writer.start()
    got = None
    try:
        with pytest.raises(KeyboardInterrupt):
            got = read(pipe)
    finally:
        writer.join()
        signal.signal(signal.SIGINT, previous)
    assert handled.is_set()
    assert got is None

    plain = tmp_path / "plain.txt"
    plain.write_bytes(text)
    table = read(plain)
    np.testing.assert_array_equal(np.asarray(table["x"]), np.arange(ROWS, dtype=float))
    np.testing.assert_array_equal(np.asarray(table["y"]), np.arange(ROWS) * 0.5)
