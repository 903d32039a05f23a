"""Multi-vector documents through the Python module against NumPy and lancedb.

One run, fixed seeds, every library on the same two CPUs. Documents are 32
unit-length 128-d tokens around a per-document centre (itself near one of
200 topic centres); a query is 32 noisy tokens of one document. MaxSim is the
exact score; with unit tokens it ranks like lancedb's multivector cosine.

  - brute force: 5,000 documents, where a token query with reranking on
    scores every document by MaxSim, against NumPy (one matmul of the query
    with every token, a max per document, a sum); target <= 1.0x NumPy's time
    with the same top-10 apart from ties.
  - rerank: 20,000 documents, where the query runs on the encodings' vector
    index and reranks k * rerank_factor candidates by MaxSim, against the
    NumPy exact scan; target recall@10 >= 0.9 at <= 0.2x its latency. The
    factor grows until the recall target is met (the first factor that meets
    it is the one reported).
  - lancedb multivector search (flat, cosine) on the same 20,000 documents;
    target >= 1.0x its QPS at its recall (exact, 1.0).
  - encoding throughput: documents written per second by `set` (encoding,
    index insert and token storage).
Then the ratios. A peer that is not installed is skipped with a note.

Run:   PYTHONPATH=build/release/python .venv/bin/python bench/multivector.py
Smoke: ... bench/multivector.py --smoke   (small sizes, asserts no target)
"""

import argparse
import os
import sys
import tempfile
import time

THREADS = 2
os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:THREADS])

import numpy as np  # noqa: E402

import quorvex  # noqa: E402

K = 10
TOKENS = 32
DIM = 128
TOPICS = 200


def note(text):
    print(text)
    sys.stdout.flush()


def unit(x):
    return (x / np.linalg.norm(x, axis=-1, keepdims=True)).astype(np.float32)


def make_docs(n_docs, seed):
    rng = np.random.default_rng(seed)
    topics = rng.standard_normal((TOPICS, DIM)).astype(np.float32)
    centres = topics[rng.integers(0, TOPICS, n_docs)] + 0.7 * rng.standard_normal((n_docs, DIM)).astype(np.float32)
    tokens = centres[:, None, :] + 0.9 * rng.standard_normal((n_docs, TOKENS, DIM)).astype(np.float32)
    return unit(tokens)


def make_queries(docs, n_queries, seed):
    rng = np.random.default_rng(seed)
    picks = rng.integers(0, len(docs), n_queries)
    return unit(docs[picks] + 0.3 * rng.standard_normal((n_queries, TOKENS, DIM)).astype(np.float32))


def numpy_maxsim_top(flat_tokens, n_docs, query, k):
    sims = query @ flat_tokens.T  # (q_tokens, docs * tokens)
    scores = sims.reshape(len(query), n_docs, TOKENS).max(axis=2).sum(axis=0)
    top = np.argpartition(-scores, k)[:k]
    top = top[np.argsort(-scores[top], kind="stable")]
    return top, scores[top]


def load(docs):
    db = quorvex.open(":memory:", multi_vector=True)
    start = time.perf_counter()
    batch = 500
    for first in range(0, len(docs), batch):
        db.set([{"id": f"d{i}", "vectors": docs[i]} for i in range(first, min(first + batch, len(docs)))])
    return db, len(docs) / (time.perf_counter() - start)


def timed_queries(fn, queries):
    start = time.perf_counter()
    out = [fn(q) for q in queries]
    return (time.perf_counter() - start) / len(queries), out


def run_brute_force(n_docs, n_queries):
    docs = make_docs(n_docs, seed=1)
    queries = make_queries(docs, n_queries, seed=2)
    db, rate = load(docs)
    note(f"{n_docs} documents x {TOKENS} tokens x {DIM}-d: info dimensions {db.info()['dimensions']}, "
         f"written at {rate:,.0f} documents/s")
    flat = docs.reshape(-1, DIM)
    np_time, np_out = timed_queries(lambda q: numpy_maxsim_top(flat, n_docs, q, K), queries)
    qv_time, qv_out = timed_queries(lambda q: db.search(q, k=K), queries)
    agree = 0
    for (top, scores), hits in zip(np_out, qv_out):
        got = [int(h["id"][1:]) for h in hits]
        kth = scores[-1]
        strict = {int(t) for t, s in zip(top, scores) if s - kth > 1e-4}
        agree += strict <= set(got) and np.allclose([h["score"] for h in hits], scores, rtol=1e-4, atol=1e-4)
    note(f"brute force MaxSim top-{K}: quorvex {qv_time * 1e3:8.2f} ms   numpy {np_time * 1e3:8.2f} ms   "
         f"same top-{K}: {agree}/{n_queries}")
    return {"brute": qv_time / np_time, "encode_rate": rate}


def run_rerank(n_docs, n_queries):
    docs = make_docs(n_docs, seed=3)
    queries = make_queries(docs, n_queries, seed=4)
    db, rate = load(docs)
    flat = docs.reshape(-1, DIM)
    np_time, np_out = timed_queries(lambda q: numpy_maxsim_top(flat, n_docs, q, K), queries)
    truth = [set(int(t) for t in top) for top, _ in np_out]
    out = {"encode_rate_rerank": rate}
    for factor in (5, 10, 20, 50, 100, 200):
        qv_time, qv_out = timed_queries(lambda q: db.search(q, k=K, rerank_factor=factor), queries)
        recall = np.mean([len(truth[i] & {int(h["id"][1:]) for h in hits}) / K for i, hits in enumerate(qv_out)])
        note(f"rerank (factor {factor:2d}) over {n_docs}: recall@{K} {recall:.3f}   quorvex {qv_time * 1e3:8.2f} ms"
             f"   numpy exact {np_time * 1e3:8.2f} ms")
        if "rerank" not in out and recall >= 0.9:
            out.update(rerank=qv_time / np_time, rerank_recall=recall, rerank_factor=factor, rerank_time=qv_time)
            break
    if "rerank" not in out:
        out.update(rerank=qv_time / np_time, rerank_recall=recall, rerank_factor=factor, rerank_time=qv_time)
    out["lancedb"] = run_lancedb(docs, queries, truth, out["rerank_time"])
    return out


def run_lancedb(docs, queries, truth, quorvex_time):
    try:
        import lancedb
        import pyarrow as pa
    except ImportError:
        note("lancedb not installed: skipped")
        return None
    with tempfile.TemporaryDirectory() as tmp:
        ldb = lancedb.connect(tmp)
        schema = pa.schema([pa.field("id", pa.int64()), pa.field("vector", pa.list_(pa.list_(pa.float32(), DIM)))])
        flat = pa.array(docs.reshape(-1), pa.float32())
        tokens = pa.FixedSizeListArray.from_arrays(flat, DIM)
        offsets = pa.array(np.arange(0, (len(docs) + 1) * TOKENS, TOKENS, dtype=np.int32))
        vectors = pa.ListArray.from_arrays(offsets, tokens)
        table = ldb.create_table("docs", pa.table({"id": pa.array(np.arange(len(docs))), "vector": vectors},
                                                  schema=schema))
        search = lambda q: table.search(q).distance_type("cosine").limit(K).to_list()  # noqa: E731
        search(queries[0])
        l_time, l_out = timed_queries(search, queries)
        recall = np.mean([len(truth[i] & {r["id"] for r in hits}) / K for i, hits in enumerate(l_out)])
    note(f"lancedb multivector (flat, cosine): recall@{K} {recall:.3f}   {l_time * 1e3:8.2f} ms per query")
    return l_time / quorvex_time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    brute_docs, rerank_docs, n_queries = 5_000, 20_000, 20
    if args.smoke:
        brute_docs, rerank_docs, n_queries = 150, 300, 2
    brute = run_brute_force(brute_docs, n_queries)
    rerank = run_rerank(rerank_docs, n_queries)
    note("")
    note("ratios (quorvex against each peer; target in brackets):")
    note(f"  brute-force MaxSim time / numpy           {brute['brute']:6.2f}x  [<= 1.0x]")
    note(f"  rerank time / numpy exact scan            {rerank['rerank']:6.2f}x  [<= 0.2x]"
         f"  at recall@{K} {rerank['rerank_recall']:.3f} (factor {rerank['rerank_factor']}) [>= 0.9]")
    if rerank["lancedb"] is not None:
        note(f"  QPS / lancedb multivector                 {rerank['lancedb']:6.2f}x  [>= 1.0x]")
    note(f"  encoding and write throughput             {brute['encode_rate']:,.0f} documents/s "
         f"({rerank['encode_rate_rerank']:,.0f} at {rerank_docs})")


if __name__ == "__main__":
    main()
