import math
import os
import shutil
import time

import pytest

import quorvex
from conftest import run_python, run_then_kill

NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."


def vec(i):
    return [float(i), 1.0, 0.0, 0.0]


@pytest.fixture
def texts(mem):
    """Three records with texts and one without."""
    mem.set([
        {"id": "a", "vector": vec(1), "text": "red apple pie", "metadata": {"kind": "fruit"}},
        {"id": "b", "vector": vec(2), "text": "green apple"},
        {"id": "c", "vector": vec(3), "text": "blue sky"},
        {"id": "d", "vector": vec(4), "metadata": {"kind": "plain"}},
    ])
    return mem


def ids(hits):
    return [h["id"] for h in hits]


def test_text_search_is_off_until_enabled(mem):
    assert mem.has_text_search() is False
    with pytest.raises(RuntimeError) as info:
        mem.search_text("apple", 5)
    assert str(info.value) == NOT_ENABLED
    assert mem.enable_text_search() is None
    assert mem.has_text_search() is True
    assert mem.search_text("apple", 5) == []
    # A second call changes nothing, whatever its budget.
    mem.enable_text_search(100)
    assert mem.has_text_search() is True


def test_text_items_turn_text_search_on_and_are_found_at_once(texts):
    assert texts.has_text_search() is True
    assert len(texts) == 4
    hits = texts.search_text("apple", 10)
    assert sorted(ids(hits)) == ["a", "b"]
    assert all(list(h) == ["id", "score", "metadata"] for h in hits)
    assert all(isinstance(h["score"], float) and h["score"] > 0 for h in hits)
    by_id = {h["id"]: h for h in hits}
    assert by_id["a"]["metadata"] == {"kind": "fruit", "text": "red apple pie"}
    assert by_id["b"]["metadata"] == {"text": "green apple"}
    assert ids(texts.search_text("sky", 10)) == ["c"]
    assert len(texts.search_text("apple", 1)) == 1
    # Huge k works like the live count.
    assert len(texts.search_text("apple", 2**62)) == 2


def test_each_written_text_is_found_by_the_next_search(mem):
    for i in range(200):
        mem.set([{"id": f"r{i}", "vector": vec(i), "text": f"word{i} common"}])
        assert ids(mem.search_text(f"word{i}", 3)) == [f"r{i}"]
    assert len(mem.search_text("common", 2**40)) == 200


def test_deletes_and_rewrites(texts):
    texts.delete("a")
    assert ids(texts.search_text("apple", 10)) == ["b"]
    # A rewrite without text keeps the old document.
    texts.set([{"id": "b", "vector": vec(9)}])
    assert ids(texts.search_text("apple", 10)) == ["b"]
    # A rewrite with text replaces it.
    texts.set([{"id": "b", "vector": vec(9), "text": "orange"}])
    assert texts.search_text("apple", 10) == []
    assert ids(texts.search_text("orange", 10)) == ["b"]


def test_update_writes_the_text_into_an_existing_index(texts):
    texts.update("d", text="yellow banana")
    assert ids(texts.search_text("banana", 10)) == ["d"]
    assert texts.get("d")["metadata"] == {"kind": "plain", "text": "yellow banana"}


def test_update_never_turns_text_search_on(mem):
    mem.set("a", vec(1))
    mem.update("a", text="hello")
    assert mem.has_text_search() is False
    assert mem.get("a")["metadata"] == {"text": "hello"}


def test_a_failing_item_stops_the_loop_and_keeps_the_earlier_ones(mem):
    with pytest.raises(ValueError):
        mem.set([
            {"id": "a", "vector": vec(1), "text": "first"},
            {"id": "b", "vector": [1.0, 2.0, 3.0], "text": "second"},
            {"id": "c", "vector": vec(3), "text": "third"},
        ])
    assert mem.has_text_search() is True
    assert sorted(mem.ids()) == ["a"]
    assert ids(mem.search_text("first", 10)) == ["a"]
    assert mem.search_text("second", 10) == []
    assert mem.search_text("third", 10) == []


@pytest.mark.parametrize(
    "query, error, text",
    [
        ("(a", RuntimeError, "Invalid query: "),
        ("nofield:x", ValueError, "Invalid query: Field does not exist: 'nofield'"),
    ],
)
def test_query_errors(texts, query, error, text):
    with pytest.raises(error) as info:
        texts.search_text(query, 5)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("query", ["-apple", "/ap.*/"])
def test_other_query_forms_do_not_crash(texts, query):
    try:
        texts.search_text(query, 5)
    except (RuntimeError, ValueError) as e:
        assert str(e).startswith("Invalid query")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda db: db.search_text("apple", 0), ValueError, "k must be greater than 0"),
        (lambda db: db.search_text(5, 1), TypeError, "argument 'query'"),
        (lambda db: db.search_text("apple", -1), OverflowError, None),
        (lambda db: db.search_text("apple"), TypeError, None),
        (lambda db: db.enable_text_search("x"), TypeError, "argument 'buffer_mb'"),
    ],
)
def test_search_text_argument_errors(mem, call, error, text):
    with pytest.raises(error) as info:
        call(mem)
    if text is not None:
        assert str(info.value).startswith(text) or text in str(info.value)


@pytest.mark.parametrize(
    "buffer_mb, text",
    [(14, "at least"), (2**64 - 1, "cannot exceed")],
)
def test_enable_text_search_refuses_a_bad_budget(mem, buffer_mb, text):
    with pytest.raises(Exception) as info:
        mem.enable_text_search(buffer_mb)
    assert text in str(info.value)
    assert mem.has_text_search() is False


def file_states(folder):
    states = {}
    for root, _, names in os.walk(folder):
        for name in names:
            st = os.stat(os.path.join(root, name))
            states[os.path.join(root, name)] = (st.st_size, st.st_mtime_ns)
    return states


def test_search_text_without_index_flushes_nothing(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set("a", vec(1))
    before = file_states(os.path.dirname(db_path))
    with pytest.raises(RuntimeError):
        db.search_text("x", 1)
    assert file_states(os.path.dirname(db_path)) == before
    db.close()


def test_searches_without_writes_touch_no_file(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": "a", "vector": vec(1), "text": "quiet"}])
    db.search_text("quiet", 1)
    before = file_states(os.path.dirname(db_path))
    for _ in range(5):
        assert ids(db.search_text("quiet", 1)) == ["a"]
        assert ids(db.search_hybrid(vec(1), "quiet", k=1)) == ["a"]
    assert file_states(os.path.dirname(db_path)) == before
    db.close()
    # Opened again and only searched, from the first search on, then closed:
    # not one file changes.
    before = file_states(os.path.dirname(db_path))
    db = quorvex.open(db_path)
    for _ in range(5):
        assert ids(db.search_text("quiet", 1)) == ["a"]
        assert ids(db.search_hybrid(vec(1), "quiet", k=1)) == ["a"]
    db.close()
    assert file_states(os.path.dirname(db_path)) == before


def test_a_search_after_writes_finds_them_without_rewriting_the_storage_file(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": f"base{i}", "vector": vec(i), "text": f"base word{i}"} for i in range(50)])
    db.flush()
    # Nor the text index's commit file: the searches' commits are made
    # durable by the next checkpoint, and the log holds their texts until then.
    storage = {p: os.stat(p) for p in (db_path + ".vask", db_path + ".vecs",
                                       os.path.join(db_path, "text_index", "meta.json"))}
    for i in range(20):
        db.set([{"id": f"new{i}", "vector": vec(i), "text": f"fresh{i}"}])
        if i % 3 == 0:
            db.delete(f"base{i}")
        assert ids(db.search_text(f"fresh{i}", 5)) == [f"new{i}"]
        assert ids(db.search_hybrid(vec(i), f"fresh{i}", k=50))[0] == f"new{i}"
    assert db.search_text("word3", 5) == []
    for p, st in storage.items():
        now = os.stat(p)
        assert (now.st_ino, now.st_size, now.st_mtime_ns) == (st.st_ino, st.st_size, st.st_mtime_ns), p
    # The log still holds the writes the searches committed to the text index.
    assert os.path.getsize(db_path + ".wal") > 0
    db.close()
    db = quorvex.open(db_path)
    assert [ids(db.search_text(f"fresh{i}", 5)) for i in range(20)] == [[f"new{i}"] for i in range(20)]
    assert db.search_text("word3", 5) == [] and len(db) == 63
    db.close()


def test_texts_persist_across_close_and_reopen(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": "a", "vector": vec(1), "text": "durable words"},
            {"id": "b", "vector": vec(2), "text": "other words"}])
    assert sorted(ids(db.search_text("words", 10))) == ["a", "b"]
    hybrid = ids(db.search_hybrid(vec(1), "durable", k=2))
    db.close()
    db = quorvex.open(db_path, dimensions=4)
    assert db.has_text_search() is True
    assert ids(db.search_text("durable", 10)) == ["a"]
    assert ids(db.search_hybrid(vec(1), "durable", k=2)) == hybrid
    db.close()


# Hybrid search

@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda db: db.search_hybrid(vec(1), "a", k=0), ValueError, "k must be greater than 0"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha=1.5), ValueError,
         "alpha must be between 0.0 and 1.0, got 1.5"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha=2.0), ValueError,
         "alpha must be between 0.0 and 1.0, got 2"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha=math.nan), ValueError,
         "alpha must be between 0.0 and 1.0, got NaN"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha=1e40), ValueError,
         "alpha must be between 0.0 and 1.0, got inf"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha=-0.5), ValueError,
         "alpha must be between 0.0 and 1.0, got -0.5"),
        (lambda db: db.search_hybrid(vec(1), "a", rrf_k=0), ValueError, "rrf_k must be greater than 0"),
        (lambda db: db.search_hybrid("apple"), ValueError,
         "String query requires an embedding function. Pass embedding_fn to open() or provide "
         "(vector, text) arguments."),
        (lambda db: db.search_hybrid("apple", "apple"), ValueError,
         "String query requires an embedding function. Pass embedding_fn to open() or provide "
         "(vector, text) arguments."),
        (lambda db: db.search_hybrid(vec(1)), ValueError, "query_text is required when query_vector is provided"),
        (lambda db: db.search_hybrid([1.0, 0.0, 0.0], "apple"), ValueError,
         "Query vector dimension 3 does not match store dimension 4"),
        (lambda db: db.search_hybrid(vec(1), "apple", k=None), TypeError, "argument 'k'"),
        (lambda db: db.search_hybrid(vec(1), 5), TypeError, "argument 'query_text'"),
        (lambda db: db.search_hybrid(vec(1), "a", filter=[1]), TypeError, "argument 'filter'"),
        (lambda db: db.search_hybrid(vec(1), "a", alpha="x"), TypeError, "argument 'alpha'"),
        (lambda db: db.search_hybrid(vec(1), "a", rrf_k=-1), OverflowError, None),
        (lambda db: db.search_hybrid(vec(1), "a", subscores=1), TypeError, "argument 'subscores'"),
    ],
)
def test_search_hybrid_errors(texts, call, error, text):
    with pytest.raises(error) as info:
        call(texts)
    if text is not None:
        assert str(info.value).startswith(text)


def test_search_hybrid_without_index(mem):
    mem.set("a", vec(1))
    with pytest.raises(RuntimeError) as info:
        mem.search_hybrid(vec(1), "x")
    assert str(info.value) == NOT_ENABLED


def test_search_hybrid_accepts_the_bounds_of_alpha(texts):
    for alpha in (0.0, 1.0):
        assert texts.search_hybrid(vec(1), "apple", alpha=alpha)


@pytest.mark.parametrize("built", [False, True])
def test_search_hybrid_ranks_and_subscores(texts, built):
    if built:
        # The first dense search builds the vector index: the other store path.
        texts.search(vec(1), 1)
    hits = texts.search_hybrid(vec(3), "apple")
    assert all(list(h) == ["id", "score", "metadata"] for h in hits)
    assert set(ids(hits)) <= {"a", "b", "c", "d"}
    assert {"a", "b", "c"} <= set(ids(hits))
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores, reverse=True)

    with_sub = texts.search_hybrid(vec(3), "apple", subscores=True)
    assert ids(with_sub) == ids(hits)
    for h in with_sub:
        assert list(h) == ["id", "score", "metadata", "keyword_score", "semantic_score"]
    by_id = {h["id"]: h for h in with_sub}
    assert by_id["c"]["keyword_score"] is None and by_id["c"]["semantic_score"] == pytest.approx(0.0, abs=1e-6)
    assert by_id["a"]["keyword_score"] > 0

    # Only the vector side counts at alpha 1: text-only ids come last at 0.
    vector_side = texts.search_hybrid(vec(3), "apple", alpha=1.0, k=4)
    assert vector_side[0]["id"] == "c"
    # alpha 0 is the text ranking first.
    text_side = texts.search_hybrid(vec(3), "apple", alpha=0.0, k=4)
    assert set(ids(text_side[:2])) == {"a", "b"}
    assert all(h["score"] == 0.0 for h in text_side[2:])

    assert len(texts.search_hybrid(vec(3), "apple", k=1)) == 1
    assert len(texts.search_hybrid(vec(3), "apple", k=2**62)) <= 4


def test_search_hybrid_filters(texts):
    hits = texts.search_hybrid(vec(1), "apple", filter={"kind": "fruit"})
    assert ids(hits) == ["a"]
    assert texts.search_hybrid(vec(1), "apple", filter={"kind": "none"}) == []
    # A filter without any condition filters nothing.
    assert ids(texts.search_hybrid(vec(1), "apple", filter={})) == ids(texts.search_hybrid(vec(1), "apple"))


def test_empty_text_query_gives_the_vector_ranking(texts):
    hits = texts.search_hybrid(vec(4), "", k=4)
    assert ids(hits) == ids(texts.search(vec(4), 4))


def test_string_query_is_embedded_and_used_as_text(tmp_path):
    calls = []

    def embed(batch):
        calls.append(list(batch))
        return [vec(1) for _ in batch]

    db = quorvex.open(":memory:", dimensions=4, embedding_fn=embed)
    db.set([{"id": "a", "vector": vec(1), "text": "apple"}, {"id": "b", "vector": vec(50), "text": "kiwi"}])
    hits = db.search_hybrid("kiwi", subscores=True)
    assert calls[-1] == ["kiwi"]
    by_id = {h["id"]: h for h in hits}
    assert by_id["b"]["keyword_score"] is not None
    assert by_id["a"]["keyword_score"] is None
    hits = db.search_hybrid("kiwi", "apple", subscores=True)
    assert {h["id"]: h for h in hits}["a"]["keyword_score"] is not None


def test_embedding_function_returning_nothing_fails_cleanly():
    db = quorvex.open(":memory:", dimensions=4, embedding_fn=lambda batch: [])
    db.set([{"id": "a", "vector": vec(1), "text": "apple"}])
    with pytest.raises(Exception):
        db.search_hybrid("apple")
    assert ids(db.search_text("apple", 5)) == ["a"]


def test_deleted_and_metadata_less_records(texts):
    texts.delete("b")
    assert "b" not in ids(texts.search_hybrid(vec(2), "apple", k=4))
    assert "b" not in ids(texts.search_hybrid(vec(2), "apple", k=4, filter={"kind": "fruit"}))


def segment_count(folder):
    """The number of distinct segments whose files are in the text index folder."""
    return len({name.split(".")[0] for name in os.listdir(folder) if not name.startswith(".") and "." in name})


@pytest.mark.parametrize("flushed", [True, False], ids=["flushed", "searched"])
def test_repeated_commits_keep_the_text_index_bounded_and_correct(db_path, flushed):
    """Commits of every flush, or of the searches alone, whose files wait
    for the next checkpoint's commit to be made durable."""
    db = quorvex.open(db_path, dimensions=4)
    folder = os.path.join(db_path, "text_index")
    model = {}
    most_segments = 0
    for cycle in range(50):
        # New documents, a rewrite of an older one and a deletion each cycle.
        items = [{"id": f"c{cycle}-{j}", "vector": vec(j), "text": f"shared cycle{cycle} w{j % 3}"}
                 for j in range(4)]
        if cycle > 0:
            items.append({"id": f"c{cycle - 1}-0", "vector": vec(0), "text": f"rewritten w{cycle % 3}"})
        db.set(items)
        for item in items:
            model[item["id"]] = item["text"]
        if cycle > 1:
            gone = f"c{cycle - 2}-1"
            db.delete(gone)
            del model[gone]
        if flushed:
            db.flush()
        for word in ("shared", "w0", "rewritten", f"cycle{cycle}"):
            expected = sorted(i for i, t in model.items() if word in t.split())
            assert sorted(ids(db.search_text(word, 1000))) == expected
        most_segments = max(most_segments, segment_count(folder))
    # Merges keep the segment count far below one per commit.
    assert most_segments < 25
    db.close()
    db = quorvex.open(db_path, dimensions=4)
    expected = sorted(i for i, t in model.items() if "shared" in t.split())
    assert sorted(ids(db.search_text("shared", 1000))) == expected
    db.close()


def test_killed_child_keeps_flushed_and_acknowledged_texts(db_path):
    run_then_kill(db_path, """
        db.set([{"id": "flushed", "vector": [1, 0], "text": "alpha"}])
        db.flush()
        db.set([{"id": "single", "vector": [0, 1], "text": "alpha beta"}])
        db.update("flushed", text="alpha gamma")
        db.set(ids=["bulk"], vectors=[[1, 1]])
    """)
    db = quorvex.open(db_path)
    assert db.has_text_search() is True
    assert sorted(ids(db.search_text("alpha", 10))) == ["flushed", "single"]
    assert ids(db.search_text("gamma", 10)) == ["flushed"]
    assert "bulk" not in db
    db.close()


def test_recreated_collection_shows_no_old_hits(db_path):
    parent = quorvex.open(db_path, dimensions=4)
    old = parent.collection("docs")
    old.set([{"id": "a", "vector": vec(1), "text": "stale words"}])
    assert ids(old.search_text("stale", 5)) == ["a"]
    parent.delete_collection("docs")
    new = parent.collection("docs")
    assert new.has_text_search() is False
    new.set([{"id": "b", "vector": vec(2), "text": "fresh words"}])
    assert new.search_text("stale", 5) == []
    assert ids(new.search_text("words", 5)) == ["b"]
    parent.close()


def test_open_close_cycles_leak_no_thread_or_descriptor(db_path):
    def counts():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": "a", "vector": vec(1), "text": "cycle"}])
    db.close()
    db = quorvex.open(db_path, dimensions=4)
    db.close()
    before = counts()
    for _ in range(200):
        db = quorvex.open(db_path, dimensions=4)
        assert db.has_text_search() is True
        db.close()
    # The text engine's file-watcher threads end shortly after their index
    # closes; what must not happen is a count growing with the cycles.
    deadline = time.monotonic() + 10
    while counts() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert counts()[0] == before[0]
    assert counts()[1] <= before[1] + 1
    db = quorvex.open(db_path, dimensions=4)
    assert ids(db.search_text("cycle", 5)) == ["a"]
    db.close()


def test_interpreter_exit_right_after_a_text_commit(db_path):
    child = run_python(f"""
        import quorvex
        db = quorvex.open({db_path!r}, dimensions=2)
        db.set([{{"id": "a", "vector": [1, 0], "text": "exit"}}])
        db.search_text("exit", 1)
    """)
    assert child.returncode == 0, child.stderr
    db = quorvex.open(db_path)
    assert ids(db.search_text("exit", 1)) == ["a"]
    db.close()


@pytest.mark.parametrize("lost", ["text_index", os.path.join("text_index", "meta.json")])
def test_a_lost_text_index_fails_the_open_naming_it_instead_of_opening_empty(db_path, lost):
    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": "a", "vector": vec(1), "text": "red apple"}])
    db.close()
    path = os.path.join(db_path, lost)
    if lost == "text_index":
        shutil.rmtree(path)
    else:
        os.remove(path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            quorvex.open(db_path)
        assert str(info.value).endswith(" is missing: " + path)
COMMON = ["of", "the", "a"]


@pytest.fixture
def common_words(mem):
    """Documents made of the same three words, so that a long phrase of them
    holds every term in every document."""
    mem.set([{"id": str(i), "vector": vec(i), "text": " ".join(COMMON[(i + j) % 3] for j in range(12 + i % 7))}
             for i in range(300)])
    return mem


@pytest.mark.parametrize(
    "slop, refused",
    [(0, False), (2, False), (1_000_000, True)],
)
def test_a_phrase_of_many_terms_is_answered_or_refused(common_words, slop, refused):
    # About 90 KB: 30,000 terms. Walked term by term, the carried slop would
    # multiply the candidates with every term and never finish.
    query = '"' + " ".join(COMMON[j % 3] for j in range(30_000)) + f'"~{slop}'
    assert len(query) < 100_000
    if refused:
        with pytest.raises(RuntimeError) as info:
            common_words.search_text(query, 10)
        assert "Phrase query too costly" in str(info.value)
    else:
        assert common_words.search_text(query, 10) == []
    # Short phrases of the same words still match.
    assert len(common_words.search_text('"of the a"', 5)) == 5
    assert len(common_words.search_text(f'"of the a of the"~{slop}', 5)) == 5


def test_text_methods_after_close_answer_as_a_new_in_memory_database(db_path):
    db = quorvex.open(db_path, dimensions=4)
    db.set([{"id": "a", "vector": vec(1), "text": "closed words"}])
    db.close()
    fresh = quorvex.open(":memory:", dimensions=4)
    for make in (lambda d: d.search_text("closed", 5), lambda d: d.search_hybrid(vec(1), "closed"),
                 lambda d: d.has_text_search(), lambda d: d.search(vec(1), 5), lambda d: d.get("a")):
        outcomes = []
        for database in (db, fresh):
            try:
                outcomes.append(("value", make(database)))
            except Exception as e:  # noqa: BLE001 - compared below
                outcomes.append((type(e), str(e)))
        assert outcomes[0] == outcomes[1]
    assert quorvex.open(db_path).search_text("closed", 5)[0]["id"] == "a"
def write_list(db, items):
    """The list form's outcome: (result, None) or (None, (type, message))."""
    try:
        return db.set(items), None
    except Exception as error:  # noqa: BLE001 - the oracle compares any error
        return None, (type(error), str(error))


def write_one_by_one(db, items):
    """The oracle: each item written by a call of its own, an item with a text
    as a list of one, one without through the single-record form; the first
    error stops, and the items before it stay written."""
    if any("text" in item for item in items) and not db.has_text_search():
        db.enable_text_search()
    for item in items:
        try:
            if "text" in item:
                db.set([item])
            else:
                db.set(item["id"], item["vector"], item.get("metadata"))
        except Exception as error:  # noqa: BLE001
            return None, (type(error), str(error))
    return len(items), None


def text_state(db, words):
    """The records in slot order and every word's hits (id and metadata, in
    id order): scores are left out, since they count the replaced documents
    the index has not merged away yet, which depends on how its writer
    threads shared the documents out."""
    def hits(word):
        return sorted(((h["id"], h["metadata"]) for h in db.search_text(word, 10_000)), key=lambda hit: hit[0])
    return db.items(), {w: hits(w) for w in words}


WORDS = ["apple", "red", "green", "pear", "sky", "tree", "old", "t", "common", "w1", "w7", "w2999"]
LONG_ID = "x" * 65_531


def V(i):  # noqa: N802 - a short name keeps the table readable
    return [float(i), 1.0, 0.0, 0.0]


def large_list(bad_at):
    items = []
    for i in range(3000):
        item = {"id": f"r{i % 2500}", "vector": V(i)}
        if i % 3:
            item["text"] = f"w{i} common"
        if i == bad_at:
            item["vector"] = [1.0, 2.0]
        items.append(item)
    return items


SEED = [{"id": "a", "vector": V(9), "text": "old apple"}, {"id": "z", "vector": V(8)}]
LIST_CASES = [
    ("all written, ids repeated", SEED, [
        {"id": "a", "vector": V(1), "text": "red apple"},
        {"id": "b", "vector": V(2)},
        {"id": "a", "vector": V(3), "text": "green pear"},
        {"id": "c", "vector": V(4), "text": "blue sky", "metadata": {"k": 1}},
        {"id": "c", "vector": V(5)},
        {"id": "b", "vector": V(6), "text": "apple tree"},
        {"id": "z", "vector": V(7), "text": "t", "metadata": None},
    ]),
    ("bad first, text index enabled first", [], [
        {"id": "a", "vector": [1.0, 2.0], "text": "red"},
        {"id": "b", "vector": V(1), "text": "green"},
    ]),
    ("non-finite in the middle", SEED, [
        {"id": "a", "vector": V(1), "text": "red apple"},
        {"id": "b", "vector": V(2)},
        {"id": "c", "vector": [1.0, float("nan"), 0.0, 0.0], "text": "sky"},
        {"id": "d", "vector": V(4), "text": "tree"},
    ]),
    ("wrong dimension last, without text", SEED, [
        {"id": "a", "vector": V(1), "text": "red"},
        {"id": "b", "vector": V(2), "text": "green apple"},
        {"id": "c", "vector": [1.0, 2.0, 3.0]},
    ]),
    ("repeated id, then a refusal", SEED, [
        {"id": "a", "vector": V(1), "text": "red"},
        {"id": "a", "vector": V(2), "text": "green"},
        {"id": "a", "vector": V(3)},
        {"id": "b", "vector": [float("inf")] * 4, "text": "pear"},
    ]),
    ("id too long for a text document", SEED, [
        {"id": "a", "vector": V(1), "text": "red"},
        {"id": LONG_ID, "vector": V(2), "text": "green"},
    ]),
    ("id too long is fine without text", SEED, [
        {"id": LONG_ID, "vector": V(1)},
        {"id": "b", "vector": V(2), "text": "green"},
    ]),
    ("long list, refused deep inside", SEED, large_list(2500)),
    ("long list, all written", SEED, large_list(None)),
]


@pytest.mark.parametrize("seed, items", [c[1:] for c in LIST_CASES], ids=[c[0] for c in LIST_CASES])
@pytest.mark.parametrize("backend", ["memory", "disk", "disk, SQ8, seed checkpointed"])
def test_text_list_leaves_what_writing_its_items_one_by_one_leaves(tmp_path, backend, seed, items):
    if backend != "memory" and len(items) > 100:
        pytest.skip("the one-by-one oracle syncs once per item")
    paths = [":memory:"] * 2 if backend == "memory" else [str(tmp_path / "bulk"), str(tmp_path / "loop")]
    sq8 = "SQ8" in backend
    bulk, loop = (quorvex.open(p, dimensions=4, quantization=sq8) for p in paths)
    if seed:
        bulk.set(seed)
        loop.set(seed)
    if sq8:
        # The checkpoint leaves the records' rows read from the vectors file.
        bulk.flush()
        loop.flush()
    assert write_list(bulk, items) == write_one_by_one(loop, items)
    assert bulk.has_text_search() and loop.has_text_search()
    expected = text_state(loop, WORDS)
    assert text_state(bulk, WORDS) == expected
    if backend == "disk":
        # Dropped without a flush: what the log holds is all that comes back.
        del bulk, loop
        reopened = [quorvex.open(p) for p in paths]
        assert text_state(reopened[0], WORDS) == text_state(reopened[1], WORDS)
        assert text_state(reopened[0], WORDS)[0] == expected[0]
