"""Runs the store benchmark and its hnswlib peer on the same data and prints the ratios.

Usage: .venv/bin/python bench/store_vector/run_peer.py <path to store_vector_bench>
Needs numpy in the project's virtual environment; the set_batch ratio also
needs hnswlib there. Without it that line shows the store's time alone and
the other ratios are printed as usual.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import hnswlib
except ImportError:
    hnswlib = None

N, D, THREADS = 100_000, 128, 2


def main() -> None:
    binary = sys.argv[1]
    rng = np.random.default_rng(7)
    data = rng.standard_normal((N, D), dtype=np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            f.write(np.array([N, D], dtype="<u4").tobytes())
            f.write(data.astype("<f4").tobytes())

        peer_ms = None
        if hnswlib is not None:
            index = hnswlib.Index(space="l2", dim=D)
            index.init_index(max_elements=N, M=16, ef_construction=100, random_seed=42)
            start = time.perf_counter()
            index.add_items(data, np.arange(N), num_threads=THREADS)
            peer_ms = (time.perf_counter() - start) * 1000

        out = subprocess.run(
            [binary, f"--data={path}", "--benchmark_format=json"],
            check=True, capture_output=True, text=True,
        ).stdout
    runs = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

    def ms(name: str) -> float:
        b = runs[name]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]]
        return b["real_time"] * scale

    set_batch = ms("BM_SetBatch")
    if peer_ms is None:
        print(f"set_batch {N}x{D}: store {set_batch:.0f} ms (no peer: hnswlib is not installed)")
    else:
        print(f"set_batch {N}x{D}: store {set_batch:.0f} ms, hnswlib add_items {peer_ms:.0f} ms, "
              f"ratio {set_batch / peer_ms:.2f} (target <= 1.3)")
    single = runs["BM_SingleSetP50"]
    print(f"single set p50: store {single['store_p50_us']:.1f} us, append+fsync "
          f"{single['append_p50_us']:.1f} us, ratio {single['ratio']:.2f} (target <= 1.2)")
    print(f"search k=10: store {ms('BM_StoreSearch') * 1000:.1f} us, view "
          f"{ms('BM_ViewSearch') * 1000:.1f} us, ratio "
          f"{ms('BM_StoreSearch') / ms('BM_ViewSearch'):.2f} (target <= 1.1)")
    print(f"exact scan: store {ms('BM_StoreExactScan'):.2f} ms, plain loop "
          f"{ms('BM_PlainLoopScan'):.2f} ms, ratio "
          f"{ms('BM_StoreExactScan') / ms('BM_PlainLoopScan'):.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
