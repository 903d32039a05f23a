import os

import pytest

import quorvex


@pytest.fixture
def parent(db_path):
    return quorvex.open(db_path, dimensions=3)


def collections_dir(parent_path):
    return os.path.join(parent_path, "collections")


def test_collection_identity_and_inherited_settings(db_path):
    def embed(texts):
        return [[1.0, 0.0, 0.0] for _ in texts]

    parent = quorvex.open(db_path, dimensions=3, embedding_fn=embed)
    first = parent.collection("docs")
    assert parent.collection("docs", embedding_fn=lambda t: None) is first
    assert first.embedding_fn is embed
    assert first.dimensions == 3 and first.is_multi_vector is False
    assert first.info()["is_persistent"] is True
    assert parent.collection("other", embedding_fn=len).embedding_fn is len

    first.set("a", [1.0, 0.0, 0.0])
    assert len(parent) == 0
    assert first.search("anything", 1)[0]["id"] == "a"
    # A collection is a database of its own, with collections below it.
    assert first.collection("inner").collections() == []
    assert first.collections() == ["inner"]


@pytest.mark.parametrize("name", ["données_1", "ABC_123", "x", "Ⅻ", "٣"])
def test_names_of_letters_numbers_and_underscores_pass(parent, name):
    parent.collection(name)
    assert name in parent.collections()


@pytest.mark.parametrize(
    "name, text",
    [
        ("", "Collection name cannot be empty"),
        ("a-b", "Collection name must contain only alphanumeric characters and underscores"),
        ("a.b", "Collection name must contain only alphanumeric characters and underscores"),
        ("a b", "Collection name must contain only alphanumeric characters and underscores"),
        ("../x", "Collection name must contain only alphanumeric characters and underscores"),
    ],
)
def test_bad_names(parent, name, text):
    for call in (parent.collection, parent.delete_collection):
        with pytest.raises(ValueError) as info:
            call(name)
        assert str(info.value) == text
    assert not os.path.exists(collections_dir(parent.stats()["path"]))


def test_in_memory_databases_have_no_collections(mem):
    with pytest.raises(ValueError, match="^Collections require persistent storage$"):
        mem.collection("a")
    assert mem.collections() == []
    # Here persistence is checked before the name.
    with pytest.raises(ValueError, match="^Collections require persistent storage$"):
        mem.delete_collection("")
    with pytest.raises(TypeError, match="argument 'name'"):
        mem.collection(5)


def test_listing_reads_the_disk_only(db_path, parent):
    directory = collections_dir(db_path)
    os.makedirs(os.path.join(directory, "subdir.vask"))
    open(os.path.join(directory, "zeta.vask"), "wb").close()
    open(os.path.join(directory, ".vask"), "wb").close()
    open(os.path.join(directory, "log.wal"), "wb").close()
    os.symlink(os.path.join(directory, "zeta.vask"), os.path.join(directory, "link.vask"))
    open(os.path.join(directory.encode(), b"bad\xff.vask"), "wb").close()
    parent.collection("Beta")
    parent.collection("alpha")
    assert parent.collections() == ["", "Beta", "alpha", "zeta"]


def test_delete_and_recreate_shows_nothing_of_the_old_collection(db_path, parent):
    old = parent.collection("docs")
    old.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
    old.set("single", [0.0, 0.0, 1.0], {"k": 1})
    old.flush()
    directory = collections_dir(db_path)
    assert any(name.startswith("docs.") for name in os.listdir(directory))
    parent.collection("keep").set("k", [1.0, 1.0, 1.0])

    assert parent.delete_collection("docs") is None
    assert sorted(os.listdir(directory)) == sorted(
        name for name in os.listdir(directory) if name.startswith("keep"))
    assert parent.collections() == ["keep"]
    # The old object let go of its files without writing them back.
    assert len(old) == 0
    old.flush()
    assert "docs.vask" not in os.listdir(directory)

    new = parent.collection("docs")
    assert new is not old
    assert len(new) == 0 and new.search([1.0, 0.0, 0.0], 5) == []
    new.set("fresh", [1.0, 0.0, 0.0])
    new.flush()
    old.set("stale", [0.0, 1.0, 0.0])
    old.flush()
    assert list(new.ids()) == ["fresh"]
    assert parent.collection("keep").get("k")["vector"] == [1.0, 1.0, 1.0]


def test_delete_of_a_missing_collection(parent):
    with pytest.raises(ValueError) as info:
        parent.delete_collection("ghost")
    assert str(info.value) == "Collection 'ghost' not found"


def test_collections_directory_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "db"
    parent = quorvex.open(str(tmp_path / "db"), dimensions=2)
    blocker.mkdir(exist_ok=True)
    (blocker / "collections").write_text("a file, not a directory")
    with pytest.raises(RuntimeError) as info:
        parent.collection("x")
    assert str(info.value).startswith("Failed to create collections directory: ")
    with pytest.raises(RuntimeError) as info:
        parent.collections()
    assert str(info.value) == "Failed to read collections: Not a directory (os error 20)"
