"""The corpus and queries shared by the text benchmarks that run beside their
peers: the WordNet glosses of Debian's `wordnet-base` (about 117,000 short
English texts), a synthetic Zipf corpus standing in for them in smoke runs,
and queries of one to three words drawn from the documents."""

import os
import random
import re
import subprocess
import sys

WORDNET = "/usr/share/wordnet"
WORD = re.compile(r"[a-z0-9]+")


def note(text):
    print(text)
    sys.stdout.flush()


def wordnet_glosses(smoke):
    """The glosses, lower-cased and reduced to their words; None in a smoke run
    on a machine without them (a full run installs them)."""
    if not os.path.isdir(WORDNET):
        if smoke:
            return None
        note("wordnet-base missing: installing it with apt")
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run([*sudo, "apt-get", "install", "-y", "wordnet-base"], check=True)
    docs = []
    for part in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(WORDNET, f"data.{part}"), encoding="latin-1") as f:
            for line in f:
                if line.startswith("  ") or " | " not in line:
                    continue
                docs.append(" ".join(WORD.findall(line.split(" | ", 1)[1].lower())))
    return docs


def find_driver(default, in_tree):
    """`default` (the benchmark tree's driver) when it exists, else the driver
    a test build makes beside the quorvex module found on the path, at
    `in_tree` below that build tree (the smoke runs in CI); else `default`."""
    if os.path.exists(default):
        return default
    import importlib.util
    found = importlib.util.find_spec("quorvex")  # locates, does not import
    if found is not None and found.origin:
        build_tree = os.path.dirname(os.path.dirname(os.path.abspath(found.origin)))
        candidate = os.path.join(build_tree, in_tree)
        if os.path.exists(candidate):
            return candidate
    return default


def synthetic_corpus(n_docs, seed):
    """Stand-in for the glosses where wordnet-base is absent (smoke runs)."""
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(3000)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    return [" ".join(rng.choices(words, weights=weights, k=rng.randint(3, 20))) for _ in range(n_docs)]


def pick_queries(docs, n_queries, seed):
    """1 to 3 distinct words, each drawn from a random document."""
    rng = random.Random(seed)
    queries = []
    while len(queries) < n_queries:
        want = rng.randint(1, 3)
        words = []
        while len(words) < want:
            doc = rng.choice(docs).split()
            if doc:
                w = rng.choice(doc)
                if w not in words:
                    words.append(w)
        queries.append(" ".join(words))
    return queries


def xapian_bm25(docs):
    """An in-memory Xapian database of `docs` (words at their positions) and an
    Enquire over it weighted as BM25 with k1 1.2 and b 0.75, or None when
    `import xapian` fails."""
    try:
        import xapian
    except ImportError:
        return None
    db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
    for d in docs:
        doc = xapian.Document()
        for pos, t in enumerate(d.split(), 1):
            doc.add_posting(t, pos)
        db.add_document(doc)
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
    return enquire
