"""BM25 top-10 search of the text engine against SQLite FTS5, bm25s and Xapian.

One run, fixed seeds, every program pinned to one CPU:

  - corpora: the WordNet glosses of Debian's `wordnet-base` (about 117,000
    short definitions; installed with apt when missing) and a corpus of
    1,000,000 documents of 5 to 15 words drawn with Zipf frequencies from a
    50,000-word vocabulary (seed 28);
  - queries: 1,000 single terms per corpus, 250 from each document-frequency
    band (>= 5 %, 1 to 5 %, 0.1 to 1 %, below 0.1 %), seed 7;
  - the engine: bench/tessary_search (built with QUORVEX_BUILD_BENCH) indexes
    the corpus file, runs the query file through the pruned and the
    exhaustive path and prints per-query times; it fails when the two paths
    disagree on any top-10;
  - peers: SQLite FTS5 from the standard library (`... MATCH ? ORDER BY
    bm25(t) LIMIT 10`, one query per call), bm25s (k1 1.2, b 0.75, all queries
    in one `retrieve` call on one thread) and Xapian (BM25 k1 1.2, b 0.75,
    one query per call) when `import xapian` works.
Then the ratios against the targets (pruned >= 3x exhaustive on terms in at
least 5 % of documents; QPS >= 2x FTS5 and >= 1.0x bm25s; Xapian reported,
aim >= 1.0x), and the engine's commit + reload time.

Every query set is also checked against an independent float32 BM25 in
NumPy (text_bm25_reference.py): the engine's top-10 must equal it up to
equal scores (single terms bit for bit; several terms within the roundings
of adding their scores in another order). Skipped with a note when NumPy is
missing.

Boolean queries, on the glosses and on long documents made of 8 to 64
random glosses each (200,000 by default, --long-docs; seed 36):
  - OR of 2 to 5 terms mixing frequent and rare words: one from the bands at
    or above 1 %, one from the bands below, the rest from any band (seed
    11): QPS >= 3x FTS5 (`"a" OR "b"`), >= 2x bm25s (the terms as one query),
    Xapian (OP_OR) aim >= 1.0x; the driver also prints the median
    block-WAND / exhaustive speed-up, over all queries and per number of
    terms (aim >= 3x on the long corpus);
  - AND of 2 or 3 terms from the bands above 0.1 % (seed 13): QPS >= 2x FTS5
    (`"a" AND "b"`); Xapian (OP_AND) reported; bm25s has no conjunction.

Phrases, on the same two corpora: 2- and 3-word runs of distinct words that
stand next to each other in a random document, every word in the bands
above 0.1 % (seed 38), so each phrase has at least one match; each run is
asked at slop 0 (`"a b"`) and slop 2 (`"a b"~2`), written as a user types it
and converted by the engine's query parser. Four rows (2 or 3 words, slop 0
or 2), each: QPS >= 2x FTS5, Xapian (OP_PHRASE at slop 0, OP_NEAR with a
window of the words plus the slop) aim >= 1.0x when importable, else
"skipped". FTS5 takes `"a b"` at slop 0 and `NEAR("a" "b", 2)` at slop 2.
FTS5's NEAR is not the same query as a slop: it lets at most 2 tokens stand
between the phrase's words, in any order, where slop counts the moves that
bring the words into their written order. So FTS5 is a peer of like work,
not an identity check; the driver still checks the engine's pruned path
against its exhaustive path on every top-10, and the NumPy reference, which
knows no positions, is not run on phrases.

Run:   scripts/run text      (or: python bench/text_peers.py --driver build/bench/bench_tessary_search/tessary_search)
Smoke: ... bench/text_peers.py --smoke   (small corpora, asserts no target)
"""

import argparse
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import time

CPU = 0
if hasattr(os, "sched_setaffinity"):
    CPU = sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, [CPU])
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from text_corpus import find_driver, note, synthetic_corpus, wordnet_glosses, xapian_bm25  # noqa: E402

DEFAULT_DRIVER = "build/bench/bench_tessary_search/tessary_search"
DRIVER_IN_TREE = os.path.join("bench_tessary_search", "tessary_search")

K = 10
TOKEN = re.compile(r"[a-z0-9]+")


def tokens(text):
    return TOKEN.findall(text.lower())


def zipf_corpus(n_docs, vocab, seed):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(vocab)]
    weights = [1.0 / (i + 1) for i in range(vocab)]
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    docs = []
    for _ in range(n_docs):
        n = rng.randint(5, 15)
        docs.append(" ".join(rng.choices(words, cum_weights=cumulative, k=n)))
    return docs


def pick_queries(docs, n_queries, seed):
    df = {}
    for d in docs:
        for t in set(d.split()):
            df[t] = df.get(t, 0) + 1
    n = len(docs)
    bands = [[], [], [], []]
    for term, count in sorted(df.items()):
        share = count / n
        band = 0 if share >= 0.05 else 1 if share >= 0.01 else 2 if share >= 0.001 else 3
        bands[band].append(term)
    rng = random.Random(seed)
    per_band = n_queries // 4
    queries = []
    for band in bands:
        if band:
            queries += [rng.choice(band) for _ in range(per_band)]
    while len(queries) < n_queries:
        queries.append(rng.choice(bands[3] or bands[2]))
    return queries


def document_frequencies(docs):
    df = {}
    for d in docs:
        for t in set(d.split()):
            df[t] = df.get(t, 0) + 1
    return df


def bands_of(docs):
    n = len(docs)
    bands = [[], [], [], []]
    for term, count in sorted(document_frequencies(docs).items()):
        share = count / n
        bands[0 if share >= 0.05 else 1 if share >= 0.01 else 2 if share >= 0.001 else 3].append(term)
    return bands


def pick_or_queries(docs, n_queries, seed):
    """2 to 5 distinct terms mixing frequent and rare words: one frequent
    (>= 1 %), one rare (below 1 %), the others from any band."""
    all_bands = bands_of(docs)
    bands = [b for b in all_bands if b]
    frequent = [t for b in all_bands[:2] for t in b] or bands[0]
    rare = [t for b in all_bands[2:] for t in b] or bands[-1]
    rng = random.Random(seed)
    queries = []
    while len(queries) < n_queries:
        terms = {rng.choice(frequent), rng.choice(rare)}
        want = rng.randint(2, 5)
        while len(terms) < want:
            terms.add(rng.choice(rng.choice(bands)))
        queries.append(" ".join(sorted(terms)))
    describe_mix(all_bands, queries)
    return queries


def describe_mix(bands, queries):
    """Notes how the query terms spread over the bands: how much a pruned
    walk can skip depends on it more than on anything else."""
    band_of = {t: i for i, b in enumerate(bands) for t in b}
    counts = [0, 0, 0, 0]
    for q in queries:
        for t in q.split():
            counts[band_of[t]] += 1
    names = (">= 5 %", "1 to 5 %", "0.1 to 1 %", "below 0.1 %")
    spread = ", ".join(f"{name} {count}" for name, count in zip(names, counts))
    note(f"OR queries to come, {len(queries)}: their terms by share of documents: {spread}")


def pick_and_queries(docs, n_queries, seed):
    """2 or 3 distinct terms from the bands at or above 0.1 % of documents."""
    bands = bands_of(docs)
    pools = [b for b in bands[:3] if b]
    rng = random.Random(seed)
    queries = []
    while len(queries) < n_queries:
        terms = set()
        want = rng.randint(2, 3)
        while len(terms) < want:
            terms.add(rng.choice(rng.choice(pools)))
        queries.append(" ".join(sorted(terms)))
    return queries


def pick_phrase_runs(docs, n_queries, n_words, seed):
    """`n_words` distinct adjacent words of a random document, all from the
    bands at or above 0.1 % of documents."""
    bands = bands_of(docs)
    common = {t for b in bands[:3] for t in b}
    rng = random.Random(seed)
    runs = []
    for _ in range(100 * n_queries):
        if len(runs) == n_queries:
            break
        words = rng.choice(docs).split()
        starts = [i for i in range(len(words) - n_words + 1)
                  if len(set(words[i:i + n_words])) == n_words and common.issuperset(words[i:i + n_words])]
        if starts:
            runs.append(words[rng.choice(starts):][:n_words])
    return runs


def phrase_text(words, slop):
    return f'"{" ".join(words)}"' + (f"~{slop}" if slop else "")


def fts5_phrase(words, slop):
    if slop == 0:
        return f'"{" ".join(words)}"'
    return "NEAR(" + " ".join(f'"{w}"' for w in words) + f", {slop})"


def long_documents(glosses, n_docs, seed):
    """The documents and, for each, the glosses it strings together."""
    rng = random.Random(seed)
    positions = range(len(glosses))
    composition = [rng.choices(positions, k=rng.randint(8, 64)) for _ in range(n_docs)]
    return [" ".join(glosses[g] for g in c) for c in composition], composition


def fts5_expression(query, mode):
    joiner = " AND " if mode == "and" else " OR "
    return joiner.join(f'"{t}"' for t in query.split())


def run_engine(driver, corpus_path, query_path, mode):
    flag = [] if mode == "term" else [f"--{mode}"]
    out = subprocess.run(["taskset", "-c", str(CPU), driver, *flag, corpus_path, query_path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"tessary_search failed:\n{out.stderr}{out.stdout[-2000:]}")
    pruned_us = 0.0
    summary = []
    hits = []
    for line in out.stdout.splitlines():
        if line.startswith("q "):
            fields = line.split()
            pruned_us += float(fields[3])
            pairs = [] if fields[6] == "-" else [p.split(":") for p in fields[6].split(",")]
            hits.append([(int(doc), float(score)) for doc, score in pairs])
        elif line.startswith("#"):
            summary.append(line)
    return pruned_us, summary, hits


class Peers:
    """The peers' indexes of one corpus, built once and queried per mode."""

    def __init__(self, docs, bases=None, composition=None):
        self.docs = docs
        # For the reference scorer: the texts the documents are made of.
        self.bases = docs if bases is None else bases
        self.composition = composition
        self.reference = None
        self.fts5 = None
        self.bm25s = None
        self.xapian = None
        self.corpus_written = False


def fts5_of(peers):
    if peers.fts5 is None:
        con = sqlite3.connect(":memory:")
        con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
        con.executemany("INSERT INTO t(body) VALUES (?)", ((d,) for d in peers.docs))
        con.commit()
        peers.fts5 = con
    return peers.fts5


def run_fts5(peers, queries, mode):
    return time_fts5(fts5_of(peers), [fts5_expression(q, mode) for q in queries])


def time_fts5(con, expressions):
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"
    for e in expressions:  # warm-up
        con.execute(sql, (e,)).fetchall()
    start = time.perf_counter()
    for e in expressions:
        con.execute(sql, (e,)).fetchall()
    return len(expressions) / (time.perf_counter() - start)


def run_bm25s(peers, queries):
    try:
        import bm25s
    except ImportError:
        note("bm25s not installed: its comparison is skipped")
        return None
    if peers.bm25s is None:
        peers.bm25s = bm25s.BM25(k1=1.2, b=0.75)
        peers.bm25s.index([d.split() for d in peers.docs], show_progress=False)
    retriever = peers.bm25s
    batch = [q.split() for q in queries]
    retriever.retrieve(batch, k=K, show_progress=False, n_threads=1)  # warm-up
    start = time.perf_counter()
    retriever.retrieve(batch, k=K, show_progress=False, n_threads=1)
    return len(queries) / (time.perf_counter() - start)


def run_xapian(peers, queries, mode):
    try:
        import xapian
    except ImportError:
        note("  Xapian  skipped (not importable)")
        return None
    if peers.xapian is None:
        peers.xapian = xapian_bm25(peers.docs)
    enquire = peers.xapian
    if mode == "phrase":
        # A window spans the words and the slop; OP_PHRASE keeps their order.
        built = [xapian.Query(xapian.Query.OP_PHRASE if slop == 0 else xapian.Query.OP_NEAR, words,
                              len(words) + slop) for words, slop in queries]
    else:
        op = xapian.Query.OP_AND if mode == "and" else xapian.Query.OP_OR
        built = [xapian.Query(op, q.split()) for q in queries]
    for q in built:
        enquire.set_query(q)
        enquire.get_mset(0, K)
    start = time.perf_counter()
    for q in built:
        enquire.set_query(q)
        enquire.get_mset(0, K)
    return len(queries) / (time.perf_counter() - start)


def check_reference(peers, queries, mode, hits):
    try:
        import numpy  # noqa: F401
        from text_bm25_reference import Bm25Reference, compare_top
    except ImportError:
        note("  NumPy BM25 reference skipped (NumPy not installed)")
        return
    if peers.reference is None:
        peers.reference = Bm25Reference(peers.bases, peers.composition)
    outcome = {"identical": 0, "ties": 0}
    differing = []
    for query, engine in zip(queries, hits):
        scores, top = peers.reference.search(query.split(), mode)
        verdict = compare_top(engine, scores, top, exact=mode == "term")
        if verdict in outcome:
            outcome[verdict] += 1
        else:
            differing.append(f"{query!r}: {verdict}")
    note(f"  NumPy BM25 reference: top-{K} identical for {outcome['identical']} of {len(queries)} queries, "
         f"equal up to score ties for {outcome['ties']}, differing for {len(differing)}  [target: 0 differing]")
    for line in differing[:3]:
        note(f"    {line}")


# Per mode: the QPS targets against each peer (None: reported without one).
TARGETS = {
    "term": {"FTS5": 2.0, "bm25s": 1.0, "Xapian": 1.0},
    "or": {"FTS5": 3.0, "bm25s": 2.0, "Xapian": 1.0},
    "and": {"FTS5": 2.0, "Xapian": None},
    "phrase": {"FTS5": 2.0, "Xapian": 1.0},
}
DESCRIPTION = {"term": "single-term", "or": "OR (2-5 terms)", "and": "AND (2-3 terms)"}


def write_inputs(name, peers, lines, mode, workdir):
    """The paths of the corpus file (written on first use) and the query file."""
    corpus_path = os.path.join(workdir, f"{name}.corpus")
    query_path = os.path.join(workdir, f"{name}.{mode}.queries")
    if not peers.corpus_written:  # a file left by an earlier run may hold another corpus
        with open(corpus_path, "w") as f:
            f.write("\n".join(peers.docs) + "\n")
        peers.corpus_written = True
    with open(query_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return corpus_path, query_path


def report_ratios(engine_qps, ratios, targets):
    note(f"  engine {engine_qps:10.0f} QPS")
    for peer, qps in ratios.items():
        if not qps:
            continue
        target = targets[peer]
        aim = f"[target >= {target}x]" if target else "[reported]"
        note(f"  {peer:7s} {qps:10.0f} QPS   engine / {peer}: {engine_qps / qps:6.2f}x  {aim}")


def compare(name, peers, queries, mode, driver, workdir):
    docs = peers.docs
    corpus_path, query_path = write_inputs(name, peers, queries, mode, workdir)
    note(f"\n{name}: {len(docs)} documents, {len(queries)} {DESCRIPTION[mode]} top-{K} queries")
    pruned_us, summary, hits = run_engine(driver, corpus_path, query_path, mode)
    engine_qps = len(queries) / (pruned_us / 1e6)
    for line in summary:
        aim = "  [target >= 3x]" if mode == "or" and name == "long" and "queries: median" in line else ""
        note("  engine " + line[2:] + aim)
    check_reference(peers, queries, mode, hits)
    targets = TARGETS[mode]
    ratios = {"FTS5": run_fts5(peers, queries, mode)}
    if "bm25s" in targets:
        ratios["bm25s"] = run_bm25s(peers, queries)
    ratios["Xapian"] = run_xapian(peers, queries, mode)
    report_ratios(engine_qps, ratios, targets)


PHRASE_ROWS = ((2, 0), (2, 2), (3, 0), (3, 2))


def compare_phrases(name, peers, n_per_row, driver, workdir):
    """The four phrase rows through one engine run (one index with positions),
    each row then timed and compared on its own."""
    runs = {n: pick_phrase_runs(peers.docs, n_per_row, n, 38) for n in (2, 3)}
    rows = [(n, slop, runs[n]) for n, slop in PHRASE_ROWS]
    lines = [phrase_text(words, slop) for _, slop, row in rows for words in row]
    corpus_path, query_path = write_inputs(name, peers, lines, "phrase", workdir)
    note(f"\n{name}: {len(peers.docs)} documents, phrase top-{K} queries, {n_per_row} per row")
    out = subprocess.run(["taskset", "-c", str(CPU), driver, "--phrase", corpus_path, query_path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"tessary_search failed:\n{out.stderr}{out.stdout[-2000:]}")
    times = [float(line.split()[3]) for line in out.stdout.splitlines() if line.startswith("q ")]
    for line in out.stdout.splitlines():
        if line.startswith("#"):
            note("  engine " + line[2:])
    con = fts5_of(peers)
    first = 0
    for n, slop, row in rows:
        engine_qps = len(row) / (sum(times[first:first + len(row)]) / 1e6)
        first += len(row)
        note(f" {n} words, slop {slop}: {len(row)} phrases, e.g. {phrase_text(row[0], slop)} "
             f"(FTS5 {fts5_phrase(row[0], slop)})")
        ratios = {"FTS5": time_fts5(con, [fts5_phrase(words, slop) for words in row]),
                  "Xapian": run_xapian(peers, [(words, slop) for words in row], "phrase")}
        report_ratios(engine_qps, ratios, TARGETS["phrase"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", help=f"the driver program (default: {DEFAULT_DRIVER}, else the one "
                        "a test build makes beside the quorvex module on the path)")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--long-docs", type=int, default=200_000,
                        help="long documents built from the glosses (default 200,000)")
    parser.add_argument("--long-phrases", type=int, default=100,
                        help="phrases per row on the long documents (default 100)")
    args = parser.parse_args()
    if args.driver is None:
        args.driver = find_driver(DEFAULT_DRIVER, DRIVER_IN_TREE)
    if not os.path.exists(args.driver):
        if args.smoke:
            note(f"{args.driver} not built: nothing to run")
            return
        sys.exit(f"{args.driver} not found: build with -DQUORVEX_BUILD_BENCH=ON")
    note("The machine is shared: figures are indicative; every program runs pinned to one CPU.")
    workdir = os.path.join("build", "bench-text")
    os.makedirs(workdir, exist_ok=True)
    n_queries = 100 if args.smoke else 1000
    # A smoke run on a machine without the glosses uses a stand-in corpus.
    glosses = wordnet_glosses(args.smoke) or synthetic_corpus(5000, 5)
    long_docs, long_composition = long_documents(glosses, 500 if args.smoke else args.long_docs, 36)
    long_bases = glosses
    if args.smoke:
        glosses = glosses[:5000]
    wordnet = Peers(glosses)
    compare("wordnet", wordnet, pick_queries(glosses, n_queries, 7), "term", args.driver, workdir)
    zipf = Peers(zipf_corpus(20_000 if args.smoke else 1_000_000, 50_000, 28))
    compare("zipf", zipf, pick_queries(zipf.docs, n_queries, 7), "term", args.driver, workdir)
    del zipf
    n_boolean = 100 if args.smoke else 500
    n_phrases = 50 if args.smoke else 250
    n_long_phrases = 20 if args.smoke else args.long_phrases
    for name, peers in (("wordnet", wordnet), ("long", Peers(long_docs, long_bases, long_composition))):
        compare(name, peers, pick_or_queries(peers.docs, n_boolean, 11), "or", args.driver, workdir)
        compare(name, peers, pick_and_queries(peers.docs, n_boolean, 13), "and", args.driver, workdir)
        compare_phrases(name, peers, n_phrases if name == "wordnet" else n_long_phrases, args.driver, workdir)
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
