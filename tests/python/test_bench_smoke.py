import os
import subprocess
import sys

import pytest

from conftest import child_env


def run_smoke(script):
    """`script` is the file name, optionally followed by its arguments."""
    name, *args = script.split()
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", name)
    run = subprocess.run([sys.executable, path, *args, "--smoke"], env=child_env(),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.parametrize(
    "script, markers",
    [
        ("dense_peers.py", ["== random", "== clustered", "_debug_search_timing"]),
        ("dense_peers.py --recall", ["== Gaussian mixture, l2:", "== normalised projections, cosine",
                                     "with metadata", "1-thread search QPS at recall 0.99"]),
        ("dense_peers.py --hard", ["build speed: hard data, Cosine", "recall@10 of the built graphs",
                                   "search_batch, hard data, cosine"]),
        ("graph_peers.py", ["traverse vs python BFS", "bytes per edge"]),
        ("sparse_peers.py", ["ratios"]),
        ("multivector.py", ["brute-force MaxSim time / numpy"]),
        ("filtered_peers.py", ["ratios for 'a'", "ratios for 'c'", "vs NumPy scan", "hard data: 2,000 x 384"]),
        ("text_python_peers.py", ["indexing, documents per second", "against the float32 NumPy BM25",
                                  "search_hybrid against", "search_text speed rows", "cost per returned hit",
                                  "one query per call", "interleaved", "write then search",
                                  "open + first search_text", "OR queries after", "once the background threads are idle",
                                  "lists with text"]),
        # The text drivers are C++ programs built beside the module.
        ("text_peers.py", ["single-term top-10 queries", "OR (2-5 terms) top-10 queries",
                           "AND (2-3 terms) top-10 queries", "phrase top-10 queries"]),
        ("text_search_peers.py", ["indexing (index_document", "search end to end", "commit + reload",
                                  "against the float32 NumPy reference"]),
    ],
)
def test_benchmark_runs_at_smoke_size(script, markers):
    out = run_smoke(script)
    for marker in markers:
        assert marker in out, marker


# C++ benchmark programs, from the first of these build trees that holds
# them (a tree configured with -DQUORVEX_BUILD_BENCH=ON); where none does,
# the entry is skipped.
BUILD_TREES = [os.path.join(os.path.dirname(__file__), "..", "..", "build", tree) for tree in ("release", "bench")]


@pytest.mark.parametrize(
    "program, env, markers",
    [
        ("bench_store_text/store_text_bench", {"QUORVEX_BENCH_DOCS": "2000"},
         ["search_hybrid / its parts called separately", "with a filter answered as a bitmap",
          "flush with nothing pending", "files touched by those flushes", "flush after one write"]),
    ],
)
def test_benchmark_program_runs_at_smoke_size(program, env, markers):
    built = [os.path.join(tree, program) for tree in BUILD_TREES if os.path.exists(os.path.join(tree, program))]
    if not built:
        pytest.skip(f"{program} not built")
    path = built[0]
    run = subprocess.run([path, "--benchmark_min_time=0.01"], env={**os.environ, **env},
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    for marker in markers:
        assert marker in run.stdout, marker
