import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quorvex
from conftest import child_env, run_python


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
    assert old.close() is None
    assert "docs.vask" not in os.listdir(directory)

    new = parent.collection("docs")
    assert new is not old
    assert len(new) == 0 and new.search([1.0, 0.0, 0.0], 5) == []
    new.set("fresh", [1.0, 0.0, 0.0])
    new.flush()
    with pytest.raises(RuntimeError, match="^Collection 'docs' has been deleted$"):
        old.set("stale", [0.0, 1.0, 0.0])
    assert list(new.ids()) == ["fresh"]
    assert parent.collection("keep").get("k")["vector"] == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("texts", [False, True])
def test_a_deletion_stopped_after_the_storage_file_leaves_nothing_to_a_new_collection(db_path, killed_child, texts):
    # A child writes a collection and is killed with the writes only in its
    # log (and text index); the storage file then goes, as a crash inside
    # delete_collection between the unlink and the rest would leave it.
    killed_child(f"""
        db = quorvex.open({db_path!r}, dimensions=3)
        old = db.collection("docs")
        if {texts}:
            old.enable_text_search()
        old.set([{{"id": f"old{{i}}", "vector": [i, 1, 0], "text": "old words"}} for i in range(5)]
                if {texts} else [{{"id": f"old{{i}}", "vector": [i, 1, 0]}} for i in range(5)])
        if {texts}:
            assert len(old.search_text("old", 10)) == 5
    """)
    directory = collections_dir(db_path)
    os.unlink(os.path.join(directory, "docs.vask"))
    parent = quorvex.open(db_path, dimensions=3)
    assert parent.collections() == []

    new = parent.collection("docs")
    assert len(new) == 0 and new.search([1.0, 1.0, 0.0], 5) == []
    new.enable_text_search()
    assert new.search_text("old", 10) == []
    new.set([{"id": "fresh", "vector": [1.0, 0.0, 0.0], "text": "new words"}])
    new.close()
    parent.close()
    reopened = quorvex.open(db_path, dimensions=3).collection("docs")
    assert list(reopened.ids()) == ["fresh"]
    assert [h["id"] for h in reopened.search_text("old OR new", 10)] == ["fresh"]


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


# One call of every method of a database with valid arguments: on a deleted
# collection's handle each must refuse instead of answering from nothing or
# acknowledging a write that reaches no file.
def _every_call(other):
    q = [1.0, 0.0, 0.0]
    return {
        "collection": lambda c: c.collection("inner"),
        "collections": lambda c: c.collections(),
        "delete_collection": lambda c: c.delete_collection("inner"),
        "add_edge": lambda c: c.add_edge("a", "b", "t"),
        "remove_edge": lambda c: c.remove_edge("a", "b", "t"),
        "get_edges": lambda c: c.get_edges("a"),
        "traverse": lambda c: c.traverse("a"),
        "expand": lambda c: c.expand(["a"]),
        "edge_count": lambda c: c.edge_count(),
        "get_edge": lambda c: c.get_edge("a", "b", "t"),
        "neighbors": lambda c: c.neighbors("a"),
        "node_degree": lambda c: c.node_degree("a"),
        "has_path": lambda c: c.has_path("a", "b"),
        "shortest_path": lambda c: c.shortest_path("a", "b"),
        "traverse_edges": lambda c: c.traverse_edges("a"),
        "subgraph": lambda c: c.subgraph("a"),
        "add_edges": lambda c: c.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t"}]),
        "edge_types": lambda c: c.edge_types(),
        "node_ids": lambda c: c.node_ids(),
        "enable_text_search": lambda c: c.enable_text_search(),
        "has_text_search": lambda c: c.has_text_search(),
        "search_text": lambda c: c.search_text("x", 1),
        "search_hybrid": lambda c: c.search_hybrid(q, "x"),
        "search": lambda c: c.search(q, 1),
        "_debug_search_timing": lambda c: c._debug_search_timing(q, 1, 1),
        "search_batch": lambda c: c.search_batch([q], 1),
        "enable_sparse": lambda c: c.enable_sparse(),
        "has_sparse": lambda c: c.has_sparse(),
        "set_sparse": lambda c: c.set_sparse("a", {1: 1.0}),
        "set_hybrid_sparse": lambda c: c.set_hybrid_sparse("a", q, {1: 1.0}),
        "sparse_search": lambda c: c.sparse_search({1: 1.0}),
        "hybrid_sparse_search": lambda c: c.hybrid_sparse_search(q, {1: 1.0}),
        "set": lambda c: c.set("new", q),
        "set ids=": lambda c: c.set(ids=["new"], vectors=[q]),
        "set items": lambda c: c.set([{"id": "new", "vector": q}]),
        "delete": lambda c: c.delete("a"),
        "delete_by_filter": lambda c: c.delete_by_filter({"k": 1}),
        "count": lambda c: c.count(),
        "update": lambda c: c.update("a", metadata={"k": 2}),
        "get": lambda c: c.get("a"),
        "get_batch": lambda c: c.get_batch(["a"]),
        "__enter__": lambda c: c.__enter__(),
        "__exit__": lambda c: c.__exit__(None, None, None),
        "is_empty": lambda c: c.is_empty(),
        "info": lambda c: c.info(),
        "ids": lambda c: c.ids(),
        "items": lambda c: c.items(),
        "exists": lambda c: c.exists("a"),
        "stats": lambda c: c.stats(),
        "flush": lambda c: c.flush(),
        "compact": lambda c: c.compact(),
        "merge_from": lambda c: c.merge_from(other),
        "merge_from (as the source)": lambda c: other.merge_from(c),
        "optimize": lambda c: c.optimize(),
        "__len__": len,
        "__bool__": bool,
        "__contains__": lambda c: "a" in c,
        "__iter__": iter,
        "ef_search (get)": lambda c: c.ef_search,
        "ef_search (set)": lambda c: setattr(c, "ef_search", 5),
    }


def test_every_call_on_a_deleted_collections_handle_refuses(db_path, parent):
    other = quorvex.open(":memory:", dimensions=3)
    calls = _every_call(other)
    built = {name for name, value in vars(quorvex.VectorDatabase).items()
             if callable(value) and name != "close"}
    assert built <= {name.split(" ")[0] for name in calls}

    docs = parent.collection("docs")
    docs.set("a", [1.0, 0.0, 0.0], {"k": 1})
    docs.add_edge("a", "b", "t")
    docs.flush()
    ids, items = docs.ids(), iter(docs)
    parent.delete_collection("docs")

    for name, call in calls.items():
        if name.split(" ")[0] not in built and not name.startswith("ef_search"):
            continue
        with pytest.raises(RuntimeError) as info:
            call(docs)
        assert str(info.value) == "Collection 'docs' has been deleted", name
    for iterator in (ids, items):
        with pytest.raises(RuntimeError, match="^Collection 'docs' has been deleted$"):
            next(iterator)
    # Plain fields stay readable and closing stays allowed, doing nothing.
    assert docs.dimensions == 3 and docs.is_multi_vector is False
    assert docs.close() is None and docs.close() is None
    assert len(other) == 0
    assert not [name for name in os.listdir(collections_dir(db_path)) if name.startswith("docs")]
    fresh = parent.collection("docs")
    assert len(fresh) == 0 and fresh.edge_count() == 0 and fresh.get("a") is None


def test_failed_delete_leaves_files_and_cache_as_they_were():
    # A folder its owner cannot write to; root ignores permission bits, so a
    # root test run makes the database as an ordinary user in the child.
    base = tempfile.mkdtemp(prefix="quorvex-readonly-")
    try:
        if os.geteuid() == 0:
            os.chown(base, 65534, 65534)
        result = run_python(f"""
            import os
            import quorvex
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            parent = quorvex.open({os.path.join(base, "db")!r}, dimensions=2)
            docs = parent.collection("docs")
            docs.set("a", [1.0, 2.0])
            directory = os.path.join({base!r}, "db", "collections")
            before = sorted(os.listdir(directory))
            os.chmod(directory, 0o555)
            try:
                parent.delete_collection("docs")
            except RuntimeError as error:
                print(error)
            assert sorted(os.listdir(directory)) == before
            assert parent.collection("docs") is docs
            assert docs.get("a")["vector"] == [1.0, 2.0]
            docs.set("b", [3.0, 4.0])
            os.chmod(directory, 0o755)
            docs.flush()
            assert sorted(docs.ids()) == ["a", "b"]
            parent.delete_collection("docs")
            assert parent.collection("docs") is not docs and len(parent.collection("docs")) == 0
            print("done")
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "Failed to delete collection: Permission denied (os error 13)", "done"]
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_asking_again_for_a_collection_its_holder_closed_opens_its_files_anew(db_path):
    # A closed object keeps an empty in-memory store whose writes vanish with
    # it; handing it back from the cache acknowledged writes that no reopen
    # would find.
    parent = quorvex.open(db_path, dimensions=2)
    first = parent.collection("c")
    first.set("kept", [1.0, 0.0])
    first.close()
    again = parent.collection("c")
    assert again is not first and again.info()["is_persistent"] is True
    assert parent.collection("c") is again
    assert again.get("kept") is not None
    again.set("later", [0.0, 1.0])
    assert first.get("kept") is None and first.info()["is_persistent"] is False
    parent.close()
    again.close()
    assert sorted(quorvex.open(db_path).collection("c").ids()) == ["kept", "later"]


def test_a_collection_held_by_an_earlier_object_of_the_path_is_not_deleted_under_it(db_path):
    parent = quorvex.open(db_path, dimensions=2)
    old = parent.collection("c")
    old.set("old1", [1.0, 0.0])
    parent.close()  # the collection object lives on, holding its store
    parent = quorvex.open(db_path, dimensions=2)
    with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
        parent.delete_collection("c")
    old.set("old2", [1.0, 1.0])
    old.close()
    assert sorted(parent.collection("c").ids()) == ["old1", "old2"]
    parent.delete_collection("c")
    new = parent.collection("c")
    new.set("new1", [0.0, 1.0])
    new.close()
    parent.close()
    assert list(quorvex.open(db_path).collection("c").ids()) == ["new1"]


def test_a_closed_cached_collection_is_not_deleted_while_another_process_holds_it(db_path):
    # The cached object's store was closed, so it holds no lock: another
    # holder must still refuse the deletion, as for a name not cached.
    parent = quorvex.open(db_path, dimensions=2)
    mine = parent.collection("c")
    mine.set("x", [1.0, 0.0])
    mine.close()
    parent.close()
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, time, quorvex
            c = quorvex.open({db_path!r}).collection("c")
            c.set("y", [0.0, 1.0])
            print("ready", flush=True)
            time.sleep(600)
            """)],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n", holder.stderr.read()
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            parent.delete_collection("c")
    finally:
        holder.kill()
        holder.wait()
    assert sorted(quorvex.open(db_path).collection("c").ids()) == ["x", "y"]


@pytest.mark.parametrize("make", ["collection", "database"])
def test_names_whose_files_could_not_be_named_are_refused_at_creation(tmp_path, make):
    # A vectors file being installed is named "<name>.vecs.<sequence>.new",
    # up to 30 bytes more than the name: a name that leaves less room would
    # open and then fail a later flush for good, its writes never durable.
    parent = quorvex.open(str(tmp_path / "db"), dimensions=2)
    parent.collection("first")

    def create(name):
        if make == "collection":
            return parent.collection(name)
        return quorvex.open(str(tmp_path / name), dimensions=2)

    longest = "n" * 225
    db = create(longest)
    for i in range(3):
        db.set(f"r{i}", [1.0, 2.0])
        db.flush()
    assert db.count() == 3
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(tmp_path / "db" / "collections"))
    # 17 more: the database's other spelling, "<name>.vask", has names
    # too long to look up, which mean no such files rather than files there.
    for extra in (1, 17):
        with pytest.raises(ValueError, match=r"^%s name is too long: its files' names would reach %d bytes "
                                             r"\(at most 255\)$" % (make.capitalize(), 255 + extra)):
            create(longest + "n" * extra)
    assert (sorted(os.listdir(tmp_path)), sorted(os.listdir(tmp_path / "db" / "collections"))) == before
