"""Record writes and reads through the Python module against sqlite3.

One run over the same records (string id, 128-d float32 vector, JSON
metadata) in both systems:
  - durable single writes (3-key metadata): quorvex `set` (one synced log
    entry each) against sqlite3 in WAL mode with synchronous=FULL, one
    committed INSERT per record, in short alternating rounds (the side that
    goes first alternates too), so that a shared disk that speeds up or
    slows down during the run favours neither; rates and ratio over the
    total time of each side;
  - reads over 100,000 records (5-key metadata): `get` by id, `get_batch` of 1,000 ids and
    `items`, against sqlite3 primary-key reads that decode the same JSON
    metadata and vector blob into Python objects.
Prints records per second for each side and the ratio quorvex / sqlite3.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/python_records.py
(--only writes or --only reads runs one part; --rounds sets the number of
alternating rounds of durable writes.)
"""

import argparse
import array
import json
import os
import random
import sqlite3
import sys
import tempfile
import time

import quorvex

DIM = 128
SINGLE_ROUNDS = 200
SINGLE_PER_ROUND = 10
READ_RECORDS = 100_000
GETS = 20_000
BATCH = 1000
BATCHES = 20


def make_records(n, rng):
    records = []
    for i in range(n):
        vector = [rng.random() for _ in range(DIM)]
        metadata = {
            "category": rng.choice(["a", "b", "c", "d"]),
            "price": rng.randint(1, 1000),
            "score": rng.random(),
            "active": rng.random() < 0.5,
            "title": f"record number {i}",
        }
        records.append((f"id{i:07d}", vector, metadata))
    return records


def make_single_records(n, rng):
    records = []
    for i in range(n):
        vector = [rng.random() for _ in range(DIM)]
        metadata = {"category": rng.choice(["a", "b", "c", "d"]), "price": rng.randint(1, 1000),
                    "active": rng.random() < 0.5}
        records.append((f"w{i:07d}", vector, metadata))
    return records


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def open_sqlite(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE records (id TEXT PRIMARY KEY, vector BLOB, metadata TEXT)")
    return conn


def sqlite_row(vector, metadata):
    return array.array("f", vector).tobytes(), json.dumps(metadata)


def sqlite_decode(row):
    rid, blob, meta = row
    vector = array.array("f")
    vector.frombytes(blob)
    return {"id": rid, "vector": vector.tolist(), "metadata": json.loads(meta)}


def bench_single_writes(folder, records, rounds_count):
    """Seconds of both sides per round, each side writing the same records."""
    db = quorvex.open(os.path.join(folder, "writes"), dimensions=DIM)
    conn = open_sqlite(os.path.join(folder, "writes.sqlite"))
    prepared = [(rid, *sqlite_row(v, m)) for rid, v, m in records]

    def quorvex_round(chunk):
        start = time.perf_counter()
        for rid, vector, metadata in chunk:
            db.set(rid, vector, metadata)
        return time.perf_counter() - start

    def sqlite_round(chunk):
        start = time.perf_counter()
        for row in chunk:
            conn.execute("BEGIN")
            conn.execute("INSERT INTO records VALUES (?, ?, ?)", row)
            conn.execute("COMMIT")
        return time.perf_counter() - start

    rounds = []
    for r in range(rounds_count):
        lo, hi = r * SINGLE_PER_ROUND, (r + 1) * SINGLE_PER_ROUND
        if r % 2 == 0:
            q = quorvex_round(records[lo:hi])
            s = sqlite_round(prepared[lo:hi])
        else:
            s = sqlite_round(prepared[lo:hi])
            q = quorvex_round(records[lo:hi])
        rounds.append((q, s))
    db.close()
    conn.close()
    return rounds


def bench_reads(folder, records, rng):
    db = quorvex.open(os.path.join(folder, "reads"), dimensions=DIM)
    ids = [r[0] for r in records]
    db.set(ids=ids, vectors=[r[1] for r in records], metadatas=[r[2] for r in records])
    db.flush()
    conn = open_sqlite(os.path.join(folder, "reads.sqlite"))
    conn.execute("BEGIN")
    conn.executemany(
        "INSERT INTO records VALUES (?, ?, ?)", [(rid, *sqlite_row(v, m)) for rid, v, m in records]
    )
    conn.execute("COMMIT")

    lookups = [rng.choice(ids) for _ in range(GETS)]
    batches = [rng.sample(ids, BATCH) for _ in range(BATCHES)]
    results = {}

    start = time.perf_counter()
    for rid in lookups:
        db.get(rid)
    q = rate(GETS, time.perf_counter() - start)
    start = time.perf_counter()
    for rid in lookups:
        sqlite_decode(conn.execute("SELECT * FROM records WHERE id = ?", (rid,)).fetchone())
    results["get"] = (q, rate(GETS, time.perf_counter() - start))

    start = time.perf_counter()
    for batch in batches:
        db.get_batch(batch)
    q = rate(BATCH * BATCHES, time.perf_counter() - start)
    placeholders = ",".join("?" * BATCH)
    start = time.perf_counter()
    for batch in batches:
        rows = conn.execute(f"SELECT * FROM records WHERE id IN ({placeholders})", batch)
        by_id = {row[0]: sqlite_decode(row) for row in rows}
        [by_id.get(rid) for rid in batch]
    results["get_batch"] = (q, rate(BATCH * BATCHES, time.perf_counter() - start))

    start = time.perf_counter()
    everything = db.items()
    q = rate(len(everything), time.perf_counter() - start)
    start = time.perf_counter()
    everything = [sqlite_decode(row) for row in conn.execute("SELECT * FROM records ORDER BY rowid")]
    results["items"] = (q, rate(len(everything), time.perf_counter() - start))

    db.close()
    conn.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=["writes", "reads"], help="run only this part")
    parser.add_argument("--rounds", type=int, default=SINGLE_ROUNDS,
                        help=f"alternating rounds of {SINGLE_PER_ROUND} durable writes (default {SINGLE_ROUNDS})")
    args = parser.parse_args()
    rng = random.Random(42)
    with tempfile.TemporaryDirectory() as folder:
        if args.only != "reads":
            rounds = bench_single_writes(folder, make_single_records(args.rounds * SINGLE_PER_ROUND, rng), args.rounds)
            writes = args.rounds * SINGLE_PER_ROUND
            q = rate(writes, sum(t for t, _ in rounds))
            s = rate(writes, sum(t for _, t in rounds))
            print(f"durable single set ({DIM}-d, 3-key metadata; {args.rounds} alternating rounds of "
                  f"{SINGLE_PER_ROUND}): quorvex {q:,.0f}/s  sqlite3 {s:,.0f}/s  ratio {q / s:.2f}x  (target >= 1.0x)")
        if args.only != "writes":
            for name, (q, s) in bench_reads(folder, make_records(READ_RECORDS, rng), rng).items():
                print(f"{name:>18}: quorvex {q:,.0f} records/s  sqlite3 {s:,.0f} records/s  "
                      f"ratio {q / s:.2f}x  (target >= 2.0x)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
