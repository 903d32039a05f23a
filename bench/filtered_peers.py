"""Filtered dense search through the Python module against the libraries a
user would pick instead, one run, one thread.

Data: 100,000 x 128 clustered float32 vectors (Gaussian blobs), 200 queries
drawn the same way, fixed seeds. Two integer attributes:
  - "a", uniform over 0..999 and independent of the vectors;
  - "c", the rank of each row along one direction of the space, scaled to
    0..999: the rows it selects lie together, away from most queries.
Selectivities 50, 10, 5, 1, 0.5, 0.1 and 0.01 %: `attribute < t` (and, for
0.01 %, "a" == 0 together with "b" < 10, "b" uniform over 0..99). Every
library searches with k 10 and ef 100; the truth is NumPy's exact top 10 over
the matching rows.

Measured per selectivity (each latency the best of up to five passes over the
queries within a few seconds): latency (ms per query) and recall@10 of quorvex's
`filter`, hnswlib's filter function, faiss's IDSelector, chromadb's `where`
(at most 20 queries: it is slow), the NumPy exact scan of the pre-gathered
matching rows, and quorvex's unfiltered search. Then the ratios against the
targets:
  - recall@10 >= 0.99 at every selectivity;
  - latency <= 1.0x hnswlib's at 10-50 % (when its recall is not lower);
  - latency <= 2x the NumPy scan of the matches at <= 1 %;
  - latency <= 1.5x quorvex's unfiltered search above 1 %.
A peer that is not importable is skipped with a note.

Then the same on vectors as poorly separated as sentence embeddings
(bench/hard_vectors.py: 100,000 x 100 and x 384, Cosine, relative contrast
about 3) with their "topic" attribute, which follows the vectors: "topic"
== 7 (about 0.8 %), < 5 (about 5 %) and < 10 (about 10 %), against
hnswlib, faiss and the NumPy scan of the matches. Targets: latency <= 2x the
NumPy scan at <= 1 %, recall@10 >= 0.99 at every selectivity (10 %
included) at the default ef.

Run:   scripts/run filtered
       (or PYTHONPATH=build/release/python <python with the peers> bench/filtered_peers.py)
Smoke: ... bench/filtered_peers.py --smoke   (small sizes, asserts nothing)
Hard data only: ... bench/filtered_peers.py --hard [--n N]
"""

import argparse
import os
import sys
import time

# One thread everywhere, fixed before any library starts a pool.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hard_vectors import make_hard, relative_contrast  # noqa: E402

K = 10
EF = 100
SELECTIVITIES = [0.5, 0.1, 0.05, 0.01, 0.005, 0.001, 0.0001]
RECALL_TARGET = 0.99
CHROMA_QUERIES = 20
ROUNDS = 5
ROUND_BUDGET = 3.0


def note(text):
    print(text)
    sys.stdout.flush()


def make_data(n, nq, dim, seed=7, clusters=200):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 3.0

    def draw(count):
        labels = rng.integers(0, clusters, count)
        return (centers[labels] + rng.standard_normal((count, dim))).astype(np.float32)

    data, queries = draw(n), draw(nq)
    a = rng.integers(0, 1000, n)
    b = rng.integers(0, 100, n)
    direction = rng.standard_normal(dim).astype(np.float32)
    order = np.argsort(data @ direction, kind="stable")
    c = np.empty(n, dtype=np.int64)
    c[order] = (np.arange(n) * 1000) // n
    return data, queries, a, b, c


def filters_for(selectivity, attribute, a, b, c):
    """(quorvex filter, matching rows) for one selectivity."""
    values = a if attribute == "a" else c
    if selectivity < 0.001:
        return ({"$and": [{"a": 0}, {"b": {"$lt": 10}}]},
                np.flatnonzero((a == 0) & (b < 10)))
    t = int(round(selectivity * 1000))
    return {attribute: {"$lt": t}}, np.flatnonzero(values < t)


def exact_top_k(data, queries, rows, k):
    subset = data[rows].astype(np.float64)
    norms = (subset ** 2).sum(1)
    out = []
    for q in queries.astype(np.float64):
        d = norms - 2.0 * (subset @ q)
        kk = min(k, len(rows))
        top = np.argpartition(d, kk - 1)[:kk] if kk < len(rows) else np.arange(len(rows))
        top = top[np.argsort(d[top], kind="stable")]
        out.append(rows[top].tolist())
    return out


def recall(found, truth):
    want = sum(len(t) for t in truth)
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / want if want else 1.0


def timed(fn, queries):
    """(results, seconds per query): the best of up to ROUNDS passes over the
    queries, further passes only while they fit in ROUND_BUDGET seconds, so
    that a burst of load on a shared machine does not decide a ratio."""
    best = None
    spent = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        found = [fn(q) for q in queries]
        elapsed = time.perf_counter() - start
        spent += elapsed
        best = elapsed if best is None else min(best, elapsed)
        if spent + elapsed > ROUND_BUDGET:
            break
    return found, best / len(queries)


# ---------------------------------------------------------------- libraries


class Quorvex:
    name = "quorvex"

    def build(self, data, a, b, c):
        self.db = quorvex.open(":memory:", dimensions=data.shape[1], m=16, ef_construction=100)
        ids = [str(i) for i in range(len(data))]
        metadatas = [{"a": int(x), "b": int(y), "c": int(z)} for x, y, z in zip(a, b, c)]
        self.db.set(ids=ids, vectors=data, metadatas=metadatas)
        # Searches go to the graph, not to records still being indexed.
        if hasattr(self.db, "flush"):
            self.db.flush()

    def query(self, where, rows):
        def run(q):
            return [int(h["id"]) for h in self.db.search(q, K, ef=EF, filter=where)]
        return run

    def unfiltered(self):
        return lambda q: [int(h["id"]) for h in self.db.search(q, K, ef=EF)]


class Hnswlib:
    name = "hnswlib"

    def __init__(self):
        import hnswlib
        self.lib = hnswlib

    def build(self, data, a, b, c):
        self.index = self.lib.Index(space="l2", dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=16, ef_construction=100, random_seed=1)
        self.index.add_items(data, np.arange(len(data)), num_threads=1)
        self.index.set_ef(EF)

    def query(self, where, rows):
        keep = set(rows.tolist()).__contains__

        def run(q):
            try:
                return self.index.knn_query(q, k=K, num_threads=1, filter=keep)[0][0].tolist()
            except RuntimeError:  # it raises when it finds fewer than k
                return []
        return run


class Faiss:
    name = "faiss"

    def __init__(self):
        import faiss
        self.lib = faiss
        faiss.omp_set_num_threads(1)

    def build(self, data, a, b, c):
        self.index = self.lib.IndexHNSWFlat(data.shape[1], 16)
        self.index.hnsw.efConstruction = 100
        self.index.add(data)

    def query(self, where, rows):
        selector = self.lib.IDSelectorBatch(rows.astype(np.int64))
        params = self.lib.SearchParametersHNSW(sel=selector, efSearch=EF)

        def run(q):
            ids = self.index.search(q[None, :], K, params=params)[1][0].tolist()
            return [i for i in ids if i >= 0]
        return run


class Chroma:
    name = "chromadb"

    def __init__(self):
        import chromadb
        self.lib = chromadb

    def build(self, data, a, b, c):
        client = self.lib.EphemeralClient()
        self.col = client.create_collection(
            "filtered", metadata={"hnsw:space": "l2", "hnsw:M": 16,
                                  "hnsw:construction_ef": 100, "hnsw:search_ef": EF})
        step = 5000
        for start in range(0, len(data), step):
            end = min(start + step, len(data))
            self.col.add(ids=[str(i) for i in range(start, end)],
                         embeddings=data[start:end],
                         metadatas=[{"a": int(a[i]), "b": int(b[i]), "c": int(c[i])}
                                    for i in range(start, end)])

    def query(self, where, rows):
        def run(q):
            r = self.col.query(query_embeddings=[q.tolist()], n_results=K,
                               where=chroma_where(where))
            return [int(i) for i in r["ids"][0]]
        return run


def chroma_where(where):
    if "$and" in where:
        return {"$and": [chroma_where(w) for w in where["$and"]]}
    (field, cond), = where.items()
    return {field: cond if isinstance(cond, dict) else {"$eq": cond}}


def load_peers():
    peers = []
    for cls in (Hnswlib, Faiss, Chroma):
        try:
            peers.append(cls())
        except ImportError as e:
            note(f"  {cls.name} skipped: not importable ({e})")
    return peers


def numpy_scan(data, rows):
    """Exact top k over the pre-gathered matching rows, per query."""
    subset = data[rows]
    norms = np.einsum("ij,ij->i", subset, subset)
    kk = min(K, len(rows))

    def run(q):
        d = norms - 2.0 * (subset @ q)
        top = np.argpartition(d, kk - 1)[:kk] if kk < len(rows) else np.arange(len(rows))
        return rows[top[np.argsort(d[top])]].tolist()
    return run


# ---------------------------------------------------------------- report


def verdict(ok):
    return "met" if ok else "NOT met"


def run_attribute(attribute, data, queries, a, b, c, ours, peers, smoke):
    note(f"\nattribute {attribute!r} ({'independent of' if attribute == 'a' else 'correlated with'}"
         " the vectors), k 10, ef 100, one thread; ms per query (recall@10)")
    names = ["quorvex", "numpy scan"] + [p.name for p in peers]
    note("| selectivity | " + " | ".join(names) + " |")
    note("|---" * (len(names) + 1) + "|")
    _, unfiltered_s = timed(ours.unfiltered(), queries)
    rows_out = []
    for s in SELECTIVITIES:
        where, rows = filters_for(s, attribute, a, b, c)
        if len(rows) == 0:
            note(f"| {s * 100:g} % | no matching row |")
            continue
        truth = exact_top_k(data, queries, rows, K)
        cells = {}
        found, sec = timed(ours.query(where, rows), queries)
        cells["quorvex"] = (sec, recall(found, truth))
        found, sec = timed(numpy_scan(data, rows), queries)
        cells["numpy scan"] = (sec, recall(found, truth))
        for p in peers:
            qs = queries[:CHROMA_QUERIES] if p.name == "chromadb" else queries
            found, sec = timed(p.query(where, rows), qs)
            cells[p.name] = (sec, recall(found, truth[:len(qs)]))
        note(f"| {s * 100:g} % ({len(rows)} rows) | " + " | ".join(
            f"{cells[n][0] * 1e3:.3f} ({cells[n][1]:.3f})" for n in names) + " |")
        rows_out.append((s, cells))

    note(f"\n  ratios for {attribute!r} (quorvex unfiltered: {unfiltered_s * 1e3:.3f} ms):")
    all_met = True
    for s, cells in rows_out:
        lat, rec = cells["quorvex"]
        checks = [f"recall {rec:.3f} (>= {RECALL_TARGET}: {verdict(rec >= RECALL_TARGET)})"]
        all_met &= rec >= RECALL_TARGET
        if 0.1 <= s <= 0.5 and "hnswlib" in cells:
            r = lat / cells["hnswlib"][0]
            ok = r <= 1.0 or cells["hnswlib"][1] < rec
            all_met &= ok
            checks.append(f"vs hnswlib {r:.2f}x (<= 1.0: {verdict(ok)})")
        if s <= 0.01:
            r = lat / cells["numpy scan"][0]
            all_met &= r <= 2.0
            checks.append(f"vs NumPy scan {r:.2f}x (<= 2.0: {verdict(r <= 2.0)})")
        if s > 0.01:
            r = lat / unfiltered_s
            all_met &= r <= 1.5
            checks.append(f"vs unfiltered {r:.2f}x (<= 1.5: {verdict(r <= 1.5)})")
        note(f"  {s * 100:g} %: " + "; ".join(checks))
    return all_met


# ---------------------------------------------------------------- hard data

HARD_FILTERS = [("topic == 7", {"topic": 7}, lambda t: t == 7),
                ("topic < 5", {"topic": {"$lt": 5}}, lambda t: t < 5),
                ("topic < 10", {"topic": {"$lt": 10}}, lambda t: t < 10)]


def hard_peer_queries(data, unit, rows, peers):
    """{name: per-query function} for the peers that loaded, over one filter."""
    runs = {}
    for name, index in peers.items():
        if name == "hnswlib":
            keep = set(rows.tolist()).__contains__

            def run(q, index=index, keep=keep):
                try:
                    return index.knn_query(q, k=K, num_threads=1, filter=keep)[0][0].tolist()
                except RuntimeError:  # it raises when it finds fewer than k
                    return []
            runs[name] = run
        elif name == "faiss":
            import faiss
            params = faiss.SearchParametersHNSW(sel=faiss.IDSelectorBatch(rows.astype(np.int64)),
                                                efSearch=EF)

            def run(q, index=index, params=params):
                q = (q / np.linalg.norm(q)).astype(np.float32)
                return [i for i in index.search(q[None, :], K, params=params)[1][0].tolist() if i >= 0]
            runs[name] = run
    subset = unit[rows]
    kk = min(K, len(rows))

    def scan(q):
        d = subset @ q
        top = np.argpartition(-d, kk - 1)[:kk] if kk < len(rows) else np.arange(len(rows))
        return rows[top[np.argsort(-d[top])]].tolist()
    runs["numpy scan"] = scan
    return runs


def run_hard(n, nq, dim):
    """The filter rows on poorly separated data; True when every target is met."""
    data, queries, topic = make_hard(n, nq, dim, seed=5)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    note(f"\nhard data: {n:,} x {dim}, Cosine, relative contrast "
         f"{relative_contrast(data, queries):.2f}, {nq} queries, k 10, default ef, one thread")
    db = quorvex.open(":memory:", dimensions=dim, m=16, ef_construction=100, metric="cosine")
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"topic": int(t)} for t in topic])
    peers = {}
    try:
        import hnswlib
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=1)
        index.add_items(data, np.arange(n), num_threads=os.cpu_count())
        index.set_ef(EF)
        peers["hnswlib"] = index
    except ImportError as e:
        note(f"  hnswlib skipped: not importable ({e})")
    try:
        import faiss
        index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = 100
        index.add(unit.astype(np.float32))
        peers["faiss"] = index
    except ImportError as e:
        note(f"  faiss skipped: not importable ({e})")
    _, unfiltered_s = timed(lambda q: db.search(q, K), queries)
    names = ["quorvex", "numpy scan"] + list(peers)
    note("| filter | " + " | ".join(names) + " |")
    note("|---" * (len(names) + 1) + "|")
    met = True
    verdicts = []
    for label, where, select in HARD_FILTERS:
        rows = np.flatnonzero(select(topic))
        share = len(rows) / n
        qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        truth = [rows[np.argsort(-(unit[rows] @ q), kind="stable")[:K]].tolist() for q in qunit]
        runs = {"quorvex": lambda q, where=where: [int(h["id"]) for h in db.search(q, K, filter=where)]}
        runs.update(hard_peer_queries(data, unit, rows, peers))
        cells = {}
        for name in names:
            found, sec = timed(runs[name], qunit if name == "numpy scan" else queries)
            cells[name] = (sec, recall(found, truth))
        note(f"| {label} ({share * 100:.2f} %, {len(rows)} rows) | " + " | ".join(
            f"{cells[name][0] * 1e3:.3f} ({cells[name][1]:.3f})" for name in names) + " |")
        lat, rec = cells["quorvex"]
        checks = [f"recall {rec:.3f} (>= {RECALL_TARGET}: {verdict(rec >= RECALL_TARGET)})"]
        met &= rec >= RECALL_TARGET
        if share <= 0.01:
            r = lat / cells["numpy scan"][0]
            met &= r <= 2.0
            checks.append(f"vs NumPy scan {r:.2f}x (<= 2.0: {verdict(r <= 2.0)})")
        else:
            checks.append(f"vs unfiltered {lat / unfiltered_s:.2f}x")
        verdicts.append(f"  {label}: " + "; ".join(checks))
    note(f"\n  ratios (quorvex unfiltered: {unfiltered_s * 1e3:.3f} ms):")
    for line in verdicts:
        note(line)
    return met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--hard", action="store_true", help="only the poorly separated data")
    parser.add_argument("--n", type=int, default=100_000, help="vectors of the hard data")
    args = parser.parse_args()
    if args.hard:
        met = True
        for dim in (100, 384):
            met &= run_hard(2000 if args.smoke else args.n, 20 if args.smoke else 200, dim)
        note(f"\nall targets {'met' if met else 'NOT all met'}")
        return
    n, nq, dim = (5000, 20, 32) if args.smoke else (100_000, 200, 128)
    data, queries, a, b, c = make_data(n, nq, dim)
    note(f"filtered search: {n:,} x {dim} clustered vectors, {nq} queries")
    ours = Quorvex()
    start = time.perf_counter()
    ours.build(data, a, b, c)
    note(f"  quorvex built in {time.perf_counter() - start:.1f} s")
    peers = load_peers()
    for p in peers:
        start = time.perf_counter()
        p.build(data, a, b, c)
        note(f"  {p.name} built in {time.perf_counter() - start:.1f} s")
    met = True
    for attribute in ("a", "c"):
        met &= run_attribute(attribute, data, queries, a, b, c, ours, peers, args.smoke)
    for hard_dim in (100, 384):
        met &= run_hard(2000 if args.smoke else args.n, 20 if args.smoke else 200, hard_dim)
    note(f"\nall targets {'met' if met else 'NOT all met'}")


if __name__ == "__main__":
    main()
