import os
import subprocess
import sys

import pytest

from conftest import child_env


def run_smoke(script):
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", script)
    run = subprocess.run([sys.executable, path, "--smoke"], env=child_env(), capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.parametrize(
    "script, markers",
    [
        ("dense_peers.py", ["== random", "== clustered", "_debug_search_timing"]),
        ("graph_peers.py", ["traverse vs python BFS", "bytes per edge"]),
        ("sparse_peers.py", ["ratios"]),
        ("multivector.py", ["brute-force MaxSim time / numpy"]),
        ("filtered_peers.py", ["ratios for 'a'", "ratios for 'c'", "vs NumPy scan"]),
    ],
)
def test_benchmark_runs_at_smoke_size(script, markers):
    out = run_smoke(script)
    for marker in markers:
        assert marker in out, marker
