import gc
import math

import numpy as np
import pytest

import quorvex

from conftest import run_python


def exact_neighbours(data, queries, metric, k):
    """NumPy's exact top-k indices and distances under the store's conventions
    (L2 not squared, cosine 1 - cos, dot the negated product)."""
    if metric == "l2":
        # The direct form: |q|² + |v|² − 2·q·v cancels for large coordinates.
        d = np.stack([np.sqrt(((data - q) ** 2).sum(1)) for q in queries])
    elif metric == "cosine":
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        dn = data / np.linalg.norm(data, axis=1, keepdims=True)
        d = 1.0 - qn @ dn.T
    else:
        d = -(queries @ data.T)
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(d, order, axis=1)


SCORE = {
    "l2": lambda d: 1.0 / (1.0 + d),
    "cosine": lambda d: 1.0 - d,
    "dot": lambda d: -d,
}


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(7)
    data = rng.standard_normal((20_000, 64)).astype(np.float32)
    queries = rng.standard_normal((100, 64)).astype(np.float32)
    return data, queries


@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
def test_recall_distances_and_scores_against_numpy(dataset, metric):
    data, queries = dataset
    db = quorvex.open(":memory:", dimensions=64, metric=metric)
    ids = [str(i) for i in range(len(data))]
    db.set(ids=ids, vectors=data)
    k = 10
    truth, truth_d = exact_neighbours(data.astype(np.float64), queries.astype(np.float64), metric, k)

    batch = db.search_batch(queries, k, ef=200)
    hits = 0
    for qi, query in enumerate(queries):
        single = db.search(query, k, ef=200)
        assert [r["id"] for r in single] == [r["id"] for r in batch[qi]]
        assert [r["distance"] for r in single] == [r["distance"] for r in batch[qi]]
        found = [int(r["id"]) for r in single]
        hits += len(set(found) & set(truth[qi].tolist()))
        _, exact = exact_neighbours(data[found].astype(np.float64),
                                    query[None, :].astype(np.float64), metric, k)
        assert [r["distance"] for r in single] == pytest.approx(exact[0].tolist(), abs=1e-4)
        for r in single:
            assert r["score"] == pytest.approx(SCORE[metric](r["distance"]), abs=1e-12)
    assert hits / (k * len(queries)) >= 0.95


def test_argument_checks_in_order(mem):
    mem.set("a", [1.0, 0.0, 0.0, 0.0])
    cases = [
        (dict(query="not even looked at", k=0), ValueError, "k must be greater than 0"),
        (dict(query=[1.0] * 4, k=5, ef=3), ValueError, "ef (3) must be >= k (5)"),
        (dict(query=[1.0] * 4, k=5, ef=3, max_distance=-0.1), ValueError, "ef (3) must be >= k (5)"),
        (dict(query=[1.0] * 4, k=1, max_distance=-0.1), ValueError,
         "max_distance must be non-negative"),
        (dict(query=[1.0] * 3, k=1), ValueError,
         "Query vector dimension (3) does not match database dimension (4)"),
        (dict(query=[1.0, math.nan, 0.0, 0.0], k=1), ValueError,
         "Query vector contains invalid values (NaN or Infinity)"),
        (dict(query="text", k=1), ValueError,
         "String query requires an embedding function. Pass embedding_fn to open() or provide a "
         "vector query."),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error) as info:
            mem.search(**kwargs)
        assert str(info.value) == text, kwargs
    for kwargs, text in [
        (dict(queries="not even looked at", k=0), "k must be greater than 0"),
        (dict(queries=[[1.0] * 4], k=5, ef=3), "ef (3) must be >= k (5)"),
        (dict(queries=[[1.0] * 4], k=1, max_distance=-0.1), "max_distance must be non-negative"),
    ]:
        with pytest.raises(ValueError) as info:
            mem.search_batch(**kwargs)
        assert str(info.value) == text

    with pytest.raises(TypeError, match="argument 'filter'"):
        mem.search([1.0] * 4, 1, filter=[("a", 1)])
    with pytest.raises(TypeError, match="argument 'filter'"):
        mem.search_batch([[1.0] * 4], 1, filter=[("a", 1)])


def test_cosine_zero_query_and_nan_max_distance():
    db = quorvex.open(":memory:", dimensions=2, metric="cosine")
    db.set("a", [1.0, 0.0])
    with pytest.raises(ValueError, match="Cannot search cosine index with zero vector query"):
        db.search([0.0, 0.0], 1)
    assert db.search([1.0, 0.0], 1, max_distance=float("nan")) == []
    assert [r["id"] for r in db.search([1.0, 0.0], 1, max_distance=0.0)] == ["a"]


def test_huge_k_and_ef_behave_like_the_live_count(mem):
    for i in range(20):
        mem.set(f"r{i}", [float(i), 1.0, 0.0, 0.0])
    expected = [r["id"] for r in mem.search([0.0, 1.0, 0.0, 0.0], 20)]
    huge = 2**62
    assert [r["id"] for r in mem.search([0.0, 1.0, 0.0, 0.0], huge, ef=huge)] == expected
    batch = mem.search_batch([[0.0, 1.0, 0.0, 0.0]], huge, ef=huge)
    assert [r["id"] for r in batch[0]] == expected
    assert mem._debug_search_timing([0.0, 1.0, 0.0, 0.0], huge, n_iterations=2)["n_iterations"] == 2.0


def test_search_batch_query_forms(mem):
    rows = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], dtype=np.float32)
    mem.set(ids=["x", "y", "z"], vectors=rows)
    expected = [[r["id"] for r in mem.search(q, 1)] for q in rows]

    def ids(results):
        return [[r["id"] for r in hits] for hits in results]

    assert ids(mem.search_batch(rows, 1)) == expected
    assert ids(mem.search_batch(rows.astype(np.float64), 1)) == expected
    assert ids(mem.search_batch(rows.tolist(), 1)) == expected
    assert mem.search_batch([], 1) == []
    assert mem.search_batch(np.zeros((0, 4), dtype=np.float32), 1) == []

    with pytest.raises(ValueError) as info:
        mem.search_batch(np.asfortranarray(rows), 1)
    assert str(info.value) == "2D array must be contiguous"
    for bad in (5, "abc", [1.0, 2.0], [["a", "b"]]):
        with pytest.raises(ValueError) as info:
            mem.search_batch(bad, 1)
        assert str(info.value) == "queries must be a 2D numpy array or list of lists"

    # The second query's error, no partial result.
    with pytest.raises(ValueError) as info:
        mem.search_batch([[1.0] * 4, [1.0] * 3, [1.0] * 2], 1)
    assert str(info.value) == "Query dimension mismatch: expected 4, got 3"


def test_search_batch_applies_one_filter_and_max_distance(mem):
    mem.set([{"id": f"r{i}", "vector": [float(i), 0.0, 0.0, 0.0], "metadata": {"even": i % 2 == 0}}
             for i in range(10)])
    results = mem.search_batch([[0.0] * 4, [9.0, 0.0, 0.0, 0.0]], 3, filter={"even": True},
                               max_distance=4.5)
    assert [[r["id"] for r in hits] for hits in results] == [["r0", "r2", "r4"], ["r8", "r6"]]


def test_search_batch_results_match_search_and_own_their_metadata():
    # Every query hits the same few records, so a batch converts each record
    # many times; no two results may share a dictionary or a list.
    db = quorvex.open(":memory:", dimensions=2)
    records = [
        ("plain", [1.0, 0.0], None),
        ("flat", [0.9, 0.1], {"n": 1, "s": "x", "f": 0.5, "b": True, "z": None}),
        ("nested", [0.8, 0.2], {"tags": ["a", "b"], "inner": {"k": 1}}),
        ("\u00e9t\u00e9", [0.7, 0.3], {"n": 2}),
    ]
    for rid, vector, metadata in records:
        db.set(rid, vector, metadata=metadata)
    queries = [[1.0, 0.0], [0.9, 0.1], [0.8, 0.2], [1.0, 0.05]]
    batch = db.search_batch(queries, 4)
    assert batch == [db.search(q, 4) for q in queries]

    hits = [hit for results in batch for hit in results]
    assert len({id(hit["metadata"]) for hit in hits}) == len(hits)
    for hit in hits:
        assert type(hit["id"]) is str and type(hit["metadata"]) is dict
        if hit["id"] == "nested":
            hit["metadata"]["tags"].append("mutated")
            hit["metadata"]["inner"]["k"] = 99
        else:
            hit["metadata"]["added"] = 1
    fresh = db.search_batch(queries, 4)
    assert fresh == [db.search(q, 4) for q in queries]
    nested = [hit["metadata"] for results in batch for hit in results if hit["id"] == "nested"]
    assert len(nested) == len(queries)
    assert [m["tags"] for m in nested].count(["a", "b", "mutated"]) == len(queries)
    assert [m["inner"]["k"] for m in nested] == [99] * len(queries)


def test_large_search_batch_hits_of_one_record_share_nothing_mutable():
    # A batch large enough to be converted while it is searched, each query
    # finding the same records: no two hits may share a dictionary or a list.
    db = quorvex.open(":memory:", dimensions=2)
    db.set("flat", [1.0, 0.0], metadata={"n": 1, "s": "x", "b": False, "z": None})
    db.set("nested", [0.9, 0.1], metadata={"tags": ["a"], "inner": {"k": 1}})
    db.set("empty", [0.8, 0.2])
    queries = [[1.0, 0.01 * i] for i in range(64)]
    batch = db.search_batch(queries, 3)
    assert batch == [db.search(q, 3) for q in queries]
    hits = [hit for results in batch for hit in results]
    assert len(hits) == 3 * len(queries)
    assert len({id(hit["metadata"]) for hit in hits}) == len(hits)
    first = {}
    for hit in hits:
        if hit["id"] in first:
            continue
        first[hit["id"]] = hit["metadata"]
        hit["metadata"]["added"] = 1
        if hit["id"] == "nested":
            hit["metadata"]["tags"].append("mutated")
    later = [hit["metadata"] for hit in hits if all(hit["metadata"] is not m for m in first.values())]
    assert all("added" not in m for m in later)
    assert [m["tags"] for m in later if "tags" in m] == [["a"]] * (len(queries) - 1)


def test_large_search_batch_equals_single_searches_and_raises_the_first_error():
    # Large batches are converted while later queries are still searched;
    # the outcome must be the one a query-by-query loop gives.
    rng = np.random.default_rng(11)
    db = quorvex.open(":memory:", dimensions=8)
    db.set([{"id": f"r{i}", "vector": v.tolist(), "metadata": {"even": i % 2 == 0} if i % 3 else None}
            for i, v in enumerate(rng.standard_normal((400, 8)).astype(np.float32))])
    queries = rng.standard_normal((1100, 8)).astype(np.float32)
    assert db.search_batch(queries, 5, ef=64) == [db.search(q, 5, ef=64) for q in queries]
    assert db.search_batch(queries, 3, filter={"even": True}) == [
        db.search(q, 3, filter={"even": True}) for q in queries]

    rows = queries.tolist()
    rows[1050] = [1.0] * 3
    rows[40] = [1.0] * 2
    with pytest.raises(ValueError) as info:
        db.search_batch(rows, 5)
    assert str(info.value) == "Query dimension mismatch: expected 8, got 2"


def test_search_batch_of_rows_without_values_fails_at_once_however_many_they_are():
    # Such an array takes no memory for any number of rows; a batch that kept
    # state per row before the first row's error would take gigabytes. In a
    # child, so that a build which does cannot take the test run with it.
    counts = (2, 1100, 10**8)
    child = run_python(f"""
        import numpy as np, quorvex
        db = quorvex.open(":memory:", dimensions=4)
        db.set("a", [1.0, 2.0, 3.0, 4.0])
        for n in {counts!r}:
            try:
                db.search_batch(np.zeros((n, 0), np.float32), 1)
            except Exception as e:
                print(n, type(e).__name__, e)
    """)
    assert child.stdout.splitlines() == [
        f"{n} ValueError Query dimension mismatch: expected 4, got 0" for n in counts], child.stderr


@pytest.mark.parametrize("count", [40, 1100])
def test_search_batch_gives_every_kind_of_metadata_as_get_does(count):
    # A batch hands each hit's metadata from the searching threads to the
    # converting one in a form of its own, whether it is converted after the
    # search or beside it; every JSON kind must come out as a single search
    # and `get` give it, types included.
    values = [None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 1.5, -0.0, "", "\u00e9t\u00e9",
              "\U0001f600", [], {}, [1, [2, [3]]], {"b": {"a": [None, "x"]}}, "k" * 300]
    db = quorvex.open(":memory:", dimensions=2)
    db.set([{"id": f"r{i}", "vector": [1.0, 0.01 * i], "metadata": {"v": value, "i": i}}
            for i, value in enumerate(values)])
    db.set("bare", [1.0, 0.5])
    db.set("empty", [1.0, 0.6], metadata={})
    queries = [[1.0, 0.02 * (i % 40)] for i in range(count)]
    k = len(values) + 2
    batch = db.search_batch(queries, k)
    assert batch == [db.search(q, k) for q in queries]
    for results in batch:
        assert len(results) == k
        for hit in results:
            expected = db.get(hit["id"])["metadata"]
            assert hit["metadata"] == expected
            assert [type(v) for v in hit["metadata"].values()] == [type(v) for v in expected.values()]


def test_search_batch_leaves_the_cycle_collector_as_it_found_it(mem):
    mem.set(ids=[str(i) for i in range(20)], vectors=[[float(i), 1.0, 0.0, 0.0] for i in range(20)])
    try:
        for enabled in (True, False):
            gc.enable() if enabled else gc.disable()
            assert len(mem.search_batch([[0.0, 1.0, 0.0, 0.0]] * 50, 5)) == 50
            assert gc.isenabled() == enabled
    finally:
        gc.enable()


def test_empty_database_and_debug_timing_keys(mem):
    assert mem.search([0.0] * 4, 3) == []
    assert mem.search_batch([[0.0] * 4], 3) == [[]]
    timing = mem._debug_search_timing([0.0] * 4, 3)
    assert set(timing) == {
        "search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
        "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations",
    }
    assert timing["n_iterations"] == 100.0
    assert all(isinstance(v, float) for v in timing.values())


def direct_l2(data, query):
    """float64 Σ(q − v)², square-rooted."""
    return np.sqrt(((data.astype(np.float64) - query.astype(np.float64)) ** 2).sum(1))


@pytest.mark.parametrize(
    "offset, search_kwargs",
    [
        (1e4, {}),
        (1e5, {}),
        (1e6, {}),
        (1e5, {"batch": True}),
        (1e5, {"filter": {"even": True}}),
    ],
)
def test_large_coordinates_rank_and_report_the_direct_distance(offset, search_kwargs):
    # Near 1e4 and above, |q|² + |v|² − 2·q·v loses every digit of the
    # distance: the final hits must be ordered and reported by Σ(q − v)².
    # The search list covers every record, so the hits are the exact top k.
    rng = np.random.default_rng(11)
    data = rng.normal(0.0, 3.0, (400, 8)).astype(np.float32)
    data[:, 0] += np.float32(offset)
    query = data[7].copy()
    query[1] += np.float32(0.25)
    db = quorvex.open(":memory:", dimensions=8)
    db.set([{"id": str(i), "vector": row, "metadata": {"even": i % 2 == 0}}
            for i, row in enumerate(data)])
    kwargs = dict(search_kwargs, ef=500)
    rows = np.arange(len(data))
    if "filter" in kwargs:
        rows = rows[rows % 2 == 0]
    if kwargs.pop("batch", False):
        (hits,) = db.search_batch([query], 5, **kwargs)
    else:
        hits = db.search(query, 5, **kwargs)

    distances = direct_l2(data[rows], query)
    nearest = np.argsort(distances, kind="stable")[:5]
    assert [int(h["id"]) for h in hits] == rows[nearest].tolist()
    got = np.array([h["distance"] for h in hits])
    expected = distances[nearest]
    assert np.all(np.abs(got - expected) <= 8 * np.finfo(np.float32).eps * expected)


@pytest.mark.parametrize("metric, quantization, dims", [
    ("l2", None, 2), ("l2", None, 128), ("cosine", None, 16), ("l2", "sq8", 2)])
@pytest.mark.parametrize("write", ["one at a time", "one batch"])
def test_records_sharing_a_vector_leave_room_for_the_records_around_them(metric, quantization, dims, write):
    # 200 records hold one vector, 20 others a second one. Copies never prune
    # one another by distance, so each copy's list used to fill with copies,
    # and the second vector's records were never reached from the first.
    rng = np.random.default_rng(dims)
    shared = rng.standard_normal(dims).astype(np.float32)
    other = shared + rng.standard_normal(dims).astype(np.float32)
    db = quorvex.open(":memory:", dimensions=dims, metric=metric, quantization=quantization)
    ids = [f"a{i}" for i in range(200)] + [f"b{i}" for i in range(20)]
    vectors = np.stack([shared] * 200 + [other] * 20)
    if write == "one batch":
        db.set(ids=ids, vectors=vectors)
    else:
        for record_id, vector in zip(ids, vectors):
            db.set(record_id, vector.tolist())
    nearest = db.search(other.tolist(), 1, ef=1000)
    assert nearest[0]["id"].startswith("b") and nearest[0]["distance"] == pytest.approx(0.0, abs=1e-3)
    hits = db.search(other.tolist(), 25, ef=1000)
    assert sorted(h["id"] for h in hits if h["id"].startswith("b")) == sorted(ids[200:])


@pytest.mark.parametrize("quantization", [False, True])
def test_two_large_vectors_keep_their_order_and_distances(quantization):
    db = quorvex.open(":memory:", dimensions=8, quantization=quantization)
    a = np.array([1e5, 0, 0, 0, 0, 0, 0, 1], dtype=np.float32)
    b = np.array([1e5 + 1, 5, 0, 0, 0, 0, 0, 1], dtype=np.float32)
    db.set("a", a)
    db.set("b", b)
    hits = db.search(a, k=2)
    assert [h["id"] for h in hits] == ["a", "b"]
    assert hits[0]["distance"] == 0.0
    expected = direct_l2(b[None, :], a)[0]
    assert abs(hits[1]["distance"] - expected) <= 8 * np.finfo(np.float32).eps * expected


@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
def test_large_batch_over_clustered_records_matches_search_and_raises_the_first_error(metric):
    # Large enough to be searched out of arrival order: each query still gets
    # exactly the hits it gets alone, and of two refused rows the one first
    # in query order decides the error, whichever is searched first.
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((20, 8)).astype(np.float32) * 4
    def draw(n):
        return (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, 8))).astype(np.float32)
    db = quorvex.open(":memory:", dimensions=8, metric=metric)
    db.set(ids=[str(i) for i in range(3000)], vectors=draw(3000))
    queries = draw(1100)
    assert db.search_batch(queries, 5, ef=32) == [db.search(q, 5, ef=32) for q in queries]

    infinite = queries.copy()
    infinite[150, 2] = np.inf
    infinite[170] = [1.0] * 7 + [np.nan]
    with pytest.raises(ValueError, match="invalid values"):
        db.search_batch(infinite, 5)
    if metric == "cosine":
        zero_first = queries.copy()
        zero_first[100] = 0.0
        zero_first[1030, 0] = np.nan
        with pytest.raises(ValueError, match="zero vector"):
            db.search_batch(zero_first, 5)
        zero_first[50, 0] = np.nan
        with pytest.raises(ValueError, match="invalid values"):
            db.search_batch(zero_first, 5)


@pytest.mark.parametrize("k", [1, 7, 250, 2**62])
def test_large_batch_with_deleted_records_and_any_k_matches_search(k):
    # A batch of this size is searched in locality order over one loaded
    # index: whatever k is, beside or beyond the live count, each query gets
    # what it gets alone, and no deleted record comes back.
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((6, 8)).astype(np.float32) * 3
    def draw(n):
        return (centres[rng.integers(0, 6, n)] + rng.standard_normal((n, 8))).astype(np.float32)
    db = quorvex.open(":memory:", dimensions=8, metric="cosine")
    db.set(ids=[str(i) for i in range(240)], vectors=draw(240))
    deleted = {str(i) for i in range(0, 240, 3)}
    for record in deleted:
        db.delete(record)
    queries = draw(96)
    ef = max(k, 40)
    singles = [db.search(q, k, ef=ef) for q in queries]
    assert db.search_batch(queries, k, ef=ef) == singles
    assert db.search_batch(queries.tolist(), k, ef=ef) == singles
    if k > 160:
        assert all(len(hits) == 160 for hits in singles)
    assert not deleted & {h["id"] for hits in singles for h in hits}


@pytest.mark.parametrize("quantization", [None, "sq8"])
@pytest.mark.parametrize("change, live", [
    ("rewrite every record", 2000),
    ("delete nine in ten", 200),
    ("delete all but five", 5),
])
def test_deleted_and_replaced_records_leave_no_places_empty(quantization, change, live):
    # The graph keeps the nodes of deleted and replaced records; they must
    # not cost a search its places while live records remain.
    rng = np.random.default_rng(11)
    n, k = 2000, 10
    options = {"quantization": quantization} if quantization else {}
    db = quorvex.open(":memory:", dimensions=16, **options)
    data = rng.standard_normal((n, 16)).astype(np.float32)
    db.set(ids=[str(i) for i in range(n)], vectors=data)
    if change == "rewrite every record":
        data = rng.standard_normal((n, 16)).astype(np.float32)
        db.set(ids=[str(i) for i in range(n)], vectors=data)
        alive = np.arange(n)
    else:
        alive = np.sort(rng.choice(n, live, replace=False))
        db.delete([str(i) for i in sorted(set(range(n)) - set(alive.tolist()))])
    assert db.count() == live
    queries = rng.standard_normal((50, 16)).astype(np.float32)
    truth, _ = exact_neighbours(data[alive].astype(np.float64), queries.astype(np.float64), "l2", k)
    singles = [db.search(q, k, ef=64) for q in queries]
    assert db.search_batch(queries, k, ef=64) == singles
    found = 0
    for qi, hits in enumerate(singles):
        ids = [int(h["id"]) for h in hits]
        assert len(ids) == min(k, live)
        assert set(ids) <= set(alive.tolist())
        found += len(set(ids) & set(alive[truth[qi]].tolist()))
    assert found / (len(queries) * min(k, live)) >= 0.9


TOKENS = {"repetitions": 2, "partition_bits": 2, "d_proj": None, "seed": 7}


@pytest.mark.parametrize("kind", ["hybrid", "tokens"])
@pytest.mark.parametrize("change, live", [("rewrite every record", 2000), ("delete three in four", 500)])
def test_hybrid_and_token_searches_leave_no_places_empty(kind, change, live):
    # The candidates these searches take from the graph lose places to the
    # nodes of deleted and replaced records as the plain search's do.
    rng = np.random.default_rng(12)
    n, k = 2000, 10
    if kind == "hybrid":
        db = quorvex.open(":memory:", dimensions=16)
        make = lambda: rng.standard_normal((n, 16)).astype(np.float32)
        items = lambda data: [{"id": str(i), "vector": v, "text": f"word{i}"} for i, v in enumerate(data)]
        search = lambda q: db.search_hybrid(q, "absent", k)
        query = lambda: rng.standard_normal(16).astype(np.float32)
    else:
        db = quorvex.open(":memory:", dimensions=4, multi_vector=TOKENS)
        make = lambda: [rng.standard_normal((3, 4)).astype(np.float32) for _ in range(n)]
        items = lambda data: [{"id": str(i), "vectors": v} for i, v in enumerate(data)]
        search = lambda q: db.search(q, k=k, rerank=False)
        query = lambda: rng.standard_normal((2, 4)).astype(np.float32)
    db.set(items(make()))
    search(query())  # the graph is built before the change
    if change == "rewrite every record":
        db.set(items(make()))
        alive = set(range(n))
    else:
        alive = set(range(0, n, 4))
        db.delete([str(i) for i in range(n) if i not in alive])
    assert len(db) == live
    for _ in range(20):
        ids = [int(h["id"]) for h in search(query())]
        assert len(ids) == k and len(set(ids)) == k
        assert set(ids) <= alive


def test_a_distance_that_overflows_to_nan_ranks_last_at_every_k():
    # Under cosine, v.v of a vector near the largest float32 overflows, and
    # its distance to such a query is inf/inf: a NaN, which carries the sign
    # bit on common hardware. It is no nearer than any record.
    big = float(np.finfo(np.float32).max)
    db = quorvex.open(":memory:", dimensions=4, metric="cosine")
    db.set("huge", [big, big, 0.0, 0.0])
    db.set("near", [1.0, 0.001, 0.0, 0.0])
    db.set("far", [0.0, 1.0, 0.0, 0.0])
    query = [3e38, 1.0, 0.0, 0.0]
    for k in (1, 2, 3):
        assert "huge" not in [h["id"] for h in db.search(query, k)[:2]]
    for hits in (db.search(query, 3), db.search_batch([query], 3)[0]):
        assert hits[-1]["id"] == "huge" and math.isnan(hits[-1]["distance"])


def test_near_duplicates_reported_at_zero_keep_their_true_order():
    # Euclidean distances up to 1e-5 are reported as 0: the order among such
    # hits is the one their true distances give, whatever k asks for.
    rng = np.random.default_rng(3)
    base = rng.normal(size=16).astype(np.float32)
    rows = (base + rng.normal(size=(40, 16)) * 1e-4).astype(np.float32)
    query = (base + rng.normal(size=16) * 1e-4).astype(np.float32)
    db = quorvex.open(":memory:", dimensions=16)
    db.set(ids=[f"r{i}" for i in range(40)], vectors=rows)
    nearest = f"r{np.argmin(((rows.astype(np.float64) - query) ** 2).sum(1))}"
    for k in (1, 5, 40):
        hits = db.search(query, k, ef=200)
        assert hits[0]["id"] == nearest and hits[0]["distance"] == 0.0
        assert db.search_batch([query], k, ef=200)[0][0]["id"] == nearest
