import gc
import multiprocessing
import os
import threading
import time

import numpy as np
import pytest

import quorvex

from conftest import run_python

# Short in the suite; QUORVEX_STRESS_SECONDS=10 gives the long run.
STRESS_SECONDS = float(os.environ.get("QUORVEX_STRESS_SECONDS", "2.5"))
JOIN_TIMEOUT = 60


def run_threads(targets):
    """Starts one thread per target, joins each with a timeout, and re-raises
    the first failure of any of them."""
    errors = []

    def wrap(target):
        def body():
            try:
                target()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return body

    threads = [threading.Thread(target=wrap(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish: deadlock?"
    if errors:
        raise errors[0]


def test_searchers_beside_a_writer_and_a_flusher(db_path):
    dims = 16
    rng = np.random.default_rng(3)
    db = quorvex.open(db_path, dimensions=dims)
    db.set(ids=[f"seed{i}" for i in range(500)],
           vectors=rng.standard_normal((500, dims)).astype(np.float32),
           metadatas=[{"n": i} for i in range(500)])
    stop = time.monotonic() + STRESS_SECONDS
    counts = {"searches": 0, "writes": 0, "flushes": 0}

    def searcher(seed):
        def body():
            local = np.random.default_rng(seed)
            while time.monotonic() < stop:
                q = local.standard_normal(dims).astype(np.float32)
                for hits in (db.search(q, 10),
                             *db.search_batch(local.standard_normal((4, dims)).astype(np.float32), 5),
                             db.search(q, 5, filter={"n": {"$gte": 250}})):
                    assert len(hits) <= 10
                    distances = [h["distance"] for h in hits]
                    assert distances == sorted(distances)
                    assert len({h["id"] for h in hits}) == len(hits)
                    for h in hits:
                        assert set(h) == {"id", "distance", "score", "metadata"}
                counts["searches"] += 1
        return body

    def writer():
        local = np.random.default_rng(99)
        i = 0
        while time.monotonic() < stop:
            db.set(f"w{i}", local.standard_normal(dims).astype(np.float32).tolist(), {"n": i})
            if i % 7 == 3:
                db.update(f"w{i - 1}", metadata={"n": -1})
            if i % 11 == 5:
                db.delete(f"w{i - 2}")
            i += 1
            counts["writes"] += 1

    def flusher():
        while time.monotonic() < stop:
            db.flush()
            counts["flushes"] += 1
            time.sleep(0.05)

    run_threads([searcher(s) for s in range(8)] + [writer, flusher])
    assert counts["searches"] > 0 and counts["writes"] > 0 and counts["flushes"] > 0
    assert db.count({"n": -1}) >= 0
    db.close()


def random_batch(rows, dims, queries, seed):
    """An in-memory database of `rows` random vectors, and `queries` random
    queries for it."""
    rng = np.random.default_rng(seed)
    db = quorvex.open(":memory:", dimensions=dims)
    db.set(ids=[str(i) for i in range(rows)], vectors=rng.standard_normal((rows, dims)).astype(np.float32))
    return db, rng.standard_normal((queries, dims)).astype(np.float32)


def test_python_thread_runs_during_a_long_search_batch():
    db, queries = random_batch(5000, 64, 3000, seed=5)
    ticks = []
    batch_running = threading.Event()
    done = threading.Event()

    refusals = []

    def ticker():
        batch_running.wait(JOIN_TIMEOUT)
        while not done.is_set():
            ticks.append(1)
            # The batch holds a shared borrow with the interpreter lock
            # released: reads go on, a mutable borrow is refused.
            assert len(db) == 5000
            try:
                db.ef_search = 50
            except RuntimeError as e:
                refusals.append(str(e))
            time.sleep(0.001)

    def batch():
        batch_running.set()
        # Exact search keeps the batch long enough to see the other thread.
        db.search_batch(queries, 10, ef=2000)
        done.set()

    run_threads([ticker, batch])
    assert len(ticks) > 10
    assert refusals and set(refusals) == {"Already borrowed"}


def test_a_long_search_batch_leaves_other_threads_the_collector_as_set():
    # A batch pauses the cycle collector while it makes its result objects.
    # The threads that run while it waits for hits must not find it paused,
    # and a gc.disable() of theirs must still hold when the batch ends.
    db, queries = random_batch(20000, 16, 4000, seed=6)
    was_enabled = gc.isenabled()
    gc.enable()
    try:
        batch = threading.Thread(target=lambda: db.search_batch(queries, 10))
        batch.start()
        seen_paused = False
        while batch.is_alive() and not seen_paused:
            seen_paused = not gc.isenabled()
            time.sleep(0)
        gc.disable()
        batch.join(JOIN_TIMEOUT)
        assert not seen_paused
        assert not gc.isenabled()
    finally:
        if was_enabled:
            gc.enable()


def _child_search(path, queue):
    db = quorvex.open(path, dimensions=4)
    db.set(ids=[str(i) for i in range(300)],
           vectors=np.random.default_rng(1).standard_normal((300, 4)).astype(np.float32))
    hits = db.search([1.0, 0.0, 0.0, 0.0], 3)
    batch = db.search_batch([[1.0, 0.0, 0.0, 0.0]] * 4, 3)
    queue.put((len(hits), [len(b) for b in batch]))


def _run_forked(target, argument):
    """What a forked child running target(argument, queue) put on the queue;
    fails the test when the child hangs or exits with an error."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=target, args=(argument, queue))
    child.start()
    child.join(JOIN_TIMEOUT)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the forked child hung")
    assert child.exitcode == 0
    return queue.get(timeout=5)


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork")
def test_forked_child_searches_after_a_parallel_batch(db_path):
    db = quorvex.open(":memory:", dimensions=4)
    db.set(ids=[str(i) for i in range(500)],
           vectors=np.random.default_rng(0).standard_normal((500, 4)).astype(np.float32))
    assert len(db.search_batch(np.ones((64, 4), dtype=np.float32), 5)) == 64

    assert _run_forked(_child_search, db_path) == (3, [3, 3, 3, 3])


def _child_batch_on_parent_database(db, queue):
    queue.put([len(hits) for hits in db.search_batch(np.ones((1100, 4), dtype=np.float32), 5)][:3])


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork")
def test_forked_child_batch_searches_the_database_it_inherited():
    # The parent's batches leave a thread behind that the child does not
    # have: the child's batch must not wait for it.
    db = quorvex.open(":memory:", dimensions=4)
    db.set(ids=[str(i) for i in range(500)],
           vectors=np.random.default_rng(0).standard_normal((500, 4)).astype(np.float32))
    for _ in range(3):
        assert len(db.search_batch(np.ones((1100, 4), dtype=np.float32), 5)) == 1100

    assert _run_forked(_child_batch_on_parent_database, db) == [5, 5, 5]


def processors_of_every_thread():
    """{thread id: the processors it may use} of this process's threads."""
    threads = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            threads[int(tid)] = os.sched_getaffinity(int(tid))
        except OSError:
            continue  # the thread ended meanwhile
    return threads


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor sets")
def test_search_batch_leaves_every_thread_its_processors():
    # The pool's threads may move between processors while they search a
    # batch, never for longer than the move: every thread of the process, the
    # caller and the pool's alike, keeps its set, a caller's narrow set too,
    # and the hits are those of single searches.
    db = quorvex.open(":memory:", dimensions=8)
    rng = np.random.default_rng(3)
    db.set(ids=[str(i) for i in range(2000)], vectors=rng.standard_normal((2000, 8)).astype(np.float32))
    own = os.sched_getaffinity(0)
    queries = rng.standard_normal((1100, 8)).astype(np.float32)
    db.search_batch(queries, 5)
    try:
        for allowed in (own, {min(own)}, {max(own)}):
            os.sched_setaffinity(0, allowed)
            before = processors_of_every_thread()
            # Searched beside the calling thread, and converted while searched.
            for size in (600, 1100):
                hits = db.search_batch(queries[:size], 5)
                assert [[h["id"] for h in q] for q in hits[::97]] == [
                    [h["id"] for h in db.search(q, 5)] for q in queries[:size:97]]
            after = processors_of_every_thread()
            assert {tid: after[tid] for tid in before if tid in after} == {
                tid: s for tid, s in before.items() if tid in after}
    finally:
        os.sched_setaffinity(0, own)


def slow_text_search(db, at_least):
    """An OR query over ever more distinct words, doubled until one search
    takes at least `at_least` seconds; (query, seconds)."""
    n = 1000
    while True:
        query = " ".join(f"w{i}" for i in range(n))
        start = time.monotonic()
        db.search_text(query, 10)
        seconds = time.monotonic() - start
        if seconds >= at_least or n >= 1 << 22:
            return query, seconds
        n *= 2


def test_python_thread_runs_during_a_slow_text_search():
    db = quorvex.open(":memory:", dimensions=2)
    db.set([{"id": str(i), "vector": [1.0, 0.0], "text": " ".join(f"w{(i * 7 + j) % 5000}" for j in range(12))}
            for i in range(3000)])
    query, seconds = slow_text_search(db, 0.4)
    assert seconds >= 0.4
    ticks = []
    searching = threading.Event()
    done = threading.Event()

    def ticker():
        searching.wait(JOIN_TIMEOUT)
        while not done.is_set():
            # A read beside the search: the search holds the database lock
            # shared, with the interpreter lock released.
            assert db.has_text_search()
            ticks.append(1)
            time.sleep(0.01)

    def search():
        searching.set()
        time.sleep(0.05)
        before = len(ticks)
        db.search_text(query, 10)
        ticks_during.append(len(ticks) - before)
        done.set()

    ticks_during = []
    run_threads([ticker, search])
    # One tick may slip in as the call starts even where the search holds
    # the interpreter lock throughout; a ticker that goes on gives about 40.
    assert ticks_during[0] >= 3


def test_text_searches_beside_a_text_writer(db_path):
    db = quorvex.open(db_path, dimensions=2)
    db.set([{"id": f"seed{i}", "vector": [1.0, 0.0], "text": f"common seed{i}"} for i in range(200)])
    expected = {f"seed{i}" for i in range(200)}
    stop = time.monotonic() + min(STRESS_SECONDS, 1.5)
    counts = {"searches": 0, "writes": 0}

    def searcher():
        while time.monotonic() < stop:
            hits = db.search_text("common", 1000)
            found = {h["id"] for h in hits}
            assert expected <= found
            assert all(h["metadata"]["text"].startswith("common") for h in hits)
            hybrid = db.search_hybrid([1.0, 0.0], "seed7", k=3)
            assert "seed7" in {h["id"] for h in hybrid}
            counts["searches"] += 1

    def writer():
        i = 0
        while time.monotonic() < stop:
            db.set([{"id": f"new{i}", "vector": [0.0, 1.0], "text": f"common fresh{i}"}])
            # Its own write is found by its next search.
            assert [h["id"] for h in db.search_text(f"fresh{i}", 5)] == [f"new{i}"]
            i += 1
            counts["writes"] += 1

    run_threads([searcher for _ in range(4)] + [writer])
    assert counts["searches"] > 0 and counts["writes"] > 0
    assert len(db.search_text("common", 100000)) == 200 + counts["writes"]
    db.close()


def test_text_searches_from_threads_give_the_hits_of_one_thread():
    # Hits spread over many document-store blocks, read by four threads at
    # once, and a fifth thread that keeps the interpreter lock for Python
    # work after each of its searches.
    db = quorvex.open(":memory:", dimensions=2)
    db.set([{"id": f"d{i}", "vector": [1.0, float(i % 7)],
             "text": " ".join(f"w{(i * 31 + j * 17) % 997}" for j in range(9)),
             "metadata": {"n": i, "tag": f"t{i % 13}"}} for i in range(20000)])
    queries = [f"w{i % 997} w{(i * 7) % 997}" if i % 3 else f"w{i % 997}" for i in range(300)]
    expected = [db.search_text(q, 10) for q in queries]
    assert all(len(hits) == 10 for hits in expected)

    def searcher(order):
        def body():
            for i in order:
                assert db.search_text(queries[i], 10) == expected[i]
        return body

    def busy_in_python():
        for i in range(0, len(queries), 10):
            assert db.search_text(queries[i], 10) == expected[i]
            sum(j * j for j in range(20000))

    n = len(queries)
    run_threads([searcher(range(n)), searcher(range(n - 1, -1, -1)), searcher(range(0, n, 2)),
                 searcher(range(1, n, 2)), busy_in_python])


def test_interpreter_exits_cleanly_while_daemon_threads_are_inside_calls(db_path):
    # Daemon threads loop over every kind of call that releases the
    # interpreter lock. The interpreter ends such threads when they ask for
    # the lock back while it finishes; an object finalized then sleeps, so
    # that each thread's call ends inside that window.
    child = run_python(f"""
        import sys, threading, time, types
        import numpy as np
        import quorvex

        db = quorvex.open({db_path!r}, dimensions=8)
        rng = np.random.default_rng(0)
        db.set(ids=[str(i) for i in range(2000)], vectors=rng.standard_normal((2000, 8)).astype(np.float32))
        db.set([{{"id": "t", "vector": [0.0] * 8, "text": "hello"}}])
        db.enable_sparse()
        queries = rng.standard_normal((1100, 8)).astype(np.float32)
        calls = [
            lambda: db.search(queries[0], 10),
            lambda: db.search_batch(queries[:100], 10),
            lambda: db.search_batch(queries, 10),
            lambda: db.set("single", queries[1]),
            lambda: db.set(ids=["a", "b"], vectors=queries[:2]),
            lambda: db.search_text("hello", 5),
            lambda: db.get_batch(["1", "2"]),
            lambda: db.sparse_search({{1: 1.0}}, k=3),
        ]
        running = threading.Barrier(len(calls) + 1)

        def call_forever(call):
            running.wait()
            while True:
                call()

        class SleepsWhileFinalizing:
            def __del__(self, sleep=time.sleep):
                sleep(0.5)

        # A module of its own is cleared while the interpreter finishes,
        # unlike this one, which the daemon threads' functions keep.
        holder = types.ModuleType("holder")
        holder.sleeper = SleepsWhileFinalizing()
        sys.modules["holder"] = holder
        del holder
        for call in calls:
            threading.Thread(target=call_forever, args=(call,), daemon=True).start()
        running.wait()
        time.sleep(0.05)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
