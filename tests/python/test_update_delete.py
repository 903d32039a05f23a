import pytest

import quorvex
from conftest import run_python


@pytest.fixture
def db(mem):
    mem.set("a", [1.0, 0.0, 0.0, 0.0], {"k": 1, "tag": "x"})
    mem.set("b", [0.0, 1.0, 0.0, 0.0], {"k": 2})
    return mem


def test_update_vector_keeps_or_replaces_metadata(db):
    assert db.update("a", [0.0, 0.0, 1.0, 0.0]) is None
    assert db.get("a") == {"id": "a", "vector": [0.0, 0.0, 1.0, 0.0],
                           "metadata": {"k": 1, "tag": "x"}}
    # A vector update is a fresh write: the id moves to the end of the order.
    assert list(db.ids()) == ["b", "a"]
    assert db.search([0.0, 0.0, 1.0, 0.0], 1)[0]["id"] == "a"

    db.update("a", vector=[0.0, 0.0, 0.0, 1.0], metadata={"k": 9})
    assert db.get("a")["metadata"] == {"k": 9}
    assert db.count({"tag": "x"}) == 0


def test_update_metadata_only_keeps_slot_and_vector(db):
    db.update("a", metadata={"k": 5})
    assert db.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"k": 5}}
    assert list(db.ids()) == ["a", "b"]
    assert db.count({"k": 5}) == 1
    assert db.count({"k": 1}) == 0
    assert db.info()["deleted_count"] == 0
    assert [r["id"] for r in db.search([1.0, 0.0, 0.0, 0.0], 1, filter={"k": 5})] == ["a"]


def test_update_with_text_puts_it_into_the_metadata(db):
    db.update("a", text="hello")
    assert db.get("a")["metadata"] == {"k": 1, "tag": "x", "text": "hello"}
    # The record's own "text" is simply replaced.
    db.update("a", text="again")
    assert db.get("a")["metadata"]["text"] == "again"
    db.update("b", vector=[0.5, 0.5, 0.0, 0.0], metadata={"n": 1}, text="t")
    assert db.get("b") == {"id": "b", "vector": [0.5, 0.5, 0.0, 0.0],
                           "metadata": {"n": 1, "text": "t"}}


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda d: d.update("a"), ValueError,
         "update() requires at least one of vector, metadata, or text"),
        (lambda d: d.update("zz", vector=[1.0] * 4), ValueError, "Vector with ID 'zz' not found"),
        (lambda d: d.update("zz", metadata={"k": 1}), ValueError, "Vector with ID 'zz' not found"),
        (lambda d: d.update("zz", text="t"), RuntimeError, "Vector with ID 'zz' not found"),
        (lambda d: d.update("a", metadata={"text": "m"}, text="t"), ValueError,
         "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"),
        (lambda d: d.update("a", vector=[1.0] * 3), ValueError,
         "Vector dimension mismatch: store expects 4, got 3"),
        (lambda d: d.update("a", metadata={"k": object()}), ValueError,
         "Unsupported type 'object' for metadata. Supported: str, int, float, bool, None, list, "
         "dict"),
    ],
)
def test_update_errors_change_nothing(db, call, error, text):
    before = db.items()
    with pytest.raises(error) as info:
        call(db)
    assert str(info.value) == text
    assert db.items() == before


def test_update_of_a_deleted_id_is_not_found(db):
    db.delete("a")
    with pytest.raises(ValueError, match="Vector with ID 'a' not found"):
        db.update("a", metadata={"k": 3})


def test_wrong_argument_types_name_the_argument(db):
    with pytest.raises(TypeError, match="argument 'metadata'"):
        db.update("a", metadata=[1, 2])
    with pytest.raises(TypeError, match="argument 'id'"):
        db.update(5, metadata={})
    with pytest.raises(TypeError, match="argument 'filter'"):
        db.delete_by_filter([("k", 1)])
    with pytest.raises(TypeError) as info:
        db.delete(5)
    assert "argument" not in str(info.value)


def test_delete_forms(db):
    db.set("abc", [1.0, 1.0, 0.0, 0.0])
    # A str is one id, never its characters.
    assert db.delete("abc") == 1
    assert db.delete(["a", "nope"]) == 1
    assert db.delete(["b", "b"]) == 1
    assert db.delete([]) == 0
    assert len(db) == 0


def test_delete_by_filter(db):
    db.set("c", [0.0, 0.0, 1.0, 0.0], {"tag": "y"})
    assert db.delete_by_filter({"k": {"$gte": 10}}) == 0
    assert db.delete_by_filter({"tag": {"$ne": "x"}}) == 2
    assert list(db.ids()) == ["a"]
    assert db.delete_by_filter({"k": 1}) == 1
    assert len(db) == 0
    db.set("d", [1.0, 0.0, 0.0, 0.0], {"k": 1})
    assert list(db.ids()) == ["d"]


def test_metadata_conversion_may_call_back_into_the_database():
    # A metadata value whose conversion runs Python code that reads the same
    # database: the conversion must not run under the database lock, which is
    # not re-entrant. Run in a child so that a regression times out instead of
    # hanging the suite.
    done = run_python(
        """
        import quorvex
        db = quorvex.open(":memory:", dimensions=2)
        db.set("a", [1.0, 0.0])

        class Counted:
            def __index__(self):
                return len(db)

        db.update("a", metadata={"n": Counted()})
        db.update("a", metadata={"m": Counted()}, text="t")
        db.update("a", vector=[0.0, 1.0], metadata={"k": Counted()})
        assert db.get("a")["metadata"] == {"k": 1}, db.get("a")
        # A missing id is reported before the metadata is looked at.
        try:
            db.update("zz", metadata={"x": object()}, text="t")
        except RuntimeError as e:
            assert str(e) == "Vector with ID 'zz' not found", e
        else:
            raise AssertionError("no error")
        print("ok")
        """,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
