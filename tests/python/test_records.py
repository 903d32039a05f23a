import gc

import pytest

import quorvex


def vec(i):
    return [float(i), 1.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.set(), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set(ids=["a"]), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set(5), "First argument must be a string (id) or list of dicts"),
        (lambda db: db.set(({"id": "a"},)), "First argument must be a string (id) or list of dicts"),
        (lambda db: db.set(ids=["a", "b"], vectors=[vec(1)]), "ids and vectors must have same length: 2 vs 1"),
        (lambda db: db.set(ids=["a", "b"], documents=["x"], vectors=[vec(1)]),
         "ids and documents must have same length: 2 vs 1"),
        (lambda db: db.set(ids=["a"], documents=["x"], vectors=[vec(1)]),
         "Cannot provide both vectors and documents"),
        (lambda db: db.set(ids=["a"], documents=["x"]),
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
        (lambda db: db.set("a", document="x"),
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
        (lambda db: db.set("a", vec(1), document="x"), "Cannot provide both vector and document"),
        (lambda db: db.set("a"), "vector or document required when id is a string"),
        (lambda db: db.set([{"id": "a", "vector": vec(1)}, [1]]), "Item at index 1 must be a dict"),
        (lambda db: db.set([{"vector": vec(1)}]), "Item at index 0 missing 'id' field"),
        (lambda db: db.set([{"id": "a", "document": None}]), "Item 'a': 'document' must be a string"),
        (lambda db: db.set([{"id": "a", "document": "x", "vector": None}]),
         "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
        (lambda db: db.set([{"id": "a"}]), "Item 'a' must have either 'vector' or 'document' field"),
        (lambda db: db.set([{"id": "a", "vector": vec(1), "text": 5}]), "Item 'a': 'text' must be a string"),
        (lambda db: db.set([{"id": "a", "vector": vec(1), "text": "t"},
                            {"id": "b", "vector": vec(2), "text": "t", "metadata": {"text": "u"}}]),
         "Item 'b': cannot have both 'text' field and 'metadata.text' - use one or the other"),
        (lambda db: db.set([{"id": "a", "vector": vec(1), "metadata": (1,)}]),
         "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ],
)
def test_set_refusals_write_nothing(mem, call, message):
    with pytest.raises(ValueError) as info:
        call(mem)
    assert str(info.value) == message
    assert len(mem) == 0


def test_set_item_errors_from_conversions_pass_unchanged(mem):
    with pytest.raises(TypeError):
        mem.set([{"id": 5, "vector": vec(1)}])
    with pytest.raises(TypeError):
        mem.set([{"id": "a", "vector": "abc"}])
    assert len(mem) == 0


def test_set_forms(mem):
    assert mem.set("a", [1.0, 2.0, 3.0, 4.0]) == 1
    assert mem.set("a", vec(1), {"k": 1}) == 1
    assert len(mem) == 1 and mem.get("a")["metadata"] == {"k": 1}
    assert mem.set([]) == 0
    assert mem.set([{"id": "b", "vector": vec(2), "metadata": None}, {"id": "c", "vector": vec(3)}]) == 2
    assert mem.get("b")["metadata"] is None
    assert mem.get("c")["metadata"] == {}
    assert mem.set(ids=["d", "e"], vectors=[vec(4), vec(5)], metadatas=[{"x": 1}]) == 2
    assert mem.get("d")["metadata"] == {"x": 1}
    assert mem.get("e")["metadata"] == {}
    assert mem.set(ids=["f"], vectors=[vec(6)], metadatas=[{"x": 1}, {"y": 2}]) == 1
    assert mem.set(ids=[], vectors=[]) == 0
    assert len(mem) == 6


def test_documents_are_embedded_not_stored():
    embed = lambda texts: [[float(len(t)), 0.0] for t in texts]  # noqa: E731
    db = quorvex.open(":memory:", dimensions=2, embedding_fn=embed)
    assert db.set("a", document="xyz", metadata={"m": 1}) == 1
    assert db.set(ids=["b", "c"], documents=["x", "yy"]) == 2
    assert db.get("a") == {"id": "a", "vector": [3.0, 0.0], "metadata": {"m": 1}}
    assert db.get("c")["vector"] == [2.0, 0.0]
    assert db.search("xyz", 1)[0]["id"] == "a"


def test_reads(mem):
    mem.set(ids=["a", "b", "c"], vectors=[vec(1), vec(2), vec(3)], metadatas=[{"n": 1}])
    assert mem.get("missing") is None
    batch = mem.get_batch(["a", "missing", "a"])
    assert batch[0] == batch[2] and batch[1] is None and batch[0]["metadata"] == {"n": 1}
    assert mem.get_batch([]) == []
    assert mem.exists("b") and not mem.exists("z")
    assert mem.count() == len(mem) == 3
    assert [r["id"] for r in mem.items()] == ["a", "b", "c"]
    assert list(mem.stats()) == ["dimensions", "count", "path"]
    assert mem.stats() == {"dimensions": 4, "count": 3, "path": ":memory:"}
    info = mem.info()
    assert list(info) == [
        "vector_count", "deleted_count", "dimensions", "metric", "frozen_segment_count",
        "mutable_segment_vectors", "vector_bytes", "graph_bytes", "total_memory_bytes",
        "wal_entries", "is_persistent", "hnsw_m", "hnsw_ef_construction", "hnsw_ef_search",
        "quantization", "segment_capacity",
    ]
    assert info["vector_count"] == 3 and info["vector_bytes"] == 48


def test_bulk_reads_leave_the_cycle_collector_as_they_found_it(mem):
    # items and get_batch pause the collector while they build their results.
    mem.set("a", vec(1))
    try:
        for enabled in (True, False):
            gc.enable() if enabled else gc.disable()
            mem.items()
            mem.get_batch(["a", "missing"])
            assert gc.isenabled() == enabled
    finally:
        gc.enable()

def test_deleted_records_disappear_from_every_read(mem):
    mem.set(ids=[str(i) for i in range(10)], vectors=[vec(i) for i in range(10)])
    assert mem.delete(["1", "2", "nope"]) == 2
    assert mem.delete("3") == 1
    assert mem.delete([]) == 0
    with pytest.raises(TypeError):
        mem.delete(5)
    assert mem.get("1") is None and not mem.exists("2") and "3" not in mem
    assert "1" not in list(mem.ids()) and all(r["id"] != "2" for r in mem.items())
    info = mem.info()
    assert info["vector_count"] == 7 and info["deleted_count"] == 3


def test_metric_name_in_info():
    assert quorvex.open(":memory:", metric="dot").info()["metric"] == "InnerProduct"


def test_iterators_follow_deletes_and_ignore_new_ids(mem):
    mem.set(ids=["a", "b", "c"], vectors=[vec(1), vec(2), vec(3)])
    assert list(mem.ids()) == ["a", "b", "c"]
    ids = mem.ids()
    items = iter(mem)
    assert next(ids) == "a" and next(items)["id"] == "a"
    mem.delete(["b", "a"])
    mem.set("z", vec(9))
    assert list(ids) == ["c"]
    rest = list(items)
    assert [r["id"] for r in rest] == ["c"]
    assert rest[0]["vector"] == vec(3)
    for it in (ids, items):
        with pytest.raises(StopIteration):
            next(it)


def test_iterator_yields_record_rewritten_before_its_turn(mem):
    mem.set(ids=["a", "b"], vectors=[vec(1), vec(2)])
    items = iter(mem)
    mem.set("b", vec(7), {"new": True})
    assert [r["metadata"] for r in items] == [{}, {"new": True}]


def test_empty_database_iteration(mem):
    assert list(mem) == [] and list(mem.ids()) == []


def test_iterators_end_after_close(db_path):
    db = quorvex.open(db_path, dimensions=2)
    db.set("a", [1.0, 0.0])
    db.set("b", [0.0, 1.0])
    ids = db.ids()
    assert next(ids) == "a"
    db.close()
    assert list(ids) == []
    assert len(db) == 0 and db.search([1.0, 0.0], 1) == []
    assert db.dimensions == 2
    db.close()


def test_search_checks(mem):
    mem.set("a", vec(1), {"k": 1})
    cases = [
        (lambda: mem.search(vec(1), 0), "k must be greater than 0"),
        (lambda: mem.search("q", 0), "k must be greater than 0"),
        (lambda: mem.search(vec(1), 5, ef=3), "ef (3) must be >= k (5)"),
        (lambda: mem.search(vec(1), 1, max_distance=-0.1), "max_distance must be non-negative"),
        (lambda: mem.search([1.0, 2.0, 3.0], 1),
         "Query vector dimension (3) does not match database dimension (4)"),
        (lambda: mem.search("text", 1),
         "String query requires an embedding function. Pass embedding_fn to open() or provide a "
         "vector query."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert mem.search(vec(1), 1, max_distance=float("nan")) == []
    assert [h["id"] for h in mem.search(vec(1), 1, max_distance=0.0)] == ["a"]
    assert mem.search(vec(1), 1, rerank=False, rerank_factor=50)[0]["id"] == "a"
    assert quorvex.open(":memory:", dimensions=4).search(vec(1), 3) == []


def test_search_matches_brute_force_on_a_larger_batch():
    import random

    rng = random.Random(7)
    rows = [[rng.random() for _ in range(8)] for _ in range(500)]
    db = quorvex.open(":memory:", dimensions=8)
    db.set(ids=[str(i) for i in range(500)], vectors=rows)
    q = rows[17]
    exact = sorted(range(500), key=lambda i: sum((a - b) ** 2 for a, b in zip(rows[i], q)))[:10]
    hits = db.search(q, 10, ef=200)
    assert hits[0]["id"] == "17"
    assert len({h["id"] for h in hits} & {str(i) for i in exact}) >= 9


def test_finalizers_run_while_building_results_may_write_to_the_database():
    # Making result objects can start a garbage collection whose callbacks
    # run Python code; that code must be able to take the database lock.
    from conftest import run_python

    done = run_python(
        """
        import gc
        import quorvex
        db = quorvex.open(":memory:", dimensions=2)
        db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
        calls = []
        def on_gc(phase, info):
            if phase == "start" and len(calls) < 50:
                calls.append(1)
                db.set("gc%d" % len(calls), [1.0, 1.0])
        gc.callbacks.append(on_gc)
        gc.set_threshold(1)
        for _ in range(20):
            db.get("a"); db.info(); list(db); db.get_batch(["a", "b"]); db.items()
        gc.callbacks.remove(on_gc)
        assert calls, "no collection ran"
        print("done")
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"
