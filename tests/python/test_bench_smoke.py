import os
import subprocess
import sys

import quorvex

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "dense_peers.py")


def test_dense_peers_benchmark_runs_at_smoke_size():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quorvex.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    run = subprocess.run([sys.executable, BENCH, "--smoke"], env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    for dataset in ("== random", "== clustered"):
        assert dataset in run.stdout
    assert "_debug_search_timing" in run.stdout
