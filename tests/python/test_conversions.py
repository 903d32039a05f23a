import math
import sys

import numpy as np
import pytest

import quorvex

UNSUPPORTED = "Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict"


def roundtrip(value):
    db = quorvex.open(":memory:", dimensions=1)
    db.set("r", [1.0], {"v": value})
    return db.get("r")["metadata"]["v"]


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (None, None, type(None)),
        (True, True, bool),
        (False, False, bool),
        (np.bool_(True), True, bool),
        ("text", "text", str),
        (0, 0, int),
        (-1, -1, int),
        (2**63 - 1, 2**63 - 1, int),
        (-(2**63), -(2**63), int),
        (2**63, float(2**63), float),
        (2**70, float(2**70), float),
        (1.5, 1.5, float),
        (float("nan"), None, type(None)),
        (float("inf"), None, type(None)),
        (np.int64(7), 7, int),
        (np.float32(0.5), 0.5, float),
        ([1, "a", [None]], [1, "a", [None]], list),
        ({"b": 1, "a": {"d": 2, "c": 3}}, {"a": {"c": 3, "d": 2}, "b": 1}, dict),
    ],
)
def test_metadata_roundtrip(value, expected, kind):
    got = roundtrip(value)
    assert type(got) is kind
    assert got == expected


def test_metadata_keys_of_every_kind_come_back_equal_from_every_read():
    # Key strings are shared between the dictionaries that have them, up to
    # a bound in number and length; past it, and for every kind of text,
    # each read must still give the keys that were written.
    kinds = {"": 0, "a": 1, "\u00e9t\u00e9": 2, "\U0001f600": 3, "k" * 64: 4, "long" * 40: 5}
    many = {f"key{i}": i for i in range(5000)}
    db = quorvex.open(":memory:", dimensions=2)
    db.set("kinds", [1.0, 0.0], kinds)
    db.set("many", [0.0, 1.0], many)
    for _ in range(2):
        assert db.get("kinds")["metadata"] == kinds
        assert db.get("many")["metadata"] == many
        hits = {hit["id"]: hit["metadata"] for hit in db.search([1.0, 0.0], 2)}
        assert hits == {"kinds": kinds, "many": many}
        for results in db.search_batch([[1.0, 0.0]] * 40, 2):
            assert {hit["id"]: hit["metadata"] for hit in results} == hits
        # A batch this large is converted while it is searched.
        assert all(results[0]["metadata"] == kinds for results in db.search_batch([[1.0, 0.0]] * 1100, 1))
    assert all(type(key) is str for key in db.get("many")["metadata"])


def test_metadata_keys_come_back_sorted_at_every_level():
    got = roundtrip({"b": 1, "a": {"z": 1, "y": 2}})
    assert list(got) == ["a", "b"]
    assert list(got["a"]) == ["y", "z"]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ((1, 2), ValueError, UNSUPPORTED.format("tuple")),
        ({1, 2}, ValueError, UNSUPPORTED.format("set")),
        (b"x", ValueError, UNSUPPORTED.format("bytes")),
        (10**400, ValueError, UNSUPPORTED.format("int")),
        ([1, (2,)], ValueError, UNSUPPORTED.format("tuple")),
        ({1: 2}, TypeError, None),
    ],
)
def test_metadata_refusals_write_nothing(value, exc, message):
    db = quorvex.open(":memory:", dimensions=1)
    with pytest.raises(exc) as info:
        db.set("r", [1.0], {"v": value})
    if message is not None:
        assert str(info.value) == message
    assert len(db) == 0


def test_deep_metadata_is_refused_not_crashing():
    db = quorvex.open(":memory:", dimensions=1)
    ok = []
    node = ok
    for _ in range(510):
        node.append([])
        node = node[0]
    db.set("ok", [1.0], {"v": ok})
    deep = []
    node = deep
    for _ in range(100000):
        node.append([])
        node = node[0]
    with pytest.raises(ValueError, match="^metadata nesting exceeds maximum depth of 512$"):
        db.set("deep", [1.0], {"v": deep})
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="nesting exceeds"):
        db.set("cyclic", [1.0], {"v": cyclic})
    assert sorted(db.ids()) == ["ok"]


@pytest.mark.parametrize(
    "returned, message",
    [
        (np.zeros((2, 8), dtype=np.float32), "embedding_fn returned 2 vectors for 3 documents"),
        ([[0.0] * 8] * 4, "embedding_fn returned 4 vectors for 3 documents"),
        ("nope", "embedding_fn must return a 2D numpy array or list of lists of floats"),
        ([[0.0], "x", [1.0]], "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (
            np.asfortranarray(np.zeros((3, 8), dtype=np.float32)),
            "embedding_fn returned non-contiguous array",
        ),
    ],
)
def test_embedding_function_results_are_checked(returned, message):
    db = quorvex.open(":memory:", dimensions=8, embedding_fn=lambda texts: returned)
    with pytest.raises(ValueError) as info:
        db.set(ids=["a", "b", "c"], documents=["x", "y", "z"])
    assert str(info.value) == message
    assert len(db) == 0


@pytest.mark.parametrize("write", [
    lambda db: db.set(ids=["a", "b"], documents=["x", "y"]),
    lambda db: db.set([{"id": "a", "document": "x"}, {"id": "b", "document": "y"}]),
], ids=["ids-and-documents", "items"])
def test_embeddings_of_no_values_are_refused_by_their_length(write):
    db = quorvex.open(":memory:", dimensions=4, embedding_fn=lambda docs: np.zeros((len(docs), 0), np.float32))
    with pytest.raises(ValueError, match="^Vector dimension mismatch: store expects 4, got 0$"):
        write(db)
    assert len(db) == 0


def test_embedding_function_is_called_once_with_all_documents():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return np.array([[float(len(t)), 1.0] for t in texts], dtype=np.float32)

    db = quorvex.open(":memory:", dimensions=2, embedding_fn=embed)
    assert db.set(
        [
            {"id": "a", "document": "xx"},
            {"id": "b", "vector": [5.0, 5.0]},
            {"id": "c", "document": "yyyy"},
        ]
    ) == 3
    assert calls == [["xx", "yyyy"]]
    assert db.get("c")["vector"] == [4.0, 1.0]
    assert db.get("b")["vector"] == [5.0, 5.0]


def test_embedding_function_exception_passes_unchanged():
    class Boom(Exception):
        pass

    def embed(texts):
        raise Boom("no")

    db = quorvex.open(":memory:", dimensions=2, embedding_fn=embed)
    with pytest.raises(Boom):
        db.set("a", document="x")
    with pytest.raises(Boom):
        db.search("x", 1)


def test_numpy_vectors_and_queries():
    db = quorvex.open(":memory:", dimensions=4)
    base = np.arange(16, dtype=np.float32).reshape(4, 4)
    db.set(ids=["a", "b", "c", "d"], vectors=base)
    # A transposed array is not row-major: it takes the sequence path and
    # gives the same values as a list would.
    other = quorvex.open(":memory:", dimensions=4)
    other.set(ids=["a", "b", "c", "d"], vectors=np.ascontiguousarray(base.T).T)
    assert db.items() == other.items()
    assert db.get("b")["vector"] == [4.0, 5.0, 6.0, 7.0]
    # float64 and byte-swapped arrays take the sequence path.
    assert db.search(np.array([4, 5, 6, 7], dtype=np.float64), 1)[0]["id"] == "b"
    assert db.search(np.array([4, 5, 6, 7], dtype=">f4"), 1)[0]["id"] == "b"
    strided = np.arange(8, dtype=np.float32)[::2]
    with pytest.raises(ValueError, match="^Invalid numpy array: The given array is not contiguous$"):
        db.search(strided, 1)
    with pytest.raises(
        ValueError, match=r"^query must be a list of floats or 1D numpy array \(dtype=float32\)$"
    ):
        db.search([[1.0, 2.0, 3.0, 4.0]], 1)
    db.set("s", strided)
    assert db.get("s")["vector"] == [0.0, 2.0, 4.0, 6.0]


def bulk_vectors(layout, base):
    if layout == "readonly":
        frozen = base.copy()
        frozen.flags.writeable = False
        return frozen
    return {
        "row-major": base.copy,
        "column-major": lambda: np.asfortranarray(base),
        "float64": lambda: base.astype(np.float64),
        "list": base.tolist,
    }[layout]()


@pytest.mark.parametrize("layout", ["row-major", "readonly", "column-major", "float64", "list"])
def test_bulk_writes_from_arrays_store_what_lists_store(layout):
    # Large enough for the pool's paths; the first 300 ids are written
    # before, so the batch both replaces records and adds new ones.
    n, dim = 5000, 8
    base = np.random.default_rng(5).standard_normal((n, dim)).astype(np.float32)
    ids = [f"r{i}" for i in range(n)]
    expected = quorvex.open(":memory:", dimensions=dim)
    expected.set(ids=ids[:300], vectors=(base[:300] + 1).tolist())
    expected.set(ids=ids, vectors=base.tolist())

    db = quorvex.open(":memory:", dimensions=dim)
    db.set(ids=ids[:300], vectors=bulk_vectors(layout, base[:300] + 1))
    vectors = bulk_vectors(layout, base)
    assert db.set(ids=ids, vectors=vectors) == n
    # The records hold copies: the caller's array is free to change.
    if isinstance(vectors, np.ndarray) and vectors.flags.writeable:
        vectors[:] = 0
    assert db.items() == expected.items()
    assert db.search(base[7], 10) == expected.search(base[7], 10)


@pytest.mark.parametrize("layout", ["row-major", "readonly", "list"])
def test_bulk_write_with_one_bad_row_writes_nothing(layout):
    base = np.ones((5000, 4), dtype=np.float32)
    base[4321, 2] = np.nan
    db = quorvex.open(":memory:", dimensions=4)
    with pytest.raises(ValueError, match=r"^Vector contains invalid values \(NaN or Infinity\)$"):
        db.set(ids=[str(i) for i in range(5000)], vectors=bulk_vectors(layout, base))
    assert len(db) == 0
    with pytest.raises(ValueError, match="^ids and vectors must have same length: 2 vs 5000$"):
        db.set(ids=["a", "b"], vectors=bulk_vectors(layout, base))


@pytest.mark.parametrize(
    "metric, expected",
    [("l2", 1.0), ("cosine", 1.0), ("dot", 2.0)],
)
def test_result_dictionaries_and_scores(metric, expected):
    db = quorvex.open(":memory:", dimensions=2, metric=metric)
    db.set("a", [1.0, 1.0], {"m": 1})
    (hit,) = db.search([1.0, 1.0], 1)
    assert list(hit) == ["id", "distance", "score", "metadata"]
    assert hit["id"] == "a" and hit["metadata"] == {"m": 1}
    assert math.isclose(hit["score"], expected, rel_tol=1e-6)
    if metric == "l2":
        assert hit["score"] == 1.0 / (1.0 + hit["distance"])
    elif metric == "cosine":
        assert hit["score"] == 1.0 - hit["distance"]
    else:
        assert hit["score"] == -hit["distance"]


@pytest.mark.parametrize(
    "query, message",
    [
        ([float("nan"), 0.0], "Query vector contains invalid values (NaN or Infinity)"),
        ([0.0, 0.0], "Cannot search cosine index with zero vector query"),
    ],
)
def test_store_errors_are_mapped_to_value_error(query, message):
    db = quorvex.open(":memory:", dimensions=2, metric="cosine")
    db.set("a", [1.0, 0.0])
    with pytest.raises(ValueError) as info:
        db.search(query, 1)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db: db.set("a", [1.0, 2.0, 3.0]), ValueError,
         "Vector dimension mismatch: store expects 2, got 3"),
        (lambda db: db.set("x" * 70000, [1.0, 2.0]), RuntimeError,
         "String ID length 70000 exceeds maximum 65536"),
        (lambda db: db.set(ids=["x" * 70000], vectors=[[1.0, 2.0]]), RuntimeError,
         "String ID length 70000 exceeds maximum 65536"),
        (lambda db: db.set("m", [1.0, 2.0], {"a": "x" * (1 << 24)}), RuntimeError,
         "Metadata length 16777224 exceeds maximum 16777216"),
        (lambda db: db.update("kept", metadata={"a": "x" * (1 << 24)}), RuntimeError,
         "Metadata length 16777224 exceeds maximum 16777216"),
        (lambda db: db.set("nan", [float("nan"), 1.0]), ValueError,
         "Vector contains invalid values (NaN or Infinity)"),
    ],
)
def test_store_refusals_reach_python(call, exc, message):
    db = quorvex.open(":memory:", dimensions=2)
    db.set("kept", [1.0, 0.0], {"k": 1})
    with pytest.raises(exc) as info:
        call(db)
    assert str(info.value) == message
    assert db.items() == [{"id": "kept", "vector": [1.0, 0.0], "metadata": {"k": 1}}]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db: db.search_text("a\0b:x", 1), ValueError, "Invalid query: Field does not exist: 'a\0b'"),
        (lambda db: db.search_text("(a\0b", 1), RuntimeError, "Invalid query: Syntax Error: (a\0b"),
        (lambda db: db.count({"f": {"$e\0q": 1}}), ValueError, "Unknown filter operator: $e\0q"),
        (lambda db: db.set([{"id": "i\0d", "vector": [1.0, 2.0], "text": 5}]), ValueError,
         "Item 'i\0d': 'text' must be a string"),
        (lambda db: db.update("n\0pe", metadata={}), ValueError, "Vector with ID 'n\0pe' not found"),
        (lambda db: db.update("n\0pe", text="t"), RuntimeError, "Vector with ID 'n\0pe' not found"),
        (lambda db: quorvex.open(":memory:", dimensions=2, multi_vector={"d_proj": None}).set([{"id": "m\0v"}]),
         ValueError, "Item 'm\0v' missing 'vectors' field (multi-vector store)"),
    ],
)
def test_error_texts_keep_the_whole_id_or_query(call, exc, message):
    db = quorvex.open(":memory:", dimensions=2)
    db.set([{"id": "kept", "vector": [1.0, 0.0], "text": "t"}])
    with pytest.raises(exc) as info:
        call(db)
    assert str(info.value) == message
    assert list(db.ids()) == ["kept"]


FLOAT32_MAX = float(np.finfo(np.float32).max)
# Halfway between the largest float32 and 2**128: doubles below it are
# nearest to the largest float32, and it rounds (ties to even) to infinity.
FLOAT32_OVERFLOW = 2.0**128 - 2.0**103


@pytest.mark.parametrize("big", [1e300, 1e39, FLOAT32_OVERFLOW])
def test_values_beyond_float32_range_are_refused_as_infinite(big):
    db = quorvex.open(":memory:", dimensions=2)
    with pytest.raises(ValueError, match=r"^Vector contains invalid values \(NaN or Infinity\)$"):
        db.set("big", [big, 0.0])
    with pytest.raises(ValueError, match="NaN or Infinity"):
        db.set(ids=["big"], vectors=[[0.0, -big]])
    assert len(db) == 0


@pytest.mark.parametrize("value", [math.nextafter(FLOAT32_MAX, math.inf), math.nextafter(FLOAT32_OVERFLOW, 0.0)])
def test_doubles_just_beyond_the_largest_float32_narrow_to_it(value):
    # Their nearest float32 is the largest one, as NumPy's own conversion
    # says: a list of floats, a float64 array and a float32 array of the
    # same values must store the same vector, and an edge weight its float.
    assert float(np.float32(value)) == FLOAT32_MAX
    db = quorvex.open(":memory:", dimensions=2)
    db.set("list", [value, -value])
    db.set(ids=["float64", "float32"], vectors=[np.array([value, -value]), np.array([value, -value], np.float32)])
    for id in ("list", "float64", "float32"):
        assert db.get(id)["vector"] == [FLOAT32_MAX, -FLOAT32_MAX]
    db.add_edge("a", "b", "t", value)
    assert db.get_edge("a", "b", "t")["weight"] == FLOAT32_MAX


QUERY_REFUSED = "query must be a list of floats or 1D numpy array (dtype=float32)"


@pytest.mark.parametrize(
    "value, type_text",
    [
        (np.array([1 + 2j, 3], dtype=np.complex64), "numpy.complex64"),
        (np.array([1 + 0j, 3], dtype=np.complex128), "numpy.complex128"),
        ([np.complex64(1), 3.0], "numpy.complex64"),
        ([1.0, 2j], "complex"),
        # Another dtype that is no number, for comparison.
        (np.array(["1", "3"]), "numpy.str_"),
    ],
)
def test_complex_values_are_refused_like_any_other_non_real_dtype(value, type_text):
    # A complex coordinate is refused, never cut to its real part.
    db = quorvex.open(":memory:", dimensions=2)
    db.set("kept", [1.0, 3.0])
    calls = [
        ("vector", lambda: db.set("a", value)),
        ("vectors", lambda: db.set(ids=["a"], vectors=[value])),
        ("id_or_items", lambda: db.set([{"id": "a", "vector": value}])),
    ]
    if isinstance(value, np.ndarray):
        calls.append(("vectors", lambda: db.set(ids=["a"], vectors=np.stack([value]))))
    for argument, call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).endswith(f"must be real number, not {type_text}"), argument
    assert list(db.ids()) == ["kept"]
    with pytest.raises(ValueError) as info:
        db.search(value, 1)
    assert str(info.value) == QUERY_REFUSED


class FloatSubclass(float):
    pass


class HasFloat:
    def __float__(self):
        return 0.25


class ShrinksList:
    """Converts to 2.0 after emptying the list it sits in."""

    def __init__(self):
        self.owner = None

    def __float__(self):
        self.owner.clear()
        return 2.0


class GrowsList:
    """Converts to 2.0 after making the list it sits in move its items."""

    def __init__(self):
        self.owner = None

    def __float__(self):
        self.owner.extend([9.0] * 1000)
        return 2.0


@pytest.mark.parametrize("make", [list, tuple])
@pytest.mark.parametrize(
    "items, expected",
    [
        ([0.5, -1.25, 3.0], [0.5, -1.25, 3.0]),
        ([1, True, 0.1], [1.0, 1.0, float(np.float32(0.1))]),
        ([FloatSubclass(1.5), HasFloat(), np.float32(2.5)], [1.5, 0.25, 2.5]),
        ([np.float64(1e-50), 2.0**-149, -0.0], [0.0, 2.0**-149, -0.0]),
    ],
)
def test_vector_items_of_every_kind_convert_as_float_does(make, items, expected):
    db = quorvex.open(":memory:", dimensions=3)
    db.set("v", make(items))
    db.set([{"id": "w", "vector": make(items)}])
    for rid in ("v", "w"):
        assert db.get(rid)["vector"] == expected
    assert db.search(make(items), 1)[0]["id"] in ("v", "w")


def test_vector_list_changed_by_an_item_conversion_is_read_safely():
    db = quorvex.open(":memory:", dimensions=3)
    grows = GrowsList()
    vector = [1.0, grows, 3.0]
    grows.owner = vector
    db.set("grown", vector)
    # Only the items present when the conversion began are read.
    assert db.get("grown")["vector"] == [1.0, 2.0, 3.0]

    shrinks = ShrinksList()
    vector = [1.0, shrinks, 3.0]
    shrinks.owner = vector
    with pytest.raises(ValueError, match=r"^Vector dimension mismatch: store expects 3, got 2$"):
        db.set("shrunk", vector)
    assert sorted(db.ids()) == ["grown"]


class InterruptsWhenAskedItsClass:
    """A number whose `__class__` raises what Ctrl-C raises."""

    def __init__(self):
        self.asked = 0

    @property
    def __class__(self):
        self.asked += 1
        raise KeyboardInterrupt("asked for its class")

    def __float__(self):
        return 0.5

    def __bool__(self):
        return True


@pytest.mark.parametrize("call", [
    lambda db, odd: db.set("v", [odd, 1.0]),
    lambda db, odd: db.set("m", [1.0, 1.0], {"key": odd}),
    lambda db, odd: db.search([odd, 1.0], 1),
    lambda db, odd: quorvex.open(":memory:", dimensions=2, quantization=odd),
])
def test_type_probes_run_no_python_code_whose_exception_they_would_swallow(call):
    # Telling a NumPy value from others must read the object's own type: an
    # exception raised by code it ran could only be dropped, and the call
    # would go on as if nothing had been raised.
    db = quorvex.open(":memory:", dimensions=2)
    odd = InterruptsWhenAskedItsClass()
    try:
        call(db, odd)
    except (TypeError, ValueError):
        pass
    assert odd.asked == 0


class OverstatedLength:
    """A sequence of four items whose len() claims far more."""

    def __init__(self, item, length):
        self.item = item
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= 4:
            raise IndexError("only four items")
        return self.item


class OverstatedList(list):
    def __len__(self):
        return sys.maxsize


@pytest.mark.parametrize("length", [2**40, sys.maxsize])
@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db, seq: db.set("x", seq(1.0)), IndexError, "only four items"),
        (lambda db, seq: db.set(ids=seq("x"), vectors=[[1.0] * 4]), IndexError, "only four items"),
        (lambda db, seq: db.set(ids=["x"], vectors=seq([1.0] * 4)), IndexError, "only four items"),
        (lambda db, seq: db.set(ids=["x"], vectors=[seq(1.0)]), IndexError, "only four items"),
        (lambda db, seq: db.set(ids=OverstatedList(["x"]), vectors=[[1.0] * 4]), IndexError, "list index out of range"),
        (lambda db, seq: db.set([{"id": "x", "vector": seq(1.0), "text": "t"}]), IndexError, "only four items"),
        (lambda db, seq: db.get_batch(seq("kept")), IndexError, "only four items"),
        (lambda db, seq: db.delete(seq("kept")), IndexError, "only four items"),
        (lambda db, seq: db.search(seq(1.0), 1), ValueError, QUERY_REFUSED),
        (lambda db, seq: db.search_hybrid(seq(1.0), "t"), ValueError, QUERY_REFUSED),
    ],
)
def test_sequence_overstating_its_length_raises_its_own_error(length, call, exc, message):
    db = quorvex.open(":memory:", dimensions=4)
    db.set([{"id": "kept", "vector": [1.0] * 4, "text": "t"}])
    with pytest.raises(exc) as info:
        call(db, lambda item: OverstatedLength(item, length))
    assert str(info.value) == message
    assert list(db.ids()) == ["kept"]


class ClearsDict:
    """An integer-like value that empties the metadata dict holding it."""

    def __init__(self):
        self.owner = None

    def __index__(self):
        self.owner.clear()
        return 7


class StrKey(str):
    pass


def test_metadata_dicts_convert_alike_whatever_their_keys_and_values():
    clears = ClearsDict()
    changed = {"a": clears, "b": "kept", "c": 1.5}
    clears.owner = changed
    cases = [
        ({"s": "x", "i": 3, "n": -4, "f": 0.5, "b": False, "z": None}, {"b": False, "f": 0.5, "i": 3, "n": -4, "s": "x", "z": None}),
        ({StrKey("k"): 1, "j": 2}, {"j": 2, "k": 1}),
        ({"big": 2**70, "nan": float("nan")}, {"big": float(2**70), "nan": None}),
        # A value whose conversion runs Python code is read from the items as
        # they were when the conversion began.
        (changed, {"a": 7, "b": "kept", "c": 1.5}),
    ]
    db = quorvex.open(":memory:", dimensions=1)
    for i, (metadata, expected) in enumerate(cases):
        db.set(f"r{i}", [1.0], metadata)
        assert db.get(f"r{i}")["metadata"] == expected, metadata


class _RaisesInHooks:
    """A number whose integer form raises `error`; its float form is 2.5."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        if isinstance(self.error, ValueError):
            return 2.5
        raise self.error


def _write_metadata(db, value):
    db.set("m", [1.0, 2.0], {"v": value})


def _write_vector(db, value):
    db.set("m", [value, 2.0])


def _search_batch(db, value):
    db.search_batch([[value, 2.0]], 1)


def _search(db, value):
    db.search([value, 2.0], 1)


def _embed(db, value):
    embedded = quorvex.open(":memory:", dimensions=2, embedding_fn=lambda texts: [[value, 1.0]])
    embedded.set("m", document="d")
    db.set("m", [1.0, 2.0])  # reached only when the embedding's error was lost


@pytest.mark.parametrize("call", [_write_metadata, _write_vector, _search_batch, _search, _embed])
@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, SystemExit])
def test_an_interrupt_inside_a_value_conversion_reaches_the_caller(call, error):
    # A Ctrl-C (or an exhausted heap) that lands in a value's own __index__
    # or __float__ is the caller's: it is neither lost nor turned into a
    # ValueError, and nothing is written.
    db = quorvex.open(":memory:", dimensions=2)
    with pytest.raises(error):
        call(db, _RaisesInHooks(error()))
    assert db.get("m") is None


def test_a_failed_integer_form_still_falls_back_to_the_float_form():
    db = quorvex.open(":memory:", dimensions=2)
    _write_metadata(db, _RaisesInHooks(ValueError("no integer form")))
    assert db.get("m")["metadata"] == {"v": 2.5}
