import threading

import numpy as np
import pytest

import quorvex


def filled(path=":memory:", n=100, dims=4, prefix="r", seed=0):
    db = quorvex.open(path, dimensions=dims)
    rng = np.random.default_rng(seed)
    db.set(ids=[f"{prefix}{i}" for i in range(n)],
           vectors=rng.standard_normal((n, dims)).astype(np.float32),
           metadatas=[{"i": i} for i in range(n)])
    return db


def test_compact_counts_removed_slots_and_keeps_the_rest(db_path):
    db = filled(db_path)
    assert db.compact() == 0
    assert db.delete([f"r{i}" for i in range(0, 100, 10)]) == 10
    assert db.compact() == 10
    assert db.info()["deleted_count"] == 0
    assert len(db) == 100 - 10
    assert db.get("r11")["metadata"] == {"i": 11}
    query = db.get("r55")["vector"]
    assert db.search(query, 1)[0]["id"] == "r55"
    db.close()
    again = quorvex.open(db_path)
    assert len(again) == 90 and "r10" not in again and again.get("r11")["metadata"] == {"i": 11}


def test_optimize_returns_the_merged_vector_count():
    assert quorvex.open(":memory:", dimensions=4).optimize() == 0
    db = filled(n=300)
    assert db.optimize() >= 0
    query = db.get("r7")["vector"]
    assert db.search(query, 1)[0]["id"] == "r7"


def test_optimize_from_inside_a_running_call_is_already_borrowed():
    seen = []

    def embed(texts):
        try:
            db.optimize()
        except RuntimeError as e:
            seen.append(str(e))
        return [[1.0, 0.0] for _ in texts]

    db = quorvex.open(":memory:", dimensions=2, embedding_fn=embed)
    db.set("a", [1.0, 0.0])
    assert db.search("query", 1)[0]["id"] == "a"
    assert seen == ["Already borrowed"]


def test_merge_from_copies_missing_ids_with_an_optional_prefix(db_path):
    target = quorvex.open(db_path, dimensions=4)
    target.set("r1", [9.0, 9.0, 9.0, 9.0], {"mine": True})
    source = filled(n=5)
    assert target.merge_from(source) == 4
    assert target.get("r1")["metadata"] == {"mine": True}
    assert target.merge_from(source) == 0
    assert target.merge_from(source, key_prefix="src_") == 5
    assert target.merge_from(other=source, key_prefix="src_") == 0
    assert len(source) == 5
    assert sorted(target.ids()) == sorted(
        ["r0", "r1", "r2", "r3", "r4"] + [f"src_r{i}" for i in range(5)])
    assert target.count({"i": 3}) == 2
    query = source.get("r3")["vector"]
    assert {h["id"] for h in target.search(query, 2)} == {"r3", "src_r3"}
    target.close()
    assert len(quorvex.open(db_path)) == 10


def test_merge_from_errors(mem):
    with pytest.raises(ValueError) as info:
        mem.merge_from(mem)
    assert str(info.value) == "cannot merge a database into itself"
    with pytest.raises(RuntimeError) as info:
        mem.merge_from(quorvex.open(":memory:", dimensions=3))
    assert str(info.value) == "Dimension mismatch: self=4, other=3"
    with pytest.raises(TypeError, match="argument 'key_prefix'"):
        mem.merge_from(quorvex.open(":memory:", dimensions=4), key_prefix=5)
    with pytest.raises(TypeError, match="argument 'other'"):
        mem.merge_from("not a database")
    assert len(mem) == 0


def test_merges_in_opposite_directions_from_two_threads_finish():
    a = filled(n=100, prefix="a", seed=1)
    b = filled(n=100, prefix="b", seed=2)
    errors = []

    def merge(into, source, prefix):
        def body():
            try:
                for i in range(3):
                    into.merge_from(source, key_prefix=f"{prefix}{i}_")
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return body

    threads = [threading.Thread(target=merge(a, b, "fromb"), daemon=True),
               threading.Thread(target=merge(b, a, "froma"), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "merges deadlocked"
    assert not errors
    assert len(a) >= 100 * 4 and len(b) >= 100 * 4
