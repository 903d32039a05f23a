import textwrap

import numpy as np
import pytest

import quorvex

NOT_ENABLED = "Sparse index not enabled. Call enable_sparse() first"
VALUES_REQUIRED = (
    "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
    "or set_sparse(id, {dim: weight}, metadata)"
)


def only_hit(db, query):
    hits = db.sparse_search(query, k=1)
    assert len(hits) == 1
    return hits[0]


@pytest.mark.parametrize(
    "indices, values, expected",
    [
        ({10: 0.5, 42: 1.2}, [9.0], {10: 0.5, 42: 1.2}),  # values ignored with a dict
        ([100, 10], [0.8, 0.5], {10: 0.5, 100: 0.8}),
        ([5, 5], [1.0, 2.0], {5: 1.0}),  # the first pair of a repeat wins
        ((3, 7), np.array([1.0, 2.0], dtype=np.float32), {3: 1.0, 7: 2.0}),
        ([np.int64(4)], [np.float64(0.25)], {4: 0.25}),
        ([2, 2], [1.0, float("nan")], {2: 1.0}),  # the dropped repeat is unchecked
    ],
)
def test_sparse_vector_forms(mem, indices, values, expected):
    mem.set_sparse("a", indices, values)
    # Probing each stored dimension alone gives back its weight.
    for dim, weight in expected.items():
        hit = only_hit(mem, {dim: 1.0})
        assert hit["id"] == "a"
        assert hit["score"] == pytest.approx(weight)
    probe = mem.sparse_search({d: 1.0 for d in expected}, k=5)
    assert probe[0]["score"] == pytest.approx(sum(expected.values()))


@pytest.mark.parametrize(
    "indices, values, error, text",
    [
        ("12", None, TypeError, "Can't extract `str` to `Vec`"),
        ([1, 2], None, ValueError, VALUES_REQUIRED),
        ([1, 2, 3], [0.1, 0.2], ValueError, "indices and values must have the same length: 3 vs 2"),
        ([1], [float("nan")], RuntimeError, "sparse vector weights must be finite, found NaN"),
        ({1: float("inf")}, None, RuntimeError, "sparse vector weights must be finite, found inf"),
        ([-1], [1.0], OverflowError, None),
        ([2**32], [1.0], OverflowError, None),
        ({-3: 1.0}, None, OverflowError, None),
        ([1.5], [1.0], TypeError, None),
        ({1: "x"}, None, TypeError, None),
        (5, None, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_bad_sparse_vectors(mem, indices, values, error, text):
    with pytest.raises(error) as raised:
        mem.set_sparse("a", indices, values)
    if text is not None:
        assert str(raised.value) == text
    if error is OverflowError:
        assert not str(raised.value).startswith("argument")
    assert not mem.exists("a")


def test_argument_types_name_the_argument(mem):
    with pytest.raises(TypeError, match="^argument 'metadata'"):
        mem.set_sparse("a", {1: 1.0}, metadata=[1])
    with pytest.raises(TypeError, match="^argument 'values'"):
        mem.set_sparse("a", [1], values="x")
    mem.enable_sparse()
    with pytest.raises(TypeError, match="^argument 'filter'"):
        mem.sparse_search({1: 1.0}, filter=[1])
    with pytest.raises(TypeError, match="^argument 'k'"):
        mem.sparse_search({1: 1.0}, k=None)
    with pytest.raises(TypeError, match="^argument 'alpha'"):
        mem.hybrid_sparse_search([0, 0, 0, 0], {1: 1.0}, alpha=None)
    with pytest.raises(TypeError, match="^argument 'k'"):
        mem.hybrid_sparse_search([0, 0, 0, 0], {1: 1.0}, k=None)


def test_k_and_alpha_checks(mem):
    with pytest.raises(ValueError, match="^k must be greater than 0$"):
        mem.sparse_search({1: 1.0}, k=0)
    with pytest.raises(ValueError, match="^k must be greater than 0$"):
        mem.hybrid_sparse_search([0] * 4, {1: 1.0}, k=0)
    for alpha, shown in [(1.5, "1.5"), (2, "2"), (float("nan"), "NaN"), (1e40, "inf"),
                         (-0.25, "-0.25"), (1.0000001, "1.0000001")]:
        with pytest.raises(ValueError) as raised:
            mem.hybrid_sparse_search([0] * 4, {1: 1.0}, alpha=alpha)
        assert str(raised.value) == f"alpha must be between 0.0 and 1.0, got {shown}"


def test_enable_has_and_missing_index(mem):
    assert mem.has_sparse() is False
    with pytest.raises(RuntimeError, match="^" + NOT_ENABLED.replace("(", r"\(").replace(")", r"\)") + "$"):
        mem.sparse_search({1: 1.0})
    # Alpha 1 never looks at the sparse side; alpha 0 needs it.
    mem.set("d", [1, 0, 0, 0])
    assert [r["id"] for r in mem.hybrid_sparse_search([1, 0, 0, 0], {1: 1.0}, alpha=1.0)] == ["d"]
    with pytest.raises(RuntimeError, match="Sparse index not enabled"):
        mem.hybrid_sparse_search([1, 0, 0, 0], {1: 1.0}, alpha=0.0)
    assert mem.enable_sparse() is None
    assert mem.has_sparse() is True
    assert mem.sparse_search({1: 1.0}) == []
    mem.enable_sparse()
    assert mem.has_sparse() is True


def test_set_sparse_records(mem):
    mem.set_sparse("new", {10: 0.5, 42: 1.2}, metadata={"g": 1})
    assert mem.has_sparse()
    assert mem.get("new")["vector"] == [0.0, 0.0, 0.0, 0.0]
    assert mem.get("new")["metadata"] == {"g": 1}

    mem.set("dense", [1, 2, 3, 4], {"g": 1})
    mem.set_sparse("dense", {7: 2.0}, metadata={"g": 2})
    assert mem.get("dense")["vector"] == [1.0, 2.0, 3.0, 4.0]
    assert mem.get("dense")["metadata"] == {"g": 2}
    assert mem.count({"g": 1}) == 1

    hits = mem.sparse_search({7: 1.0, 10: 1.0}, k=10)
    assert list(hits[0]) == ["id", "score", "metadata"]
    assert [(h["id"], h["score"], h["metadata"]) for h in hits] == [
        ("dense", 2.0, {"g": 2}),
        ("new", 0.5, {"g": 1}),
    ]

    with pytest.raises(ValueError, match="dimension"):
        mem.set_hybrid_sparse("bad", [1, 2], {1: 1.0})
    mem.set_hybrid_sparse("h", np.ones(4, dtype=np.float32), [3], [1.5], {"g": 3})
    assert mem.get("h")["vector"] == [1.0] * 4
    assert only_hit(mem, {3: 1.0})["id"] == "h"


def test_sparse_search_matches_exact_dot_product(mem):
    rng = np.random.default_rng(3)
    dims = 50
    docs = {}
    for i in range(300):
        nnz = rng.integers(1, 10)
        idx = rng.choice(dims, size=nnz, replace=False)
        w = rng.uniform(-1, 2, size=nnz).astype(np.float32)
        docs[f"d{i}"] = dict(zip(idx.tolist(), w.tolist()))
        mem.set_sparse(f"d{i}", idx.tolist(), w.tolist(), {"g": i % 3, "tag": f"t{i % 5}"})
    matrix = np.zeros((300, dims), dtype=np.float64)
    for i in range(300):
        for d, w in docs[f"d{i}"].items():
            matrix[i, d] = w
    touched = [set(docs[f"d{i}"]) for i in range(300)]

    for _ in range(10):
        q_idx = rng.choice(dims, size=6, replace=False).tolist()
        q_w = rng.uniform(0.1, 1, size=6).astype(np.float32).tolist()
        query = np.zeros(dims)
        query[q_idx] = q_w
        scores = matrix @ query
        candidates = [i for i in range(300) if touched[i] & set(q_idx)]
        ranked = sorted(candidates, key=lambda i: -scores[i])

        hits = mem.sparse_search(q_idx, q_w, k=10)
        assert [h["id"] for h in hits] == [f"d{i}" for i in ranked[:10]]
        for h, i in zip(hits, ranked):
            assert h["score"] == pytest.approx(scores[i], rel=1e-5, abs=1e-5)

        # Indexed filter: the 10 best of the group, however far down.
        group = [i for i in ranked if i % 3 == 1][:10]
        hits = mem.sparse_search(q_idx, q_w, k=10, filter={"g": 1})
        assert [h["id"] for h in hits] == [f"d{i}" for i in group]

        # A filter the index cannot answer: matches among the 40 best.
        wide = [i for i in ranked[:40] if i % 5 != 2][:10]
        hits = mem.sparse_search(q_idx, q_w, k=10, filter={"tag": {"$ne": "t2"}})
        assert [h["id"] for h in hits] == [f"d{i}" for i in wide]


def test_a_dot_product_that_overflows_to_nan_takes_no_place(mem):
    mem.set_sparse("big", {1: 3e38, 2: 3e38})  # finite weights; inf - inf in the query's product
    mem.set_sparse("good", {1: 1.0})
    mem.set_sparse("good2", {1: 0.5})
    query = {1: 10.0, 2: -10.0}
    assert [(h["id"], h["score"]) for h in mem.sparse_search(query, k=2)] == [("good", 10.0), ("good2", 5.0)]
    assert [h["id"] for h in mem.sparse_search(query, k=5, filter={"$not": {"x": 1}})] == ["good", "good2"]


def test_hybrid_fusion_orders(mem):
    mem.set_hybrid_sparse("a", [1, 0, 0, 0], {5: 1.0}, metadata={"n": "a"})
    mem.set_hybrid_sparse("b", [2, 0, 0, 0], {5: 2.0}, metadata={"n": "b"})
    mem.set_hybrid_sparse("c", [3, 0, 0, 0], {5: 3.0}, metadata={"n": "c"})
    dense = mem.hybrid_sparse_search([0, 0, 0, 0], {5: 1.0}, alpha=1.0)
    assert [r["id"] for r in dense] == ["a", "b", "c"]
    expected = [np.float32(1) / (np.float32(i) + np.float32(60) + np.float32(1)) for i in range(3)]
    assert [r["score"] for r in dense] == [float(e) for e in expected]
    sparse = mem.hybrid_sparse_search([0, 0, 0, 0], {5: 1.0}, k=2, alpha=0.0)
    assert [r["id"] for r in sparse] == ["c", "b"]
    assert list(sparse[0]) == ["id", "score", "metadata"]
    assert sparse[0]["metadata"] == {"n": "c"}
    # Omitted alpha is 0.5: ranks 1 and 3 beat ranks 2 and 2.
    both = mem.hybrid_sparse_search([0, 0, 0, 0], {5: 1.0})
    assert {r["id"] for r in both[:2]} == {"a", "c"} and both[2]["id"] == "b"
    half = np.float32(0.5)
    assert both[0]["score"] == float(half / np.float32(61) + half / np.float32(63))
    filtered = mem.hybrid_sparse_search([0, 0, 0, 0], {5: 1.0}, filter={"n": "c"})
    assert [r["id"] for r in filtered] == ["c"]
    huge = mem.hybrid_sparse_search([0, 0, 0, 0], {5: 1.0}, k=2**64 - 1)
    assert len(huge) == 3
    assert len(mem.sparse_search({5: 1.0}, k=2**64 - 1, filter={"n": {"$ne": "a"}})) == 2


def test_hybrid_builds_the_index_lazily(mem):
    for i in range(101):
        mem.set_sparse(f"s{i}", {1: float(i)})
    assert mem.info()["mutable_segment_vectors"] == 0
    hits = mem.hybrid_sparse_search([0, 0, 0, 0], {1: 1.0}, k=3, alpha=0.0)
    assert [h["id"] for h in hits] == ["s100", "s99", "s98"]
    # The index built now holds none of their zeros; a dense record is the
    # only one it returns.
    mem.set("d", [1, 0, 0, 0])
    assert [h["id"] for h in mem.search([0, 0, 0, 0], k=3)] == ["d"]


@pytest.mark.parametrize("search", [
    lambda db, q, k: db.search(q, k=k),
    lambda db, q, k: db.search_batch([q], k=k)[0],
], ids=["search", "search_batch"])
def test_sparse_only_records_searched_by_brute_force_until_101(mem, search):
    for i in range(100):
        mem.set_sparse(f"s{i}", {1: 1.0})
    assert len(search(mem, [0, 0, 0, 0], 5)) == 5
    assert mem.info()["mutable_segment_vectors"] == 0
    mem.set_sparse("s100", {1: 1.0})
    # The index built now leaves their zeros out, as their writes did: a
    # search that finds nothing in it scans the records.
    assert len(search(mem, [0, 0, 0, 0], 5)) == 5
    assert mem.info()["mutable_segment_vectors"] == 0
    mem.set("d", [1, 0, 0, 0])
    assert [h["id"] for h in search(mem, [0, 0, 0, 0], 5)] == ["d"]
    assert mem.info()["mutable_segment_vectors"] == 1


def sparse_only_then_dense(db):
    """150 records written by set_sparse alone, then 300 dense records: the
    dense vectors by id."""
    for i in range(150):
        db.set_sparse(f"s{i}", {i % 7: 1.0})
    db.search([1, 0, 0, 0], k=1)  # more than 100 records: the index is built here
    rng = np.random.default_rng(1)
    dense = {f"d{i}": rng.uniform(-1, 1, 4).astype(np.float32) for i in range(300)}
    for id_, vector in dense.items():
        db.set(id_, vector)
    return dense


def reopened(db, path):
    db.close()
    return quorvex.open(path, dimensions=4)


def compacted(db, path):
    db.delete([f"d{i}" for i in range(290, 300)])
    db.compact()
    return db


def merged(db, path):
    copy = quorvex.open(":memory:", dimensions=4)
    copy.merge_from(db)
    return copy


@pytest.mark.parametrize("rebuild", [lambda db, path: db, reopened, compacted, merged],
                         ids=["lazy-build", "reopen", "compact", "merge"])
def test_records_holding_only_a_sparse_vector_stay_out_of_every_index_build(db_path, rebuild):
    db = quorvex.open(db_path, dimensions=4)
    dense = sparse_only_then_dense(db)
    db = rebuild(db, db_path)
    if rebuild is compacted:
        dense = {id_: v for id_, v in dense.items() if int(id_[1:]) < 290}
    ids = list(dense)
    matrix = np.stack([dense[i] for i in ids])
    rng = np.random.default_rng(2)
    for query in rng.uniform(-1, 1, (20, 4)).astype(np.float32):
        nearest = np.argsort(((matrix.astype(np.float64) - query) ** 2).sum(axis=1), kind="stable")[:5]
        assert [h["id"] for h in db.search(query, k=5)] == [ids[i] for i in nearest]
    assert len(db.sparse_search({1: 1.0}, k=1000)) == len(range(1, 150, 7))


def test_deleted_and_rewritten_records(mem):
    mem.set_hybrid_sparse("a", [1, 0, 0, 0], {1: 1.0})
    mem.set_hybrid_sparse("b", [0, 1, 0, 0], {1: 2.0})
    mem.set("a", [0, 0, 1, 0])  # the sparse vector follows the id
    mem.delete("b")
    assert [h["id"] for h in mem.sparse_search({1: 1.0})] == ["a"]


def test_flush_and_close_then_reopen_keep_sparse_vectors(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set_sparse("a", {1: 1.0, 2: 0.5}, metadata={"k": 1})
    db.set_hybrid_sparse("b", [1, 2, 3, 4], {2: 2.0})
    db.flush()
    db.set_sparse("c", {3: 4.0})
    db.close()
    db = quorvex.open(db_path, dimensions=4)
    assert db.has_sparse()
    assert [h["id"] for h in db.sparse_search({2: 1.0})] == ["b", "a"]
    assert only_hit(db, {3: 1.0})["id"] == "c"
    assert db.get("a")["metadata"] == {"k": 1}


def test_kill_minus_nine_keeps_sparse_vectors_flushed_and_logged(db_path, killed_child):
    script = textwrap.dedent(
        f"""
        db = quorvex.open({db_path!r}, dimensions=2)
        db.set_hybrid_sparse("moved", [1.0, 0.0], {{1: 1.0}})
        db.set_sparse("meta", {{2: 2.0}}, metadata={{"v": 1}})
        db.set_sparse("gone", {{3: 3.0}})
        db.set("far", [5.0, 5.0])
        db.set_sparse("hybrid", {{6: 1.0}})
        db.flush()
        db.set_sparse("pair", {{7: 1.0}})
        db.set_hybrid_sparse("pair", [3.0, 3.0], {{7: 7.0}})
        db.set_hybrid_sparse("hybrid", [2.0, 2.0], {{6: 6.0}})
        db.set("moved", [0.0, 1.0])
        db.set_sparse("meta", {{9: 9.0}}, metadata={{"v": 2}})
        db.delete("gone")
        db.set_sparse("fresh", {{4: 4.0}})
        db.set_sparse("far", {{5: 5.0}})
        """
    )
    killed_child(script)

    db = quorvex.open(db_path, dimensions=2)
    # The records come back from the log at new slots; the flushed sparse
    # vectors follow them there.
    assert db.get("moved")["vector"] == [0.0, 1.0]
    assert [(h["id"], h["score"]) for h in db.sparse_search({1: 1.0})] == [("moved", 1.0)]
    # The sparse writes after the flush were acknowledged: the log brings
    # them back, the newer vector in place of the flushed one.
    assert db.get("meta")["metadata"] == {"v": 2}
    assert db.sparse_search({2: 1.0}) == []
    assert [(h["id"], h["score"]) for h in db.sparse_search({9: 1.0})] == [("meta", 9.0)]
    assert [(h["id"], h["score"]) for h in db.sparse_search({4: 1.0})] == [("fresh", 4.0)]
    assert [(h["id"], h["score"]) for h in db.sparse_search({5: 1.0})] == [("far", 5.0)]
    assert db.get("far")["vector"] == [5.0, 5.0]
    # A hybrid write's sparse vector replaces the id's earlier one, flushed
    # or logged, never the reverse.
    assert [(h["id"], h["score"]) for h in db.sparse_search({6: 1.0})] == [("hybrid", 6.0)]
    assert [(h["id"], h["score"]) for h in db.sparse_search({7: 1.0})] == [("pair", 7.0)]
    # The deleted record's vector is gone with it.
    assert not db.exists("gone")
    assert db.sparse_search({3: 1.0}) == []
    # The records that hold only a sparse vector stay out of dense searches,
    # also where replaced records make the search fill its places by a scan.
    assert db.get("fresh")["vector"] == [0.0, 0.0]
    for query in ([0.1, 0.1], [0.0, 0.0]):
        assert [h["id"] for h in db.search(query, k=10)] == ["moved", "hybrid", "pair", "far"]


def test_flush_that_compacts_keeps_sparse_vectors_across_reopen(db_path):
    db = quorvex.open(db_path, dimensions=2)
    for i in range(8):
        db.set_hybrid_sparse(f"r{i}", [float(i), 1.0], {1: float(i + 1), 50 + i: 1.0})
    db.flush()
    db.delete([f"r{i}" for i in range(0, 8, 2)])  # half the slots tombstoned
    db.flush()  # compacts, then writes the renumbered blob
    assert db.info()["deleted_count"] == 0
    db.close()
    db = quorvex.open(db_path, dimensions=2)
    assert [h["id"] for h in db.sparse_search({1: 1.0})] == ["r7", "r5", "r3", "r1"]
    assert [h["id"] for h in db.sparse_search({53: 1.0, 54: 1.0})] == ["r3"]
