"""Writes of a child process that kills itself with SIGKILL right after them,
then checked by reopening the database here."""
import quorvex
from conftest import run_then_kill


def test_single_updates_and_deletes_survive(db_path):
    run_then_kill(db_path, """
        db.set(ids=["m", "v", "d", "f1", "f2", "keep"],
               vectors=[[1, 0], [0, 1], [1, 1], [2, 0], [0, 2], [3, 3]],
               metadatas=[{"k": 1}, {"k": 2}, {}, {"g": 1}, {"g": 1}, {"g": 2}])
        db.flush()
        db.update("m", metadata={"k": 10})
        db.update("v", vector=[5.0, 5.0])
        db.delete("d")
        assert db.delete_by_filter({"g": 1}) == 2
    """)
    db = quorvex.open(db_path)
    assert sorted(db.ids()) == ["keep", "m", "v"]
    assert db.get("m") == {"id": "m", "vector": [1.0, 0.0], "metadata": {"k": 10}}
    assert db.get("v") == {"id": "v", "vector": [5.0, 5.0], "metadata": {"k": 2}}
    assert db.count({"k": 10}) == 1
    assert db.search([5.0, 5.0], 1)[0]["id"] == "v"


def test_with_block_bulk_writes_survive_its_exit(db_path):
    run_then_kill(db_path, """
        with db:
            db.set(ids=["a", "b"], vectors=[[1, 0], [0, 1]])
        db.set(ids=["after"], vectors=[[1, 1]])
    """)
    db = quorvex.open(db_path)
    assert sorted(db.ids()) == ["a", "b"]
