"""Indexing throughput of the text engine's writer against SQLite FTS5, bm25s and Xapian.

One run, a fixed seed:

  - writes a corpus of short documents (default 1,000,000; an id and 8 to 16
    words drawn with Zipf-like frequencies from a 50,000-word vocabulary) to
    a file, one document a line;
  - the C++ driver (bench/tessary_indexer/writer_bench.cpp) indexes it
    through `IndexWriter` into an on-disk index with 1 worker and 2 workers
    of 50 MB each (the scaling is read at an equal budget per worker), then
    2 workers sharing the text index's 50 MB (reported), the final commit
    included, and prints the fsyncs per commit and the cost of an
    uncontended `add_document` against a bare mutex-and-deque push;
  - SQLite FTS5 (the standard library's sqlite3) loads the same documents in
    one transaction into a file in the same folder;
  - bm25s tokenizes and indexes the texts (its whole index build);
  - Xapian indexes them with a TermGenerator and commits, when `import
    xapian` works; otherwise a note is printed.
Then the ratios against the targets: 2 workers >= 1.5x FTS5's documents per
second, 2 workers >= 1.6x 1 worker on 2 cores, add_document <= 2x the push;
bm25s's and Xapian's ratios are reported.

Pin the whole run to two cores, which the children inherit:
  taskset -c 2,3 build/bench-venv/bin/python bench/text_index_peers.py \
      --driver build/bench/bench_tessary_indexer/tessary_writer_bench
Smoke: ... --docs 20000
"""

import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

VOCABULARY = 50_000
# Workers @ megabytes of budget per worker.
RUNS = ("1@50", "2@50", "2@25")


def note(text):
    print(text)
    sys.stdout.flush()


def make_words():
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = []
    for i in range(VOCABULARY):
        word, n = "", i
        while True:
            word += letters[n % 26]
            n //= 26
            if n == 0:
                break
        words.append(word + "q")
    return words


def write_corpus(path, n_docs, seed):
    rng = random.Random(seed)
    words = make_words()
    weights = [1.0 / (rank + 1) for rank in range(VOCABULARY)]
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    texts = []
    with open(path, "w", encoding="utf-8") as out:
        for i in range(n_docs):
            length = rng.randint(8, 16)
            text = " ".join(rng.choices(words, cum_weights=cumulative, k=length))
            texts.append(text)
            out.write(f"doc{i}\t{text}\n")
    return texts


def run_driver(driver, corpus, folder):
    completed = subprocess.run([driver, corpus, folder, ",".join(RUNS)], check=True, capture_output=True,
                               text=True)
    results = {}
    for line in completed.stdout.splitlines():
        if line.startswith("result "):
            items = dict(item.split("=") for item in line.split()[1:])
            run = items.pop("run", None)
            for key, value in items.items():
                results[f"{key}@{run}" if run else key] = float(value)
        else:
            note("  " + line)
    return results


def time_fts5(texts, folder):
    path = os.path.join(folder, "fts5.db")
    db = sqlite3.connect(path)
    try:
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, text)")
    except sqlite3.OperationalError as error:
        db.close()
        note(f"SQLite FTS5 unavailable ({error}): skipped")
        return None
    start = time.perf_counter()
    with db:
        db.executemany("INSERT INTO docs (id, text) VALUES (?, ?)", ((f"doc{i}", t) for i, t in enumerate(texts)))
    seconds = time.perf_counter() - start
    db.close()
    os.remove(path)
    return len(texts) / seconds


def time_bm25s(texts):
    try:
        import bm25s
    except ImportError:
        note("bm25s not installed: skipped")
        return None
    start = time.perf_counter()
    tokens = bm25s.tokenize(texts, stopwords=None, show_progress=False)
    retriever = bm25s.BM25()
    retriever.index(tokens, show_progress=False)
    return len(texts) / (time.perf_counter() - start)


def time_xapian(texts, folder):
    try:
        import xapian
    except ImportError:
        note("Xapian: `import xapian` failed, so it is not compared")
        return None
    path = os.path.join(folder, "xapian")
    start = time.perf_counter()
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OPEN)
    generator = xapian.TermGenerator()
    for i, text in enumerate(texts):
        doc = xapian.Document()
        generator.set_document(doc)
        generator.index_text(text)
        doc.add_boolean_term(f"Q{i}")
        db.add_document(doc)
    db.commit()
    db.close()
    seconds = time.perf_counter() - start
    shutil.rmtree(path, ignore_errors=True)
    return len(texts) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="path of tessary_writer_bench")
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--folder", default=None, help="parent folder of the indexes (default: a temporary one)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="text_index_peers_", dir=args.folder)
    try:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        note(f"{args.docs} documents, {cores} cores available to this run, folder {folder}")
        corpus = os.path.join(folder, "corpus.tsv")
        texts = write_corpus(corpus, args.docs, seed=20261213)
        note(f"corpus: {os.path.getsize(corpus) / 1e6:.1f} MB")

        note("tessary IndexWriter (C++ driver):")
        results = run_driver(args.driver, corpus, folder)
        ours_1 = results["docs_per_second@1@50"]
        ours_2 = results["docs_per_second@2@50"]
        ours_split = results["docs_per_second@2@25"]
        fts5 = time_fts5(texts, folder)
        bm25 = time_bm25s(texts)
        xap = time_xapian(texts, folder)

        note("")
        note(f"IndexWriter, 1 worker:   {ours_1:12.0f} documents/s")
        note(f"IndexWriter, 2 workers:  {ours_2:12.0f} documents/s  (50 MB each)")
        note(f"IndexWriter, 2 workers:  {ours_split:12.0f} documents/s  (25 MB each: the text index's 50 MB split)")
        for name, value in (("SQLite FTS5", fts5), ("bm25s", bm25), ("Xapian", xap)):
            if value is not None:
                note(f"{name + ':':24s} {value:12.0f} documents/s")
        note("")
        note(f"2 workers / 1 worker:      {ours_2 / ours_1:6.2f}x  [>= 1.6x on 2 cores]  "
             f"(2 x 25 MB: {ours_split / ours_1:.2f}x, reported)")
        if fts5 is not None:
            note(f"2 workers / SQLite FTS5:   {ours_2 / fts5:6.2f}x  [>= 1.5x]")
        if bm25 is not None:
            note(f"2 workers / bm25s:         {ours_2 / bm25:6.2f}x  [reported]")
        if xap is not None:
            note(f"2 workers / Xapian:        {ours_2 / xap:6.2f}x  [reported]")
        add_ns, push_ns = results["add_ns"], results["push_ns"]
        note(f"add_document / deque push: {add_ns / push_ns:6.2f}x  [<= 2x]")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
