"""Sparse and hybrid-sparse search through the Python module against SciPy and bm25s.

One run, fixed seeds, every library single-threaded on one CPU:

  - exact sparse scoring: 100,000 documents of about 100 non-zeros over a
    30,000-term vocabulary drawn with Zipf-like frequencies (weights uniform
    in [0.1, 1)), 1,000 queries of 20 terms. Baseline: SciPy, the query's
    columns of the CSC document-term matrix summed with the query weights and
    `argpartition` top-10. quorvex `sparse_search`, one query per call. Both
    are exact: the top-10 must agree apart from ties.
  - BM25: a synthetic text corpus (documents of 100 words over the same kind
    of vocabulary) indexed by bm25s; its precomputed document-term BM25
    scores are loaded as quorvex sparse vectors and queried with unit weights
    on the query's distinct terms, against bm25s `retrieve` (all queries in
    one call). The top-10 must agree apart from ties.
  - `hybrid_sparse_search` (k 10) against one dense `search` and one
    `sparse_search` at 4·k, per query.
Then the ratios against the targets (>= 1.0x SciPy's and bm25s's QPS,
hybrid <= 1.25x the sum of its two searches). A peer that is not installed
is skipped with a note.

Run:   PYTHONPATH=build/release/python .venv/bin/python bench/sparse_peers.py
Smoke: ... bench/sparse_peers.py --smoke   (small sizes, asserts no target)
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])

import numpy as np  # noqa: E402

import quorvex  # noqa: E402

K = 10
DENSE_DIM = 64


def note(text):
    print(text)
    sys.stdout.flush()


def zipf_terms(rng, vocab, rows, per_row):
    weights = 1.0 / np.arange(1, vocab + 1, dtype=np.float64)
    weights /= weights.sum()
    drawn = rng.choice(vocab, size=(rows, per_row), p=weights)
    return [np.unique(row) for row in drawn]


def make_documents(n_docs, vocab, nnz, seed):
    rng = np.random.default_rng(seed)
    # Draw more than nnz so that about nnz distinct terms remain.
    docs = [t[:nnz] for t in zipf_terms(rng, vocab, n_docs, int(nnz * 1.6))]
    weights = [rng.uniform(0.1, 1.0, size=len(t)).astype(np.float32) for t in docs]
    return docs, weights


def make_queries(n_queries, vocab, terms, seed):
    rng = np.random.default_rng(seed)
    queries = [t[:terms] for t in zipf_terms(rng, vocab, n_queries, terms * 2)]
    weights = [rng.uniform(0.1, 1.0, size=len(t)).astype(np.float32) for t in queries]
    return queries, weights


def same_top(expected_ids, expected_scores, got_ids, got_scores, rel=1e-4):
    """Equal scores position by position, and equal ids wherever the score is
    not tied with a neighbour or with the k-th score."""
    if len(expected_ids) != len(got_ids):
        return False
    tol = lambda a: rel * max(1.0, abs(a))  # noqa: E731
    for e, g in zip(expected_scores, got_scores):
        if abs(e - g) > tol(e):
            return False
    kth = expected_scores[-1]
    strict = {i for i, s in zip(expected_ids, expected_scores) if s - kth > tol(kth)}
    return strict <= set(got_ids)


def exact_top(scores, k):
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top], kind="stable")]


def load_sparse(db, ids, docs, weights):
    for doc_id, terms, values in zip(ids, docs, weights):
        db.set_sparse(doc_id, terms.tolist(), values.tolist())


def qps_of(fn, items):
    start = time.perf_counter()
    out = [fn(item) for item in items]
    return len(items) / (time.perf_counter() - start), out


# ---------------------------------------------------------------- exact


def run_exact(n_docs, vocab, nnz, n_queries, q_terms):
    try:
        import scipy.sparse as sp
    except ImportError:
        note("scipy not installed: exact scoring skipped")
        return None
    docs, weights = make_documents(n_docs, vocab, nnz, seed=1)
    queries, q_weights = make_queries(n_queries, vocab, q_terms, seed=2)
    rows = np.repeat(np.arange(n_docs), [len(t) for t in docs])
    matrix = sp.csc_matrix((np.concatenate(weights), (rows, np.concatenate(docs))), shape=(n_docs, vocab),
                           dtype=np.float32)
    ids = [f"d{i}" for i in range(n_docs)]
    db = quorvex.open(":memory:", dimensions=DENSE_DIM)
    rng = np.random.default_rng(3)
    dense = rng.standard_normal((n_docs, DENSE_DIM)).astype(np.float32)
    db.set(ids=ids, vectors=dense)
    start = time.perf_counter()
    load_sparse(db, ids, docs, weights)
    note(f"loaded {n_docs} sparse vectors (avg {np.mean([len(t) for t in docs]):.1f} non-zeros) "
         f"in {time.perf_counter() - start:.1f} s")

    def scipy_query(i):
        scores = matrix[:, queries[i]] @ q_weights[i]
        top = exact_top(scores, K)
        return top, scores[top]

    def quorvex_query(i):
        return db.sparse_search(queries[i].tolist(), q_weights[i].tolist(), K)

    qi = list(range(n_queries))
    scipy_qps, scipy_out = qps_of(scipy_query, qi)
    quorvex_qps, quorvex_out = qps_of(quorvex_query, qi)
    agree = sum(same_top([f"d{t}" for t in top], scores.tolist(), [h["id"] for h in hits],
                         [h["score"] for h in hits])
                for (top, scores), hits in zip(scipy_out, quorvex_out))
    note(f"exact sparse top-{K}: quorvex {quorvex_qps:9.1f} QPS   scipy {scipy_qps:9.1f} QPS   "
         f"same top-{K} apart from ties: {agree}/{n_queries}")

    # Hybrid against its two searches at 4·k.
    q_dense = rng.standard_normal((n_queries, DENSE_DIM)).astype(np.float32)
    db.search(q_dense[0], K)  # the index exists already; warm it
    hybrid_qps, _ = qps_of(lambda i: db.hybrid_sparse_search(q_dense[i], queries[i].tolist(),
                                                             q_weights[i].tolist(), K, 0.5), qi)
    dense_qps, _ = qps_of(lambda i: db.search(q_dense[i], 4 * K), qi)
    sparse_qps, _ = qps_of(lambda i: db.sparse_search(queries[i].tolist(), q_weights[i].tolist(), 4 * K), qi)
    parts = 1.0 / dense_qps + 1.0 / sparse_qps
    note(f"hybrid_sparse_search {1e3 / hybrid_qps:8.3f} ms   dense search(4k) {1e3 / dense_qps:8.3f} ms   "
         f"sparse_search(4k) {1e3 / sparse_qps:8.3f} ms")
    return {"exact": quorvex_qps / scipy_qps, "exact_agree": agree / n_queries,
            "hybrid": (1.0 / hybrid_qps) / parts}


# ---------------------------------------------------------------- BM25


def run_bm25(n_docs, vocab, words, n_queries, q_terms):
    try:
        import bm25s
    except ImportError:
        note("bm25s not installed: BM25 comparison skipped")
        return None
    rng = np.random.default_rng(4)
    weights = 1.0 / np.arange(1, vocab + 1, dtype=np.float64)
    weights /= weights.sum()
    names = [f"w{t}" for t in range(vocab)]
    corpus = [[names[t] for t in row] for row in rng.choice(vocab, size=(n_docs, words), p=weights).tolist()]
    queries = [sorted({names[t] for t in row}) for row in
               rng.choice(vocab, size=(n_queries, q_terms), p=weights).tolist()]
    retriever = bm25s.BM25()
    retriever.index(corpus, show_progress=False)
    scores = retriever.scores
    vocab_of = retriever.vocab_dict
    import scipy.sparse as sp
    n_terms = len(scores["indptr"]) - 1
    by_doc = sp.csc_matrix((scores["data"], scores["indices"], scores["indptr"]),
                           shape=(scores["num_docs"], n_terms)).tocsr()
    db = quorvex.open(":memory:", dimensions=4)
    ids = [f"d{i}" for i in range(n_docs)]
    for i, doc_id in enumerate(ids):
        row = slice(by_doc.indptr[i], by_doc.indptr[i + 1])
        db.set_sparse(doc_id, by_doc.indices[row].tolist(), by_doc.data[row].tolist())
    term_ids = [[vocab_of[w] for w in q if w in vocab_of] for q in queries]

    start = time.perf_counter()
    docs_out, scores_out = retriever.retrieve(queries, k=K, show_progress=False, n_threads=1)
    bm25_qps = n_queries / (time.perf_counter() - start)
    quorvex_qps, quorvex_out = qps_of(lambda t: db.sparse_search(t, [1.0] * len(t), K), term_ids)
    agree = sum(same_top([f"d{d}" for d in docs_out[i]], scores_out[i].tolist(),
                         [h["id"] for h in quorvex_out[i]], [h["score"] for h in quorvex_out[i]])
                for i in range(n_queries))
    note(f"BM25 top-{K}: quorvex {quorvex_qps:9.1f} QPS   bm25s {bm25_qps:9.1f} QPS   "
         f"same top-{K} apart from ties: {agree}/{n_queries}")
    return {"bm25": quorvex_qps / bm25_qps, "bm25_agree": agree / n_queries}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    n_docs, vocab, nnz, n_queries, q_terms = 100_000, 30_000, 100, 1_000, 20
    if args.smoke:
        n_docs, vocab, nnz, n_queries, q_terms = 2_000, 3_000, 30, 50, 8
    exact = run_exact(n_docs, vocab, nnz, n_queries, q_terms)
    bm25 = run_bm25(n_docs, vocab, nnz, n_queries, q_terms)
    note("")
    note("ratios (quorvex against each peer; target in brackets):")
    if exact:
        note(f"  sparse_search QPS / scipy exact           {exact['exact']:6.2f}x  [>= 1.0x]"
             f"  (same top-{K}: {exact['exact_agree']:.1%})")
        note(f"  hybrid_sparse_search / (dense + sparse)   {exact['hybrid']:6.2f}x  [<= 1.25x]")
    if bm25:
        note(f"  sparse_search QPS / bm25s retrieve        {bm25['bm25']:6.2f}x  [>= 1.0x]"
             f"  (same top-{K}: {bm25['bm25_agree']:.1%})")


if __name__ == "__main__":
    main()
