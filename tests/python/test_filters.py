import pytest

import quorvex


@pytest.fixture
def db():
    db = quorvex.open(":memory:", dimensions=2)
    rows = [
        ("a", {"color": "red", "n": 5, "tag": "alpha beta", "ok": True}),
        ("b", {"color": "blue", "n": 15, "tag": "beta", "ok": False}),
        ("c", {"color": "red", "n": 25, "tag": "gamma"}),
        ("d", {"$weird": 1, "n": 5.0}),
    ]
    for i, (rid, meta) in enumerate(rows):
        db.set(rid, [float(i), 1.0], meta)
    return db


@pytest.mark.parametrize(
    "flt, ids",
    [
        ({}, "abcd"),
        ({"color": "red"}, "ac"),
        ({"color": "red", "n": 25}, "c"),
        ({"n": {"$gte": 10, "$lte": 20}}, "b"),
        ({"n": {"$gte": 10, "$lte": 30}, "color": "red"}, "c"),
        ({"n": {"$gt": True}}, "abcd"),
        ({"color": {"$ne": "red"}}, "bd"),
        ({"color": {"$in": ["blue", "green"]}}, "b"),
        ({"color": {"$in": []}}, ""),
        ({"tag": {"$contains": "beta"}}, "ab"),
        ({"n": {}}, "abcd"),
        ({"$or": [{"color": "blue"}, {"n": 25}]}, "bc"),
        ({"$and": [{"color": "red"}, {"n": {"$lt": 10}}], "color": "blue"}, "a"),
        ({"$not": {"color": "red"}}, "bd"),
        ({"$weird": 1}, "d"),
        ({"ok": True}, "a"),
        # Equality of numbers is strict: 5 is not 5.0.
        ({"n": 5}, "a"),
        ({"n": 5.0}, "d"),
        ({"n": {"$in": [5, 15]}}, "ab"),
        ({"$not": {"n": 5}}, "bcd"),
    ],
)
def test_filters_select(db, flt, ids):
    hits = db.search([0.0, 1.0], 10, filter=flt)
    assert "".join(sorted(h["id"] for h in hits)) == ids
    assert db.count(flt) == len(ids)


@pytest.mark.parametrize(
    "flt, exc, message",
    [
        ({"$and": ({"a": 1},)}, ValueError, "$and must be an array of filters"),
        ({"$and": [{"a": 1}, "x"]}, ValueError, "Each $and element must be a dict"),
        ({"$or": {"a": 1}}, ValueError, "$or must be an array of filters"),
        ({"$or": ["x"]}, ValueError, "Each $or element must be a dict"),
        ({"$not": [{"a": 1}]}, ValueError, "$not must be a filter dict"),
        ({"color": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"color": {"$EQ": 1}}, ValueError, "Unknown filter operator: $EQ"),
        ({"color": {"$eq": (1,)}}, ValueError, None),
        ({"color": (1,)}, ValueError, None),
        ({"n": {"$in": (1, 2)}}, TypeError, None),
        ({"n": {"$gt": "5"}}, TypeError, None),
        ({"tag": {"$contains": 5}}, TypeError, None),
        ({5: 1}, TypeError, None),
        ({"n": {5: 1}}, TypeError, None),
    ],
)
def test_filter_errors(db, flt, exc, message):
    with pytest.raises(exc) as info:
        db.count(flt)
    if message is not None:
        assert str(info.value) == message
    with pytest.raises(exc):
        db.search([0.0, 1.0], 1, filter=flt)


@pytest.mark.parametrize("after", ["writes", "reopen", "compaction"])
def test_number_equality_is_strict_however_the_index_was_made(db_path, after):
    db = quorvex.open(db_path, dimensions=2)
    db.set("gone", [0, 0], {"c": 2.0})  # a float 2.0 that leaves before the check
    for rid, meta in [("int5", {"n": 5}), ("float5", {"n": 5.0}), ("big", {"id": 2**53}),
                      ("wide", {"id": 2**53 + 2}), ("two", {"c": 2}), ("half", {"r": 0.5})]:
        db.set(rid, [1, len(rid)], meta)
    db.delete("gone")
    if after == "reopen":
        db.close()
        db = quorvex.open(db_path, dimensions=2)
    elif after == "compaction":
        db.compact()
    cases = [({"n": 5}, {"int5"}), ({"n": 5.0}, {"float5"}), ({"n": {"$in": [5, 7]}}, {"int5"}),
             ({"id": 2**53}, {"big"}), ({"id": 2**53 + 1}, set()), ({"id": 2**53 + 2}, {"wide"}),
             ({"c": 2}, {"two"}), ({"c": 2.0}, set()), ({"r": 0.5}, {"half"})]
    for flt, ids in cases:
        assert {h["id"] for h in db.search([1, 0], 10, filter=flt)} == ids, flt
        assert (db.count(flt), db.count({"$not": flt})) == (len(ids), 6 - len(ids)), flt
    assert db.delete_by_filter({"n": 5}) == 1
    assert db.count({"n": 5.0}) == 1


def test_deep_filters_are_refused():
    db = quorvex.open(":memory:", dimensions=2)
    flt = {"a": 1}
    for _ in range(100000):
        flt = {"$not": flt}
    with pytest.raises(ValueError, match="^filter nesting exceeds maximum depth of 512$"):
        db.count(flt)
    flt = {"a": 1}
    for _ in range(300):
        flt = {"$not": {"$not": flt}}
    with pytest.raises(ValueError, match="filter nesting"):
        db.count(flt)
    shallow = {"a": 1}
    for _ in range(200):
        shallow = {"$and": [shallow]}
    assert db.count(shallow) == 0


def test_single_writes_keep_the_filter_index_in_step_through_overwrites_and_reopen(tmp_path):
    writes = [
        ("a", {"color": "red", "n": 1}),
        ("b", {"color": "blue", "n": 2}),
        ("a", {"color": "blue", "n": 3}),
        ("c", {}),
        ("b", None),
        ("d", {"color": "red", "n": 2}),
    ]
    expected = [
        ({"color": "red"}, "d"),
        ({"color": "blue"}, "a"),
        ({"n": {"$gte": 2}}, "ad"),
        ({"n": 1}, ""),
        ({}, "abcd"),
    ]
    path = str(tmp_path / "db")
    db = quorvex.open(path, dimensions=2)
    for i, (rid, meta) in enumerate(writes):
        db.set(rid, [float(i), 1.0], meta)
    for reopened in (False, True):
        if reopened:
            db.close()
            db = quorvex.open(path)
        assert db.get("a")["metadata"] == {"color": "blue", "n": 3}
        assert db.get("b")["metadata"] == {}
        for flt, ids in expected:
            hits = db.search([0.0, 1.0], 10, filter=flt)
            assert "".join(sorted(h["id"] for h in hits)) == ids, (flt, reopened)
            assert db.count(flt) == len(ids), (flt, reopened)
    db.close()
