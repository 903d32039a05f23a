import pytest

import quorvex


def test_with_block_flushes_on_every_exit(db_path):
    db = quorvex.open(db_path, dimensions=2)
    with db as entered:
        assert entered is db
        db.set("a", [1.0, 0.0])
        assert db.info()["wal_entries"] == 1
    assert db.info()["wal_entries"] == 0

    with pytest.raises(KeyError, match="inside"):
        with db:
            db.set("b", [0.0, 1.0])
            raise KeyError("inside")
    assert db.info()["wal_entries"] == 0
    assert db.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        db.__exit__(None, None)
    db.close()

    assert sorted(quorvex.open(db_path).ids()) == ["a", "b"]


def test_close_releases_the_path_at_once_and_keeps_the_object_usable(db_path):
    db = quorvex.open(db_path, dimensions=3)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
    db.close()
    assert len(db) == 0 and db.dimensions == 3
    db.set("mem", [1.0, 1.0, 1.0])
    assert db.info()["is_persistent"] is False
    db.close()
    db.close()
    assert len(db) == 0

    again = quorvex.open(db_path)
    assert sorted(again.ids()) == ["a", "b"]
