import os
import signal
import subprocess
import sys
import textwrap


import quorvex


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
