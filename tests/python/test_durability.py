import os
import signal
import struct
import subprocess
import sys
import textwrap
import zlib

import quorvex

from conftest import run_python


def test_kill_minus_nine_keeps_single_writes_and_drops_unflushed_bulk(db_path):
    script = textwrap.dedent(
        f"""
        import sys, time
        import quorvex
        db = quorvex.open({db_path!r}, dimensions=2, metric="cosine")
        db.set(ids=["flushed"], vectors=[[1.0, 1.0]])
        db.flush()
        for i in range(5):
            db.set("single%d" % i, [1.0, float(i + 1)], {{"i": i}})
        db.set(ids=["bulk0", "bulk1"], vectors=[[0.5, 1.0], [1.0, 0.5]])
        db.set([{{"id": "bulk2", "vector": [2.0, 1.0]}}])
        sys.stdout.write("ready\\n")
        sys.stdout.flush()
        time.sleep(600)
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quorvex.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.Popen(
        [sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        assert line == "ready\n", child.stderr.read()
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL

    db = quorvex.open(db_path)
    assert sorted(db.ids()) == ["flushed"] + [f"single{i}" for i in range(5)]
    assert db.get("single3") == {"id": "single3", "vector": [1.0, 4.0], "metadata": {"i": 3}}
    assert db.info()["metric"] == "Cosine"
    assert db.search([1.0, 4.0], 1)[0]["id"] == "single3"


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
