import os

import numpy as np
import pytest

import quorvex


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"m": 3}, ValueError, "m must be between 4 and 64, got 3"),
        ({"m": 65}, ValueError, "m must be between 4 and 64, got 65"),
        ({"quantization": "x"}, ValueError, "Unknown quantization mode: 'x'. Valid: True, 'sq8'"),
        ({"quantization": 1}, ValueError, "quantization must be True, False, or 'sq8'"),
        ({"m": 16, "ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
        ({"metric": "Manhattan"}, ValueError,
         "Unknown metric: 'Manhattan'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"multi_vector": 1}, ValueError,
         "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
         "pool_factor}"),
        ({"multi_vector": {"repetitions": 300}}, OverflowError, None),
        ({"quantization": True, "multi_vector": True}, ValueError,
         "Multi-vector stores don't support quantization yet"),
        ({"quantization": "SQ8", "metric": "cosine"}, ValueError,
         "Quantization only supports L2 distance, got metric='cosine'"),
        # Wider vectors than codes can be trained on: a batch of them would
        # be stored before its graph build failed, and no open could build one.
        ({"quantization": True, "dimensions": 65536}, ValueError,
         "SQ8 quantization supports at most 65,535 dimensions"),
        ({"dimensions": None}, TypeError, "argument 'dimensions': "),
        ({"dimensions": -1}, OverflowError, None),
        ({"m": "4"}, TypeError, "argument 'm': "),
        ({"metric": 5}, TypeError, "argument 'metric': "),
        ({"config": []}, TypeError, "argument 'config': "),
        ({"rescore": 1}, TypeError, "argument 'rescore': "),
        ({"oversample": "x"}, TypeError, "argument 'oversample': "),
        ({"config": {"hnsw": 5}}, ValueError, "'hnsw' must be a dict"),
        ({"dimensions": 2**32}, ValueError, "dimensions overflow u32"),
    ],
)
def test_open_argument_checks_touch_nothing(tmp_path, kwargs, exc, message):
    path = str(tmp_path / "db")
    with pytest.raises(exc) as info:
        quorvex.open(path, **kwargs)
    if message is not None:
        if message.endswith(": "):
            assert str(info.value).startswith(message)
        else:
            assert str(info.value) == message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4}, {"m": 64}, {"m": 8, "ef_construction": 8}, {"quantization": "Scalar"},
        {"quantization": np.bool_(True), "metric": "Euclidean"}, {"metric": "Cosine"},
        {"metric": "IP"}, {"rescore": np.bool_(False), "oversample": 2},
        {"config": {"hnsw": {"m": 2}}}, {"config": {"other": 1}},
    ],
)
def test_open_accepts(tmp_path, kwargs):
    db = quorvex.open(str(tmp_path / "db"), dimensions=2, **kwargs)
    db.set("a", [1.0, 2.0])
    assert db.get("a")["vector"] == [1.0, 2.0]


def test_ef_construction_below_default_m_passes_open(tmp_path):
    # The vector index judges the pair at the first write.
    quorvex.open(str(tmp_path / "db"), ef_construction=8)


def test_config_hnsw_fills_only_what_was_not_given(tmp_path):
    db = quorvex.open(str(tmp_path / "a"), config={"hnsw": {"m": 2, "ef_search": 7}})
    assert db.info()["hnsw_m"] == 2 and db.ef_search == 7
    db = quorvex.open(str(tmp_path / "b"), m=32, config={"hnsw": {"m": 8}})
    assert db.info()["hnsw_m"] == 32
    with pytest.raises(TypeError):
        quorvex.open(str(tmp_path / "c"), config={"hnsw": {"m": "x"}})


def test_config_hnsw_is_read_whole_when_converting_a_value_empties_config(tmp_path):
    # The "hnsw" dict must stay alive while its values convert: here the
    # first conversion drops it from config, and a new dict of the same size
    # takes the freed memory, so a reader of the dropped dict would find
    # this one's numbers.
    kept = []

    class Clearing:
        def __index__(self):
            config.clear()
            kept.append({"ef_construction": 77, "ef_search": 55, "m": 3})
            return 12

    config = {"hnsw": {"m": Clearing(), "ef_construction": 150, "ef_search": 60}}
    db = quorvex.open(str(tmp_path / "db"), dimensions=2, config=config)
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (12, 150, 60)


def test_path_with_embedded_null_is_refused(tmp_path):
    with pytest.raises(ValueError, match="null byte"):
        quorvex.open(str(tmp_path / "db") + "\0tail")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "path, kwargs, message",
    [
        ("", {}, "path must not be empty"),
        ("", {"dimensions": 2**32}, "path must not be empty"),
        ("", {"multi_vector": True}, "path must not be empty"),
        (":memory:", {"dimensions": 2**32}, "dimensions overflow u32"),
        (":memory:", {"dimensions": 2**64 - 1}, "dimensions overflow u32"),
        ("db", {"dimensions": 2**64 - 1}, "dimensions overflow u32"),
    ],
)
def test_refused_before_anything_is_written(tmp_path, monkeypatch, path, kwargs, message):
    # An empty path would name the store's files ".vask", ".wal" and so on in
    # the current directory.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        quorvex.open(path, **kwargs)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_largest_dimension_count_is_kept_in_memory():
    assert quorvex.open(":memory:", dimensions=2**32 - 1).dimensions == 2**32 - 1


def test_memory_database_defaults():
    db = quorvex.open(":memory:")
    assert db.dimensions == 128 and db.is_multi_vector is False
    info = db.info()
    assert info["is_persistent"] is False and info["wal_entries"] == 0
    assert info["vector_count"] == 0 and info["segment_capacity"] == 0


@pytest.mark.parametrize(
    "name, storage",
    [
        ("data.vask", "data.vask"),
        ("data", "data.vask"),
        (".vask", ".vask.vask"),
        ("data.VASK", "data.VASK.vask"),
        (":MEMORY:", ":MEMORY:.vask"),
    ],
)
def test_storage_file_naming(tmp_path, name, storage):
    db = quorvex.open(str(tmp_path / name), dimensions=2)
    assert db.info()["is_persistent"] is True
    assert storage in os.listdir(tmp_path)
    db.close()


def test_plain_file_path_gives_in_memory_database(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("hello")
    db = quorvex.open(str(path), dimensions=2, multi_vector=None)
    db.set("a", [1.0, 2.0])
    db.flush()
    assert db.info()["is_persistent"] is False
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]
    assert path.read_text() == "hello"


def test_directory_path_is_a_new_database_with_all_options(tmp_path):
    path = tmp_path / "dir"
    path.mkdir()
    db = quorvex.open(str(path), dimensions=3, metric="dot", m=8, ef_construction=40)
    info = db.info()
    assert info["metric"] == "InnerProduct"
    assert info["hnsw_m"] == 8 and info["hnsw_ef_construction"] == 40
    assert info["is_persistent"] is True
    assert "dir.vask" in os.listdir(tmp_path)
    # Nothing but the database's own files appears inside the directory.
    assert os.listdir(path) == []
    del db
    info = quorvex.open(str(path)).info()
    assert (info["metric"], info["hnsw_m"], info["hnsw_ef_construction"]) == ("InnerProduct", 8, 40)


def test_directory_path_with_quantization_is_a_new_quantized_database(tmp_path):
    path = tmp_path / "dir"
    path.mkdir()
    db = quorvex.open(str(path), dimensions=3, quantization="sq8", m=12)
    db.set("a", [1.0, 2.0, 3.0])
    del db
    again = quorvex.open(str(path))
    info = again.info()
    assert info["quantization"] is True and info["hnsw_m"] == 12
    assert again.get("a")["vector"] == [1.0, 2.0, 3.0]


def test_second_open_of_same_path_is_refused_while_first_lives(db_path):
    db = quorvex.open(db_path, dimensions=2)
    with pytest.raises((RuntimeError, ValueError)):
        quorvex.open(db_path)
    db.close()
    quorvex.open(db_path).close()


def test_new_database_settings_survive_a_drop_without_flush(db_path):
    db = quorvex.open(db_path, dimensions=2, metric="cosine", m=8, ef_search=33)
    db.set("a", [1.0, 0.0])
    del db
    again = quorvex.open(db_path, dimensions=5, metric="l2")
    info = again.info()
    assert info["metric"] == "Cosine" and info["hnsw_m"] == 8
    assert again.dimensions == 2
    assert again.search([1.0, 0.0], 1)[0]["id"] == "a"


def test_a_relative_path_keeps_its_files_where_it_was_opened(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    db = quorvex.open("rel", dimensions=2)
    db.set("one", [1.0, 2.0])
    monkeypatch.chdir(tmp_path / "b")
    db.set("two", [2.0, 1.0])
    db.collection("notes").set("note", [0.0, 1.0])
    db.flush()
    assert db.stats()["path"] == "rel"
    db.close()
    assert os.listdir(tmp_path / "b") == []
    monkeypatch.chdir(tmp_path / "a")
    db = quorvex.open("rel", dimensions=2)
    assert sorted(db.ids()) == ["one", "two"]
    assert list(db.collection("notes").ids()) == ["note"]


@pytest.mark.parametrize("written, opened", [("db", "db.vask"), ("db.vask", "db")])
def test_a_database_is_not_opened_by_the_other_spelling_of_its_storage_file(tmp_path, written, opened):
    # Both spellings name one storage file, but each its own log and
    # checkpoint files: opened by the other one, the logged write would be
    # hidden and the checkpoint's files later missing.
    db = quorvex.open(str(tmp_path / written), dimensions=2)
    db.set("a", [1.0, 2.0])
    del db  # the write is in the log only
    files = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match=f"were written under the path .*/{written}: open the database by that path"):
        quorvex.open(str(tmp_path / opened))
    assert sorted(os.listdir(tmp_path)) == files
    assert quorvex.open(str(tmp_path / written)).get("a")["vector"] == [1.0, 2.0]


def _folder_alias(tmp_path, spelling):
    folder = tmp_path / "db"
    if spelling == "link":
        os.symlink(folder, tmp_path / "link")
        return str(tmp_path / "link")
    return str(folder) + {"slash": "/", "dot": "/.", "parent step": "/text_index/.."}[spelling]


@pytest.mark.parametrize("spelling", ["slash", "dot", "link", "parent step"])
def test_a_database_folder_is_not_opened_as_another_database_by_another_spelling(tmp_path, spelling):
    # Another spelling of the folder names storage files of its own
    # ("db/.vask", "link.vask") but the folder's own text index and
    # collections: it would make a second database sharing them, whose
    # texts the first would find and replace, and whose writes it never sees.
    db = quorvex.open(str(tmp_path / "db"), dimensions=2)
    db.set([{"id": "x", "vector": [1.0, 0.0], "text": "lion"}])
    alias = _folder_alias(tmp_path, spelling)
    for _ in ("while open", "after close"):
        with pytest.raises(ValueError, match=r"were written under the path .*/db: open the database by that path$"):
            quorvex.open(alias, dimensions=2)
        assert not any(os.path.lexists(alias + ext) for ext in (".vask", ".wal", ".segments"))
        db.close()
    db = quorvex.open(str(tmp_path / "db"))
    assert [h["id"] for h in db.search_text("lion", 10)] == ["x"]


@pytest.mark.parametrize("spelling", ["slash", "dot"])
def test_a_database_made_inside_its_folder_keeps_opening_by_its_spelling_alone(tmp_path, spelling):
    # Such a database's files lie inside the folder; a new database under the
    # folder's plain path would share its text index.
    (tmp_path / "db").mkdir()
    alias = _folder_alias(tmp_path, spelling)
    db = quorvex.open(alias, dimensions=2)
    db.set([{"id": "x", "vector": [1.0, 0.0], "text": "zebra"}])
    db.close()
    with pytest.raises(ValueError, match=r"were written under the path .*/db/\.?: open the database by that path$"):
        quorvex.open(str(tmp_path / "db"), dimensions=2)
    assert not os.path.exists(tmp_path / "db.vask")
    db = quorvex.open(alias)
    assert [h["id"] for h in db.search_text("zebra", 10)] == ["x"]
