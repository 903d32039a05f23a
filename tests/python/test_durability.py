import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import quorvex

from conftest import child_env, run_python, run_then_kill


def test_kill_minus_nine_keeps_single_writes_and_drops_unflushed_bulk(db_path, killed_child):
    script = textwrap.dedent(
        f"""
        db = quorvex.open({db_path!r}, dimensions=2, metric="cosine")
        db.set(ids=["flushed"], vectors=[[1.0, 1.0]])
        db.flush()
        for i in range(5):
            db.set("single%d" % i, [1.0, float(i + 1)], {{"i": i}})
        db.set(ids=["bulk0", "bulk1"], vectors=[[0.5, 1.0], [1.0, 0.5]])
        db.set([{{"id": "bulk2", "vector": [2.0, 1.0]}}])
        """
    )
    killed_child(script)

    db = quorvex.open(db_path)
    assert sorted(db.ids()) == ["flushed"] + [f"single{i}" for i in range(5)]
    assert db.get("single3") == {"id": "single3", "vector": [1.0, 4.0], "metadata": {"i": 3}}
    assert db.info()["metric"] == "Cosine"
    assert db.search([1.0, 4.0], 1)[0]["id"] == "single3"


def test_single_writes_from_several_threads_all_survive_a_kill(db_path, killed_child):
    # Writers that arrive while another write syncs the log share the next
    # sync; each call still returns only once its own write is durable.
    script = textwrap.dedent(
        f"""
        import threading
        db = quorvex.open({db_path!r}, dimensions=2)
        def write(t):
            for i in range(40):
                db.set(f"t{{t}}_{{i}}", [float(t), float(i)], {{"t": t, "i": i}})
        threads = [threading.Thread(target=write, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        """
    )
    killed_child(script)

    db = quorvex.open(db_path)
    assert len(db) == 160
    for t in range(4):
        for i in range(40):
            assert db.get(f"t{t}_{i}") == {"id": f"t{t}_{i}", "vector": [float(t), float(i)],
                                           "metadata": {"t": t, "i": i}}


def _log_insert_entry(record_id, vector, metadata_text, timestamp):
    """One insert entry of the write-ahead log, laid out as the log writes it."""
    ident = record_id.encode()
    payload = (
        struct.pack("<I", len(ident)) + ident + b"\0"
        + struct.pack("<I", len(vector)) + struct.pack(f"<{len(vector)}f", *vector)
        + struct.pack("<I", len(metadata_text)) + metadata_text
    )
    header = bytes([1, 0, 0, 0]) + struct.pack("<QII", timestamp, len(payload), zlib.crc32(payload))
    return header + payload


def test_log_entry_with_absurdly_deep_metadata_opens_without_it(db_path):
    # Such metadata can only come from a damaged file (writers stop at 512
    # levels); copying it would exhaust the native stack.
    db = quorvex.open(db_path, dimensions=2)
    db.set("a", [1.0, 2.0], {"k": 1})
    del db
    deep = b"[" * 300_000 + b"]" * 300_000
    with open(db_path + ".wal", "ab") as log:
        log.write(_log_insert_entry("deep", [3.0, 4.0], deep, 1_000_000))
        log.write(_log_insert_entry("nested", [5.0, 6.0], b'{"v":' + b"[" * 600 + b"]" * 600 + b"}",
                                    1_000_001))
    code = f"""
        import quorvex
        db = quorvex.open({db_path!r})
        assert db.get("a")["metadata"] == {{"k": 1}}
        assert db.get("deep") == {{"id": "deep", "vector": [3.0, 4.0], "metadata": {{}}}}
        depth, node = 0, db.get("nested")["metadata"]["v"]
        while node:
            depth, node = depth + 1, node[0]
        assert depth == 599, depth
        db.flush()
        db.close()
        assert len(quorvex.open({db_path!r})) == 3
        print("ok")
    """
    done = run_python(code)
    assert done.returncode == 0 and done.stdout == "ok\n", (done.returncode, done.stderr)


# What a database that lost its storage file gives back: the writes still in
# its log, and never the documents of a text index whose records went with
# the file.
LOST_STORAGE_CASES = [
    # name, writes in a child killed after them, ids back after the loss
    ("log only", """
        db.set("a", [1.0, 1.0], {"k": 1})
        db.flush()
        db.set("b", [2.0, 2.0], {"k": 2})
        db.set([{"id": "c", "vector": [3.0, 3.0], "text": "hello world"}])
     """, ["b", "c"]),
    ("committed text index, empty log", """
        db.set([{"id": "c", "vector": [3.0, 3.0], "text": "hello world"}])
        db.flush()
     """, None),
    ("committed text index, writes in the log", """
        db.set([{"id": "c", "vector": [3.0, 3.0], "text": "hello world"}])
        db.flush()
        db.set("d", [4.0, 4.0], {"k": 4})
     """, None),
]


@pytest.mark.parametrize("name, writes, ids_back", LOST_STORAGE_CASES, ids=[c[0] for c in LOST_STORAGE_CASES])
def test_lost_storage_file_keeps_its_log_and_refuses_an_orphaned_text_index(db_path, name, writes, ids_back):
    run_then_kill(db_path, writes)
    os.remove(db_path + ".vask")
    log = open(db_path + ".wal", "rb").read()
    if ids_back is None:
        message = (f"Storage file {db_path}.vask is missing but its text index "
                   f"{db_path}/text_index holds documents")
        for _ in range(2):
            with pytest.raises(RuntimeError) as refused:
                quorvex.open(db_path, dimensions=2)
            assert str(refused.value) == message
        assert not os.path.exists(db_path + ".vask")
        assert open(db_path + ".wal", "rb").read() == log
        return
    for _ in range(2):
        db = quorvex.open(db_path, dimensions=2)
        assert sorted(db.ids()) == ids_back
        assert db.get("b") == {"id": "b", "vector": [2.0, 2.0], "metadata": {"k": 2}}
        assert [hit["id"] for hit in db.search_text("hello", 5)] == ["c"]
        db.close()


def test_database_back_from_its_log_has_the_settings_it_is_opened_with(db_path):
    # The lost storage file held the metric and the graph's parameters; the
    # records come back from the log under those the caller gives again.
    child = run_python(f"""
        import os, signal
        import quorvex
        db = quorvex.open({db_path!r}, dimensions=2, metric="cosine", m=8, ef_search=40)
        db.set("a", [1.0, 0.0])
        db.set("b", [0.0, 3.0])
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    assert child.returncode == -signal.SIGKILL, child.stderr
    os.remove(db_path + ".vask")
    db = quorvex.open(db_path, dimensions=2, metric="cosine", m=8, ef_search=40)
    hits = db.search([2.0, 0.0], 2)
    assert [(h["id"], round(h["distance"], 6)) for h in hits] == [("a", 0.0), ("b", 1.0)]
    assert db.ef_search == 40
    db.close()
    db = quorvex.open(db_path)
    assert [h["id"] for h in db.search([0.0, 0.5], 1)] == ["b"]
    assert db.info()["metric"] == "Cosine"


@pytest.fixture
def small_fs(tmp_path):
    """A 16 MiB tmpfs mounted for the test; skipped where mounting is not allowed."""
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount_point)],
            capture_output=True, text=True, timeout=30,
        )
    except OSError as e:
        pytest.skip(f"cannot run mount: {e}")
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small tmpfs is not allowed here: {mounted.stderr.strip()}")
    try:
        yield str(mount_point)
    finally:
        # Lazy: a failed assertion may still hold the database open.
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)


def fill_leaving(filler, leave):
    """Fills the file system of `filler` with it, to the last 64 bytes, then
    gives `leave` bytes back."""
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        for block in (4096, 64):
            while os.write(fd, b"x" * block) > 0:
                pass
    except OSError:
        pass
    os.close(fd)
    os.truncate(filler, max(0, os.path.getsize(filler) - leave))


def test_full_disk_gives_errors_never_a_signal_and_refused_writes_leave_no_trace(small_fs):
    # The child fills the file system twice: once with the log below its
    # checkpoint threshold (the log append fails, and so does flush), once
    # with room for log entries but not for the automatic checkpoint that the
    # 10,000th entry starts (the vectors file must grow). It reports what was
    # acknowledged and what was refused, and leaves without closing.
    db_path = os.path.join(small_fs, "db")
    filler = os.path.join(small_fs, "filler")
    script = f"""
        import json, os, sys
        import quorvex

        def fill():
            fd = os.open({filler!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
            try:
                while os.write(fd, b"x" * 4096) > 0:
                    pass
            except OSError:
                pass
            os.close(fd)

        def free(n):
            size = os.path.getsize({filler!r})
            os.truncate({filler!r}, max(0, size - n))

        def vec(i):
            return [float(i % 97), float(i // 97)]

        db = quorvex.open({db_path!r}, dimensions=2)
        db.set(ids=["b%d" % i for i in range(50)], vectors=[vec(i) for i in range(50)])
        db.flush()
        acked, refused, errors = {{}}, [], {{"append": [], "flush": [], "checkpoint": []}}
        n = 0

        def write(kind, limit):
            global n
            misses = 0
            while misses < limit:
                record_id = "w%d" % n
                try:
                    db.set(record_id, vec(n), {{"n": n}})
                    acked[record_id] = n
                    misses = 0
                except Exception as e:
                    refused.append(record_id)
                    errors[kind].append("%s: %s" % (type(e).__name__, e))
                    misses += 1
                n += 1

        for _ in range(9800):
            db.set("w%d" % n, vec(n), {{"n": n}})
            acked["w%d" % n] = n
            n += 1
        fill()
        write("append", 5)
        try:
            db.flush()
        except Exception as e:
            errors["flush"].append("%s: %s" % (type(e).__name__, e))
        free(48 * 1024)
        write("checkpoint", 5)
        sys.stdout.write(json.dumps({{"acked": acked, "refused": refused, "errors": errors}}))
        sys.stdout.flush()
        os._exit(0)
    """
    child = run_python(script, timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    report = json.loads(child.stdout)
    errors = report["errors"]
    for kind in ("append", "flush", "checkpoint"):
        assert errors[kind], (kind, errors)
        assert all("No space left on device" in e for e in errors[kind]), (kind, errors[kind])
    assert len(report["acked"]) >= 10_000 - 50

    os.remove(filler)
    db = quorvex.open(db_path)
    for record_id, n in report["acked"].items():
        got = db.get(record_id)
        assert got == {"id": record_id, "vector": [float(n % 97), float(n // 97)], "metadata": {"n": n}}, record_id
    for record_id in report["refused"]:
        assert db.get(record_id) is None, record_id
    assert len(db) == 50 + len(report["acked"])
    db.set("after", [1.0, 1.0])
    db.flush()
    db.close()
    assert quorvex.open(db_path).get("after")["vector"] == [1.0, 1.0]


def new_storage_file_head(tmp_path, size):
    """The first `size` bytes of a new database's storage file: what a crash
    during its creation leaves."""
    quorvex.open(str(tmp_path / "model"), dimensions=2).close()
    return (tmp_path / "model.vask").read_bytes()[:size]


@pytest.mark.parametrize("size, log", [(0, None), (4096, b""), (4100, None)],
                         ids=["empty-no-log", "header-empty-log", "partial-no-log"])
def test_a_creation_stopped_by_a_crash_is_made_anew(tmp_path, size, log):
    head = new_storage_file_head(tmp_path, size)
    path = str(tmp_path / "db")
    (tmp_path / "db.vask").write_bytes(head)
    if log is not None:
        (tmp_path / "db.wal").write_bytes(log)
    db = quorvex.open(path, dimensions=3, metric="cosine")
    assert (db.info()["metric"], db.info()["dimensions"]) == ("Cosine", 3)
    db.set("a", [1.0, 0.0, 0.0])
    (tmp_path / "db" / "collections").mkdir(parents=True)
    (tmp_path / "db" / "collections" / "c.vask").write_bytes(head)
    db.collection("c").set("b", [0.0, 1.0, 0.0])
    db.close()
    db = quorvex.open(path)
    assert (list(db.ids()), list(db.collection("c").ids())) == (["a"], ["b"])


@pytest.mark.parametrize("flushed", [False, True], ids=["in-the-log", "checkpointed"])
def test_a_short_storage_file_of_a_database_that_held_records_is_refused(tmp_path, db_path, flushed):
    db = quorvex.open(db_path, dimensions=2)
    db.set("kept", [1.0, 2.0])
    if flushed:
        db.flush()
    del db  # the log or the files beside the storage file keep the write
    (tmp_path / "db.vask").write_bytes(b"")
    beside = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match="VaskFooter"):
        quorvex.open(db_path, dimensions=2)
    assert sorted(os.listdir(tmp_path)) == beside
    assert (tmp_path / "db.vask").read_bytes() == b""


def strace_delays_a_child():
    """Whether strace can run a child here with a syscall delayed (it may be
    missing, or tracing may be refused in a container)."""
    try:
        done = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "inject=getpid:delay_enter=1", "true"],
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


@pytest.mark.skipif(not strace_delays_a_child(), reason="needs strace to delay a child's lock")
def test_the_later_of_two_creations_of_a_path_leaves_the_earlier_database(tmp_path):
    # The loser saw no database at the path and decided to create one; its
    # lock is delayed until the winner has created the database, written a
    # record and closed it. Creating anew then would truncate the winner's
    # storage file and lose its acknowledged record.
    path = str(tmp_path / "db")
    loser_code = textwrap.dedent(
        f"""
        import quorvex
        try:
            quorvex.open({path!r}, dimensions=3).close()
            print("opened")
        except RuntimeError as e:
            print(e)
        """
    )
    loser = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", os.devnull, "-e", "inject=flock:delay_enter=3000000:when=1",
         sys.executable, "-c", loser_code],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The loser makes the empty storage file just before it asks for the lock.
        deadline = time.monotonic() + 60
        while not (tmp_path / "db.vask").exists():
            assert loser.poll() is None and time.monotonic() < deadline, loser.communicate()
            time.sleep(0.01)
        db = quorvex.open(path, dimensions=2)
        db.set("a", [1.0, 2.0])
        db.close()
        out, err = loser.communicate(timeout=60)
    finally:
        if loser.poll() is None:
            loser.kill()
            loser.wait()
    assert out == "Database was created by another process meanwhile\n", err
    db = quorvex.open(path)
    assert (db.info()["dimensions"], db.get("a")["vector"]) == (2, [1.0, 2.0])


def test_a_creation_that_fails_on_a_full_disk_leaves_nothing_to_the_next_open(small_fs):
    # New databases and collections are created on a file system with 0 to
    # 24 KiB free, so that the creation fails at each of its writes in turn:
    # the storage file itself, or the caller's settings written into it.
    # Once space is back, the same call must give a working database with
    # those settings: neither an unreadable storage file nor one without
    # them may be left.
    filler = os.path.join(small_fs, "filler")
    tokens = {"repetitions": 2, "partition_bits": 2, "d_proj": None, "seed": 7}
    kinds = {
        "cosine": (dict(dimensions=2, metric="cosine", m=8),
                   lambda info: (info["metric"], info["hnsw_m"]) == ("Cosine", 8)),
        "tokens": (dict(dimensions=4, multi_vector=tokens), lambda info: info["dimensions"] == 32),
    }
    failed = 0
    for name, (options, settled) in kinds.items():
        for leave in range(0, 24 * 1024 + 1, 2048):
            path = os.path.join(small_fs, f"{name}{leave}")
            fill_leaving(filler, leave)
            try:
                quorvex.open(path, **options).close()
            except RuntimeError as e:
                assert "No space left on device" in str(e), (name, leave, e)
                failed += 1
            os.remove(filler)
            db = quorvex.open(path, **options)
            assert settled(db.info()), (name, leave, db.info())
            db.close()
    assert failed > 0

    parent = quorvex.open(os.path.join(small_fs, "parent"), dimensions=2)
    for leave in range(0, 8 * 1024 + 1, 2048):
        fill_leaving(filler, leave)
        try:
            parent.collection(f"c{leave}")
        except RuntimeError as e:
            assert "No space left on device" in str(e), (leave, e)
        os.remove(filler)
        collection = parent.collection(f"c{leave}")
        collection.set("a", [1.0, 0.0])
        assert collection.get("a")["vector"] == [1.0, 0.0]
    assert parent.collections() == [f"c{leave}" for leave in range(0, 8 * 1024 + 1, 2048)]


def test_the_first_search_once_space_is_back_commits_the_text_a_full_disk_held_up(small_fs):
    # The write is acknowledged from the log, but the indexing threads die
    # writing its segment on the full disk. Once space is back, the search's
    # commit must index it with a new writer, not report the old failure.
    db_path = os.path.join(small_fs, "db")
    filler = os.path.join(small_fs, "filler")
    db = quorvex.open(db_path, dimensions=2)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "alpha"}])
    db.flush()
    fill_leaving(filler, 4096)
    db.set([{"id": "b", "vector": [0.0, 1.0], "text": "beta"}])
    time.sleep(0.3)  # for the indexing threads to meet the full disk
    os.remove(filler)
    assert [h["id"] for h in db.search_text("beta", 5)] == ["b"]
    db.close()
    assert [h["id"] for h in quorvex.open(db_path).search_text("beta", 5)] == ["b"]


def test_full_disk_loses_no_acknowledged_text_and_a_failed_open_blocks_no_later_one(small_fs):
    # The child writes texts while the file system runs full and is freed a
    # little at a time, with flushes among the writes: log appends fail, and
    # so do text commits (an index writer killed while it writes a segment).
    # It reports what was acknowledged and what was refused.
    db_path = os.path.join(small_fs, "db")
    filler = os.path.join(small_fs, "filler")
    helpers = f"""
        import json, os, signal, sys
        import quorvex

        def fill(leave=0):
            fd = os.open({filler!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
            try:
                while os.write(fd, b"x" * 4096) > 0:
                    pass
            except OSError:
                pass
            os.close(fd)
            size = os.path.getsize({filler!r})
            os.truncate({filler!r}, max(0, size - leave))

        def text(i):
            return "uniq%d all " % i + " ".join("pad%d" % (i * 31 + k) for k in range(40))
    """
    script = helpers + f"""
        db = quorvex.open({db_path!r}, dimensions=2)
        db.set([{{"id": "t%d" % i, "vector": [float(i), 1.0], "text": text(i)}} for i in range(40)])
        db.flush()
        acked, refused, errors = [], [], []
        fill(leave=8192)
        for i in range(40, 400):
            try:
                db.set([{{"id": "t%d" % i, "vector": [float(i), 1.0], "text": text(i)}}])
                acked.append(i)
            except Exception as e:
                refused.append(i)
                errors.append("%s: %s" % (type(e).__name__, e))
            if i % 7 == 0:
                try:
                    db.flush()
                except Exception as e:
                    errors.append("flush %s: %s" % (type(e).__name__, e))
            if i % 40 == 0:
                fill(leave=24 * 1024)
        sys.stdout.write(json.dumps({{"acked": acked, "refused": refused, "errors": errors}}))
        sys.stdout.flush()
        os._exit(0)
    """
    child = run_python(script, timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    report = json.loads(child.stdout)
    assert report["refused"] and report["errors"], report
    assert all("No space left on device" in e or "index writer was killed" in e for e in report["errors"]), report

    def check(db):
        for i in list(range(40)) + report["acked"]:
            assert [h["id"] for h in db.search_text("uniq%d" % i, 5)] == ["t%d" % i], i
        for i in report["refused"]:
            assert db.get("t%d" % i) is None, i
            assert db.search_text("uniq%d" % i, 5) == [], i
        assert len(db.search_text("all", 1000)) == 40 + len(report["acked"])

    os.remove(filler)
    db = quorvex.open(db_path)
    check(db)
    db.flush()
    db.close()
    check(quorvex.open(db_path))

    # Deletes of documents in several committed segments, left in the log by
    # a killed child: the next open re-applies them, writing one delete file
    # per segment. Opens on a disk that runs full at each of them in turn
    # fail; none may keep a later open, with space, from succeeding.
    gone = [i for i in list(range(40)) + report["acked"] if i % 2 == 0]
    kill = helpers + f"""
        db = quorvex.open({db_path!r})
        db.delete(["t%d" % i for i in {gone!r}])
        os.kill(os.getpid(), signal.SIGKILL)
    """
    child = run_python(kill)
    assert child.returncode == -signal.SIGKILL, child.stderr[-2000:]
    failed = 0
    for leave in (0, 4096, 8192, 12288, 16384, 32768, 65536):
        filled = run_python(helpers.rstrip() + f"\n        fill(leave={leave})\n")
        assert filled.returncode == 0, filled.stderr[-2000:]
        try:
            quorvex.open(db_path).close()
        except Exception:
            failed += 1
        os.remove(filler)
    assert failed > 0
    db = quorvex.open(db_path)
    for i in list(range(40)) + report["acked"]:
        expected = [] if i % 2 == 0 else ["t%d" % i]
        assert [h["id"] for h in db.search_text("uniq%d" % i, 5)] == expected, i
        assert (db.get("t%d" % i) is None) == (i % 2 == 0), i


def test_a_forked_child_reads_its_parents_database_but_never_writes_through_it(db_path):
    # The child shares the parent's log and file lock but none of its
    # threads: its writes, flushes and closes would rewrite files under the
    # parent, and its teardown would wait for threads it does not have.
    script = f"""
        import gc, os, sys, time
        db = quorvex.open({db_path!r}, dimensions=2)
        db.set("a", [1.0, 0.0])
        c = db.collection("c")
        c.set("x", [0.0, 1.0])
        pid = os.fork()
        if pid == 0:
            seen = [db.search([1.0, 0.0], 1)[0]["id"], c.get("x")["vector"]]
            for name, call in (("set", lambda: db.set("child", [1.0, 1.0])), ("flush", db.flush),
                               ("close", db.close), ("collection set", lambda: c.set("y", [1.0, 1.0])),
                               ("delete_collection", lambda: db.delete_collection("c"))):
                try:
                    call()
                    seen.append(name + " went through")
                except RuntimeError as e:
                    seen.append(str(e))
            print(repr(seen), flush=True)
            del db, c
            gc.collect()
            sys.exit(0)  # the interpreter's own teardown
        deadline = time.monotonic() + 60
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                print("the child hung", flush=True)
                break
            time.sleep(0.05)
        db.set("b", [0.5, 0.5])
        print("parent wrote", flush=True)
        os.kill(os.getpid(), 9)
    """
    child = run_python("import quorvex\n" + textwrap.dedent(script))
    assert child.returncode == -signal.SIGKILL, child.stderr[-2000:]
    refused = ("Database was opened by the parent of this forked process: "
               "open it again in this process to write")
    assert child.stdout.splitlines() == [repr(["a", [0.0, 1.0]] + [refused] * 5), "parent wrote"], child.stderr[-2000:]
    db = quorvex.open(db_path)
    assert sorted(db.ids()) == ["a", "b"]
    assert list(db.collection("c").ids()) == ["x"]
