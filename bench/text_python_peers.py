"""Text and hybrid search through the Python module against SQLite FTS5, bm25s and Xapian.

One run, fixed seeds, every library single-threaded on one CPU:

  - corpus: the WordNet glosses of Debian's `wordnet-base` (about 117,000
    short definitions, lowercased words; installed with apt when missing),
    each record with a random 16-dimensional vector (seed 7);
  - queries: 1,000 queries of 1 to 3 distinct gloss words (seed 33), k = 10;
  - indexing, documents per second: quorvex in ":memory:" (one `set` of the
    items with "text", then `flush`) against FTS5 (one transaction of
    inserts) and bm25s (tokenize + index); then quorvex on disk with 10,000
    items in one list (reported); and, to show what bounds the rate, the same
    items without text and hnswlib's add_items of the same vectors on one
    thread (reported);
  - search QPS: `search_text` one query per call (its flush has nothing to
    commit) against FTS5 (`MATCH '"a" OR "b"' ORDER BY bm25(t) LIMIT 10`, one
    query per call), bm25s (all queries in one `retrieve` call) and Xapian
    (BM25, OP_OR, one query per call) when importable;
  - identity: every top 10 of `search_text` against an independent float32
    NumPy BM25 (bench/text_bm25_reference.py: K1 1.2, B 0.75, the one-byte
    field-length table, the default tokenizer's words); the peers score
    other BM25 variants and are not compared;
  - `search_hybrid` (k 10, alpha 0.5, rrf_k 60) against what it stands for
    written in Python: `search` of 2k with ef 4k, `search_text` of 2k and a
    weighted reciprocal rank fusion in single precision; the ids must agree;
  - search speed with nothing pending: 1,000 OR queries of 1 to 3 rare words
    (each in 2 to 20 documents) at k 1 and 10, the cost per returned hit,
    and their rate against the engine's own driver (bench/tessary_search,
    one segment, no stored ids); 4 threads of `search_text` (unpinned)
    against one, in alternating rounds, with the share of the threads' time
    spent runnable but waiting for a CPU (other processes' load), beside 4
    threads against one of a C call that releases the interpreter lock for
    as long (what the lock's handoff allows here); the driver's pruned walk
    against its exhaustive walk on ORs
    of the most common words (worst ratio); one query per call against
    bm25s with its numba backend (gloss words) and Xapian (rare words).
    Every loop of these rows drops each answer before its next call, as
    the peers' loops do; the rare words at k 10 with every answer of a
    round kept alive are printed beside them (reported);
  - interleaved: 1,000 rounds of one `set` of a text item then one
    `search_text`, against FTS5's insert + query in autocommit (reported);
  - write then search: rounds of one text item with a word of its own, then
    a `search_text` that must find it, on disk with the whole corpus (median
    <= 10 ms, p99 <= 50 ms) beside FTS5 on disk (WAL, synchronous=FULL), with
    1,000 records (the whole corpus <= 1.5x of it) and in ":memory:" (median
    <= 1 ms); an open of the disk database, its first search and its close
    (0 bytes written to the database's files, counted from their sizes,
    times and inodes); when QUORVEX_BASELINE_PYTHONPATH names the folder of
    a module built from an earlier version, the open and first search of
    this version and of that one, each in fresh processes on copies of the
    database in alternating rounds (<= 0.25x the earlier version's time);
    OR queries per second straight after 500 rounds
    against a copy of the database taken before them, in alternating rounds
    (>= 0.9x), with the CPU time the text index's background threads
    (merges, their publication, the searcher's reload) took meanwhile and
    the text index's files and bytes, then the same once those threads are
    idle (reported).
  - lists with text: every document as one list of items with text, written
    by one `set` and then `flush`, in ":memory:" against the same list
    without text and on disk against ":memory:", beside FTS5 (one
    transaction, in memory and on disk), bm25s and Xapian indexing the same
    texts; each row in a process of its own, with its peak RSS.
Targets: indexing >= 1.0x FTS5 and >= 1.0x bm25s; search QPS >= 3x FTS5 and
>= 1.5x bm25s; search_hybrid time <= 1.0x the Python composition; a list
with text >= 0.8x the same list without text, and on disk >= 0.5x its
":memory:" rate; rare words >= 0.3x the driver; 4 threads >= 2.5x one;
pruned walk never slower than the exhaustive one; one query per call >= 1.0x
bm25s (numba) and >= 1.0x Xapian on rare words.

Run:   scripts/run textpython
Smoke: ... bench/text_python_peers.py --smoke   (small corpus, asserts no target)
"""

import argparse
import array
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")
# The threaded row of the search-speed rows runs on these, unpinned.
ALL_CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])

import numpy as np  # noqa: E402

import quorvex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from text_bm25_reference import Bm25Reference, compare_top  # noqa: E402
from text_corpus import (WORD, find_driver, note, pick_queries, synthetic_corpus, wordnet_glosses,  # noqa: E402
                         xapian_bm25)

K = 10
DIM = 16
RRF_K = 60
ALPHA = 0.5


def best_of(runs, fn):
    """The fastest of `runs` timed calls of fn (after one untimed warm-up)."""
    fn()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def items_of(docs, vectors, first=0):
    return [{"id": str(first + i), "vector": vectors[i], "text": d} for i, d in enumerate(docs)]


# ---- quorvex ----------------------------------------------------------------

def quorvex_index(docs, vectors):
    """A ":memory:" database holding the documents; (db, set seconds, flush seconds)."""
    db = quorvex.open(":memory:", dimensions=DIM)
    items = items_of(docs, vectors)
    start = time.perf_counter()
    db.set(items)
    written = time.perf_counter()
    db.flush()
    return db, written - start, time.perf_counter() - written


def quorvex_disk_rate(docs, vectors):
    """Documents per second written as items with "text" to a database on disk."""
    folder = tempfile.mkdtemp(prefix="text-python-", dir=os.path.abspath("build") if os.path.isdir("build") else None)
    try:
        db = quorvex.open(os.path.join(folder, "db"), dimensions=DIM)
        items = items_of(docs, vectors)
        start = time.perf_counter()
        db.set(items)
        db.flush()
        seconds = time.perf_counter() - start
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return len(docs) / seconds


def quorvex_vectors_only_rate(vector_lists):
    """Items per second of the same items without "text" in ":memory:": the
    record and graph share of the indexing rate."""
    db = quorvex.open(":memory:", dimensions=DIM)
    items = [{"id": str(i), "vector": v} for i, v in enumerate(vector_lists)]
    start = time.perf_counter()
    db.set(items)
    db.flush()
    seconds = time.perf_counter() - start
    db.close()
    return len(items) / seconds


def hnswlib_rate(vectors):
    """Vectors per second of hnswlib's add_items on one thread (M 16,
    ef_construction 100, as the database's defaults); None when not installed."""
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=len(vectors), M=16, ef_construction=100)
    index.set_num_threads(1)
    start = time.perf_counter()
    index.add_items(vectors)
    return len(vectors) / (time.perf_counter() - start)


def quorvex_search(db, queries):
    return [db.search_text(q, K) for q in queries]


# ---- the hybrid search written in Python --------------------------------------

def f32(x):
    return array.array("f", (x,))[0]


def rank_shares(n, weight):
    """The share of each position 0..n-1, as the single-precision fusion computes it."""
    w = np.float32(weight)
    return [float((np.float32(1.0) / np.float32(RRF_K + 1 + i)) * w) for i in range(n)]


def python_hybrid(db, vector, text, k, vector_shares, text_shares):
    """Vector candidates first, then text candidates, each position adding its
    share in single precision; stable by score, first appearance first."""
    fetch = 2 * k
    scores = {}
    for i, hit in enumerate(db.search(vector, fetch, ef=2 * fetch)):
        scores[hit["id"]] = f32(scores.get(hit["id"], 0.0) + vector_shares[i])
    for i, hit in enumerate(db.search_text(text, fetch)):
        scores[hit["id"]] = f32(scores.get(hit["id"], 0.0) + text_shares[i])
    return [i for i, _ in sorted(scores.items(), key=lambda e: -e[1])[:k]]


def hybrid_comparison(db, queries, query_vectors, rounds):
    vector_shares = rank_shares(2 * K, ALPHA)
    text_shares = rank_shares(2 * K, 1.0 - ALPHA)
    pairs = list(zip(query_vectors, queries))

    def native():
        return [db.search_hybrid(v, t, K) for v, t in pairs]

    def composed():
        return [python_hybrid(db, v, t, K, vector_shares, text_shares) for v, t in pairs]

    ours = [[h["id"] for h in hits] for hits in native()]
    theirs = composed()
    same = sum(a == b for a, b in zip(ours, theirs))
    # Interleaved, the better run of each counts: the machine is shared.
    native_s, composed_s = float("inf"), float("inf")
    for _ in range(rounds):
        native_s = min(native_s, best_of(1, native))
        composed_s = min(composed_s, best_of(1, composed))
    return native_s, composed_s, same


# ---- peers ------------------------------------------------------------------

def fts5_index(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    rows = [(d,) for d in docs]
    start = time.perf_counter()
    with con:
        con.executemany("INSERT INTO t(body) VALUES (?)", rows)
    return con, len(docs) / (time.perf_counter() - start)


FTS5_QUERY = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"


def fts5_expression(query):
    return " OR ".join(f'"{w}"' for w in query.split())


def fts5_qps(con, queries, runs):
    expressions = [fts5_expression(q) for q in queries]

    def run():
        for e in expressions:
            con.execute(FTS5_QUERY, (e,)).fetchall()

    return len(queries) / best_of(runs, run)


def bm25s_peer(docs, queries, runs):
    try:
        import bm25s
    except ImportError:
        return None, None
    start = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    rate = len(docs) / (time.perf_counter() - start)
    batch = bm25s.tokenize(queries, stopwords=None, show_progress=False)
    k = min(K, len(docs))
    seconds = best_of(runs, lambda: retriever.retrieve(batch, k=k, show_progress=False, n_threads=1))
    return rate, len(queries) / seconds


XAPIAN_ENQUIRES = {}


def xapian_run(docs, queries):
    """A call running `queries` through Xapian (OP_OR, top K, one query per
    call), or None when Xapian is not importable. The database of `docs` is
    built once per run of this script."""
    if id(docs) not in XAPIAN_ENQUIRES:
        XAPIAN_ENQUIRES[id(docs)] = xapian_bm25(docs)
    enquire = XAPIAN_ENQUIRES[id(docs)]
    if enquire is None:
        return None
    import xapian
    built = [xapian.Query(xapian.Query.OP_OR, q.split()) for q in queries]

    def run():
        for q in built:
            enquire.set_query(q)
            enquire.get_mset(0, K)

    return run


def xapian_qps(docs, queries, runs):
    run = xapian_run(docs, queries)
    return None if run is None else len(queries) / best_of(runs, run)


# ---- search speed: per call, per hit, threads, pruning, one query per call --

DRIVER = find_driver("build/bench/bench_tessary_search/tessary_search",
                     os.path.join("bench_tessary_search", "tessary_search"))


def rare_queries(docs, n_queries, seed):
    """1 to 3 distinct words, each in 2 to 20 documents."""
    df = {}
    for d in docs:
        for w in set(d.split()):
            df[w] = df.get(w, 0) + 1
    rare = sorted(w for w, c in df.items() if 2 <= c <= 20)
    rng = random.Random(seed)
    return [" ".join(rng.sample(rare, min(len(rare), rng.randint(1, 3)))) for _ in range(n_queries)]


def common_queries(docs, n_queries, seed):
    """ORs of 2 or 3 of the 12 most frequent words ("of the a")."""
    df = {}
    for d in docs:
        for w in set(d.split()):
            df[w] = df.get(w, 0) + 1
    top = sorted(df, key=lambda w: -df[w])[:12]
    rng = random.Random(seed)
    return [" ".join(rng.sample(top, rng.randint(2, 3))) for _ in range(n_queries)]


def driver_rows(docs, queries, summary=None):
    """The engine driver's pruned and exhaustive microseconds per query (OR,
    top 10, one segment), or None when the driver is not built. The driver's
    summary lines ("# ...") are appended to `summary` when given."""
    if not os.path.exists(DRIVER):
        return None
    import subprocess
    folder = tempfile.mkdtemp(prefix="text-python-driver-")
    try:
        corpus, query_file = os.path.join(folder, "corpus"), os.path.join(folder, "queries")
        with open(corpus, "w") as f:
            f.write("\n".join(docs) + "\n")
        with open(query_file, "w") as f:
            f.write("\n".join(queries) + "\n")
        # On the CPU this script is pinned to, as the queries through Python.
        cpu = str(sorted(os.sched_getaffinity(0))[0]) if hasattr(os, "sched_getaffinity") else None
        pin = ["taskset", "-c", cpu] if cpu is not None and shutil.which("taskset") else []
        out = subprocess.run([*pin, DRIVER, "--or", corpus, query_file], capture_output=True, text=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if out.returncode != 0:
        note(f"  driver failed: {out.stderr[-500:]}")
        return None
    rows = []
    for line in out.stdout.splitlines():
        if line.startswith("# ") and summary is not None:
            summary.append(line[2:])
        if line.startswith("q "):
            fields = line.split()
            rows.append((float(fields[3]), float(fields[4])))
    return rows


def search_each(db, queries, k):
    """One `search_text` call per query, each answer dropped before the next
    call, as the peers' loops (the driver, Xapian, FTS5) drop theirs.
    Keeping a thousand answers alive until the round ends would time the
    interpreter's allocator mapping fresh pages for them as well."""
    for q in queries:
        db.search_text(q, k)


def search_text_seconds(db, queries, k, runs):
    return best_of(runs, lambda: search_each(db, queries, k))


def _thread_schedstat():
    """(nanoseconds on a CPU, nanoseconds runnable but waiting for one) of
    the calling thread, or None where /proc does not tell."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            fields = f.read().split()
        return int(fields[0]), int(fields[1])
    except OSError:
        return None


def _threads_once(work, threads):
    """Seconds of `threads` threads each running `work`, the CPUs the process
    kept busy meanwhile, and the share of the threads' time spent waiting
    for a CPU that something else held (None where /proc does not tell)."""
    import threading
    waits = []

    def timed_work():
        start, begun = _thread_schedstat(), time.perf_counter()
        work()
        end, ended = _thread_schedstat(), time.perf_counter()
        if start is not None and end is not None:
            waits.append(((end[1] - start[1]) * 1e-9, ended - begun))

    workers = [threading.Thread(target=timed_work) for _ in range(threads)]
    cpu, wall = time.process_time(), time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    seconds = time.perf_counter() - wall
    waited = sum(w for w, _ in waits) / sum(s for _, s in waits) if len(waits) == threads else None
    return seconds, (time.process_time() - cpu) / seconds, waited


def thread_scaling(work, calls, threads, rounds):
    """One thread and `threads` threads each running `work` (which makes
    `calls` calls), timed in alternating rounds after one warm-up each: a
    load that comes and goes on the shared machine then weighs on both
    sides alike. Returns (calls per second of the one thread's best round,
    of the threads' best round, CPUs busy in that round, the share of the
    threads' time in that round spent waiting for a CPU held by something
    else)."""
    _threads_once(work, 1)
    _threads_once(work, threads)
    best_one = best_many = (float("inf"), 0.0, None)
    for _ in range(rounds):
        best_one = min(best_one, _threads_once(work, 1), key=lambda r: r[0])
        best_many = min(best_many, _threads_once(work, threads), key=lambda r: r[0])
    return calls / best_one[0], threads * calls / best_many[0], best_many[1], best_many[2]


def lock_handoff_work(seconds_per_call, runs):
    """A call making 2000 calls of a C function that releases the
    interpreter lock for about `seconds_per_call` (hashlib's SHA-256 of a
    buffer sized to take that long): 4 threads of it against one show what
    the interpreter lock's handoff allows on this machine for calls of that
    length."""
    import hashlib
    size = 1 << 16
    data = b"x" * size
    per_byte = best_of(runs, lambda: [hashlib.sha256(data).digest() for _ in range(200)]) / (200 * size)
    data = b"x" * max(4096, int(seconds_per_call / per_byte))

    def work():
        for _ in range(2000):
            hashlib.sha256(data).digest()

    return work


def waited_text(share):
    return "?" if share is None else f"{share:.2f}"


def bm25s_numba_run(docs, queries):
    """A call running `queries` through bm25s with its numba backend, one
    query per `retrieve` call; None when bm25s or numba is missing."""
    try:
        import bm25s
        import numba  # noqa: F401
    except ImportError:
        return None
    retriever = bm25s.BM25(k1=1.2, b=0.75, backend="numba")
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    # Lists of words: the queries are lower-cased words already, and a
    # query's own tokenized ids would not match the corpus vocabulary.
    singles = [[q.split()] for q in queries]
    k = min(K, len(docs))
    def run():
        for t in singles:
            retriever.retrieve(t, k=k, show_progress=False, n_threads=1)

    return run


def paired_qps(n_queries, ours, theirs, rounds):
    """Queries per second of two calls that each run `n_queries` queries,
    timed in alternating rounds after one warm-up each, the best round of
    each side: a load that comes and goes during the run then weighs on both
    sides alike. (ours, None) when `theirs` is None."""
    ours()
    if theirs is not None:
        theirs()
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        if theirs is not None:
            start = time.perf_counter()
            theirs()
            best_theirs = min(best_theirs, time.perf_counter() - start)
    return n_queries / best_ours, (None if theirs is None else n_queries / best_theirs)


def search_speed_rows(db, docs, queries, runs, smoke):
    """The rows of the text search's speed: cost per call and per hit against
    the engine's own driver, threads, the pruned walk against the exhaustive
    one, and one query per call against bm25s (numba) and Xapian."""
    import gc
    # The script's own millions of objects (the items, the vectors as
    # lists, the peers' data) would otherwise be walked by every collection
    # that the hits' dictionaries trigger, a cost of this script's heap
    # rather than of the search.
    gc.collect()
    gc.freeze()
    try:
        search_speed_rows_unfrozen(db, docs, queries, runs, smoke)
    finally:
        gc.unfreeze()


def search_speed_rows_unfrozen(db, docs, queries, runs, smoke):
    n = 100 if smoke else 1000
    rare = rare_queries(docs, n, 41)
    note("\nsearch_text speed rows (nothing pending)")
    seconds, hits = {}, {}
    for k in (1, K):
        hits[k] = sum(len(db.search_text(q, k)) for q in rare)
        seconds[k] = search_text_seconds(db, rare, k, runs)
        note(f"  rare words, k {k:2d}: {len(rare) / seconds[k]:10.0f} QPS, "
             f"{1e6 * seconds[k] / len(rare):6.1f} us/query, {hits[k] / len(rare):.2f} hits/query")
    if hits[K] > hits[1]:
        note(f"  cost per returned hit: {1e6 * (seconds[K] - seconds[1]) / (hits[K] - hits[1]):.2f} us  [reported]")
    kept = best_of(runs, lambda: [db.search_text(q, K) for q in rare])
    note(f"  rare words, k {K:2d}, every answer kept until the round ends: {len(rare) / kept:10.0f} QPS, "
         f"{1e6 * kept / len(rare):6.1f} us/query  [reported]")
    rare_qps = len(rare) / seconds[K]
    rows = driver_rows(docs, rare)
    if rows:
        driver_qps = len(rows) / (1e-6 * sum(p for p, _ in rows))
        note(f"  engine driver (one segment, no stored ids) {driver_qps:10.0f} QPS; search_text / driver: "
             f"{rare_qps / driver_qps:.2f}x  [target >= 0.3x]")
    else:
        note(f"  engine driver skipped ({DRIVER} not built)")

    if len(ALL_CPUS) >= 4:
        pinned = os.sched_getaffinity(0)
        os.sched_setaffinity(0, ALL_CPUS)
        rounds = 1 if smoke else 5
        try:
            single, four, cpus, waited = thread_scaling(lambda: search_each(db, queries, K),
                                                        len(queries), 4, rounds)
            c_single, c_four, ceiling_cpus, c_waited = thread_scaling(lock_handoff_work(1.0 / single, runs), 2000,
                                                                      4, rounds)
            ceiling = c_four / c_single
        finally:
            os.sched_setaffinity(0, pinned)
        # The wait is time the threads were runnable but not running while
        # nothing else of this process ran: well above 0, other processes
        # held the CPUs and the row measured the machine's load rather than
        # the interpreter lock.
        note(f"  4 threads {four:10.0f} QPS, 1 thread {single:10.0f} QPS: {four / single:.2f}x  [target >= 2.5x] "
             f"(best of {rounds} alternating rounds; load {os.getloadavg()[0]:.1f} on {len(ALL_CPUS)} CPUs; "
             f"{cpus:.1f} CPUs busy; share of the threads' time runnable but waiting for a CPU "
             f"{waited_text(waited)})")
        note(f"  a C call releasing the interpreter lock as long, 4 threads / 1: {ceiling:.2f}x "
             f"({ceiling_cpus:.1f} CPUs busy, waiting for a CPU {waited_text(c_waited)}) [reported: the lock's "
             f"handoff on this machine]; search_text's 4 threads / 1 is {four / single / ceiling:.2f} of it")
    else:
        note(f"  threads skipped (only {len(ALL_CPUS)} CPUs)")

    common = common_queries(docs, 100 if smoke else 300, 43)
    summary = []
    rows = driver_rows(docs, common, summary)
    if rows:
        worst = max((p / e, q) for (p, e), q in zip(rows, common) if e > 0)
        total_p, total_e = sum(p for p, _ in rows), sum(e for _, e in rows)
        note(f"  ORs of the most common words: pruned / exhaustive worst {worst[0]:.2f}x ({worst[1]!r}), "
             f"overall {total_p / total_e:.2f}x  [target: worst <= 1.0x]")
        # What the walk costs when its threshold is as high as it will ever
        # be: a bound on what any rise of the threshold could win.
        for line in summary:
            if "final threshold known from the start: worst" in line:
                note(f"  the same walk started at each query's final threshold: {line.split(': ', 1)[1]}  [reported]")

    # Both sides of each row in alternating rounds of the same run.
    rounds = 1 if smoke else 7
    ours, numba_qps = paired_qps(len(queries), lambda: search_each(db, queries, K),
                                 bm25s_numba_run(docs, queries), rounds)
    note(f"  one query per call, gloss words: quorvex {ours:10.0f} QPS (best of {rounds} rounds, "
         f"load {os.getloadavg()[0]:.1f})")
    ratio_line("bm25s-nb", ours, numba_qps, 1.0, "QPS", "bm25s or numba not installed")
    ours_rare, xapian_rare = paired_qps(len(rare), lambda: search_each(db, rare, K),
                                        xapian_run(docs, rare), rounds)
    note(f"  one query per call, rare words:  quorvex {ours_rare:10.0f} QPS")
    ratio_line("Xapian", ours_rare, xapian_rare, 1.0, "QPS (rare words)", "not importable")
# ---- one list of items with text ---------------------------------------------
#
# Each row runs in a child process of its own (this script with --list-row),
# so that its peak RSS is its own: the inputs (documents, vectors, items) are
# built first and their RSS is printed beside the peak.

LIST_ROWS = [
    ("quorvex-text-memory", 'quorvex ":memory:", items with text'),
    ("quorvex-plain-memory", 'quorvex ":memory:", the same without text'),
    ("quorvex-text-disk", "quorvex on disk, items with text"),
    ("fts5-memory", "FTS5 in memory, one transaction"),
    ("fts5-disk", "FTS5 on disk, one transaction"),
    ("bm25s", "bm25s, tokenize + index"),
    ("xapian", "Xapian in memory"),
]


def bench_folder():
    return tempfile.mkdtemp(prefix="text-list-", dir=os.path.abspath("build") if os.path.isdir("build") else None)


def list_row_seconds(name, docs, vectors):
    """Seconds that row `name` takes to index all `docs` (quorvex: one `set` of
    the items, then `flush`); None when its library is missing."""
    if name.startswith("quorvex"):
        with_text = "text" in name
        items = [{"id": str(i), "vector": v, **({"text": d} if with_text else {})}
                 for i, (d, v) in enumerate(zip(docs, vectors))]
        folder = bench_folder() if name.endswith("disk") else None
        try:
            db = quorvex.open(os.path.join(folder, "db") if folder else ":memory:", dimensions=DIM)
            start = time.perf_counter()
            db.set(items)
            db.flush()
            seconds = time.perf_counter() - start
            db.close()
        finally:
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
        return seconds
    if name.startswith("fts5"):
        folder = bench_folder() if name.endswith("disk") else None
        try:
            con = sqlite3.connect(os.path.join(folder, "fts.db") if folder else ":memory:")
            con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
            rows = [(d,) for d in docs]
            start = time.perf_counter()
            with con:
                con.executemany("INSERT INTO t(body) VALUES (?)", rows)
            seconds = time.perf_counter() - start
            con.close()
        finally:
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
        return seconds
    if name == "bm25s":
        try:
            import bm25s
        except ImportError:
            return None
        start = time.perf_counter()
        retriever = bm25s.BM25(k1=1.2, b=0.75)
        retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
        return time.perf_counter() - start
    start = time.perf_counter()
    if xapian_bm25(docs) is None:
        return None
    return time.perf_counter() - start


def peak_rss_mb():
    """This process's peak RSS (VmHWM: unlike ru_maxrss it does not carry
    over the parent's peak through fork and exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def run_list_row(name, smoke):
    """The child's side: prints "ROW seconds cpu_seconds peak_mb inputs_mb" or "ROW none"."""
    docs = bench_docs(smoke)
    vectors = np.random.default_rng(7).standard_normal((len(docs), DIM), dtype=np.float32).tolist()
    inputs = peak_rss_mb()
    before = os.times()
    seconds = list_row_seconds(name, docs, vectors)
    after = os.times()
    cpu = (after.user + after.system) - (before.user + before.system)
    print("ROW none" if seconds is None else f"ROW {seconds} {cpu} {peak_rss_mb()} {inputs}")


def run_list_row_child(name, smoke):
    """(seconds, CPU seconds of all its threads, peak MB, inputs MB) of one child run; None when skipped."""
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--list-row", name,
                            *(["--smoke"] if smoke else [])], capture_output=True, text=True, check=True)
    fields = child.stdout.split("ROW ", 1)[1].split()
    return None if fields[0] == "none" else tuple(float(f) for f in fields)


def text_list_rows(n_docs, smoke):
    """One list of every document, with a 16-d vector each, written by one
    call: quorvex with text against the same list without text and on disk,
    beside the peers' indexing of the same texts. The rows take turns, round
    after round, so that a change in the machine's load meets them alike; each
    keeps its fastest round."""
    runs = 1 if smoke else 3
    rows = {}
    for _ in range(runs):
        for name, _ in LIST_ROWS:
            if name in rows and rows[name] is None:
                continue
            row = run_list_row_child(name, smoke)
            if name not in rows or (row is not None and row[0] < rows[name][0]):
                rows[name] = row
    note(f"\nlists with text: one call writing {n_docs} items, then flush; items per second, best of {runs} "
         f"(load {os.getloadavg()[0]:.1f}); CPU seconds of the process, all its threads, on its one CPU")
    rate = {name: n_docs / row[0] for name, row in rows.items() if row is not None}
    for name, label in LIST_ROWS:
        row = rows[name]
        if row is None:
            note(f"  {label:44s} skipped (not importable)")
            continue
        line = (f"  {label:44s} {rate[name]:10.0f}/s  CPU {row[1]:6.2f} s  peak RSS {row[2]:6.0f} MB "
                f"(inputs {row[3]:4.0f} MB)")
        if name == "quorvex-text-memory":
            line += f"  / without text: {rate[name] / rate['quorvex-plain-memory']:5.2f}x [target >= 0.8x]"
        elif name == "quorvex-text-disk":
            line += f"  / \":memory:\": {rate[name] / rate['quorvex-text-memory']:5.2f}x [target >= 0.5x]"
        elif not name.startswith("quorvex"):
            line += f"  quorvex \":memory:\" / it: {rate['quorvex-text-memory'] / rate[name]:5.2f}x [reported]"
        note(line)


# ---- checks and reports -----------------------------------------------------

def compare_with_reference(docs, queries, results):
    reference = Bm25Reference(docs)
    counts = {"identical": 0, "ties": 0}
    differ = []
    for query, hits in zip(queries, results):
        terms = query.split()
        scores, top = reference.search(terms, "or")
        engine = [(int(h["id"]), h["score"]) for h in hits]
        verdict = compare_top(engine, scores, top, exact=len(terms) == 1)
        if verdict in counts:
            counts[verdict] += 1
        else:
            differ.append((query, verdict))
    return counts, differ


def interleaved(db, con, docs, vectors, queries, rounds):
    """Seconds per round of (write one text item, search) for quorvex and FTS5."""
    base = len(docs)
    start = time.perf_counter()
    for i in range(rounds):
        db.set([{"id": str(base + i), "vector": vectors[i % len(vectors)], "text": docs[i % len(docs)]}])
        db.search_text(queries[i % len(queries)], K)
    ours = (time.perf_counter() - start) / rounds
    con.isolation_level = None  # autocommit: each insert is its own transaction
    start = time.perf_counter()
    for i in range(rounds):
        con.execute("INSERT INTO t(body) VALUES (?)", (docs[i % len(docs)],))
        con.execute(FTS5_QUERY, (fts5_expression(queries[i % len(queries)]),)).fetchall()
    theirs = (time.perf_counter() - start) / rounds
    return ours, theirs


# ---- reading one's own writes -------------------------------------------------

def _written_bytes():
    """Bytes this process has dirtied in the page cache so far (/proc/self/io
    write_bytes), for every file of every thread: writes to /proc (thread
    names) and pipes count only in wchar, not here, but any other file the
    process writes meanwhile does."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("write_bytes:")).split()[1])


def _database_entries(path):
    """The files and folders of the database at `path`: the folder itself
    and its siblings named after it (storage file, log, vectors, segments)."""
    parent, name = os.path.split(path)
    return [os.path.join(parent, e) for e in sorted(os.listdir(parent)) if e == name or e.startswith(name + ".")]


def _database_state(path):
    """Every file and folder of the database at `path` with its size,
    modification time and inode: a file rewritten, replaced, created or
    removed changes it."""
    parent = os.path.dirname(path)
    state = {}
    for entry in _database_entries(path):
        found = [entry]
        for root, dirs, names in os.walk(entry):
            found.extend(os.path.join(root, name) for name in dirs + names)
        for full in found:
            st = os.stat(full)
            state[os.path.relpath(full, parent)] = (st.st_size, st.st_mtime_ns, st.st_ino)
    return state


def _folder_writes(before, after):
    """(entries created, changed or removed; bytes of the files created or
    changed) between two `_database_state`s."""
    touched = [name for name in set(before) | set(after) if before.get(name) != after.get(name)]
    return len(touched), sum(after[name][0] for name in touched if name in after)


def _folder_usage(folder):
    """Files and bytes in `folder`. The text index's merges may remove a
    file between the listing and its size: such a file is not counted."""
    count = size = 0
    for root, _, names in os.walk(folder):
        for name in names:
            try:
                size += os.path.getsize(os.path.join(root, name))
            except FileNotFoundError:
                continue
            count += 1
    return count, size


def _copy_database(path, folder):
    """Copies the closed database at `path` into `folder`; the copy's path."""
    os.mkdir(folder)
    for entry in _database_entries(path):
        copy = shutil.copytree if os.path.isdir(entry) else shutil.copy2
        copy(entry, os.path.join(folder, os.path.basename(entry)))
    return os.path.join(folder, os.path.basename(path))


# A fresh process's open of the database given, its first search_text and
# its close; prints the milliseconds of the first two together.
_OPEN_CHILD = """
import sys, time, quorvex
start = time.perf_counter()
db = quorvex.open(sys.argv[1])
db.search_text(sys.argv[2], 10)
print(1e3 * (time.perf_counter() - start))
db.close()
"""


def _open_rows_against_baseline(path, query, folder):
    """The open + first search_text of this module and of the one in
    QUORVEX_BASELINE_PYTHONPATH (a build of an earlier version), each in a
    fresh process on this script's CPU, on copies of the closed database at
    `path` (an earlier version's first search may rewrite the files), in
    alternating rounds; the medians are printed. Nothing without the
    variable."""
    baseline = os.environ.get("QUORVEX_BASELINE_PYTHONPATH")
    if not baseline:
        note("  open + first search_text against an earlier version: skipped (set QUORVEX_BASELINE_PYTHONPATH "
             "to the folder of a module built from it)")
        return
    current = os.path.dirname(os.path.abspath(quorvex.__file__))
    times = {"now": [], "before": []}
    for round_ in range(3):
        for side, module_folder in (("now", current), ("before", baseline)):
            copy = _copy_database(path, os.path.join(folder, f"open-{side}-{round_}"))
            env = dict(os.environ, PYTHONPATH=module_folder)
            out = subprocess.run([sys.executable, "-c", _OPEN_CHILD, copy, query], env=env,
                                 capture_output=True, text=True)
            shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
            if out.returncode != 0:
                note(f"  open + first search_text against an earlier version failed ({side}): {out.stderr[-300:]}")
                return
            times[side].append(float(out.stdout.split()[0]))
    now, before = sorted(times["now"])[1], sorted(times["before"])[1]
    note(f"  open + first search_text in fresh processes: {now:.1f} ms against {before:.1f} ms for the earlier "
         f"version: {now / before:.2f}x [target <= 0.25]")


def _open_with_cpus(path, cpus):
    """The database at `path`, opened while this thread may run on `cpus`
    (the threads it starts keep them); this thread's CPUs stay as they were."""
    if not cpus or not hasattr(os, "sched_setaffinity"):
        return quorvex.open(path)
    pinned = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return quorvex.open(path)
    finally:
        os.sched_setaffinity(0, pinned)


# The text index's background threads: merges, the segment updater that
# publishes their results, and the watch that reloads the searcher when a
# merge has changed the index's segments (its name cut to 15 bytes).
TEXT_INDEX_THREADS = ("merge_thread", "segment_updater", "thread-tessary-")


def _engine_threads_cpu():
    """Seconds on a CPU so far of the text index's background threads of
    every database open in this process (0 where /proc does not tell)."""
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return 0.0
    total = 0
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
            if name.startswith(TEXT_INDEX_THREADS):
                with open(f"/proc/self/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            continue  # the thread ended meanwhile
    return total * 1e-9


def _wait_for_idle_engine_threads(limit):
    """Waits until the text index's background threads have used under a
    millisecond of CPU in half a second (the watch's polls of meta.json
    take far less), at most `limit` seconds; the seconds waited."""
    start = time.perf_counter()
    last = _engine_threads_cpu()
    while time.perf_counter() - start < limit:
        time.sleep(0.5)
        now = _engine_threads_cpu()
        if now - last < 1e-3:
            break
        last = now
    return time.perf_counter() - start


def _rounds(db, vectors, rounds, tag):
    """Seconds of each round: one text item with a word of its own written,
    then a `search_text` that must find it."""
    times = []
    for i in range(rounds):
        word = f"zq{tag}x{i}"
        start = time.perf_counter()
        db.set([{"id": f"{tag}-{i}", "vector": vectors[i % len(vectors)], "text": f"{word} written then read"}])
        hits = db.search_text(word, K)
        times.append(time.perf_counter() - start)
        assert [h["id"] for h in hits] == [f"{tag}-{i}"], (word, hits)
    times.sort()
    return times


def _median(times):
    return times[len(times) // 2]


def _p99(times):
    return times[min(len(times) - 1, int(len(times) * 0.99))]


def _fts5_disk_rounds(folder, docs, rounds):
    """FTS5 on disk (WAL, synchronous=FULL) holding the documents: seconds of
    each round of one insert and one query that must find it."""
    con = sqlite3.connect(os.path.join(folder, "fts5.db"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    with con:
        con.executemany("INSERT INTO t(body) VALUES (?)", [(d,) for d in docs])
    con.isolation_level = None
    times = []
    for i in range(rounds):
        word = f"zqfx{i}"
        start = time.perf_counter()
        cur = con.execute("INSERT INTO t(body) VALUES (?)", (f"{word} written then read",))
        found = con.execute(FTS5_QUERY, (f'"{word}"',)).fetchall()
        times.append(time.perf_counter() - start)
        assert found == [(cur.lastrowid,)]
    con.close()
    times.sort()
    return times


def read_your_writes(memory_db, docs, vectors, queries, smoke):
    """Rounds of one text write then a search that finds it: on disk with the
    whole corpus and with 1,000 records, in ":memory:", FTS5 beside them; an
    open followed by its first search and its close (time and bytes written);
    OR queries per second before and after 500 rounds, with the text index's
    files."""
    import gc
    rounds = 20 if smoke else 300
    folder = tempfile.mkdtemp(prefix="text-rounds-", dir=os.path.abspath("build") if os.path.isdir("build") else None)
    try:
        note(f"\nwrite then search (one text item, then search_text finding it), {rounds} rounds, "
             f"load {open('/proc/loadavg').read().split()[0]}")
        small_path = os.path.join(folder, "small")
        small = quorvex.open(small_path, dimensions=DIM)
        small.set(items_of(docs[:1000], vectors[:1000]))
        small.flush()
        small_times = _rounds(small, vectors, rounds, "s")
        small.close()

        path = os.path.join(folder, "db")
        db = quorvex.open(path, dimensions=DIM)
        db.set(items_of(docs, vectors))
        db.flush()
        big_times = _rounds(db, vectors, rounds, "b")
        memory_times = _rounds(memory_db, vectors, rounds, "m")
        fts5_times = _fts5_disk_rounds(folder, docs, rounds)
        note(f"  disk, {len(docs)} records: median {1e3 * _median(big_times):7.2f} ms [target <= 10], "
             f"p99 {1e3 * _p99(big_times):7.2f} ms [target <= 50]")
        note(f"  FTS5 disk (WAL, synchronous=FULL): median {1e3 * _median(fts5_times):7.2f} ms, "
             f"p99 {1e3 * _p99(fts5_times):7.2f} ms; quorvex / FTS5 median: "
             f"{_median(big_times) / _median(fts5_times):.2f}x the time")
        note(f"  disk, 1000 records: median {1e3 * _median(small_times):7.2f} ms; {len(docs)} / 1000: "
             f"{_median(big_times) / _median(small_times):.2f}x [target <= 1.5]")
        note(f"  \":memory:\", {len(docs)} records: median {1e3 * _median(memory_times):7.3f} ms [target <= 1]")

        # What the open, its first search and the close write is counted on
        # the database's own files (sizes, times, inodes, entries created or
        # removed); the process's write_bytes is printed beside it.
        db.close()
        closed_state = _database_state(path)
        written = _written_bytes()
        start = time.perf_counter()
        db = quorvex.open(path)
        opened = time.perf_counter()
        db.search_text(queries[0], K)
        searched = time.perf_counter()
        searched_state = _database_state(path)
        searched_bytes = _written_bytes() - written
        db.close()
        touched, touched_bytes = _folder_writes(closed_state, searched_state)
        touched_close, touched_close_bytes = _folder_writes(closed_state, _database_state(path))
        note(f"  open + first search_text: {1e3 * (searched - start):.1f} ms (open {1e3 * (opened - start):.1f}, "
             f"search {1e3 * (searched - opened):.1f}) [target <= 0.25x the 823 ms measured before]; database "
             f"files written: {touched} ({touched_bytes} bytes), with the close: {touched_close} "
             f"({touched_close_bytes} bytes) [target 0 bytes]; process write_bytes {searched_bytes}")
        _open_rows_against_baseline(path, queries[0], folder)
        # "Before" is timed on a copy of the database as it stands now,
        # beside "after" in alternating rounds, so that both sides meet the
        # same load of the shared machine.
        before_path = _copy_database(path, os.path.join(folder, "before"))
        # The text index's merge threads start with the database and take
        # the CPUs of the thread that opens it: opened from this script's one
        # pinned CPU, a merge left over from the rounds would share that CPU
        # with the queries timed after them, which a process given several
        # CPUs does not see. They get the CPUs this script was given.
        db = _open_with_cpus(path, ALL_CPUS)
        before_db = quorvex.open(before_path)
        files_before = _folder_usage(os.path.join(path, "text_index"))
        many = 50 if smoke else 500
        # As for the search speed rows: a full collection of this script's
        # heap, due at some allocation of the queries, cost the one pass it
        # fell in a tenth of a second (0.02x in a smoke run), a cost of the
        # script rather than of the index.
        gc.collect()
        gc.freeze()
        _rounds(db, vectors, many, "r")
        engine_cpu = _engine_threads_cpu()
        qps_after, qps_before = paired_qps(len(queries), lambda: quorvex_search(db, queries),
                                           lambda: quorvex_search(before_db, queries), 1 if smoke else 3)
        engine_cpu = _engine_threads_cpu() - engine_cpu
        files_after = _folder_usage(os.path.join(path, "text_index"))
        note(f"  OR queries after {many} rounds: {qps_after:.0f} QPS against {qps_before:.0f} "
             f"before: {qps_after / qps_before:.2f}x [target >= 0.9] (straight after the rounds, while the text "
             f"index's background threads ran {1e3 * engine_cpu:.0f} ms; load {os.getloadavg()[0]:.1f}); text index "
             f"{files_after[0]} files, {files_after[1]} bytes (before: {files_before[0]} files, "
             f"{files_before[1]} bytes)")
        settled = _wait_for_idle_engine_threads(30.0)
        qps_settled, qps_before = paired_qps(len(queries), lambda: quorvex_search(db, queries),
                                             lambda: quorvex_search(before_db, queries), 1 if smoke else 3)
        files_settled = _folder_usage(os.path.join(path, "text_index"))
        note(f"  the same once the background threads are idle ({settled:.1f} s later): {qps_settled:.0f} QPS against "
             f"{qps_before:.0f}: {qps_settled / qps_before:.2f}x [reported]; text index {files_settled[0]} files, "
             f"{files_settled[1]} bytes")
        gc.unfreeze()
        before_db.close()
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def ratio_line(name, ours, theirs, target, unit, skipped_because=None):
    if theirs is None:
        note(f"  {name:8s} skipped ({skipped_because})")
        return
    aim = f"[target >= {target}x]" if target else "[reported]"
    note(f"  {name:8s} {theirs:12.0f} {unit}   quorvex / {name}: {ours / theirs:6.2f}x  {aim}")


def bench_docs(smoke):
    docs = wordnet_glosses(smoke)
    if docs is None:
        docs = synthetic_corpus(3000, 5)
    return docs[:3000] if smoke else docs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--list-row", choices=[name for name, _ in LIST_ROWS])
    args = parser.parse_args()
    smoke = args.smoke
    if args.list_row:
        run_list_row(args.list_row, smoke)
        return

    note("The machine is shared: figures are indicative; the script runs pinned to one CPU.")
    docs = bench_docs(smoke)
    queries = pick_queries(docs, 100 if smoke else 1000, 33)
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((len(docs), DIM), dtype=np.float32)
    query_vectors = rng.standard_normal((len(queries), DIM), dtype=np.float32)
    vector_lists = vectors.tolist()
    disk_n = 500 if smoke else 10_000
    runs = 1 if smoke else 3
    note(f"{len(docs)} documents with {DIM}-dimensional vectors, {len(queries)} queries of 1 to 3 words, "
         f"top {K}")

    db, set_s, flush_s = quorvex_index(docs, vector_lists)
    index_rate = len(docs) / (set_s + flush_s)
    con, fts5_rate = fts5_index(docs)
    bm25s_rate, bm25s_search_qps = bm25s_peer(docs, queries, runs)
    disk_rate = quorvex_disk_rate(docs[:disk_n], vector_lists[:disk_n])

    note("\nindexing, documents per second")
    note(f"  quorvex  {index_rate:12.0f} docs/s   (\":memory:\": set {set_s:.2f} s + flush {flush_s:.2f} s)")
    ratio_line("FTS5", index_rate, fts5_rate, 1.0, "docs/s")
    ratio_line("bm25s", index_rate, bm25s_rate, 1.0, "docs/s", "not installed")
    note(f"  on disk  {disk_rate:12.0f} docs/s   ({disk_n} items in one list) [reported]")
    # What bounds the rate: every item's vector goes into the graph as it is
    # written, and the graph insert alone costs what hnswlib's does.
    vectors_rate = quorvex_vectors_only_rate(vector_lists)
    graph_rate = hnswlib_rate(vectors)
    note(f"  vectors  {vectors_rate:12.0f} items/s  (the same items without text) [reported]")
    if graph_rate is None:
        note("  hnswlib  skipped (not installed)")
    else:
        note(f"  hnswlib  {graph_rate:12.0f} vectors/s (add_items of the same vectors, one thread) [reported]")

    results = quorvex_search(db, queries)
    search_qps = len(queries) / best_of(runs, lambda: quorvex_search(db, queries))
    fts5_search_qps = fts5_qps(con, queries, runs)
    xapian_search_qps = xapian_qps(docs, queries, runs)
    note("\nsearch_text, queries per second (one query per call)")
    note(f"  quorvex  {search_qps:12.0f} QPS")
    ratio_line("FTS5", search_qps, fts5_search_qps, 3.0, "QPS")
    ratio_line("bm25s", search_qps, bm25s_search_qps, 1.5, "QPS", "not installed")
    ratio_line("Xapian", search_qps, xapian_search_qps, None, "QPS", "not importable")

    counts, differ = compare_with_reference(docs, queries, results)
    note(f"\ntop {K} against the float32 NumPy BM25: {counts['identical']} identical, {counts['ties']} equal up "
         f"to exact score ties, {len(differ)} different")
    for query, verdict in differ[:5]:
        note(f"  differs: {query!r}: {verdict}")

    native_s, composed_s, same = hybrid_comparison(db, queries, query_vectors, runs)
    note("\nsearch_hybrid against search + search_text + fusion in Python")
    note(f"  search_hybrid {1e6 * native_s / len(queries):8.1f} us/query, composed "
         f"{1e6 * composed_s / len(queries):8.1f} us/query: {native_s / composed_s:.2f}x  [target <= 1.0x]; "
         f"same ids in {same} of {len(queries)}")

    search_speed_rows(db, docs, queries, runs, smoke)

    rounds = 50 if smoke else 1000
    ours, theirs = interleaved(db, con, docs, vector_lists, queries, rounds)
    note(f"\ninterleaved, one text item written then searched, {rounds} rounds")
    note(f"  quorvex {1e6 * ours:10.1f} us/round, FTS5 insert + query {1e6 * theirs:10.1f} us/round: "
         f"{ours / theirs:.2f}x the time  [reported]")
    read_your_writes(db, docs, vector_lists, queries, smoke)
    db.close()
    con.close()

    text_list_rows(len(docs), smoke)


if __name__ == "__main__":
    main()
