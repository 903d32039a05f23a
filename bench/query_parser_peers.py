"""Query parsing: the text engine's query parser against SQLite FTS5.

One run, fixed seed, every program pinned to one CPU:

  - corpus: the WordNet glosses of Debian's `wordnet-base` (about 117,000
    short definitions; installed with apt when missing), document id = line;
  - queries: 10,000 drawn from the glosses (seed 32): 1 to 5 consecutive
    words of a random gloss, a quoted phrase of 2 or 3 of them in one query of
    five, a "+" on a word in one of six, a "-" on a later word in one of ten,
    and one query in fifty an `id:` lookup;
  - the engine: bench/tessary_query_parser (built with QUORVEX_BUILD_BENCH)
    indexes the glosses under the text index's schema, times parsing and
    converting the queries against searching the parsed queries top 10
    (target: parsing <= 0.05x the search time), then parse + convert +
    search per query;
  - peer: SQLite FTS5 from the standard library, the same queries translated
    to its syntax, each prepared and run (`... MATCH ? ORDER BY bm25(t)
    LIMIT 10`); target: the engine's parse + convert + search >= 3x its QPS.

Run:   scripts/run queryparser
       (or: python bench/query_parser_peers.py --driver build/bench/bench_tessary_query_parser/tessary_query_parser_search)
Smoke: ... --smoke   (1,000 glosses and queries, asserts no target)
"""

import argparse
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

CPU = 0
if hasattr(os, "sched_setaffinity"):
    CPU = sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, [CPU])

WORDNET = "/usr/share/wordnet"
TOKEN = re.compile(r"[a-z0-9]+")


def wordnet_glosses():
    if not os.path.exists(f"{WORDNET}/data.noun"):
        subprocess.run(["sudo", "apt-get", "install", "-y", "wordnet-base"], check=True)
    glosses = []
    for part in ("noun", "verb", "adj", "adv"):
        with open(f"{WORDNET}/data.{part}", encoding="latin-1") as f:
            for line in f:
                if line.startswith("  "):
                    continue
                bar = line.find(" | ")
                if bar >= 0:
                    glosses.append(line[bar + 3:].rstrip("\n").replace("\n", " "))
    return glosses


def make_queries(glosses, n, seed):
    """(engine query text, FTS5 expression) pairs."""
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        if rng.random() < 0.02:
            doc = rng.randrange(len(glosses))
            out.append((f"id:{doc}", f'id : "{doc}"'))
            continue
        words = TOKEN.findall(rng.choice(glosses).lower())
        if not words:
            continue
        start = rng.randrange(len(words))
        words = words[start:start + rng.randint(1, 5)]
        items = [[w] for w in words]  # each item: its words (several for a phrase)
        if len(words) >= 2 and rng.random() < 0.2:
            size = min(len(words), rng.randint(2, 3))
            at = rng.randrange(len(words) - size + 1)
            items = [[w] for w in words[:at]] + [words[at:at + size]] + [[w] for w in words[at + size:]]
        occurs = ["" for _ in items]
        if rng.random() < 1 / 6:
            occurs[rng.randrange(len(items))] = "+"
        if len(items) >= 2 and rng.random() < 0.1:
            occurs[rng.randrange(1, len(items))] = "-"
        if all(o == "-" for o in occurs):
            continue
        engine = " ".join(o + (f'"{" ".join(i)}"' if len(i) > 1 else i[0]) for o, i in zip(occurs, items))
        out.append((engine, fts5_expression(items, occurs)))
    return out


def fts5_expression(items, occurs):
    """Musts joined by AND (else the optional items by OR), then NOT each exclusion."""
    quoted = ['"' + " ".join(i) + '"' for i in items]
    must = [q for q, o in zip(quoted, occurs) if o == "+"]
    should = [q for q, o in zip(quoted, occurs) if o == ""]
    excluded = [q for q, o in zip(quoted, occurs) if o == "-"]
    expr = " AND ".join(must) if must else " OR ".join(should)
    expr = f"text : ({expr})"
    for q in excluded:
        expr = f"({expr}) NOT {q}"
    return expr


def run_engine(driver, corpus_path, query_path):
    out = subprocess.run(["taskset", "-c", str(CPU), driver, corpus_path, query_path], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"tessary_query_parser_search failed:\n{out.stderr}{out.stdout[-2000:]}")
    qps = None
    for line in out.stdout.splitlines():
        if line.startswith("#"):
            print(line, flush=True)
        elif line.startswith("qps "):
            qps = float(line.split()[1])
    return qps


def run_fts5(glosses, expressions):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(id, text)")
    con.executemany("INSERT INTO t(id, text) VALUES (?, ?)", ((str(i), g) for i, g in enumerate(glosses)))
    con.commit()
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"
    for e in expressions[:500]:  # warm-up
        con.execute(sql, (e,)).fetchall()
    start = time.perf_counter()
    for e in expressions:
        con.execute(sql, (e,)).fetchall()
    return len(expressions) / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver",
                        default="build/bench/bench_tessary_query_parser/tessary_query_parser_search")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    glosses = wordnet_glosses()
    n_queries = 10_000
    if args.smoke:
        glosses = glosses[:1000]
        n_queries = 1000
    queries = make_queries(glosses, n_queries, seed=32)
    with tempfile.TemporaryDirectory() as workdir:
        corpus_path = os.path.join(workdir, "corpus.txt")
        query_path = os.path.join(workdir, "queries.txt")
        with open(corpus_path, "w") as f:
            f.writelines(g + "\n" for g in glosses)
        with open(query_path, "w") as f:
            f.writelines(q + "\n" for q, _ in queries)
        print(f"{len(glosses)} glosses, {len(queries)} queries, e.g. {[q for q, _ in queries[:6]]}", flush=True)
        engine_qps = run_engine(args.driver, corpus_path, query_path)
    fts5_qps = run_fts5(glosses, [e for _, e in queries])
    print(f"SQLite FTS5 prepare + run: {fts5_qps:.0f} queries per second")
    print(f"engine parse + convert + search / FTS5 = {engine_qps / fts5_qps:.2f}x [target >= 3x]")


if __name__ == "__main__":
    main()
