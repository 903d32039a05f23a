"""One-query-per-call search of two or more builds of the module on the same graph.

The equal-recall comparison (dense_peers.py --recall) builds its graph on
several threads, so each run searches a slightly different graph, and on a
shared machine its figures move by 10 % or more between runs: a change worth a
few percent cannot be seen there. This loads every build given (each a folder
holding a built module) into one process, builds each one's graph on one
thread (so that all the graphs are the same; a digest of the first 100
queries' hits shows it) and times `search` one query per call (the calling
thread's CPU time) in slices of 200 queries, the builds taking turns slice by
slice. Printed per ef: each build's median queries per second, its range, and
its ratio to the first build. Give the same folder twice to see the noise.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/dense_builds.py \
       BASE_DIR NEW_DIR [--metric cosine]
     [--dim 128] [--ef 20 32] [--rounds 40] [--n 100000]
Data: the equal-recall data sets (Gaussian mixture at 128 dimensions,
normalised projections otherwise), seeds as there.
"""

import argparse
import hashlib
import importlib.util
import os
import pathlib
import sys
import time

SLICE = 200
QUERIES = 1000
K = 10


def load_module(folder):
    """The module built in `folder`; builds in other folders load beside it,
    each shared object with its own state."""
    found = sorted(pathlib.Path(folder).glob("quorvex*.so"))
    if not found:
        sys.exit(f"no built module in {folder}")
    module_spec = importlib.util.spec_from_file_location("quorvex", found[0])
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="folders holding a built module")
    parser.add_argument("--metric", default="cosine", choices=["l2", "cosine"])
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--ef", type=int, nargs="+", default=[20, 32])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--n", type=int, default=100_000)
    args = parser.parse_args()
    # One CPU: the graph builds single-threaded, hence the same in every build.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
    import numpy as np
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from dense_peers import make_mixture, make_projected

    data, queries = (make_mixture(args.n, QUERIES, 128, seed=3) if args.dim == 128
                     else make_projected(args.n, QUERIES, args.dim, seed=4))
    names, searches = [], []
    for i, folder in enumerate(args.builds):
        module = load_module(folder)
        db = module.open(":memory:", dimensions=args.dim, m=16, ef_construction=100, metric=args.metric)
        db.set(ids=[str(j) for j in range(len(data))], vectors=data)
        names.append(f"{i}:{pathlib.Path(folder).name}")
        searches.append((db, db.search))
    for ef in args.ef:
        digests = [hashlib.md5(repr([search(q, K, ef=ef) for q in queries[:100]]).encode()).hexdigest()[:8]
                   for _, search in searches]
        qps = [[] for _ in searches]
        for r in range(args.rounds):
            part = queries[(r % (QUERIES // SLICE)) * SLICE:][:SLICE]
            for i, (_, search) in enumerate(searches):
                start = time.thread_time()
                for q in part:
                    search(q, K, ef=ef)
                qps[i].append(len(part) / (time.thread_time() - start))
        first = float(np.median(qps[0]))
        print(f"{args.metric} {args.dim}-d ef {ef}:")
        for name, values, digest in zip(names, qps, digests):
            median = float(np.median(values))
            print(f"  {name:>12} {median:>9,.0f} q/s ({min(values):,.0f}-{max(values):,.0f}) "
                  f"x{median / first:.3f}  hits {digest}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
