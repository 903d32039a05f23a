"""Vectors whose neighbourhoods are as poorly separated as sentence
embeddings, generated locally and deterministically from a seed.

Real text embeddings are unit vectors with a low intrinsic dimension, a
shared offset (every sentence has a little of the same direction) and topics
that overlap: the nearest neighbour of a query is barely nearer than a random
row. On the benchmarks' Gaussian mixture the mean distance is about 7 times
the nearest neighbour's; on sentence embeddings it is about 3 times. This
module draws (about 3.1 at 100-d and 2.8 at 384-d over 100,000 rows):

  - topics: many cluster centres in a latent space of `latent` (64) dimensions,
    themselves grouped into a few broad themes, so that clusters overlap;
  - each row: its cluster's centre plus a spread whose scale is heavy-tailed
    (a Student t scale), so that some rows sit in the middle of nowhere and
    some clusters are tight;
  - the latent rows mapped to `dim` dimensions by a fixed random projection,
    plus a shared offset and a little full-rank noise, then normalised.

`topic`, the categorical attribute, is the row's cluster mapped to one of
`topics` labels (several clusters per label, neighbouring clusters share
labels more often than not), with a share of rows relabelled at random: a
filter on it selects rows that lie together, as a filter on a document's
category does.

Use:
    from hard_vectors import make_hard, relative_contrast
    data, queries, topic = make_hard(100_000, 1_000, 384, seed=5)
Run on its own, it prints the measured relative contrast of the 100-d and
384-d sets beside the Gaussian mixture's:
    python bench/hard_vectors.py [--n N]
"""

import argparse

import numpy as np

TOPICS = 100


def make_hard(n, nq, dim, seed, clusters=2000, themes=40, latent=None, topics=TOPICS,
              relabelled=0.1):
    """(data, queries, topic): `n` and `nq` unit float32 rows of `dim`
    dimensions drawn from one distribution, and an int64 label in
    0..topics-1 per data row. The same arguments give the same arrays."""
    latent = latent or 64
    rng = np.random.default_rng(seed)
    theme_centres = rng.standard_normal((themes, latent))
    cluster_theme = rng.integers(0, themes, clusters)
    centres = theme_centres[cluster_theme] * 0.9 + rng.standard_normal((clusters, latent)) * 0.75
    # Clusters of one theme take neighbouring labels, so that a label's rows
    # lie in a few regions of the space rather than everywhere.
    order = np.argsort(cluster_theme * clusters + rng.permutation(clusters), kind="stable")
    cluster_topic = np.empty(clusters, dtype=np.int64)
    cluster_topic[order] = (np.arange(clusters) * topics) // clusters
    cluster_weight = rng.pareto(1.5, clusters) + 1.0
    cluster_weight /= cluster_weight.sum()
    projection = rng.standard_normal((latent, dim)) / np.sqrt(latent)
    offset = rng.standard_normal(dim)
    offset *= 0.9 / np.linalg.norm(offset)

    def draw(count):
        labels = rng.choice(clusters, count, p=cluster_weight)
        # A Student t scale (3 degrees of freedom): most rows near their
        # centre, a heavy tail far from it.
        scale = 1.4 * np.sqrt(3.0 / rng.chisquare(3.0, count))
        rows = np.empty((count, dim), dtype=np.float32)
        for start in range(0, count, 65536):
            part = slice(start, min(start + 65536, count))
            z = centres[labels[part]] + rng.standard_normal((part.stop - start, latent)) * scale[part, None]
            full = z @ projection + offset + rng.standard_normal((part.stop - start, dim)) * (0.25 / np.sqrt(dim))
            rows[part] = (full / np.linalg.norm(full, axis=1, keepdims=True)).astype(np.float32)
        return rows, labels

    data, labels = draw(n)
    queries, _ = draw(nq)
    topic = cluster_topic[labels]
    moved = rng.random(n) < relabelled
    topic[moved] = rng.integers(0, topics, int(moved.sum()))
    return data, queries, topic


def make_mixture(n, nq, dim, seed, clusters=256):
    """The Gaussian mixture the dense benchmarks compare against."""
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 2.0

    def draw(count):
        return (centers[rng.integers(0, clusters, count)]
                + rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(nq)


def relative_contrast(data, queries, metric="cosine", sample=200):
    """Mean over queries of (mean distance to the rows) / (distance to the
    nearest row), distances as the index ranks them: 1 - cosine similarity,
    or squared Euclidean distance for "l2"."""
    q = queries[:sample].astype(np.float64)
    ratios = []
    for start in range(0, len(q), 50):
        part = q[start:start + 50]
        if metric == "cosine":
            unit = part / np.linalg.norm(part, axis=1, keepdims=True)
            d = np.empty((len(part), len(data)))
            for row in range(0, len(data), 65536):
                block = data[row:row + 65536].astype(np.float64)
                block /= np.linalg.norm(block, axis=1, keepdims=True)
                d[:, row:row + 65536] = 1.0 - unit @ block.T
        else:
            d = np.empty((len(part), len(data)))
            for row in range(0, len(data), 65536):
                block = data[row:row + 65536].astype(np.float64)
                d[:, row:row + 65536] = ((block ** 2).sum(1)[None, :] - 2.0 * part @ block.T
                                         + (part ** 2).sum(1)[:, None])
        ratios.extend(d.mean(1) / np.maximum(d.min(1), 1e-12))
    return float(np.mean(ratios))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    args = parser.parse_args()
    for dim in (100, 384):
        data, queries, topic = make_hard(args.n, 200, dim, seed=5)
        shares = np.bincount(topic, minlength=TOPICS) / len(topic)
        print(f"hard {args.n:,} x {dim}, cosine: relative contrast "
              f"{relative_contrast(data, queries):.2f}; topic shares "
              f"{shares.min():.4f}-{shares.max():.4f} (median {np.median(shares):.4f})")
    data, queries = make_mixture(args.n, 200, 128, seed=3)
    print(f"Gaussian mixture {args.n:,} x 128: relative contrast "
          f"{relative_contrast(data, queries, 'l2'):.2f} (l2), "
          f"{relative_contrast(data, queries, 'cosine'):.2f} (cosine)")


if __name__ == "__main__":
    main()
