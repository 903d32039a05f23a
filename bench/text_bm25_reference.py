"""A float32 BM25 written apart from the engine, to check its top-10 results.

Scoring: K1 1.2, B 0.75, each step one single-precision operation in this
order:
  idf     = log(((N - n) + 0.5) / (n + 0.5) + 1)      (N - n in integers)
  weight  = idf * 2.2
  norm    = 1.2 * (0.25 + (0.75 * length) / avgdl)    (length from the table)
  score   = weight * (tf / (tf + norm))
where N counts the documents, n those holding the term, avgdl is the total
token count over N, and a document's length is what its one-byte field norm
gives back: the largest entry of the 256-entry table not above the token
count (0 to 31 exact, then runs of 8 entries whose step doubles each run).
A query of several terms adds the terms' scores.

Tokens follow the "default" analyzer: runs of letters and digits, dropped
when 40 bytes or longer, lower-cased. The corpora of text_peers.py are
already lower-case alphanumeric words joined by single spaces, so splitting
on spaces and dropping the long tokens gives the same tokens.

A corpus is a list of base texts and, per document, the base texts it
strings together (the long documents are glosses joined end to end); a
plain corpus has one base text per document. Term frequencies and lengths
of the documents are then sums over their base texts.

The top 10 of a query are the highest scores, the lower document first
among equal scores.
"""

import numpy as np

F32 = np.float32
K = 10
MAX_TOKEN_BYTES = 40


def fieldnorm_table():
    table = np.zeros(256, dtype=np.int64)
    for norm_id in range(256):
        if norm_id < 32:
            table[norm_id] = norm_id
        else:
            j = norm_id - 24
            table[norm_id] = 24 + (8 + j % 8) * 2 ** (j // 8 - 1)
    return table


class Bm25Reference:
    def __init__(self, bases, composition=None):
        vocab = {}
        base_of_token = []
        term_of_token = []
        for b, text in enumerate(bases):
            for token in text.split():
                if len(token.encode()) >= MAX_TOKEN_BYTES:
                    continue
                base_of_token.append(b)
                term_of_token.append(vocab.setdefault(token, len(vocab)))
        n_bases = len(bases)
        self.vocab = vocab
        base_of_token = np.asarray(base_of_token, dtype=np.int64)
        term_of_token = np.asarray(term_of_token, dtype=np.int64)
        base_len = np.bincount(base_of_token, minlength=n_bases).astype(np.int64)
        # Base-level postings, by term then base: (base, count).
        keys, counts = np.unique(term_of_token * n_bases + base_of_token, return_counts=True)
        self.post_term = keys // n_bases
        self.post_base = keys % n_bases
        self.post_count = counts.astype(np.int64)
        del base_of_token, term_of_token, keys, counts

        if composition is None:
            self.n_docs = n_bases
            self.entry_doc = None
            doc_len = base_len
        else:
            self.n_docs = len(composition)
            sizes = np.fromiter((len(c) for c in composition), dtype=np.int64, count=self.n_docs)
            entry_doc = np.repeat(np.arange(self.n_docs, dtype=np.int64), sizes)
            entry_base = np.fromiter((b for c in composition for b in c), dtype=np.int64, count=int(sizes.sum()))
            doc_len = np.bincount(entry_doc, weights=base_len[entry_base], minlength=self.n_docs).astype(np.int64)
            # The documents holding each base text, one entry per occurrence.
            order = np.argsort(entry_base, kind="stable")
            self.entry_doc = entry_doc[order]
            self.base_start = np.searchsorted(entry_base[order], np.arange(n_bases + 1))

        table = fieldnorm_table()
        self.total_tokens = int(doc_len.sum())
        avgdl = F32(self.total_tokens) / F32(self.n_docs)
        norm_ids = np.searchsorted(table, doc_len, side="right") - 1
        lengths = table.astype(F32)
        cache = F32(1.2) * (F32(0.25) + (F32(0.75) * lengths) / avgdl)
        self.doc_norm = cache[norm_ids].astype(F32)

    def postings(self, term):
        """The documents holding `term` (ascending) and their frequencies."""
        term_id = self.vocab.get(term)
        if term_id is None:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
        lo, hi = np.searchsorted(self.post_term, [term_id, term_id + 1])
        bases = self.post_base[lo:hi]
        counts = self.post_count[lo:hi]
        if self.entry_doc is None:
            return bases, counts
        starts = self.base_start[bases]
        sizes = self.base_start[bases + 1] - starts
        offsets = np.repeat(starts - np.concatenate(([0], np.cumsum(sizes)[:-1])), sizes)
        entries = offsets + np.arange(int(sizes.sum()))
        weights = np.repeat(counts, sizes)
        tf = np.bincount(self.entry_doc[entries], weights=weights, minlength=self.n_docs)
        docs = np.flatnonzero(tf)
        return docs, tf[docs].astype(np.int64)

    def term_scores(self, docs, tf):
        n = len(docs)
        a = F32(self.n_docs - n) + F32(0.5)
        b = F32(n) + F32(0.5)
        # The single-precision logarithm, rounded from double precision:
        # NumPy's own float32 log may be a bit off in the last place.
        idf = F32(np.log(np.float64(a / b + F32(1.0))))
        weight = idf * F32(2.2)
        t = tf.astype(F32)
        return weight * (t / (t + self.doc_norm[docs]))

    def search(self, terms, mode):
        """The scores of every match (docs ascending) and the top 10."""
        if mode == "term":
            terms = terms[:1]
        total = None
        matched = None
        for term in terms:
            docs, tf = self.postings(term)
            scores = np.zeros(self.n_docs, dtype=F32)
            scores[docs] = self.term_scores(docs, tf)
            hit = np.zeros(self.n_docs, dtype=bool)
            hit[docs] = True
            if total is None:
                total, matched = scores, hit
            else:
                total = total + scores
                matched = matched & hit if mode == "and" else matched | hit
        docs = np.flatnonzero(matched)
        scores = total[docs]
        if len(docs) > K:
            kth = np.partition(scores, len(scores) - K)[len(scores) - K]
            keep = scores >= kth
            candidates, candidate_scores = docs[keep], scores[keep]
        else:
            candidates, candidate_scores = docs, scores
        order = np.lexsort((candidates, -candidate_scores))[:K]
        return dict(zip(docs.tolist(), scores.tolist())), list(zip(candidates[order].tolist(),
                                                                    candidate_scores[order].tolist()))


def compare_top(engine, reference_scores, reference_top, exact):
    """'identical', 'ties' or a text saying how the engine's top-10 differs.

    'ties': the documents differ in order or membership only where the
    reference gives equal scores (within 4 float roundings when `exact` is
    false, queries of several terms adding their scores in another order),
    and each engine score is the reference's for that document.
    """
    if len(engine) != len(reference_top):
        return f"{len(engine)} results, the reference has {len(reference_top)}"
    if all(e[0] == r[0] and F32(e[1]) == F32(r[1]) for e, r in zip(engine, reference_top)):
        return "identical"

    def same(x, y):
        x, y = F32(x), F32(y)
        if exact:
            return x == y
        return abs(float(x) - float(y)) <= 4 * float(np.finfo(F32).eps) * max(abs(float(x)), abs(float(y)))

    for rank, ((doc, score), (_, reference_score)) in enumerate(zip(engine, reference_top)):
        if doc not in reference_scores:
            return f"rank {rank}: document {doc} does not match"
        if not same(reference_scores[doc], reference_score):
            return (f"rank {rank}: document {doc} scores {reference_scores[doc]!r} in the reference, "
                    f"whose rank {rank} scores {reference_score!r}")
        if not same(score, reference_scores[doc]):
            return f"rank {rank}: document {doc} scores {score!r}, the reference {reference_scores[doc]!r}"
    return "ties"
