"""scripts/setup.sh: with --system it installs the Debian packages and
nothing else, so that pip can build the package in an environment of the
user's own."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SETUP = ROOT / "scripts" / "setup.sh"


def run_setup(tmp_path, *args):
    env = dict(os.environ, PYTHON=sys.executable,
               GRALVEN_VENV=str(tmp_path / "venv"), GRALVEN_BUILD_DIR=str(tmp_path / "build"))
    return subprocess.run(["bash", str(SETUP), *args], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(shutil.which("dpkg-query") is None, reason="needs Debian's package tools")
def test_system_packages_alone(tmp_path):
    # The test environment was set up by this script, so every package is
    # there and nothing is installed: the run only checks and stops.
    out = run_setup(tmp_path, "--system")
    assert out.returncode == 0, out.stdout + out.stderr
    assert not (tmp_path / "venv").exists() and not (tmp_path / "build").exists()


@pytest.mark.parametrize("args", [("--bogus",), ("--system", "extra"), ("venv",)])
def test_unknown_arguments_are_refused_before_anything_is_done(tmp_path, args):
    out = run_setup(tmp_path, *args)
    assert out.returncode == 2
    assert out.stderr.strip() == "usage: scripts/setup.sh [--system]"
    assert not (tmp_path / "venv").exists() and not (tmp_path / "build").exists()
