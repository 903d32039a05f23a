"""Multi-vector databases: open, set of token documents, token searches."""
import os

import numpy as np
import pytest

import quorvex

SMALL = {"repetitions": 2, "partition_bits": 2, "d_proj": None, "seed": 7}


def small_db(**kwargs):
    return quorvex.open(":memory:", dimensions=4, multi_vector=SMALL, **kwargs)


def maxsim(query, doc):
    return float((np.asarray(query, np.float32) @ np.asarray(doc, np.float32).T).max(axis=1).sum())


def random_docs(rng, count, dim=4, max_tokens=6):
    return [rng.standard_normal((int(rng.integers(1, max_tokens + 1)), dim)).astype(np.float32)
            for _ in range(count)]


@pytest.mark.parametrize(
    "setting, dimensions",
    [(True, 2048), ({}, 2048), ({"d_proj": None}, 16384), ({"repetitions": 1, "partition_bits": 1}, 32)],
)
def test_open_in_memory_settings(setting, dimensions):
    db = quorvex.open(":memory:", multi_vector=setting)
    assert db.is_multi_vector is True and db.dimensions == 128
    info = db.info()
    assert info["dimensions"] == dimensions and info["vector_count"] == 0


@pytest.mark.parametrize(
    "setting, error, message",
    [
        ({"d_proj": 200}, RuntimeError, r"d_proj \(200\) cannot exceed token_dim \(128\)"),
        ({"partition_bits": 64}, ValueError, "Encoded dimension 8 x 2\\^64 x 16 exceeds maximum 1048576"),
        ({"repetitions": 255, "partition_bits": 20}, ValueError, "Encoded dimension .* exceeds maximum"),
        ({"d_proj": 0}, ValueError, "Encoded dimension 0"),
        ({"repetitions": 256}, OverflowError, None),
        ({"pool_factor": -1}, OverflowError, None),
        ({"seed": "x"}, TypeError, None),
        ({"repetitions": None}, TypeError, None),
    ],
)
def test_open_refusals(tmp_path, setting, error, message):
    with pytest.raises(error, match=message):
        quorvex.open(str(tmp_path / "db"), multi_vector=setting)
    assert os.listdir(tmp_path) == []


def test_new_database_on_disk_is_multi_vector(db_path):
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    assert db.is_multi_vector is True and db.info()["is_persistent"] is True
    assert db.info()["dimensions"] == 32
    assert os.path.exists(db_path + ".vask")


def test_set_items_and_read_back():
    db = small_db()
    written = db.set([
        {"id": "a", "vectors": [[1, 0, 0, 0], [0, 1, 0, 0]], "metadata": {"k": 1}},
        {"id": "b", "vectors": np.eye(4, dtype=np.float32)[2:]},
    ])
    assert written == 2 and len(db) == 2
    assert db.get("a")["metadata"] == {"k": 1}
    assert len(db.get("a")["vector"]) == 32


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([["a"]], ValueError, "Item at index 0 must be a dict"),
        ([{"vectors": [[1, 0, 0, 0]]}], ValueError, "Item at index 0 missing 'id' field"),
        ([{"id": "a", "vector": [1, 0, 0, 0]}], ValueError,
         r"Item 'a' missing 'vectors' field \(multi-vector store\)"),
        ([{"id": "a", "vectors": []}], ValueError, "Item 'a': 'vectors' must not be empty"),
        ([{"id": "a", "vectors": ([1, 0, 0, 0],)}], ValueError,
         "multi-vector query must be a 2D numpy array or list of lists"),
        ([{"id": "a", "vectors": np.ones((4, 3), np.float32).T}], ValueError, "2D array must be contiguous"),
        # Rows of no values cost nothing to hold, however many: none is built.
        ([{"id": "a", "vectors": np.zeros((2**40, 0), np.float32)}], ValueError,
         "Token 0 has dimension 0 but expected 4"),
        ([{"id": "a", "vectors": [[1, 0, 0, 0]]}, {"id": "b", "vectors": ["abcd"]}], TypeError, None),
    ],
)
def test_bad_items_write_nothing(items, error, message):
    db = small_db()
    with pytest.raises(error, match=message):
        db.set(items)
    assert len(db) == 0


def test_store_errors_stop_the_list_and_keep_earlier_items():
    db = small_db()
    with pytest.raises(ValueError, match="Token 1 has dimension 3 but expected 4"):
        db.set([
            {"id": "a", "vectors": [[1, 0, 0, 0]]},
            {"id": "b", "vectors": [[1, 0, 0, 0], [1, 0, 0]]},
            {"id": "c", "vectors": [[1, 0, 0, 0]]},
        ])
    assert len(db) == 1 and db.get("a") is not None and db.get("c") is None


@pytest.mark.parametrize("untokened, documents, search", [
    # the scan of every document
    ("update with a vector", 3, {}),
    ("plain set", 3, {}),
    # the graph's candidates rescored: here every live record
    ("update with a vector", 5100, {"rerank": True, "rerank_factor": 2000}),
])
def test_records_without_tokens_are_left_out_of_exact_scores(untokened, documents, search):
    # Exact scoring sums each query token's best match over a record's
    # tokens; a record with none has no score, and 0.0 would rank it above
    # every record with a negative one.
    db = small_db()
    rng = np.random.default_rng(4)
    # Other documents score below -5: each token points away from the query.
    others = rng.standard_normal((documents - 3, 2, 4)).astype(np.float32)
    others[:, :, 1] = -np.abs(others[:, :, 1]) - 5
    tokens = {f"o{i}": others[i] for i in range(documents - 3)}
    tokens.update({"a": np.array([[0, -2, 0, 0]], np.float32), "b": np.array([[0, -1, 0, 0]], np.float32)})
    db.set([{"id": i, "vectors": v} for i, v in tokens.items()])
    if untokened == "update with a vector":
        db.update("a", vector=[0.5] * 32)
        del tokens["a"]
    else:
        db.set("p", [0.5] * 32)
    tokens["c"] = np.array([[0, 0, 1, 0]], np.float32)
    db.set([{"id": "c", "vectors": tokens["c"]}])  # a document written after it
    query = [[0, 1, 0, 0]]
    exact = sorted(tokens, key=lambda i: -maxsim(query, tokens[i]))[:3]
    hits = db.search(query, k=3, **search)
    assert [h["id"] for h in hits] == exact
    assert [h["score"] for h in hits] == pytest.approx([maxsim(query, tokens[i]) for i in exact])


def test_one_record_writes_between_documents_keep_tokens_aligned():
    db = small_db()
    rng = np.random.default_rng(1)
    docs = random_docs(rng, 3)
    db.set([{"id": "d0", "vectors": docs[0]}])
    db.set("plain", [0.1] * 32)
    db.set([{"id": "d1", "vectors": docs[1]}, {"id": "d2", "vectors": docs[2]}])
    query = rng.standard_normal((3, 4)).astype(np.float32)
    hits = {h["id"]: h["score"] for h in db.search(query, k=4)}
    for i, doc in enumerate(docs):
        assert hits[f"d{i}"] == pytest.approx(maxsim(query, doc), rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("text_index", [False, True], ids=["text-in-metadata", "text-index"])
def test_a_text_update_keeps_the_document_scored_by_its_tokens(db_path, text_index):
    # The update writes the record anew with its own vector: the document's
    # tokens must come along, or exact scoring never finds it again.
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    if text_index:
        db.enable_text_search()
    rng = np.random.default_rng(5)
    docs = random_docs(rng, 5)
    db.set([{"id": f"d{i}", "vectors": d} for i, d in enumerate(docs)])
    db.update("d1", text="platypus")
    db.update("d2", text="wombat", metadata={"k": 1})
    query = rng.standard_normal((2, 4)).astype(np.float32)
    exact = sorted(range(5), key=lambda i: -maxsim(query, docs[i]))
    for reopened in (False, True):
        if reopened:
            db.close()
            db = quorvex.open(db_path)
        hits = db.search(query, k=5)
        assert [h["id"] for h in hits] == [f"d{i}" for i in exact], reopened
        assert [h["score"] for h in hits] == pytest.approx([maxsim(query, docs[i]) for i in exact], rel=1e-5)
        assert db.get("d2")["metadata"] == {"k": 1, "text": "wombat"}
        if text_index:
            assert [h["id"] for h in db.search_text("platypus", 5)] == ["d1"]


def test_rerank_equals_numpy_maxsim_ranking():
    db = small_db()
    rng = np.random.default_rng(2)
    docs = random_docs(rng, 300)
    db.set([{"id": f"d{i}", "vectors": d} for i, d in enumerate(docs)])
    for _ in range(5):
        query = rng.standard_normal((4, 4)).astype(np.float32)
        exact = sorted(range(len(docs)), key=lambda i: -maxsim(query, docs[i]))[:10]
        for kwargs in ({}, {"rerank": True}, {"rerank": True, "rerank_factor": 3}):
            hits = db.search(query, k=10, **kwargs)
            assert [h["id"] for h in hits] == [f"d{i}" for i in exact]
            for h, i in zip(hits, exact):
                assert h["score"] == pytest.approx(maxsim(query, docs[i]), rel=1e-5, abs=1e-5)
                assert h["distance"] == -h["score"]
                assert h["metadata"] == {}


def test_rerank_off_reports_encoding_scores():
    db = small_db()
    rng = np.random.default_rng(3)
    docs = random_docs(rng, 20)
    db.set([{"id": f"d{i}", "vectors": d} for i, d in enumerate(docs)])
    query = rng.standard_normal((2, 4)).astype(np.float32)
    hits = db.search(query.tolist(), k=20, rerank=False, rerank_factor=50)
    assert len(hits) == 20
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores, reverse=True)
    exact = {f"d{i}": maxsim(query, d) for i, d in enumerate(docs)}
    assert any(abs(h["score"] - exact[h["id"]]) > 1e-3 for h in hits)


@pytest.mark.parametrize(
    "query, kwargs, error, message",
    [
        ([[1, 0, 0, 0]], {"filter": {"k": 1}}, RuntimeError,
         "Metadata filters are not yet supported for multi-vector search"),
        ([[1, 0, 0, 0]], {"max_distance": 1.0}, RuntimeError,
         "max_distance is not yet supported for multi-vector search"),
        ([], {"filter": {"k": 1}}, RuntimeError, "Cannot search with empty query tokens"),
        ([[1, 0, 0, 0], [1, 0, 0]], {}, ValueError, "Query token 1 has dimension 3 but expected 4"),
        (([1, 0, 0, 0],), {}, ValueError, "multi-vector query must be a 2D numpy array or list of lists"),
        (np.ones((4, 2), np.float32).T, {}, ValueError, "2D array must be contiguous"),
        (np.zeros((2**40, 0), np.float32), {}, ValueError, "Query token 0 has dimension 0 but expected 4"),
        ([1, 0, 0, 0], {}, TypeError, None),
        # Exact scoring never encodes the query: its values are checked all the same.
        ([[float("nan"), 0, 0, 0]], {}, ValueError, r"Query vector contains invalid values \(NaN or Infinity\)"),
        ([[0, float("inf"), 0, 0]], {"rerank": False}, ValueError, "invalid values"),
        ([[1, 0, 0, 0], [0, 0, 0, -float("inf")]], {"rerank": True, "rerank_factor": 2}, ValueError,
         "invalid values"),
    ],
)
def test_search_refusals(query, kwargs, error, message):
    db = small_db()
    db.set([{"id": "a", "vectors": [[1, 0, 0, 0]]}])
    with pytest.raises(error, match=message):
        db.search(query, k=1, **kwargs)


def test_token_list_on_single_vector_database_is_a_plain_query_error():
    db = quorvex.open(":memory:", dimensions=4)
    with pytest.raises(ValueError, match="query must be a list of floats"):
        db.search([[1, 0, 0, 0]], k=1)
