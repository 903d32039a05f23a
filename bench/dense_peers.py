"""Dense search through the Python module against hnswlib, faiss-cpu and chromadb.

One run on the same data for every library: 100,000 x 128 float32 vectors,
random (standard normal) and clustered (Gaussian blobs), fixed seeds; 1,000
queries; NumPy's exact top-10 as the truth; every library on the same two
CPUs (the process is pinned to them before any library starts a pool).

Measured per data set and library:
  - bulk insert rate (vectors/s), HNSW with M 16 and ef_construction 100;
  - `search` (one query per call) and `search_batch` (all queries in one
    call) QPS at the smallest swept ef whose recall@10 reaches 0.95;
  - filtered search at 1% selectivity (metadata bucket == 7): recall@10 and
    QPS (quorvex `filter`, chromadb `where`, faiss an id selector, hnswlib a
    filter callable), with the NumPy exact scan over the matching rows;
  - the overhead per call that `_debug_search_timing` reports.
Then the ratios against the targets. Last, resident memory per vector after a
build, each library in a fresh interpreter of its own (the growth of its
resident set over the build): quorvex with float vectors in memory and with
SQ8 on disk against hnswlib, and quorvex `info()`'s memory figure against
its measured growth. Then the open + first search of a saved 200,000 x 128
database whose records carry metadata (--open-n) against hnswlib's
`load_index` + first query, each in a fresh interpreter, alternating rounds.
A library that is not installed is skipped with a note.

With --recall, instead: search at equal recall against the best of hnswlib
and faiss (equal M 16 and ef_construction 100), on 100,000 x 128 vectors drawn
from a mixture of 256 Gaussians (L2 and cosine) and 100,000 x 384 normalised
projections of clustered data (cosine). Each library's ef is the smallest
swept one reaching recall@10 0.95 (and 0.99); at it, `search` one query per
call on one thread (the calling thread's CPU time, so that other load on the
machine counts less) and `search_batch` with 8 threads (--threads; wall time), in
interleaved rounds, median per library. The batch is also measured on
records carrying three metadata keys (printed, no target). For quorvex's batch
it prints where the call's time goes: each pool thread's share of the wall
time on a CPU and waiting for one, and the calling thread's CPU per call.

Run:   PYTHONPATH=build/release/python .venv/bin/python bench/dense_peers.py
Smoke: ... bench/dense_peers.py --smoke   (small sizes, asserts no target)
Equal recall: ... bench/dense_peers.py --recall [--smoke] [--threads N]
Open only: ... bench/dense_peers.py --open [--open-n N]
Memory only: ... bench/dense_peers.py --memory [--memory-n N]
Resident after searches and reopen: ... bench/dense_peers.py --resident [--memory-n N] [--resident-data mixture,hard]
Build only: ... bench/dense_peers.py --build [--threads N]   (the build rows of --recall)
Batch only: ... bench/dense_peers.py --recall --batch [--threads N]   (the search_batch rows of --recall)

With --hard, instead: the rows on vectors as poorly separated as sentence
embeddings (bench/hard_vectors.py, relative contrast about 3, Cosine) beside
the Gaussian mixture. Build speed of 100,000 x 100 and x 384 on 1 and
--threads threads against the better of hnswlib and faiss (targets >= 0.8x
on one thread, >= 1.0x on all), each build in a fresh interpreter, with
each built graph's recall@10 at ef 64 beside (M and ef_construction equal
do not make graphs of equal quality on such data); then
`search_batch` QPS of 500-query and 5,000-query batches at recall@10 0.95
(each library at its own smallest swept ef reaching it) over 50,000 x 128
(mixture, L2) and 50,000 x 100 and x 384 (hard), against the better of
hnswlib and faiss (target >= 1.0x at 500 queries).
Hard rows: ... bench/dense_peers.py --hard [--threads N] [--n N]
Small-batch rows only: ... bench/dense_peers.py --hard --batch [--threads N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time



def threads_from_argv(argv):
    """--threads N (or --threads=N) when given; else 8 for the equal-recall
    comparison's batches and builds and 2 for the rest. Read before the imports below,
    since the pools size themselves when they start."""
    for i, arg in enumerate(argv):
        if arg == "--threads" and i + 1 < len(argv):
            return int(argv[i + 1])
        if arg.startswith("--threads="):
            return int(arg.split("=", 1)[1])
    return 8 if "--recall" in argv or "--build" in argv or "--hard" in argv else 2


THREADS = threads_from_argv(sys.argv[1:])
# Before NumPy, faiss or quorvex start a pool: the thread pools size
# themselves from the CPUs the process may run on.
os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:THREADS])

import numpy as np  # noqa: E402

import quorvex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hard_vectors import make_hard, make_mixture, relative_contrast  # noqa: E402

K = 10
RECALL_TARGET = 0.95
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768]
FILTER_BUCKETS = 100  # bucket = row % 100, so one bucket is 1% of the rows
FILTER_BUCKET = 7


def note(text):
    print(text)
    sys.stdout.flush()


# ---------------------------------------------------------------- data


def make_random(n, nq, dim, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, dim)).astype(np.float32),
            rng.standard_normal((nq, dim)).astype(np.float32))


def make_clustered(n, nq, dim, seed, clusters=100):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 4.0
    def draw(count):
        labels = rng.integers(0, clusters, count)
        return (centers[labels] + rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(nq)


def exact_top_k(data, queries, k, rows=None):
    """Exact L2 top-k row numbers of `data` (or of data[rows]) per query."""
    subset = data if rows is None else data[rows]
    norms = (subset.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * (q @ subset.T.astype(np.float64))
        top = np.argpartition(d, min(k, d.shape[1] - 1), axis=1)[:, :k]
        order = np.take_along_axis(d, top, axis=1).argsort(axis=1, kind="stable")
        out[start:start + 100] = np.take_along_axis(top, order, axis=1)
    return out if rows is None else rows[out]


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth.tolist()))
    return hits / truth.size


# ---------------------------------------------------------------- libraries


class Quorvex:
    name = "quorvex"

    def build(self, data, buckets):
        self.db = quorvex.open(":memory:", dimensions=data.shape[1], m=16, ef_construction=100)
        ids = [str(i) for i in range(len(data))]
        metadatas = [{"bucket": int(b)} for b in buckets]
        start = time.perf_counter()
        self.db.set(ids=ids, vectors=data, metadatas=metadatas)
        return time.perf_counter() - start

    def search(self, queries, ef):
        return [[int(h["id"]) for h in self.db.search(q, K, ef=ef)] for q in queries]

    def search_batch(self, queries, ef):
        return [[int(h["id"]) for h in hits] for hits in self.db.search_batch(queries, K, ef=ef)]

    def filtered(self, queries, ef, rows):
        where = {"bucket": FILTER_BUCKET}
        return [[int(h["id"]) for h in self.db.search(q, K, ef=ef, filter=where)]
                for q in queries]


class Hnswlib:
    name = "hnswlib"

    def __init__(self):
        import hnswlib
        self.lib = hnswlib

    def build(self, data, buckets):
        self.index = self.lib.Index(space="l2", dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=16, ef_construction=100, random_seed=1)
        self.index.set_num_threads(THREADS)
        start = time.perf_counter()
        self.index.add_items(data, np.arange(len(data)), num_threads=THREADS)
        return time.perf_counter() - start

    def search(self, queries, ef):
        self.index.set_ef(ef)
        return [self.index.knn_query(q, k=K, num_threads=1)[0][0].tolist() for q in queries]

    def search_batch(self, queries, ef):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k=K, num_threads=THREADS)[0].tolist()

    def filtered(self, queries, ef, rows):
        self.index.set_ef(ef)
        allowed = set(rows.tolist())
        keep = allowed.__contains__
        return [self.index.knn_query(q, k=K, num_threads=1, filter=keep)[0][0].tolist()
                for q in queries]


class Faiss:
    name = "faiss"

    def __init__(self):
        import faiss
        self.lib = faiss
        faiss.omp_set_num_threads(THREADS)

    def build(self, data, buckets):
        self.index = self.lib.IndexHNSWFlat(data.shape[1], 16)
        self.index.hnsw.efConstruction = 100
        start = time.perf_counter()
        self.index.add(data)
        return time.perf_counter() - start

    def search(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return [self.index.search(q[None, :], K)[1][0].tolist() for q in queries]

    def search_batch(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return self.index.search(queries, K)[1].tolist()

    def filtered(self, queries, ef, rows):
        selector = self.lib.IDSelectorBatch(rows.astype(np.int64))
        params = self.lib.SearchParametersHNSW(sel=selector, efSearch=ef)
        return [[i for i in self.index.search(q[None, :], K, params=params)[1][0].tolist() if i >= 0]
                for q in queries]


class Chroma:
    """chromadb in memory. Its search ef is fixed when the collection is
    made, so it runs at that one ef rather than a sweep."""

    name = "chromadb"

    def __init__(self, ef=100):
        import chromadb
        self.lib = chromadb
        self.ef = ef

    def build(self, data, buckets):
        self.client = self.lib.EphemeralClient()
        self.collection = self.client.create_collection(
            f"bench{time.monotonic_ns()}",
            metadata={"hnsw:space": "l2", "hnsw:M": 16, "hnsw:construction_ef": 100,
                      "hnsw:search_ef": self.ef, "hnsw:num_threads": THREADS})
        ids = [str(i) for i in range(len(data))]
        metadatas = [{"bucket": int(b)} for b in buckets]
        step = self.client.get_max_batch_size()
        start = time.perf_counter()
        for s in range(0, len(data), step):
            self.collection.add(ids=ids[s:s + step], embeddings=data[s:s + step],
                                metadatas=metadatas[s:s + step])
        return time.perf_counter() - start

    def _ids(self, result):
        return [[int(i) for i in row] for row in result["ids"]]

    def search(self, queries, ef):
        return [self._ids(self.collection.query(query_embeddings=q[None, :], n_results=K,
                                                include=["distances"]))[0]
                for q in queries]

    def search_batch(self, queries, ef):
        return self._ids(self.collection.query(query_embeddings=queries, n_results=K,
                                               include=["distances"]))

    def filtered(self, queries, ef, rows):
        return [self._ids(self.collection.query(query_embeddings=q[None, :], n_results=K,
                                                where={"bucket": FILTER_BUCKET},
                                                include=["distances"]))[0]
                for q in queries]


def available_peers(chroma_ef):
    peers = []
    for make in (Hnswlib, Faiss, lambda: Chroma(chroma_ef)):
        try:
            peers.append(make())
        except ImportError as e:
            note(f"  (skipped: {e.name or e} is not installed)")
    return peers


# ---------------------------------------------------------------- measurement


def timed(fn, *args):
    start = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - start


def measure(lib, data, queries, truth, buckets, rows, filtered_truth, fixed_ef=None):
    result = {"name": lib.name}
    result["insert_rate"] = len(data) / lib.build(data, buckets)
    chosen = None
    for ef in ([fixed_ef] if fixed_ef else EF_SWEEP):
        if ef < K:
            continue
        found, _ = timed(lib.search_batch, queries, ef)
        r = recall(found, truth)
        chosen = (ef, r)
        if r >= RECALL_TARGET:
            break
    ef, r = chosen
    result["ef"], result["recall"] = ef, r
    _, seconds = timed(lib.search, queries, ef)
    result["search_qps"] = len(queries) / seconds
    _, seconds = timed(lib.search_batch, queries, ef)
    result["batch_qps"] = len(queries) / seconds
    found, seconds = timed(lib.filtered, queries, ef, rows)
    result["filtered_recall"] = recall(found, filtered_truth)
    result["filtered_qps"] = len(queries) / seconds
    return result


def numpy_filtered_scan_seconds(data, queries, rows):
    subset = data[rows]
    start = time.perf_counter()
    for q in queries:
        d = ((subset - q) ** 2).sum(1)
        top = np.argpartition(d, K)[:K]
        top[np.argsort(d[top])]
    return (time.perf_counter() - start) / len(queries)


def ratio_line(label, ours, theirs, target):
    if theirs <= 0:
        return f"  {label}: n/a"
    value = ours / theirs
    verdict = "met" if value >= target else "NOT met"
    return f"  {label}: {value:.2f}x (target >= {target:.1f}x, {verdict})"


def run_dataset(title, data, queries, chroma_ef):
    note(f"\n== {title}: {len(data):,} x {data.shape[1]}, {len(queries):,} queries, "
         f"{THREADS} threads, k={K}")
    truth = exact_top_k(data, queries, K)
    buckets = np.arange(len(data)) % FILTER_BUCKETS
    rows = np.flatnonzero(buckets == FILTER_BUCKET)
    filtered_truth = exact_top_k(data, queries, K, rows=rows)

    ours = Quorvex()
    libs = [ours] + available_peers(chroma_ef)
    results = {}
    for lib in libs:
        r = measure(lib, data, queries, truth, buckets, rows, filtered_truth,
                    fixed_ef=lib.ef if isinstance(lib, Chroma) else None)
        results[lib.name] = r
        note(f"  {r['name']:>8}: insert {r['insert_rate']:>10,.0f}/s | ef {r['ef']:>3} "
             f"recall {r['recall']:.3f} | search {r['search_qps']:>8,.0f} QPS | "
             f"batch {r['batch_qps']:>8,.0f} QPS | filtered recall {r['filtered_recall']:.3f} "
             f"{r['filtered_qps']:>8,.0f} QPS")

    q = results["quorvex"]
    scan = numpy_filtered_scan_seconds(data, queries, rows)
    ours_filtered = 1.0 / q["filtered_qps"]
    ours_unfiltered = 1.0 / q["search_qps"]
    bound = 2.0 * max(scan, ours_unfiltered)
    note(f"  filtered latency {ours_filtered * 1e6:.0f} us; NumPy scan of the matching rows "
         f"{scan * 1e6:.0f} us, unfiltered {ours_unfiltered * 1e6:.0f} us -> bound "
         f"{bound * 1e6:.0f} us ({'met' if ours_filtered <= bound else 'NOT met'}); filtered "
         f"recall {q['filtered_recall']:.3f} (target >= {RECALL_TARGET}, "
         f"{'met' if q['filtered_recall'] >= RECALL_TARGET else 'NOT met'})")
    timing = ours.db._debug_search_timing(queries[0], K, n_iterations=1000)
    note(f"  _debug_search_timing: search {timing['search_per_call_us']:.1f} us, index "
         f"{timing['hnsw_per_call_us']:.1f} us, overhead {timing['overhead_per_call_us']:.1f} us, "
         f"interpreter/database lock {timing['gil_overhead_per_call_us']:.1f} us per call")

    for peer in ("hnswlib", "faiss"):
        if peer not in results:
            continue
        p = results[peer]
        note(f"  vs {peer} (quorvex recall {q['recall']:.3f}, {peer} {p['recall']:.3f}):")
        note(ratio_line("search QPS", q["search_qps"], p["search_qps"], 1.0))
        note(ratio_line("search_batch QPS", q["batch_qps"], p["batch_qps"], 1.0))
        if peer == "hnswlib":
            note(ratio_line("insert rate", q["insert_rate"], p["insert_rate"], 1.0))
    if "chromadb" in results:
        c = results["chromadb"]
        note(f"  vs chromadb (its ef {c['ef']}, recall {c['recall']:.3f}):")
        note(ratio_line("insert rate", q["insert_rate"], c["insert_rate"], 5.0))
        note(ratio_line("search QPS", q["search_qps"], c["search_qps"], 5.0))
        note(ratio_line("filtered QPS", q["filtered_qps"], c["filtered_qps"], 5.0))
    return results


# ---------------------------------------------------------------- equal recall

RECALL_TARGETS = (0.95, 0.99)
RECALL_EF_SWEEP = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 384, 512, 768]


def make_projected(n, nq, dim, seed, inner=64, clusters=256):
    """Clustered data in `inner` dimensions projected to `dim` and normalised,
    as sentence embeddings look: a few dominant directions, unit length."""
    low, low_queries = make_mixture(n, nq, inner, seed, clusters)
    projection = np.random.default_rng(seed + 1).standard_normal((inner, dim)).astype(np.float32)
    def unit(rows):
        out = rows @ projection
        return (out / np.linalg.norm(out, axis=1, keepdims=True)).astype(np.float32)
    return unit(low), unit(low_queries)


def exact_top_k_metric(data, queries, metric):
    if metric == "l2":
        return exact_top_k(data, queries, K)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    out = np.empty((len(queries), K), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100]
        q = q / np.linalg.norm(q, axis=1, keepdims=True)
        d = -(q.astype(np.float64) @ unit.T.astype(np.float64))
        top = np.argpartition(d, K, axis=1)[:, :K]
        order = np.take_along_axis(d, top, axis=1).argsort(axis=1, kind="stable")
        out[start:start + 100] = np.take_along_axis(top, order, axis=1)
    return out


class RecallQuorvex:
    name = "quorvex"

    def __init__(self, data, metric, metadata):
        self.db = quorvex.open(":memory:", dimensions=data.shape[1], m=16, ef_construction=100,
                               metric=metric)
        ids = [str(i) for i in range(len(data))]
        if metadata:
            self.db.set(ids=ids, vectors=data, metadatas=[
                {"n": i, "tag": f"t{i % 7}", "even": i % 2 == 0} for i in range(len(data))])
        else:
            self.db.set(ids=ids, vectors=data)

    def batch_ids(self, queries, ef):
        return [[int(h["id"]) for h in hits] for hits in self.db.search_batch(queries, K, ef=ef)]

    def one_seconds(self, queries, ef):
        search = self.db.search
        start = time.thread_time()
        for q in queries:
            search(q, K, ef=ef)
        return time.thread_time() - start

    def batch_seconds(self, queries, ef):
        start = time.perf_counter()
        self.db.search_batch(queries, K, ef=ef)
        return time.perf_counter() - start


class RecallHnswlib:
    name = "hnswlib"

    def __init__(self, data, metric, metadata):
        import hnswlib
        self.index = hnswlib.Index(space=metric, dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=16, ef_construction=100, random_seed=1)
        self.index.add_items(data, np.arange(len(data)), num_threads=THREADS)

    def batch_ids(self, queries, ef):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k=K, num_threads=THREADS)[0].tolist()

    def one_seconds(self, queries, ef):
        self.index.set_ef(ef)
        query = self.index.knn_query
        start = time.thread_time()
        for q in queries:
            query(q, k=K, num_threads=1)
        return time.thread_time() - start

    def batch_seconds(self, queries, ef):
        self.index.set_ef(ef)
        start = time.perf_counter()
        self.index.knn_query(queries, k=K, num_threads=THREADS)
        return time.perf_counter() - start


class RecallFaiss:
    """faiss HNSW; cosine as inner product over unit vectors (the data sets'
    cosine vectors are normalised here, as faiss expects)."""

    name = "faiss"

    def __init__(self, data, metric, metadata):
        import faiss
        self.lib = faiss
        faiss.omp_set_num_threads(THREADS)
        if metric == "cosine":
            data = data / np.linalg.norm(data, axis=1, keepdims=True)
            self.index = faiss.IndexHNSWFlat(data.shape[1], 16, faiss.METRIC_INNER_PRODUCT)
        else:
            self.index = faiss.IndexHNSWFlat(data.shape[1], 16)
        self.unit = metric == "cosine"
        self.index.hnsw.efConstruction = 100
        self.index.add(np.ascontiguousarray(data, dtype=np.float32))

    def _prepared(self, queries):
        if not self.unit:
            return queries
        return (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)

    def batch_ids(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return self.index.search(self._prepared(queries), K)[1].tolist()

    def one_seconds(self, queries, ef):
        self.index.hnsw.efSearch = ef
        queries = self._prepared(queries)
        self.lib.omp_set_num_threads(1)
        search = self.index.search
        start = time.thread_time()
        for q in queries:
            search(q[None, :], K)
        seconds = time.thread_time() - start
        self.lib.omp_set_num_threads(THREADS)
        return seconds

    def batch_seconds(self, queries, ef):
        self.index.hnsw.efSearch = ef
        queries = self._prepared(queries)
        start = time.perf_counter()
        self.index.search(queries, K)
        return time.perf_counter() - start


def thread_clocks():
    """{thread id: (seconds on a CPU, seconds runnable but waiting for one)}
    of this process's threads, from Linux's schedstat; empty elsewhere."""
    clocks = {}
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return clocks
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                ran, waited = f.read().split()[:2]
        except OSError:
            continue  # the thread ended meanwhile
        clocks[int(tid)] = (int(ran) / 1e9, int(waited) / 1e9)
    return clocks


def batch_thread_use(lib, queries, ef, calls=5):
    """Where a `search_batch` call's time goes, over `calls` calls: each
    pool thread's CPU time and its time runnable but waiting for a CPU, as
    shares of the calls' wall time; the calling thread's CPU time per call
    (turning hits into Python objects, freeing them); the whole process's
    CPU. The thread that holds the database lock for the search ends with
    each call, so it counts only in the process's figure."""
    caller = threading.get_native_id()
    lib.batch_seconds(queries, ef)
    before, cpu_before = thread_clocks(), time.process_time()
    wall = sum(lib.batch_seconds(queries, ef) for _ in range(calls))
    after, cpu = thread_clocks(), time.process_time() - cpu_before
    if not after:
        return
    shares = {tid: ((ran - before.get(tid, (0, 0))[0]) / wall, (waited - before.get(tid, (0, 0))[1]) / wall)
              for tid, (ran, waited) in after.items()}
    pool = sorted((share for tid, share in shares.items() if tid != caller and share[0] > 0.01), reverse=True)
    if not pool:
        return
    note(f"  quorvex search_batch, {calls} calls of {len(queries):,} queries, {wall / calls * 1e3:.1f} ms each: "
         f"process CPU {cpu / wall:.2f} of {THREADS}; calling thread {shares[caller][0] * wall / calls * 1e3:.1f} "
         f"ms CPU per call")
    note(f"    {len(pool)} pool threads, on a CPU " + " ".join(f"{ran:.2f}" for ran, _ in pool)
         + "; waiting for one " + " ".join(f"{waited:.2f}" for _, waited in pool) + " (shares of the wall time)")


def smallest_ef(lib, queries, truth, target):
    """(ef, recall) of the smallest swept ef reaching `target`, else the last."""
    reached = None
    for ef in RECALL_EF_SWEEP:
        if ef < K:
            continue
        reached = (ef, recall(lib.batch_ids(queries, ef), truth))
        if reached[1] >= target:
            break
    return reached


def recall_libraries(data, metric, metadata):
    libs = [RecallQuorvex(data, metric, metadata)]
    if metadata:
        return libs
    for make in (RecallHnswlib, RecallFaiss):
        try:
            libs.append(make(data, metric, metadata))
        except ImportError as e:
            note(f"  (skipped: {e.name or e} is not installed)")
    return libs


def run_recall(title, data, all_queries, metric, rounds, metadata=False, singles=True):
    """`all_queries` go to the batches; the first fifth of them measure
    recall and the single searches (skipped without `singles`)."""
    queries = all_queries[:len(all_queries) // 5]
    note(f"\n== {title}, {metric}{' with metadata' if metadata else ''}: {len(data):,} x "
         f"{data.shape[1]}, {len(queries):,} queries ({len(all_queries):,} per batch), k={K}, "
         f"M 16, ef_construction 100")
    truth = exact_top_k_metric(data, queries, metric)
    libs = recall_libraries(data, metric, metadata)
    efs = {}
    for lib in libs:
        for target in RECALL_TARGETS:
            efs[lib.name, target] = smallest_ef(lib, queries, truth, target)
        note(f"  {lib.name:>8}: " + ", ".join(
            f"recall {target} at ef {efs[lib.name, target][0]} ({efs[lib.name, target][1]:.3f})"
            for target in RECALL_TARGETS))
    batch_queries = all_queries
    one = {(lib.name, t): [] for lib in libs for t in RECALL_TARGETS}
    batch = {lib.name: [] for lib in libs}
    # Rounds interleave the libraries so that a change in the machine's load
    # falls on all of them.
    for _ in range(rounds):
        for lib in libs:
            if singles and not metadata:
                for target in RECALL_TARGETS:
                    seconds = lib.one_seconds(queries, efs[lib.name, target][0])
                    one[lib.name, target].append(len(queries) / seconds)
            seconds = lib.batch_seconds(batch_queries, efs[lib.name, RECALL_TARGETS[0]][0])
            batch[lib.name].append(len(batch_queries) / seconds)
    batch_thread_use(libs[0], batch_queries, efs[libs[0].name, RECALL_TARGETS[0]][0])
    median = lambda values: float(np.median(values))  # noqa: E731
    lines = []
    if singles and not metadata:
        for target in RECALL_TARGETS:
            lines.append((f"1-thread search QPS at recall {target}",
                          {lib.name: median(one[lib.name, target]) for lib in libs}, 1.0))
    lines.append((f"search_batch QPS, {THREADS} threads, at recall {RECALL_TARGETS[0]}",
                  {lib.name: median(batch[lib.name]) for lib in libs}, None if metadata else 1.0))
    for label, qps, target in lines:
        peers = {name: value for name, value in qps.items() if name != "quorvex"}
        figures = ", ".join(f"{name} {value:,.0f}" for name, value in qps.items())
        if not peers or target is None:
            note(f"  {label}: {figures}")
            continue
        best_name = max(peers, key=peers.get)
        note(f"  {label}: {figures}")
        note(ratio_line(f"  vs best ({best_name})", qps["quorvex"], peers[best_name], target))
    return batch["quorvex"]


# ---------------------------------------------------------------- build speed

BUILD_LIBRARIES = ("quorvex", "hnswlib", "faiss")


def build_child(kind, n, dim):
    """Builds one index over the Gaussian mixture (L2, M 16, ef_construction
    100) in this fresh interpreter, which `threads_from_argv` pinned to
    THREADS CPUs before any pool started, and prints the build's wall seconds
    and the process's CPU seconds over it. Only the insertion is timed: not
    the data, the ids or the empty index."""
    data, _ = make_mixture(n, 1, dim, seed=3)
    if kind == "quorvex":
        db = quorvex.open(":memory:", dimensions=dim, m=16, ef_construction=100)
        ids = [str(i) for i in range(n)]
        start, cpu = time.perf_counter(), time.process_time()
        db.set(ids=ids, vectors=data)
    elif kind == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
        labels = np.arange(n)
        start, cpu = time.perf_counter(), time.process_time()
        index.add_items(data, labels, num_threads=THREADS)
    else:
        import faiss
        faiss.omp_set_num_threads(THREADS)
        index = faiss.IndexHNSWFlat(dim, 16)
        index.hnsw.efConstruction = 100
        start, cpu = time.perf_counter(), time.process_time()
        index.add(data)
    print(f"{time.perf_counter() - start:.6f} {time.process_time() - cpu:.6f}")


def build_seconds(kind, threads, n, dim):
    """The child's build seconds, or None (with a note) when it failed. On
    one thread the CPU time counts (as for the single searches, so that
    other load on the machine counts less), on several the wall time."""
    out = subprocess.run([sys.executable, __file__, "--build-child", kind, "--threads",
                          str(threads), "--n", str(n), "--dim", str(dim)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines()
        note(f"  ({kind}, {threads} threads: build child failed: {lines[-1:] or out.returncode})")
        return None
    wall, cpu = (float(x) for x in out.stdout.split()[-2:])
    return cpu if threads == 1 else wall


def run_build(n, dim, rounds):
    """Vectors per second of a whole build on 1 thread (CPU time) and on
    THREADS (wall time; as many as the CPUs the process may use), each build
    in a fresh interpreter;
    rounds interleave the libraries and the thread counts, median per cell."""
    build_rate_rows(f"Gaussian mixture, l2, {n:,} x {dim}", BUILD_LIBRARIES,
                    lambda kind, threads: build_seconds(kind, threads, n, dim), n, rounds, (0.7, 1.0))


def build_rate_rows(title, libraries, seconds_of, n, rounds, targets):
    """The build rows: `seconds_of(kind, threads)` for each library of
    `libraries` (quorvex first) on 1 thread and on all, interleaved over
    `rounds`, the medians against the best peer with `targets` (1 thread,
    all threads)."""
    many = min(THREADS, len(os.sched_getaffinity(0)))
    counts = (1, many) if many > 1 else (1,)
    note(f"\n== build speed: {title}, M 16, ef_construction 100, "
         f"1 and {many} threads{'' if many >= 8 else f' (only {many} CPUs here; the target is for 8)'}; "
         f"load {os.getloadavg()[0]:.1f}")
    kinds = ["quorvex"]
    for kind in libraries[1:]:
        try:
            __import__(kind)
            kinds.append(kind)
        except ImportError:
            note(f"  (skipped: {kind} is not installed)")
    rates = {(kind, t): [] for kind in kinds for t in counts}
    for _ in range(rounds):
        for threads in counts:
            for kind in kinds:
                seconds = seconds_of(kind, threads)
                if seconds:
                    rates[kind, threads].append(n / seconds)
    median = {key: float(np.median(values)) for key, values in rates.items() if values}
    for threads, target in zip(counts, targets):
        figures = ", ".join(f"{kind} {median[kind, threads]:,.0f}" for kind in kinds
                            if (kind, threads) in median)
        note(f"  build vectors/s, {threads} thread{'s' if threads > 1 else ''}: {figures}")
        peers = {kind: median[kind, threads] for kind in kinds[1:] if (kind, threads) in median}
        if peers and ("quorvex", threads) in median:
            best = max(peers, key=peers.get)
            note(ratio_line(f"  vs best ({best})", median["quorvex", threads], peers[best], target))
            spread = ", ".join(
                f"{kind} {min(rates[kind, threads]):,.0f}-{max(rates[kind, threads]):,.0f}"
                for kind in kinds if rates[kind, threads])
            note(f"    range over {rounds} rounds: {spread}")


def main_recall(smoke, n, batch_only=False):
    n, nq, rounds = (3000, 250, 1) if smoke else (n, 5000, 5)
    singles = not batch_only
    if singles:
        run_build(n, 128, 1 if smoke else 3)
    mixture = make_mixture(n, nq, 128, seed=3)
    run_recall("Gaussian mixture", *mixture, "l2", rounds, singles=singles)
    run_recall("Gaussian mixture", *mixture, "cosine", rounds, singles=singles)
    run_recall("normalised projections", *make_projected(n, nq, 384, seed=4), "cosine", rounds,
               singles=singles)
    run_recall("Gaussian mixture", *mixture, "l2", rounds, metadata=True)


# ---------------------------------------------------------------- memory


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, n, dim):
    """Builds one index over n x dim random vectors in this fresh interpreter
    and prints the resident growth over the build (and quorvex's info()
    memory figure), both in bytes per vector."""
    data, _ = make_random(n, 1, dim, seed=1)
    ids = [str(i) for i in range(n)]
    with tempfile.TemporaryDirectory() as folder:
        if kind == "hnswlib":
            import hnswlib
            base = resident_bytes()
            index = hnswlib.Index(space="l2", dim=dim)
            index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
            index.add_items(data, np.arange(n), num_threads=THREADS)
            grown = resident_bytes()
            reported = 0
        else:
            path = ":memory:" if kind == "quorvex" else os.path.join(folder, "db")
            db = quorvex.open(path, dimensions=dim, m=16, ef_construction=100,
                              quantization=kind == "quorvex-sq8")
            base = resident_bytes()
            db.set(ids=ids, vectors=data)
            if kind == "quorvex-sq8":
                db.flush()
            grown = resident_bytes()
            reported = db.info()["total_memory_bytes"]
        print(f"{(grown - base) / n:.1f} {reported / n:.1f}")


def child_figures(kind, what, flags):
    """(resident growth, info figure) in bytes per vector, printed by this
    script run as a child with `flags`; None, with a note, when it fails."""
    out = subprocess.run([sys.executable, __file__, *flags], capture_output=True, text=True)
    if out.returncode != 0:
        note(f"  ({kind}: {what} child failed: {out.stderr.strip().splitlines()[-1:]})")
        return None
    growth, reported = out.stdout.split()
    return float(growth), float(reported)


def measure_memory(kind, n, dim):
    """(resident growth, info figure) in bytes per vector, from a child."""
    return child_figures(kind, "memory", ["--memory-child", kind, "--n", str(n), "--dim", str(dim)])


def run_memory(n, dim):
    note(f"\n== resident memory after a build: {n:,} x {dim}, M 16, ef_construction 100")
    results = {}
    for kind in ("quorvex", "quorvex-sq8", "hnswlib"):
        measured = measure_memory(kind, n, dim)
        if measured is None:
            continue
        results[kind] = measured
        extra = f", info() {measured[1]:,.0f} B/vector" if kind != "hnswlib" else ""
        note(f"  {kind:>12}: {measured[0]:,.0f} B/vector resident{extra}")
    for kind in ("quorvex", "quorvex-sq8"):
        if kind not in results:
            continue
        growth, reported = results[kind]
        deviation = abs(reported - growth) / growth if growth > 0 else float("inf")
        note(f"  {kind} info() against measured growth: {deviation * 100:.0f}% apart "
             f"(target <= 15%, {'met' if deviation <= 0.15 else 'NOT met'})")
    if "hnswlib" in results:
        theirs = results["hnswlib"][0]
        for kind, target in (("quorvex", 1.2), ("quorvex-sq8", 0.5)):
            if kind in results and theirs > 0:
                value = results[kind][0] / theirs
                note(f"  {kind} resident per vector vs hnswlib: {value:.2f}x "
                     f"(target <= {target:.1f}x, {'met' if value <= target else 'NOT met'})")


# ---------------------------------------------------------------- resident


RESIDENT_QUERIES = 1000
RESIDENT_KINDS = ("memory", "memory-sq8", "disk", "disk-sq8", "hnswlib")


def resident_data(name, n, dim):
    """(data, queries) of the resident-memory rows: the benchmarks' Gaussian
    mixture, or the poorly separated set of bench/hard_vectors.py (unit rows,
    measured under L2 since SQ8 takes no other metric)."""
    if name == "hard":
        from hard_vectors import make_hard
        data, queries, _ = make_hard(n, RESIDENT_QUERIES, dim, seed=5)
        return data, queries
    return make_mixture(n, RESIDENT_QUERIES, dim, seed=11)


def resident_child(kind, data_name, n, dim, folder):
    """In this fresh interpreter: builds (or, for reopen-*, opens the store a
    disk-* child saved in `folder`) and runs 1,000 single searches, then
    prints the resident growth from just before the build (or the open) and
    quorvex's info() memory figure, both in bytes per vector."""
    data, queries = resident_data(data_name, n, dim)
    sq8 = kind.endswith("-sq8")
    path = os.path.join(folder, "sq8" if sq8 else "fp32")
    reported = 0
    if kind.startswith("reopen"):
        del data
        base = resident_bytes()
        db = quorvex.open(path)
        for query in queries:
            db.search(query, K)
        grown = resident_bytes()
        reported = db.info()["total_memory_bytes"]
    elif kind == "hnswlib":
        import hnswlib
        base = resident_bytes()
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
        index.add_items(data, np.arange(n), num_threads=THREADS)
        for query in queries:
            index.knn_query(query, k=K)
        grown = resident_bytes()
    else:
        ids = [str(i) for i in range(n)]
        db = quorvex.open(":memory:" if kind.startswith("memory") else path, dimensions=dim, m=16,
                          ef_construction=100, quantization=sq8)
        base = resident_bytes()
        db.set(ids=ids, vectors=data)
        db.flush()
        for query in queries:
            db.search(query, K)
        grown = resident_bytes()
        reported = db.info()["total_memory_bytes"]
        db.close()
    print(f"{(grown - base) / n:.1f} {reported / n:.1f}")


def measure_resident(kind, data_name, n, dim, folder):
    return child_figures(kind, "resident", ["--resident-child", kind, "--resident-data", data_name,
                                            "--n", str(n), "--dim", str(dim), "--open-folder", folder])


def verdict(value, target):
    return f"target <= {target}, {'met' if value <= target else 'NOT met'}"


def run_resident(n, dim, data_names):
    """Resident memory per vector after a build, a flush and 1,000 searches
    (and after the open of the saved store and 1,000 searches), each system
    in a fresh interpreter of its own, against hnswlib and against the store
    built in the process."""
    for data_name in data_names:
        if data_name == "hard":
            try:
                import hard_vectors  # noqa: F401
            except ImportError:
                note("\n  (hard data skipped: bench/hard_vectors.py is not here)")
                continue
        note(f"\n== resident memory, {data_name} data {n:,} x {dim}, M 16, ef_construction 100: "
             f"growth after a build, flush and {RESIDENT_QUERIES:,} searches (reopen: over the open)")
        got = {}
        with tempfile.TemporaryDirectory() as folder:
            for kind in RESIDENT_KINDS + ("reopen", "reopen-sq8"):
                measured = measure_resident(kind, data_name, n, dim, folder)
                if measured is None:
                    continue
                got[kind] = measured
                figure = f", info() {measured[1]:,.0f} B/vector" if kind != "hnswlib" else ""
                note(f"  {kind:>11}: {measured[0]:,.0f} B/vector resident{figure}")
        if "disk-sq8" in got and "hnswlib" in got:
            value = got["disk-sq8"][0] / got["hnswlib"][0]
            note(f"  SQ8 on disk vs hnswlib: {value:.2f}x ({verdict(value, 0.6)})")
        if "memory-sq8" in got and "memory" in got:
            value = got["memory-sq8"][0] / got["memory"][0]
            note(f"  SQ8 in memory vs float32 in memory: {value:.2f}x ({verdict(value, 1.0)})")
        if "reopen" in got and "disk" in got:
            value = got["reopen"][0] / got["disk"][0]
            note(f"  float32 reopened vs built: {value:.2f}x ({verdict(value, 1.1)})")
        if "reopen-sq8" in got:
            value = got["reopen-sq8"][0]
            note(f"  SQ8 reopened: {value:,.0f} B/vector ({verdict(value, 480)})")


# ---------------------------------------------------------------- open


def open_child(kind, folder, dim):
    """Opens the saved index in this fresh interpreter and prints the seconds
    from the open to the end of its first search."""
    query = np.load(os.path.join(folder, "query.npy"))
    if kind == "hnswlib":
        import hnswlib
        start = time.perf_counter()
        index = hnswlib.Index(space="l2", dim=dim)
        index.load_index(os.path.join(folder, "hnswlib.bin"))
        index.knn_query(query, k=K)
    else:
        start = time.perf_counter()
        db = quorvex.open(os.path.join(folder, "quorvex"))
        db.search(query, K)
    print(f"{time.perf_counter() - start:.6f}")


def measure_open(kind, folder, dim):
    out = subprocess.run([sys.executable, __file__, "--open-child", kind, "--open-folder", folder,
                          "--dim", str(dim)], capture_output=True, text=True)
    if out.returncode != 0:
        note(f"  ({kind}: open child failed: {out.stderr.strip().splitlines()[-1:]})")
        return None
    return float(out.stdout.split()[-1])


def run_open(n, dim, rounds):
    """Open + first search of a saved database of n x dim random vectors
    whose records carry three metadata keys, against hnswlib's `load_index`
    + first query of the same vectors; each open in a fresh interpreter,
    the two alternating, median of the rounds."""
    note(f"\n== open + first search of a saved database: {n:,} x {dim} with metadata, "
         f"M 16, ef_construction 100, {rounds} alternating rounds")
    try:
        import hnswlib
    except ImportError:
        note("  (skipped: hnswlib is not installed)")
        return
    data, queries = make_random(n, 1, dim, seed=6)
    with tempfile.TemporaryDirectory() as folder:
        np.save(os.path.join(folder, "query.npy"), queries[0])
        db = quorvex.open(os.path.join(folder, "quorvex"), dimensions=dim, m=16, ef_construction=100)
        db.set(ids=[str(i) for i in range(n)], vectors=data,
               metadatas=[{"n": i, "tag": f"t{i % 7}", "even": i % 2 == 0} for i in range(n)])
        db.flush()
        db.close()
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
        index.add_items(data, np.arange(n), num_threads=THREADS)
        index.save_index(os.path.join(folder, "hnswlib.bin"))
        del index
        seconds = {"quorvex": [], "hnswlib": []}
        for _ in range(rounds):
            for kind in seconds:
                measured = measure_open(kind, folder, dim)
                if measured is not None:
                    seconds[kind].append(measured)
    if not seconds["quorvex"] or not seconds["hnswlib"]:
        return
    ours = float(np.median(seconds["quorvex"]))
    theirs = float(np.median(seconds["hnswlib"]))
    spread = lambda values: f"{min(values) * 1e3:,.0f}-{max(values) * 1e3:,.0f} ms"  # noqa: E731
    note(f"  quorvex open + first search: median {ours * 1e3:,.0f} ms ({spread(seconds['quorvex'])})")
    note(f"  hnswlib load_index + first query: median {theirs * 1e3:,.0f} ms ({spread(seconds['hnswlib'])})")
    value = ours / theirs
    note(f"  open + first search vs hnswlib: {value:.2f}x the time "
         f"(target <= 2.0x, {'met' if value <= 2.0 else 'NOT met'})")


# ---------------------------------------------------------------- hard data

HARD_BUILD_LIBRARIES = ("quorvex", "hnswlib", "faiss")
HARD_BATCH_SIZES = (500, 5000)
# Each timed batch starts after this pause: a pool's idle threads (faiss's
# OpenMP threads, quorvex's companion, oneTBB's workers) keep spinning for a
# while after a call, and on the shared CPUs they would slow whichever
# library the round times next.
BATCH_PAUSE_SECONDS = 0.1


HARD_BUILD_QUERIES = 200
HARD_BUILD_EF = 64


def hard_build_child(kind, n, dim):
    """Builds one Cosine index over the hard data in this fresh interpreter
    (pinned to THREADS CPUs) and prints the build's wall and CPU seconds;
    only the insertion is timed. faiss builds inner product over the unit
    rows, as it does Cosine. Then, untimed, the built graph's recall@10 at
    ef HARD_BUILD_EF over HARD_BUILD_QUERIES queries, so that the build rows
    show what each library's time bought."""
    data, queries, _ = make_hard(n, HARD_BUILD_QUERIES, dim, seed=5)
    if kind == "quorvex":
        db = quorvex.open(":memory:", dimensions=dim, m=16, ef_construction=100, metric="cosine")
        ids = [str(i) for i in range(n)]
        start, cpu = time.perf_counter(), time.process_time()
        db.set(ids=ids, vectors=data)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        found = [[int(h["id"]) for h in db.search(q, K, ef=HARD_BUILD_EF)] for q in queries]
    elif kind == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
        labels = np.arange(n)
        start, cpu = time.perf_counter(), time.process_time()
        index.add_items(data, labels, num_threads=THREADS)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        index.set_ef(HARD_BUILD_EF)
        found = index.knn_query(queries, k=K, num_threads=1)[0].tolist()
    else:
        import faiss
        faiss.omp_set_num_threads(THREADS)
        index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = 100
        start, cpu = time.perf_counter(), time.process_time()
        index.add(data)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        index.hnsw.efSearch = HARD_BUILD_EF
        found = index.search(queries, K)[1].tolist()
    quality = recall(found, exact_top_k_metric(data, queries, "cosine"))
    print(f"{wall:.6f} {cpu:.6f} {quality:.4f}")


def hard_build_seconds(kind, threads, n, dim, recalls):
    """The child's seconds (CPU on one thread, wall on several), or None;
    the built graph's recall is added to recalls[kind, threads]."""
    out = subprocess.run([sys.executable, __file__, "--hard-build-child", kind, "--threads",
                          str(threads), "--n", str(n), "--dim", str(dim)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines()
        note(f"  ({kind}, {threads} threads: build child failed: {lines[-1:] or out.returncode})")
        return None
    wall, cpu, quality = (float(x) for x in out.stdout.split()[-3:])
    recalls.setdefault((kind, threads), []).append(quality)
    return cpu if threads == 1 else wall


def run_hard_build(n, dim, rounds):
    recalls = {}
    build_rate_rows(f"hard data, Cosine, {n:,} x {dim}", HARD_BUILD_LIBRARIES,
                    lambda kind, threads: hard_build_seconds(kind, threads, n, dim, recalls), n,
                    rounds, (0.8, 1.0))
    for threads in sorted({t for _, t in recalls}):
        note(f"    recall@{K} of the built graphs at ef {HARD_BUILD_EF}, {threads} thread"
             f"{'s' if threads > 1 else ''} (median): "
             + ", ".join(f"{kind} {float(np.median(values)):.3f}"
                         for (kind, t), values in recalls.items() if t == threads))


def run_small_batches(title, data, queries, metric, rounds):
    """search_batch QPS at HARD_BATCH_SIZES queries, each library at its own
    smallest ef reaching recall 0.95 on the first 1,000 queries; rounds
    interleave the libraries and sizes, each batch timed alone after a
    pause, median per cell. Each round starts with the next library, so that
    none is always the first after a change of size. Beside the medians: each
    cell's range over the rounds, and quorvex's ratio to the best peer of the
    same round (median and range), which shows how much of a gap is the
    machine's swing from round to round."""
    note(f"\n== search_batch, {title}, {metric}: {len(data):,} x {data.shape[1]}, {THREADS} threads, "
         f"recall {RECALL_TARGETS[0]}, {rounds} rounds; load {os.getloadavg()[0]:.1f}")
    probe = queries[:1000]
    truth = exact_top_k_metric(data, probe, metric)
    libs = recall_libraries(data, metric, metadata=False)
    efs = {}
    for lib in libs:
        efs[lib.name] = smallest_ef(lib, probe, truth, RECALL_TARGETS[0])
    note("  " + ", ".join(f"{lib.name} ef {efs[lib.name][0]} ({efs[lib.name][1]:.3f})" for lib in libs))
    qps = {(lib.name, size): [] for lib in libs for size in HARD_BATCH_SIZES}
    for round_number in range(rounds):
        first = round_number % len(libs)
        for size in HARD_BATCH_SIZES:
            batch = queries[:size]
            for lib in libs[first:] + libs[:first]:
                time.sleep(BATCH_PAUSE_SECONDS)
                qps[lib.name, size].append(size / lib.batch_seconds(batch, efs[lib.name][0]))
    spread = lambda values: f"{min(values):,.0f}-{max(values):,.0f}"  # noqa: E731
    for size in HARD_BATCH_SIZES:
        median = {lib.name: float(np.median(qps[lib.name, size])) for lib in libs}
        note(f"  {size:,}-query batches, QPS: " + ", ".join(
            f"{lib.name} {median[lib.name]:,.0f} ({spread(qps[lib.name, size])})" for lib in libs))
        peers = {k: v for k, v in median.items() if k != "quorvex"}
        if peers:
            best = max(peers, key=peers.get)
            if size == HARD_BATCH_SIZES[0]:
                note(ratio_line(f"  vs best ({best})", median["quorvex"], peers[best], 1.0))
            else:
                note(f"    vs best ({best}): {median['quorvex'] / peers[best]:.2f}x (no target)")
            per_round = [ours / max(qps[name, size][r] for name in peers)
                         for r, ours in enumerate(qps["quorvex", size])]
            note(f"    vs the best peer of each round: median {float(np.median(per_round)):.2f}x, "
                 f"{min(per_round):.2f}-{max(per_round):.2f}x")
    # Pool threads that wait for a CPU for much of a call mean that other
    # processes share the benchmark's CPUs, and the figures above swing.
    batch_thread_use(libs[0], queries[:HARD_BATCH_SIZES[0]], efs[libs[0].name][0])


def main_hard(smoke, n, batch_only=False):
    build_n, batch_n, rounds = (3000, 3000, 1) if smoke else (n, 50_000, 15)
    for dim in (100, 384):
        data, queries, _ = make_hard(2000, 200, dim, seed=5)
        note(f"hard data {dim}-d: relative contrast {relative_contrast(data, queries):.2f} "
             "(on 2,000 rows; about 3 at 100,000)")
    if not batch_only:
        for dim in (100, 384):
            run_hard_build(build_n, dim, 1 if smoke else 3)
    mixture = make_mixture(batch_n, 5000, 128, seed=3)
    run_small_batches("Gaussian mixture", *mixture, "l2", rounds)
    for dim in (100, 384):
        data, queries, _ = make_hard(batch_n, 5000, dim, seed=5)
        run_small_batches("hard data", data, queries, "cosine", rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="small sizes, for CI")
    parser.add_argument("--recall", action="store_true",
                        help="search at equal recall against hnswlib and faiss instead")
    parser.add_argument("--threads", type=int, default=THREADS,
                        help="threads of the batches and builds (default 8 with --recall, else 2)")
    parser.add_argument("--n", type=int, default=100_000,
                        help="vectors of each data set (also of --recall and --build; default 100,000)")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--memory-n", type=int, default=None,
                        help="vectors of the memory measurement (default: --n)")
    parser.add_argument("--memory-child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--memory", action="store_true",
                        help="only the resident memory per vector after a build")
    parser.add_argument("--resident", action="store_true",
                        help="only the resident memory after a build, a flush and searches, and after a reopen")
    parser.add_argument("--resident-data", default="mixture,hard",
                        help="data sets of --resident: mixture, hard, or both comma-separated")
    parser.add_argument("--resident-child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--build", action="store_true",
                        help="only the build speed rows of --recall")
    parser.add_argument("--batch", action="store_true",
                        help="with --recall or --hard, only the search_batch rows (no builds, no single searches)")
    parser.add_argument("--open", action="store_true",
                        help="only the open + first search of a saved database")
    parser.add_argument("--open-n", type=int, default=200_000,
                        help="vectors of the saved database that is opened")
    parser.add_argument("--open-child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--open-folder", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--build-child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--hard", action="store_true",
                        help="only the build and small-batch rows on poorly separated data")
    parser.add_argument("--hard-build-child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hard_build_child:
        hard_build_child(args.hard_build_child, args.n, args.dim)
        return
    if args.hard:
        main_hard(args.smoke, args.n, batch_only=args.batch)
        return
    if args.memory_child:
        memory_child(args.memory_child, args.n, args.dim)
        return
    if args.resident_child:
        resident_child(args.resident_child, args.resident_data, args.n, args.dim, args.open_folder)
        return
    if args.build_child:
        build_child(args.build_child, args.n, args.dim)
        return
    if args.open_child:
        open_child(args.open_child, args.open_folder, args.dim)
        return
    open_n, open_rounds = (2000, 1) if args.smoke else (args.open_n, 7)
    if args.open:
        run_open(open_n, args.dim if not args.smoke else 16, open_rounds)
        return
    if args.memory:
        run_memory(args.memory_n or (2000 if args.smoke else args.n), args.dim if not args.smoke else 16)
        return
    if args.resident:
        run_resident(args.memory_n or (2000 if args.smoke else 200_000), args.dim if not args.smoke else 16,
                     args.resident_data.split(","))
        return
    if args.build:
        run_build(3000 if args.smoke else args.n, 128, 1 if args.smoke else 3)
        return
    if args.recall:
        main_recall(args.smoke, args.n, batch_only=args.batch)
        return
    n, nq, dim = (2000, 30, 16) if args.smoke else (args.n, args.queries, args.dim)
    run_dataset("random", *make_random(n, nq, dim, seed=1), chroma_ef=100)
    run_dataset("clustered", *make_clustered(n, nq, dim, seed=2), chroma_ef=100)
    run_memory(args.memory_n or n, dim)
    run_open(open_n, dim, open_rounds)


if __name__ == "__main__":
    main()
