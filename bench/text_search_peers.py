"""The store's text index end to end against SQLite FTS5, bm25s and Xapian.

One run, fixed seeds; every program pinned to one CPU, except for the
second indexing row:

  - corpus: the WordNet glosses of Debian's `wordnet-base` (about 117,000
    short definitions, lowercased words; installed with apt when missing);
  - queries: 1,000 queries of 1 to 3 distinct gloss words (seed 33), k = 10;
  - the index: bench/text/text_index_bench (built with QUORVEX_BUILD_BENCH,
    and by test builds with the Python module)
    writes every gloss through `index_document` and commits once, then runs
    the queries through `search` (trim, parse, collect, id loading) and
    through the searcher's search of the same queries parsed beforehand
    without id loading, and times commit + reload after one document;
  - peers: SQLite FTS5 from the standard library (one transaction of
    inserts; `MATCH '"a" OR "b"' ORDER BY bm25(t) LIMIT 10`, one query per
    call), bm25s (tokenize + index; all queries in one `retrieve` call on
    one thread) and Xapian (BM25, OP_OR, one query per call) when importable;
  - reference: an independent float32 NumPy BM25 (K1 1.2, B 0.75, the
    one-byte field-length table, statistics over the whole index, the
    default tokenizer's words: runs of letters and digits, lowercased, those
    of 40 bytes or more dropped). Every top 10 of the index must hold the
    reference's top 10, except where scores tie exactly; the peers score
    other BM25 variants and are not compared.
Two indexing rows, each with its ratios:
  - one CPU: the driver, FTS5 and bm25s each pinned to one CPU. The writer
    then starts one indexing thread (it sizes its pool by the processors it
    may run on), which time-shares that CPU with the caller: the cost of the
    work, whatever the machine;
  - several CPUs: the driver may run on as many CPUs as the writer has
    indexing threads under its 50 MB budget (three of at least 15 MB) plus
    one for the caller, which is what the text index gets on any multi-core
    machine. FTS5 and bm25s index on one thread whatever they are given, but
    run under the same CPU set. The writer's thread count is printed.
    The two rows do not index the same way: one thread keeps the whole
    corpus in one segment, while three threads of about 16 MB each close a
    segment every ~13,000 glosses (an empty segment writer already counts
    about 12.6 MB: its column writer and its term table), so the
    several-CPU row writes about nine segments, starts a merge of eight of
    them meanwhile, and each segment looks up the deletions queued after its
    documents (`index_document` queues one per document).
Targets: indexing >= 1.5x FTS5 and >= 1.0x bm25s in documents per second;
search QPS >= 3x FTS5, >= 2x bm25s, Xapian >= 1.0x (else "skipped");
search / pre-parsed search without id loading <= 1.2x.

Run:   scripts/run textsearch
Smoke: ... bench/text_search_peers.py --smoke   (small corpus, asserts no target)
Indexing only: ... bench/text_search_peers.py --index-only N   (N interleaved
       rounds of the index, FTS5 and bm25s indexing on both CPU sets; per
       row and program the median and range, the index's processor time
       and its calling thread's share)
"""

import argparse
import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import numpy as np

ALLOWED = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [0]
CPU = ALLOWED[0]
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, [CPU])
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from text_corpus import (WORD, find_driver, note, pick_queries, synthetic_corpus, wordnet_glosses,  # noqa: E402
                         xapian_bm25)

K = 10
# The writer's budget through `open`, and the least one indexing thread takes
# of it: the threads it starts when processors allow.
WRITER_BUDGET = 50_000_000
THREAD_BUDGET_MIN = 15_000_000
MAX_INDEXING_THREADS = 8
DEFAULT_DRIVER = "build/bench/bench_text/text_index_bench"
DRIVER_IN_TREE = os.path.join("bench_text", "text_index_bench")


# ---- the independent reference -------------------------------------------

def fieldnorm_table():
    table = []
    for i in range(256):
        if i < 32:
            table.append(i)
        else:
            j = i - 24
            table.append(24 + (8 + j % 8) * (1 << (j // 8 - 1)))
    return np.array(table, dtype=np.int64)


def analyze(text):
    return [t for t in WORD.findall(text.lower()) if len(t.encode()) < 40]


class ReferenceBm25:
    def __init__(self, docs):
        table = fieldnorm_table()
        postings = {}
        lengths = np.zeros(len(docs), dtype=np.int64)
        for d, text in enumerate(docs):
            words = analyze(text)
            lengths[d] = len(words)
            counts = {}
            for w in words:
                counts[w] = counts.get(w, 0) + 1
            for w, c in counts.items():
                postings.setdefault(w, []).append((d, c))
        self.n_docs = len(docs)
        self.postings = {w: (np.array([d for d, _ in p], dtype=np.int64),
                             np.array([c for _, c in p], dtype=np.float32)) for w, p in postings.items()}
        # The largest id whose table value is at most the length.
        self.norm_ids = np.searchsorted(table, lengths, side="right") - 1
        total_tokens = np.float32(int(lengths.sum()))
        avgdl = np.float32(total_tokens / np.float32(self.n_docs))
        fl = table.astype(np.float32)
        self.cache = np.float32(1.2) * (np.float32(0.25) + (np.float32(0.75) * fl) / avgdl)

    def idf(self, n):
        a = np.float32(self.n_docs - n) + np.float32(0.5)
        b = np.float32(n) + np.float32(0.5)
        return np.log(a / b + np.float32(1.0), dtype=np.float32)

    def scores(self, query):
        """Every document's score, summed in query-term order."""
        total = np.zeros(self.n_docs, dtype=np.float32)
        for term in analyze(query):
            if term not in self.postings:
                continue
            docs, tf = self.postings[term]
            weight = self.idf(len(docs)) * np.float32(2.2)
            tf_factor = tf / (tf + self.cache[self.norm_ids[docs]])
            total[docs] += weight * tf_factor
        return total


def compare_with_reference(reference, queries, results_path):
    """Counts queries whose top 10 holds the reference's, exact ties aside."""
    exact, near, differ = 0, 0, []
    worst = 0.0
    with open(results_path) as f:
        lines = f.read().splitlines()
    for line, query in zip(lines, queries):
        _, _, rest = line.partition("\t")
        fields = rest.split()
        ids = [int(x) for x in fields[0::2]]
        engine_scores = [float(x) for x in fields[1::2]]
        scores = reference.scores(query)
        matching = np.count_nonzero(scores > 0)
        expected = np.sort(scores[scores > 0])[::-1][:K]
        got = scores[ids] if ids else np.array([], dtype=np.float32)
        for e, r in zip(engine_scores, got):
            worst = max(worst, abs(e - float(r)) / max(abs(float(r)), 1e-30))
        if len(ids) == min(K, matching) and np.array_equal(got, expected):
            exact += 1
        elif len(ids) == min(K, matching) and np.allclose(got, expected, rtol=2e-6, atol=0):
            near += 1  # scores a rounding apart, summed in another order
        else:
            differ.append(query)
    return exact, near, differ, worst


# ---- peers ----------------------------------------------------------------

def fts5(docs, queries):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    start = time.perf_counter()
    with con:
        con.executemany("INSERT INTO t(body) VALUES (?)", ((d,) for d in docs))
    index_s = time.perf_counter() - start
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"
    expressions = [" OR ".join(f'"{w}"' for w in q.split()) for q in queries]
    for e in expressions:  # warm-up
        con.execute(sql, (e,)).fetchall()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for e in expressions:
            con.execute(sql, (e,)).fetchall()
        best = min(best, time.perf_counter() - start)
    return len(docs) / index_s, len(queries) / best


def bm25s_peer(docs, queries):
    try:
        import bm25s
    except ImportError:
        note("  bm25s   skipped (not installed)")
        return None, None
    start = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    index_s = time.perf_counter() - start
    batch = bm25s.tokenize(queries, stopwords=None, show_progress=False)
    retriever.retrieve(batch, k=K, show_progress=False, n_threads=1)  # warm-up
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        retriever.retrieve(batch, k=K, show_progress=False, n_threads=1)
        best = min(best, time.perf_counter() - start)
    return len(docs) / index_s, len(queries) / best


def xapian_peer(docs, queries):
    enquire = xapian_bm25(docs)
    if enquire is None:
        return None
    import xapian
    built = [xapian.Query(xapian.Query.OP_OR, q.split()) for q in queries]
    for q in built:
        enquire.set_query(q)
        enquire.get_mset(0, K)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for q in built:
            enquire.set_query(q)
            enquire.get_mset(0, K)
        best = min(best, time.perf_counter() - start)
    return len(queries) / best


def several_cpus():
    """The CPUs of the several-CPU row: the writer's indexing threads plus the
    caller, from the first CPU on, as far as the allowed ones reach."""
    threads = max(1, min(MAX_INDEXING_THREADS, WRITER_BUDGET // THREAD_BUDGET_MIN))
    usable = [c for c in ALLOWED if c >= CPU] or ALLOWED
    return usable[:threads + 1]


@contextlib.contextmanager
def pinned(cpus):
    """Runs this process (the peers) on `cpus`, then back on CPU."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        if hasattr(os, "sched_setaffinity"):
            os.sched_setaffinity(0, [CPU])


def taskset(cpus):
    return ["taskset", "-c", ",".join(str(c) for c in cpus)]


def summary_lines(stdout):
    summary = {}
    for line in stdout.splitlines():
        if line.startswith("# "):
            key, *values = line[2:].split()
            summary[key] = [float(v) for v in values]
    return summary


def run_driver(driver, docs, queries, workdir):
    corpus_path = os.path.join(workdir, "corpus")
    query_path = os.path.join(workdir, "queries")
    results_path = os.path.join(workdir, "results")
    with open(corpus_path, "w") as f:
        f.write("\n".join(docs) + "\n")
    with open(query_path, "w") as f:
        f.write("\n".join(queries) + "\n")
    out = subprocess.run([*taskset([CPU]), driver, corpus_path, query_path, workdir, results_path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"text_index_bench failed:\n{out.stderr}{out.stdout[-2000:]}")
    return summary_lines(out.stdout), results_path


def run_index_only(driver, corpus_path, workdir, cpus):
    """One indexing run of the driver on `cpus`: its summary lines."""
    out = subprocess.run([*taskset(cpus), driver, "--index-only", corpus_path, workdir],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"text_index_bench failed:\n{out.stderr}{out.stdout[-2000:]}")
    return summary_lines(out.stdout)


def fts5_index_rate(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    start = time.perf_counter()
    with con:
        con.executemany("INSERT INTO t(body) VALUES (?)", ((d,) for d in docs))
    return len(docs) / (time.perf_counter() - start)


def bm25s_index_rate(docs):
    import bm25s
    start = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    return len(docs) / (time.perf_counter() - start)


def index_only(driver, docs, rounds, workdir):
    """The indexing rows alone, `rounds` times, the programs and the two CPU
    sets interleaved."""
    corpus_path = os.path.join(workdir, "corpus")
    with open(corpus_path, "w") as f:
        f.write("\n".join(docs) + "\n")
    try:
        import bm25s  # noqa: F401
        have_bm25s = True
    except ImportError:
        have_bm25s = False
    rows = {"one": [CPU], "several": several_cpus()}
    rates = {row: {"index": [], "FTS5": [], "bm25s": []} for row in rows}
    cpu = {row: [] for row in rows}
    caller_cpu = {row: [] for row in rows}
    threads = {row: set() for row in rows}
    segments = {row: [] for row in rows}
    for _ in range(rounds):
        for row, cpus in rows.items():
            summary = run_index_only(driver, corpus_path, workdir, cpus)
            count, seconds = summary["index"]
            rates[row]["index"].append(count / seconds)
            cpu[row].append(summary["index_cpu"][0])
            caller_cpu[row].append(summary["index_caller_cpu"][0])
            threads[row].add(int(summary["index_threads"][0]))
            segments[row].append(int(summary["index_segments"][0]))
            with pinned(cpus):
                rates[row]["FTS5"].append(fts5_index_rate(docs))
                if have_bm25s:
                    rates[row]["bm25s"].append(bm25s_index_rate(docs))
    for row, cpus in rows.items():
        median = {k: float(np.median(v)) for k, v in rates[row].items() if v}
        note(f"\nindexing only, {cpu_set_name(cpus)}, writer threads {thread_counts(threads[row])}, "
             f"{rounds} interleaved rounds (docs/s, median [range])")
        for name, values in rates[row].items():
            if values:
                note(f"  {name:7s} {median[name]:12.0f} [{min(values):.0f} .. {max(values):.0f}]")
        c = cpu[row]
        note(f"  index processor time: median {np.median(c):.3f} s [{min(c):.3f} .. {max(c):.3f}]")
        c = caller_cpu[row]
        note(f"  of which the caller's, up to the commit: median {np.median(c):.3f} s "
             f"[{min(c):.3f} .. {max(c):.3f}]")
        note(f"  segments after the commit, by round: {', '.join(str(n) for n in segments[row])}")
        ratio_line("FTS5", median["index"], median["FTS5"], 1.5, "docs/s")
        ratio_line("bm25s", median["index"], median.get("bm25s"), 1.0, "docs/s")


def cpu_set_name(cpus):
    return f"{len(cpus)} CPU{'s' if len(cpus) > 1 else ''} ({','.join(str(c) for c in cpus)})"


def thread_counts(counts):
    return "/".join(str(c) for c in sorted(counts))


def ratio_line(name, ours, theirs, target, unit):
    if not theirs:
        note(f"  {name:7s} skipped")
        return
    aim = f"[target >= {target}x]" if target else "[reported]"
    note(f"  {name:7s} {theirs:12.0f} {unit}   index / {name}: {ours / theirs:6.2f}x  {aim}")


def several_row(driver, docs, workdir):
    """The indexing row on several CPUs: the driver before and after the
    peers, the better run counting; the peers under the same CPU set."""
    cpus = several_cpus()
    corpus_path = os.path.join(workdir, "corpus")
    first = run_index_only(driver, corpus_path, workdir, cpus)
    with pinned(cpus):
        fts5_rate = fts5_index_rate(docs)
        try:
            bm25s_rate = bm25s_index_rate(docs)
        except ImportError:
            bm25s_rate = None
    second = run_index_only(driver, corpus_path, workdir, cpus)
    rates = [r["index"][0] / r["index"][1] for r in (first, second)]
    threads = {int(r["index_threads"][0]) for r in (first, second)}
    note(f"\nindexing, {cpu_set_name(cpus)} (the writer's threads plus the caller), "
         f"writer threads {thread_counts(threads)}")
    note(f"  index   {max(rates):12.0f} docs/s   (runs: {', '.join(f'{r:.0f}' for r in rates)})")
    ratio_line("FTS5", max(rates), fts5_rate, 1.5, "docs/s")
    ratio_line("bm25s", max(rates), bm25s_rate, 1.0, "docs/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", help=f"the driver program (default: {DEFAULT_DRIVER}, else the one "
                        "built beside the importable quorvex module)")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--cpu", type=int, help="the CPU of the one-CPU rows (default: the first allowed); "
                        "the several-CPU row starts there")
    parser.add_argument("--index-only", type=int, metavar="ROUNDS",
                        help="only the indexing rows, ROUNDS interleaved rounds of every program")
    args = parser.parse_args()
    if args.cpu is not None:
        global CPU
        CPU = args.cpu
        os.sched_setaffinity(0, [CPU])
    if args.driver is None:
        args.driver = find_driver(DEFAULT_DRIVER, DRIVER_IN_TREE)
    if not os.path.exists(args.driver):
        if args.smoke:
            note(f"{args.driver} not built: nothing to run")
            return
        sys.exit(f"{args.driver} not found: build with -DQUORVEX_BUILD_BENCH=ON")
    note(f"The machine is shared: figures are indicative; every program runs pinned to one CPU, "
         f"but for the indexing row on {cpu_set_name(several_cpus())}.")
    docs = wordnet_glosses(args.smoke)
    if docs is None:
        docs = synthetic_corpus(3000, 5)
    if args.smoke:
        docs = docs[:3000]
    workdir = os.path.join("build", "bench-text-search")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    if args.index_only:
        note(f"{len(docs)} documents")
        index_only(args.driver, docs, args.index_only, workdir)
        shutil.rmtree(workdir, ignore_errors=True)
        return
    queries = pick_queries(docs, 100 if args.smoke else 1000, 33)
    note(f"{len(docs)} documents, {len(queries)} queries of 1 to 3 words, top {K}")

    # The index runs before and after the peers; the better run counts and
    # both are shown, the machine being shared.
    first, results_path = run_driver(args.driver, docs, queries, workdir)
    reference = ReferenceBm25(docs)
    exact, near, differ, worst = compare_with_reference(reference, queries, results_path)

    fts5_rate, fts5_qps = fts5(docs, queries)
    bm25s_rate, bm25s_qps = bm25s_peer(docs, queries)
    xapian_qps = xapian_peer(docs, queries)
    second, _ = run_driver(args.driver, docs, queries, workdir)
    runs = (first, second)

    rates = [r["index"][0] / r["index"][1] for r in runs]
    index_rate = max(rates)
    qps = [r["search_qps"][0] for r in runs]
    search_qps = max(qps)
    summary = min(runs, key=lambda r: r["search_over_preparsed"][0])

    note(f"\nindexing (index_document for every document, then one commit), {cpu_set_name([CPU])}, "
         f"writer threads {thread_counts({int(r['index_threads'][0]) for r in runs})}")
    note(f"  index   {index_rate:12.0f} docs/s   (runs: {', '.join(f'{r:.0f}' for r in rates)})")
    ratio_line("FTS5", index_rate, fts5_rate, 1.5, "docs/s")
    ratio_line("bm25s", index_rate, bm25s_rate, 1.0, "docs/s")
    several_row(args.driver, docs, workdir)
    note("\nsearch end to end (trim, parse, collect, id loading)")
    note(f"  index   {search_qps:12.0f} QPS       (runs: {', '.join(f'{q:.0f}' for q in qps)})")
    ratio_line("FTS5", search_qps, fts5_qps, 3.0, "QPS")
    ratio_line("bm25s", search_qps, bm25s_qps, 2.0, "QPS")
    if xapian_qps:
        ratio_line("Xapian", search_qps, xapian_qps, 1.0, "QPS")
    else:
        note("  Xapian  skipped (not importable)")
    overs = [r["search_over_preparsed"][0] for r in runs]
    note(f"\nsearch / searcher's search of pre-parsed queries without id loading: {min(overs):.3f}x  "
         f"[target <= 1.2x]  (runs: {', '.join(f'{o:.3f}' for o in overs)})")
    lo, median, hi = summary["commit_reload_ms"]
    note(f"commit + reload after one document: median {median:.2f} ms (fastest {lo:.2f}, slowest {hi:.2f})")
    note(f"\ntop {K} against the float32 NumPy reference: {exact} identical, {near} equal up to a rounding "
         f"of the summed scores, {len(differ)} different; largest relative score difference {worst:.2e}")
    for q in differ[:5]:
        note(f"  differs: {q!r}")
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
