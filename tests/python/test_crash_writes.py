"""Writes of a child process that kills itself with SIGKILL right after them,
then checked by reopening the database here."""
import os
import random
import signal
import subprocess
import sys
import textwrap

import quorvex
from conftest import child_env, run_then_kill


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


def killed_after(code, lines):
    """Runs `code`, which prints a number after each acknowledged write, in
    a child killed with SIGKILL once it has printed `lines` of them; returns
    every number it printed."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    acknowledged = []
    try:
        for _ in range(lines):
            line = child.stdout.readline()
            assert line, child.stderr.read()
            acknowledged.append(int(line))
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    acknowledged += [int(line) for line in child.stdout.read().split()]
    assert child.returncode == -signal.SIGKILL
    return acknowledged


TEXT_LIST_SIZES = [5, 1200, 40]


def text_list_item(k, i):
    item = {"id": f"{k}-{i}", "vector": [float(k), float(i)], "metadata": {"k": k}}
    if i % 4:
        item["text"] = f"list{k} w{i}"
    return item


def present_prefix(db, records, k):
    """How many items of list k the database holds (`records`: its records by
    id), checked to be the list's first ones, each as written and its text
    found."""
    n = TEXT_LIST_SIZES[k % len(TEXT_LIST_SIZES)]
    held = [i for i in range(n) if f"{k}-{i}" in records]
    assert held == list(range(len(held))), (k, held[:10])
    for i in held:
        item = text_list_item(k, i)
        metadata = dict(item["metadata"], **({"text": item["text"]} if "text" in item else {}))
        assert records[item["id"]] == {"id": item["id"], "vector": item["vector"], "metadata": metadata}
    hits = sorted(h["id"] for h in db.search_text(f"list{k}", 10_000))
    assert hits == sorted(f"{k}-{i}" for i in held if i % 4), k
    return len(held)


def test_lists_with_text_killed_mid_write_keep_every_acknowledged_list(db_path):
    """A child writes lists with text to disk and says after each that it
    returned; it is killed from outside after a number of lists that changes
    from cycle to cycle. Every acknowledged list is whole after reopen, with
    its texts; the list in flight left a prefix of itself, or nothing."""
    rng = random.Random(5)
    held = {}  # list number -> items it holds, as first seen after a kill
    start = 0
    for _ in range(6):
        code = f"""
            import sys
            sys.path.insert(0, {os.path.dirname(__file__)!r})
            import quorvex
            from test_crash_writes import text_list_item, TEXT_LIST_SIZES
            db = quorvex.open({db_path!r}, dimensions=2)
            k = {start}
            while True:
                db.set([text_list_item(k, i) for i in range(TEXT_LIST_SIZES[k % len(TEXT_LIST_SIZES)])])
                print(k, flush=True)
                k += 1
        """
        acknowledged = killed_after(code, rng.randint(1, 4))

        db = quorvex.open(db_path)
        records = {r["id"]: r for r in db.items()}
        in_flight = acknowledged[-1] + 1
        for k in acknowledged:
            held[k] = TEXT_LIST_SIZES[k % len(TEXT_LIST_SIZES)]
        held[in_flight] = present_prefix(db, records, in_flight)
        for k, n in held.items():
            assert present_prefix(db, records, k) == n, k
        assert len(records) == sum(held.values())
        db.close()
        start = in_flight + 1


def test_write_search_rounds_killed_anywhere_keep_every_acknowledged_text(db_path):
    """A child writes one text item at a time and searches until it finds
    it (the search commits the text index without a checkpoint; every
    tenth round deletes the item before it, every 25th flushes), and says
    after each round that it returned. Killed from outside after a number
    of rounds that changes from cycle to cycle, every acknowledged text is
    found after reopen, and no deleted one."""
    rng = random.Random(11)
    alive, gone = set(), set()
    start = 1
    for _ in range(8):
        code = f"""
            import quorvex
            db = quorvex.open({db_path!r}, dimensions=2)
            i = {start}
            while True:
                db.set([{{"id": f"r{{i}}", "vector": [1.0, float(i)], "text": f"round{{i}} shared"}}])
                if i % 10 == 0:
                    db.delete(f"r{{i - 1}}")
                assert [h["id"] for h in db.search_text(f"round{{i}}", 5)] == [f"r{{i}}"]
                if i % 25 == 0:
                    db.flush()
                print(i, flush=True)
                i += 1
        """
        acknowledged = killed_after(code, rng.randint(1, 60))
        for i in acknowledged:
            alive.add(i)
            if i % 10 == 0:
                alive.discard(i - 1)
                gone.add(i - 1)
        last = acknowledged[-1]
        db = quorvex.open(db_path)
        # The round in flight may have deleted the item before it.
        if (last + 1) % 10 == 0 and f"r{last}" not in db:
            alive.discard(last)
            gone.add(last)
        found = {h["id"] for h in db.search_text("shared", 100_000)}
        # The round in flight wrote its item, or not.
        if f"r{last + 1}" in found:
            alive.add(last + 1)
        assert found == {f"r{i}" for i in alive}
        assert all([h["id"] for h in db.search_text(f"round{i}", 5)] == [f"r{i}"] for i in alive)
        assert not any(f"r{i}" in db for i in gone)
        db.close()
        start = last + 2
