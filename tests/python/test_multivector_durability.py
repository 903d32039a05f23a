"""Multi-vector databases across reopen, kill -9 and compaction."""
import os

import numpy as np
import pytest

import quorvex

SMALL = {"repetitions": 2, "partition_bits": 2, "d_proj": None, "seed": 7}
DOCS = {
    "a": [[1, 0, 0, 0], [0, 1, 0, 0]],
    "b": [[0, 0, 1, 0]],
    "c": [[0, 0, 0, 1], [1, 1, 0, 0]],
}


def maxsim(query, doc):
    return float((np.asarray(query, np.float32) @ np.asarray(doc, np.float32).T).max(axis=1).sum())


def scores(db, query):
    return {h["id"]: h["score"] for h in db.search(query, k=10)}


def test_new_database_killed_before_any_write_reopens_multi_vector(db_path, killed_child):
    killed_child(f"db = quorvex.open({db_path!r}, dimensions=4, multi_vector={SMALL!r})")
    db = quorvex.open(db_path, multi_vector=True)
    # An existing database reports its stored (encoded) dimensionality.
    assert db.is_multi_vector is True and db.dimensions == 32
    assert db.info()["dimensions"] == 32 and db.info()["metric"] == "InnerProduct"


def test_reopen_keeps_flushed_documents_and_refuses_single_vector_mismatch(db_path):
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    db.set([{"id": k, "vectors": v} for k, v in DOCS.items()])
    db.close()
    db = quorvex.open(db_path)
    assert db.is_multi_vector is True
    query = [[1, 0, 0, 0], [0, 0, 0, 1]]
    for doc_id, score in scores(db, query).items():
        assert score == pytest.approx(maxsim(query, DOCS[doc_id]))
    db.close()

    plain = str(os.path.dirname(db_path)) + "/plain"
    quorvex.open(plain, dimensions=4).close()
    with pytest.raises(ValueError, match="Cannot open existing single-vector database with multi_vector=True"):
        quorvex.open(plain, multi_vector=True)
    quorvex.open(plain).close()  # the refused open released its lock


def test_kill_minus_nine_keeps_flushed_tokens_through_a_metadata_rewrite(db_path, killed_child):
    killed_child(f"""
        db = quorvex.open({db_path!r}, dimensions=4, multi_vector={SMALL!r})
        db.set([{{"id": k, "vectors": v}} for k, v in {DOCS!r}.items()])
        db.flush()
        a = db.get("a")
        db.set("a", a["vector"], {{"v": 2}})
        db.set([{{"id": "late", "vectors": [[1, 1, 1, 1]]}}])
        """)
    db = quorvex.open(db_path, multi_vector=True)
    assert sorted(db.ids()) == ["a", "b", "c", "late"]
    assert db.get("a")["metadata"] == {"v": 2}
    query = [[1, 0, 0, 0], [0, 1, 0, 0]]
    found = scores(db, query)
    assert found["a"] == pytest.approx(maxsim(query, DOCS["a"]))
    assert found["b"] == pytest.approx(maxsim(query, DOCS["b"]))
    # The late document's tokens came back from the log with its record.
    assert found["late"] == pytest.approx(maxsim(query, [[1, 1, 1, 1]]))

    # Further documents land on their own records.
    db.set([{"id": "d", "vectors": [[0, 1, 1, 0]]}, {"id": "e", "vectors": [[0, 0, 1, 1]]}])
    found = scores(db, query)
    assert found["d"] == pytest.approx(maxsim(query, [[0, 1, 1, 0]]))
    assert found["e"] == pytest.approx(maxsim(query, [[0, 0, 1, 1]]))


def test_a_collection_keeps_the_token_width_after_its_parent_reopens(db_path):
    # A multi-vector database reopened reports its encoding's length as its
    # dimensions; its collections hold plain vectors of its tokens' length.
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    db.collection("old").set("a", [1.0, 0.0, 0.0, 0.0])
    db.close()
    db = quorvex.open(db_path)
    for name in ("old", "new"):
        collection = db.collection(name)
        assert collection.dimensions == 4, name
        collection.set("b", [0.0, 1.0, 0.0, 0.0])
        assert collection.search([0.0, 1.0, 0.0, 0.0], k=1)[0]["id"] == "b", name


def test_a_closed_multi_vector_database_searches_nothing(db_path):
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    db.set([{"id": k, "vectors": v} for k, v in DOCS.items()])
    db.close()
    assert (len(db), db.is_multi_vector) == (0, True)
    assert db.search([[1, 0, 0, 0]], k=3) == []
    assert sorted(quorvex.open(db_path).ids()) == sorted(DOCS)


def test_compaction_at_flush_keeps_tokens_with_their_documents(db_path):
    db = quorvex.open(db_path, dimensions=4, multi_vector=SMALL)
    rng = np.random.default_rng(4)
    docs = {f"d{i}": rng.standard_normal((1 + i % 3, 4)).astype(np.float32) for i in range(12)}
    db.set([{"id": k, "vectors": v} for k, v in docs.items()])
    for doc_id in ("d0", "d3", "d4", "d7"):
        db.delete(doc_id)
        del docs[doc_id]
    db.flush()  # a third of the slots are tombstones: the flush compacts
    assert db.info()["deleted_count"] == 0
    query = rng.standard_normal((2, 4)).astype(np.float32)
    found = scores(db, query)
    assert sorted(found) == sorted(docs)
    for doc_id, score in found.items():
        assert score == pytest.approx(maxsim(query, docs[doc_id]), rel=1e-5, abs=1e-5)
    db.close()
    db = quorvex.open(db_path)
    found = scores(db, query)
    for doc_id, score in found.items():
        assert score == pytest.approx(maxsim(query, docs[doc_id]), rel=1e-5, abs=1e-5)
