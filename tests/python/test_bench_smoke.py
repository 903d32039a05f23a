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


def run_smoke(script):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quorvex.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", script)
    run = subprocess.run([sys.executable, path, "--smoke"], env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_graph_peers_benchmark_runs_at_smoke_size():
    out = run_smoke("graph_peers.py")
    assert "traverse vs python BFS" in out and "bytes per edge" in out


def test_sparse_peers_benchmark_runs_at_smoke_size():
    out = run_smoke("sparse_peers.py")
    assert "ratios" in out


def test_multivector_benchmark_runs_at_smoke_size():
    out = run_smoke("multivector.py")
    assert "brute-force MaxSim time / numpy" in out
