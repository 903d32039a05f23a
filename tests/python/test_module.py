import inspect
import sys
import threading

import pytest

import quorvex
from conftest import run_python


def test_import_is_silent_starts_no_thread_and_imports_no_numpy(tmp_path):
    script = f"""
        import sys, threading, os
        before = threading.active_count()
        import quorvex
        db = quorvex.open({str(tmp_path / "db")!r}, dimensions=3)
        db.set("a", [1.0, 2.0, 3.0], {{"k": 1}})
        db.set([{{"id": "b", "vector": [0.0, 1.0, 0.0]}}])
        db.search([1.0, 2.0, 3.0], 1)
        del db
        tasks = len(os.listdir("/proc/self/task"))
        assert "numpy" not in sys.modules, "numpy imported"
        assert threading.active_count() == before
        sys.exit(0 if tasks >= 1 else 1)
    """
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert done.stderr == ""


def test_import_alone_starts_no_native_thread():
    done = run_python(
        """
        import os
        import quorvex
        print(len(os.listdir("/proc/self/task")))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"


def test_module_surface():
    public = {name for name in dir(quorvex) if not name.startswith("__")}
    assert public == {"open", "VectorDatabase", "VectorDatabaseIdIterator"}
    assert quorvex.__doc__ is None
    assert not hasattr(quorvex, "VectorDatabaseIterator")
    assert type(iter(quorvex.open(":memory:"))).__name__ == "VectorDatabaseIterator"


def test_reimport_returns_the_first_module_object():
    first = sys.modules["quorvex"]
    del sys.modules["quorvex"]
    try:
        import quorvex as again

        assert again is first
    finally:
        sys.modules["quorvex"] = first


def test_second_interpreter_is_refused():
    done = run_python(
        """
        import quorvex
        try:
            import _testcapi
        except ImportError:
            raise SystemExit(77)
        if not hasattr(_testcapi, "run_in_subinterp"):
            raise SystemExit(77)
        code = (
            "import sys\\n"
            "try:\\n"
            "    import quorvex\\n"
            "except ImportError as e:\\n"
            "    sys.stdout.write('refused ' + type(e).__name__ + '\\\\n')\\n"
        )
        _testcapi.run_in_subinterp(code)
        """
    )
    if done.returncode == 77:
        pytest.skip("no subinterpreter support in this interpreter")
    assert done.returncode == 0, done.stderr
    assert "refused ImportError" in done.stdout


def test_types_cannot_be_instantiated():
    for cls in (quorvex.VectorDatabase, quorvex.VectorDatabaseIdIterator):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        type(iter(quorvex.open(":memory:")))()


def test_text_signatures():
    assert str(inspect.signature(quorvex.open)) == (
        "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, "
        "quantization=None, metric=None, multi_vector=None, config=None, embedding_fn=None, "
        "rescore=None, oversample=None)"
    )
    db = quorvex.open(":memory:")
    assert str(inspect.signature(db.set)) == (
        "(id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
        "metadatas=None, document=None, documents=None)"
    )
    assert str(inspect.signature(db.get_batch)) == "(ids)"
    assert str(inspect.signature(db.search)) == (
        "(query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)"
    )


# Every method of the class, in the order the class registers them. Methods
# that a build does not have yet are skipped, but the ones it has keep this
# relative order.
METHOD_ORDER = """
    collection collections delete_collection
    add_edge remove_edge get_edges traverse expand edge_count get_edge neighbors node_degree
    has_path shortest_path traverse_edges subgraph add_edges edge_types node_ids
    enable_text_search has_text_search search_text search_hybrid
    search _debug_search_timing search_batch
    enable_sparse has_sparse set_sparse set_hybrid_sparse sparse_search hybrid_sparse_search
    set delete delete_by_filter count update get get_batch __enter__ __exit__ is_empty info
    ids items exists stats
    flush close compact merge_from optimize
""".split()


def test_methods_are_registered_in_order_each_with_a_signature():
    registered = [
        name for name, value in vars(quorvex.VectorDatabase).items()
        if name in METHOD_ORDER
    ]
    assert registered == [name for name in METHOD_ORDER if name in registered]
    for name in ("search", "search_batch", "set", "get", "flush", "close", "merge_from"):
        assert name in registered
    db = quorvex.open(":memory:")
    for name in registered:
        method = getattr(quorvex.VectorDatabase, name)
        assert method.__text_signature__.startswith("($self"), name
        inspect.signature(getattr(db, name))


# Every method's name with its text signature, as its docstring's first line
# gives it.
SIGNATURES = [
    "collection($self, name, embedding_fn=None)",
    "collections($self)",
    "delete_collection($self, name)",
    "add_edge($self, from_id, to_id, edge_type, weight=1.0, metadata=None)",
    "remove_edge($self, from_id, to_id, edge_type)",
    'get_edges($self, id, direction="both", edge_type=None)',
    'traverse($self, start_id, direction="outgoing", max_depth=1, edge_type=None)',
    'expand($self, ids, direction="outgoing", edge_type=None)',
    "edge_count($self)",
    "get_edge($self, from_id, to_id, edge_type)",
    'neighbors($self, id, direction="outgoing", edge_type=None)',
    'node_degree($self, id, direction="both", edge_type=None)',
    'has_path($self, from_id, to_id, direction="outgoing", max_depth=10, edge_type=None)',
    'shortest_path($self, from_id, to_id, direction="outgoing", max_depth=10, edge_type=None)',
    'traverse_edges($self, start_id, direction="outgoing", max_depth=1, edge_type=None)',
    'subgraph($self, id, max_depth=1, direction="outgoing", edge_type=None)',
    "add_edges($self, edges)",
    "edge_types($self)",
    "node_ids($self)",
    "enable_text_search($self, buffer_mb=None)",
    "has_text_search($self)",
    "search_text($self, query, k)",
    "search_hybrid($self, query_vector, query_text=None, k=10, filter=None, alpha=None, rrf_k=None, subscores=None)",
    "search($self, query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)",
    "_debug_search_timing($self, query, k, n_iterations=100)",
    "search_batch($self, queries, k, ef=None, filter=None, max_distance=None)",
    "enable_sparse($self)",
    "has_sparse($self)",
    "set_sparse($self, id, indices_or_dict, values=None, metadata=None)",
    "set_hybrid_sparse($self, id, vector, indices_or_dict, values=None, metadata=None)",
    "sparse_search($self, indices_or_dict, values=None, k=10, filter=None)",
    "hybrid_sparse_search($self, query_vector, sparse_indices_or_dict, sparse_values=None, k=10, alpha=0.5, filter=None)",
    "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, metadatas=None, document=None, documents=None)",
    "delete($self, ids)",
    "delete_by_filter($self, filter)",
    "count($self, filter=None)",
    "update($self, id, vector=None, metadata=None, text=None)",
    "get($self, id)",
    "get_batch($self, ids)",
    "__enter__($self)",
    "__exit__($self, _exc_type, _exc_val, _exc_tb)",
    "is_empty($self)",
    "info($self)",
    "ids($self)",
    "items($self)",
    "exists($self, id)",
    "stats($self)",
    "flush($self)",
    "close($self)",
    "compact($self)",
    "merge_from($self, other, key_prefix=None)",
    "optimize($self)",
]


@pytest.mark.parametrize("signature", SIGNATURES, ids=lambda s: s.split("(")[0])
def test_text_signature_of_each_method(signature):
    name = signature.split("(")[0]
    method = getattr(quorvex.VectorDatabase, name, None)
    if method is None:
        pytest.skip(f"{name} is not built yet")
    assert name + method.__text_signature__ == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.get(), "missing required argument 'id'"),
        (lambda db: db.get("a", "b"), "takes at most 1 positional argument"),
        (lambda db: db.get(id="a", key="b"), "unexpected keyword argument 'key'"),
        (lambda db: db.count({}, filter={}), "multiple values for argument 'filter'"),
        (lambda db: db.set("a", [1.0], None, [2.0]), "takes at most 3 positional arguments"),
        (lambda db: db.get(5), "argument 'id': "),
        (lambda db: db.get_batch("abc"), "argument 'ids': Can't extract `str` to `Vec`"),
        (lambda db: db.set("a", "abc"), "argument 'vector': Can't extract `str` to `Vec`"),
        (lambda db: db.set("a", [1.0], [1]), "argument 'metadata': "),
        (lambda db: db.search([1.0], 1.5), "argument 'k': "),
        (lambda db: db.count([]), "argument 'filter': "),
    ],
)
def test_binding_type_errors(call, message):
    db = quorvex.open(":memory:", dimensions=1)
    with pytest.raises(TypeError) as info:
        call(db)
    assert message in str(info.value)


def test_negative_integer_gives_unprefixed_overflow_error():
    db = quorvex.open(":memory:", dimensions=1)
    with pytest.raises(OverflowError) as info:
        db.search([1.0], -1)
    assert "argument" not in str(info.value)


def test_length_truth_and_membership(mem):
    assert len(mem) == 0 and not mem and mem.is_empty()
    mem.set("a", [1.0, 0.0, 0.0, 0.0])
    assert len(mem) == 1 and mem and not mem.is_empty()
    assert "a" in mem and "b" not in mem
    with pytest.raises(TypeError, match="argument 'id'"):
        5 in mem
    mem.delete("a")
    assert len(mem) == 0 and "a" not in mem


def test_properties(mem):
    assert mem.ef_search == 100
    mem.ef_search = 0
    assert mem.ef_search == 0
    with pytest.raises(OverflowError):
        mem.ef_search = -1
    with pytest.raises(TypeError, match="argument 'value'"):
        mem.ef_search = "x"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del mem.ef_search
    with pytest.raises(AttributeError):
        mem.dimensions = 8
    assert mem.dimensions == 4
    assert mem.is_multi_vector is False
    assert mem.embedding_fn is None
    fn = lambda texts: [[0.0] * 4 for _ in texts]  # noqa: E731
    assert quorvex.open(":memory:", embedding_fn=fn).embedding_fn is fn


def test_embedding_function_cannot_reborrow_the_database_mutably():
    holder = {}

    def embed(texts):
        holder["db"].ef_search = 5
        return [[1.0, 0.0] for _ in texts]

    db = quorvex.open(":memory:", dimensions=2, embedding_fn=embed)
    holder["db"] = db
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.set("a", document="hello")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.search("hello", 1)
    assert len(db) == 0
    assert db.ef_search == 100


def test_non_callable_embedding_function_fails_when_called():
    db = quorvex.open(":memory:", dimensions=2, embedding_fn=42)
    with pytest.raises(TypeError):
        db.set("a", document="x")


def test_iterator_keeps_store_alive_after_database_is_dropped():
    db = quorvex.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    it = db.ids()
    del db
    assert list(it) == ["a", "b"]


def test_parallel_searches_while_writer_waits():
    db = quorvex.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(200)], vectors=[[float(i), 1.0] for i in range(200)])
    errors = []

    def reader():
        try:
            for _ in range(50):
                assert len(db.search([3.0, 1.0], 3)) == 3
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(50):
        db.set(f"w{i}", [float(i), 2.0])
    for t in threads:
        t.join()
    assert errors == []
    assert len(db) == 250
