"""Record writes and reads through the Python module against sqlite3.

One run over the same records (string id, 128-d float32 vector, 5-key JSON
metadata) in both systems:
  - durable single writes: quorvex `set` (one synced log entry each) against
    sqlite3 in WAL mode with synchronous=FULL, one committed INSERT per record;
  - reads over 100,000 records: `get` by id, `get_batch` of 1,000 ids and
    `items`, against sqlite3 primary-key reads that decode the same JSON
    metadata and vector blob into Python objects.
Prints records per second for each side and the ratio quorvex / sqlite3.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/python_records.py
"""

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
SINGLE_WRITES = 2000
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


def bench_single_writes(folder, records):
    db = quorvex.open(os.path.join(folder, "writes"), dimensions=DIM)
    start = time.perf_counter()
    for rid, vector, metadata in records:
        db.set(rid, vector, metadata)
    q = rate(len(records), time.perf_counter() - start)
    db.close()

    conn = open_sqlite(os.path.join(folder, "writes.sqlite"))
    prepared = [(rid, *sqlite_row(v, m)) for rid, v, m in records]
    start = time.perf_counter()
    for row in prepared:
        conn.execute("BEGIN")
        conn.execute("INSERT INTO records VALUES (?, ?, ?)", row)
        conn.execute("COMMIT")
    s = rate(len(records), time.perf_counter() - start)
    conn.close()
    return q, s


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
    rng = random.Random(42)
    with tempfile.TemporaryDirectory() as folder:
        q, s = bench_single_writes(folder, make_records(SINGLE_WRITES, rng))
        print(f"durable single set: quorvex {q:,.0f}/s  sqlite3 {s:,.0f}/s  ratio {q / s:.2f}x"
              "  (target >= 1.0x)")
        for name, (q, s) in bench_reads(folder, make_records(READ_RECORDS, rng), rng).items():
            print(f"{name:>18}: quorvex {q:,.0f} records/s  sqlite3 {s:,.0f} records/s  "
                  f"ratio {q / s:.2f}x  (target >= 2.0x)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
