import os
import signal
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


def child_env():
    """The environment of a child interpreter that imports the same quorvex build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quorvex.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run_python(code, timeout=120, **kwargs):
    """Runs code in a fresh interpreter that imports the same quorvex build."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def run_then_kill(db_path, body):
    """Opens db_path as a 2-dimensional database in a child, runs body there
    and has the child kill itself with SIGKILL right after."""
    code = "import os, signal\nimport quorvex\n"
    code += f"db = quorvex.open({db_path!r}, dimensions=2)\n"
    code += textwrap.dedent(body)
    code += "\nos.kill(os.getpid(), signal.SIGKILL)\n"
    child = run_python(code)
    assert child.returncode == -signal.SIGKILL, child.stderr


@pytest.fixture
def killed_child():
    """A function that runs a script in a child interpreter (with sys, time and
    quorvex imported) and kills the child with SIGKILL once the script is done,
    while it waits."""

    def run(script):
        code = "import sys, time\nimport quorvex\n" + textwrap.dedent(script) + (
            "\nsys.stdout.write('ready\\n')\nsys.stdout.flush()\ntime.sleep(600)\n")
        child = subprocess.Popen([sys.executable, "-c", code], env=child_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = child.stdout.readline()
            assert line == "ready\n", child.stderr.read()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        assert child.returncode == -signal.SIGKILL

    return run
