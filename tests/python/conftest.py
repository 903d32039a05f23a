import os
import subprocess
import sys
import textwrap

import pytest

import quorvex


@pytest.fixture
def mem():
    """A fresh 4-dimensional in-memory database."""
    return quorvex.open(":memory:", dimensions=4)


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


def run_python(code, timeout=120, **kwargs):
    """Runs code in a fresh interpreter that imports the same quorvex build."""
    env = dict(os.environ)
    module_dir = os.path.dirname(quorvex.__file__)
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )
