"""Graph edges through the Python module against sqlite3 and a plain-Python BFS.

One run on one power-law graph (100,000 ids, 1,000,000 typed edges; sources
and targets both drawn with probability falling as rank^-0.8, fixed seed):

  - bulk insert: `add_edges` of every edge in one call against sqlite3
    `executemany` in one transaction (journal in WAL mode, synchronous=FULL,
    an index on source and one on target), both durable when they return;
  - single insert: `add_edge` (one synced log entry each) against one INSERT
    committed per edge;
  - `traverse` to depth 3 from the hub (the id with most outgoing edges)
    and `shortest_path` (max_depth 4) between 1,000 random pairs, against a
    recursive CTE in sqlite3 (on a sample of the pairs: it is slow) and a
    breadth-first search over a Python dict of lists;
  - bytes per edge on disk after a flush (storage file and log) against the
    sqlite3 database file.
Then the ratios against the targets (>= 1.0x sqlite3 for the inserts,
>= 3x both peers for traversal and paths).

Run:   PYTHONPATH=build/release/python .venv/bin/python bench/graph_peers.py
Smoke: ... bench/graph_peers.py --smoke   (small sizes, asserts no target)
"""

import argparse
import os
import random
import sqlite3
import sys
import tempfile
import time
from collections import deque

import numpy as np

import quorvex

DEPTH = 3
PATH_DEPTH = 4
EXPONENT = 0.8


def note(text):
    print(text)
    sys.stdout.flush()


def power_law_ids(rng, n_ids, count):
    weights = 1.0 / np.power(np.arange(1, n_ids + 1, dtype=np.float64), EXPONENT)
    weights /= weights.sum()
    return rng.choice(n_ids, size=count, p=weights)


def make_graph(n_ids, n_edges, seed):
    rng = np.random.default_rng(seed)
    src = power_law_ids(rng, n_ids, n_edges)
    # Targets rank the ids in another order, so hubs of one side are not
    # the hubs of the other.
    dst = rng.permutation(n_ids)[power_law_ids(rng, n_ids, n_edges)]
    types = rng.integers(0, 4, size=n_edges)
    names = [f"n{i}" for i in range(n_ids)]
    type_names = ["cites", "links", "parent", "related"]
    seen = set()
    edges = []
    for s, d, t in zip(src.tolist(), dst.tolist(), types.tolist()):
        key = (s, d, t)
        if key in seen:
            continue
        seen.add(key)
        edges.append((names[s], names[d], type_names[t], 1.0))
    return names, edges


def dir_bytes(paths):
    total = 0
    for p in paths:
        if os.path.isfile(p):
            total += os.path.getsize(p)
        elif os.path.isdir(p):
            for root, _, files in os.walk(p):
                total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


# ---------------------------------------------------------------- quorvex


def quorvex_bulk(path, edges):
    db = quorvex.open(path, dimensions=4)
    dicts = [{"from_id": s, "to_id": d, "edge_type": t, "weight": w} for s, d, t, w in edges]
    start = time.perf_counter()
    added = db.add_edges(dicts)
    elapsed = time.perf_counter() - start
    assert added == len(edges), (added, len(edges))
    return db, len(edges) / elapsed


def quorvex_single(path, edges):
    db = quorvex.open(path, dimensions=4)
    start = time.perf_counter()
    for s, d, t, w in edges:
        db.add_edge(s, d, t, w)
    return len(edges) / (time.perf_counter() - start)


# ---------------------------------------------------------------- sqlite3


def sqlite_open(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT, weight REAL, metadata TEXT,"
                " PRIMARY KEY (src, dst, type)) WITHOUT ROWID")
    con.execute("CREATE INDEX edges_dst ON edges (dst)")
    return con


def sqlite_bulk(path, edges):
    con = sqlite_open(path)
    start = time.perf_counter()
    con.execute("BEGIN")
    con.executemany("INSERT OR REPLACE INTO edges VALUES (?, ?, ?, ?, NULL)", edges)
    con.execute("COMMIT")
    return con, len(edges) / (time.perf_counter() - start)


def sqlite_single(path, edges):
    con = sqlite_open(path)
    start = time.perf_counter()
    for e in edges:
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO edges VALUES (?, ?, ?, ?, NULL)", e)
        con.execute("COMMIT")
    rate = len(edges) / (time.perf_counter() - start)
    con.close()
    return rate


TRAVERSE_CTE = """
WITH RECURSIVE reach(id, depth) AS (
  SELECT ?, 0
  UNION
  SELECT e.dst, reach.depth + 1 FROM reach JOIN edges e ON e.src = reach.id WHERE reach.depth < ?
)
SELECT COUNT(DISTINCT id) - 1 FROM reach
"""

PATH_CTE = """
WITH RECURSIVE reach(id, depth) AS (
  SELECT ?, 0
  UNION
  SELECT e.dst, reach.depth + 1 FROM reach JOIN edges e ON e.src = reach.id WHERE reach.depth < ?
)
SELECT MIN(depth) FROM reach WHERE id = ?
"""


# ---------------------------------------------------------------- Python BFS


def python_adjacency(edges):
    out = {}
    for s, d, _, _ in edges:
        out.setdefault(s, []).append(d)
    return out


def python_traverse(adj, start, depth):
    seen = {start}
    order = []
    queue = deque([(start, 0)])
    while queue:
        node, d = queue.popleft()
        if d >= depth:
            continue
        for n in adj.get(node, ()):
            if n not in seen:
                seen.add(n)
                order.append(n)
                queue.append((n, d + 1))
    return order


def python_shortest_path(adj, a, b, depth):
    if a == b:
        return [a]
    prev = {a: None}
    queue = deque([(a, 0)])
    while queue:
        node, d = queue.popleft()
        if d >= depth:
            continue
        for n in adj.get(node, ()):
            if n in prev:
                continue
            prev[n] = node
            if n == b:
                path = [b]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return path[::-1]
            queue.append((n, d + 1))
    return None


def timed(fn, repeats=1):
    start = time.perf_counter()
    for _ in range(repeats):
        result = fn()
    return (time.perf_counter() - start) / repeats, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    n_ids, n_edges, n_single, n_pairs, n_cte = (100_000, 1_000_000, 2_000, 1_000, 20)
    if args.smoke:
        n_ids, n_edges, n_single, n_pairs, n_cte = (500, 3_000, 50, 20, 3)

    names, edges = make_graph(n_ids, n_edges, seed=7)
    note(f"graph: {n_ids} ids, {len(edges)} distinct edges")
    rng = random.Random(11)
    pairs = [(rng.choice(names), rng.choice(names)) for _ in range(n_pairs)]
    out_degree = {}
    for s, _, _, _ in edges:
        out_degree[s] = out_degree.get(s, 0) + 1
    hub = max(out_degree, key=out_degree.get)
    single = edges[:n_single]

    with tempfile.TemporaryDirectory() as tmp:
        db, q_bulk = quorvex_bulk(os.path.join(tmp, "bulk"), edges)
        con, s_bulk = sqlite_bulk(os.path.join(tmp, "bulk.sqlite"), edges)
        note(f"bulk insert   quorvex {q_bulk:12,.0f} edges/s   sqlite3 {s_bulk:12,.0f} edges/s")

        q_single = quorvex_single(os.path.join(tmp, "single"), single)
        s_single = sqlite_single(os.path.join(tmp, "single.sqlite"), single)
        note(f"single insert quorvex {q_single:12,.0f} edges/s   sqlite3 {s_single:12,.0f} edges/s")

        adj = python_adjacency(edges)
        q_trav, q_reached = timed(lambda: db.traverse(hub, "outgoing", DEPTH), 3)
        p_trav, p_reached = timed(lambda: python_traverse(adj, hub, DEPTH), 3)
        s_trav, s_reached = timed(lambda: con.execute(TRAVERSE_CTE, (hub, DEPTH)).fetchone()[0])
        assert q_reached == p_reached, "traversal order differs from the reference BFS"
        assert s_reached == len(q_reached), (s_reached, len(q_reached))
        note(f"traverse depth {DEPTH} from the hub ({len(q_reached)} ids): quorvex {q_trav * 1e3:9.2f} ms"
             f"   python BFS {p_trav * 1e3:9.2f} ms   sqlite3 CTE {s_trav * 1e3:9.2f} ms")

        q_path, q_answers = timed(
            lambda: [db.shortest_path(a, b, "outgoing", PATH_DEPTH) for a, b in pairs])
        p_path, p_answers = timed(lambda: [python_shortest_path(adj, a, b, PATH_DEPTH) for a, b in pairs])
        assert [None if x is None else len(x) for x in q_answers] == \
               [None if x is None else len(x) for x in p_answers]
        sample = pairs[:n_cte]
        s_path, s_answers = timed(lambda: [con.execute(PATH_CTE, (a, PATH_DEPTH, b)).fetchone()[0]
                                           for a, b in sample])
        for answer, q in zip(s_answers, q_answers):
            assert (answer is None) == (q is None) and (q is None or answer == len(q) - 1)
        q_per, p_per, s_per = q_path / len(pairs), p_path / len(pairs), s_path / len(sample)
        found = sum(x is not None for x in q_answers)
        note(f"shortest_path max_depth {PATH_DEPTH} ({found}/{len(pairs)} found): quorvex {q_per * 1e6:9.1f} us"
             f"   python BFS {p_per * 1e6:9.1f} us   sqlite3 CTE {s_per * 1e6:9.1f} us ({len(sample)} pairs)")

        db.flush()
        q_bytes = dir_bytes([os.path.join(tmp, "bulk.vask"), os.path.join(tmp, "bulk.vask.wal"),
                             os.path.join(tmp, "bulk.wal")]) / len(edges)
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()
        s_bytes = dir_bytes([os.path.join(tmp, "bulk.sqlite")]) / len(edges)
        note(f"bytes per edge on disk: quorvex {q_bytes:.1f}   sqlite3 {s_bytes:.1f}")

    note("")
    note("ratios (quorvex against each peer; target in brackets):")
    note(f"  add_edges bulk / sqlite3 executemany   {q_bulk / s_bulk:6.2f}x  [>= 1.0x]")
    note(f"  add_edge single / sqlite3 INSERT       {q_single / s_single:6.2f}x  [>= 1.0x]")
    note(f"  traverse vs python BFS                 {p_trav / q_trav:6.2f}x  [>= 3x]")
    note(f"  traverse vs sqlite3 CTE                {s_trav / q_trav:6.2f}x  [>= 3x]")
    note(f"  shortest_path vs python BFS            {p_per / q_per:6.2f}x  [>= 3x]")
    note(f"  shortest_path vs sqlite3 CTE           {s_per / q_per:6.2f}x  [>= 3x]")
    note(f"  bytes per edge quorvex / sqlite3       {q_bytes / s_bytes:6.2f}")


if __name__ == "__main__":
    main()
