"""Graph edges from Python: the sixteen methods, their argument conversion
and errors, and edges surviving a child killed with SIGKILL."""
import struct

import pytest

import quorvex
from conftest import run_python, run_then_kill

DIRECTION_ERROR = "Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'."


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_edge_dictionaries_and_defaults(mem):
    assert mem.add_edge("a", "b", "cites") is None
    edge = mem.get_edge("a", "b", "cites")
    assert list(edge.items()) == [("from_id", "a"), ("to_id", "b"), ("edge_type", "cites"),
                                  ("weight", 1.0), ("metadata", None)]
    assert mem.get_edge("a", "b", "t") is None
    assert mem.get_edge("b", "a", "cites") is None
    # Defaults: get_edges and node_degree "both", neighbors "outgoing".
    assert mem.get_edges("a") == [edge]
    assert mem.get_edges("b") == [edge]
    assert mem.neighbors("b") == []
    assert mem.node_degree("b") == 1
    assert mem.traverse_edges("a") == [{"id": "b", "depth": 1, "edge": edge}]

    mem.add_edge("a", "b", "cites", weight=0.1, metadata={"page": 3, "tags": ["x"]})
    edge = mem.get_edge("a", "b", "cites")
    assert edge["weight"] == f32(0.1) and edge["weight"] != 0.1
    assert edge["metadata"] == {"page": 3, "tags": ["x"]}
    # metadata=None on a later add removes it; an int weight converts.
    mem.add_edge("a", "b", "cites", 2, None)
    assert mem.get_edge("a", "b", "cites")["metadata"] is None
    assert mem.get_edge("a", "b", "cites")["weight"] == 2.0
    assert mem.edge_count() == 1


def test_counts_lists_and_self_loops(mem):
    mem.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t1"},
                   {"from_id": "a", "to_id": "b", "edge_type": "t2"},
                   {"from_id": "a", "to_id": "a", "edge_type": "t1"}])
    assert mem.edge_count() == 3
    assert mem.node_degree("a", "outgoing") == 3
    assert mem.node_degree("a", "incoming") == 1
    assert mem.node_degree("a") == 3  # the self-loop once
    assert mem.node_degree("a", "both", "t1") == 2
    assert mem.neighbors("a", "both", "t1") == ["b", "a", "a"]
    assert sorted(mem.edge_types()) == ["t1", "t2"]
    assert sorted(mem.node_ids()) == ["a", "b"]
    assert len(mem.get_edges("a", "both")) == 3


def test_swap_remove_order_and_diamond_paths(mem):
    for to in ["b", "c", "d"]:
        mem.add_edge("a", to, "t")
    assert mem.neighbors("a") == ["b", "c", "d"]
    assert mem.remove_edge("a", "b", "t") is True
    assert mem.remove_edge("a", "b", "t") is False
    assert mem.neighbors("a") == ["d", "c"]

    db = quorvex.open(":memory:", dimensions=2)
    db.add_edges([{"from_id": f, "to_id": t, "edge_type": "t"}
                  for f, t in [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")]])
    assert db.shortest_path("a", "d") == ["a", "b", "d"]
    db.remove_edge("a", "b", "t")
    db.add_edge("a", "b", "t")
    assert db.shortest_path("a", "d") == ["a", "c", "d"]
    assert db.shortest_path("d", "a", "incoming") == ["d", "b", "a"]
    assert db.shortest_path("a", "d", max_depth=1) is None
    assert db.has_path("a", "d", max_depth=1) is False
    assert db.has_path("a", "d") is True


def test_traversals_subgraph_and_expand(mem):
    mem.add_edge("a", "", "t")
    mem.add_edge("", "b", "u")
    # The empty id is an ordinary node on a path.
    assert mem.shortest_path("a", "b") == ["a", "", "b"]
    assert mem.traverse("a", "outgoing", 2) == ["", "b"]
    assert mem.traverse("a", max_depth=0) == []
    assert mem.traverse("a", "outgoing", 2, "t") == [""]
    # subgraph's second argument is max_depth; traverse's is the direction.
    sub = mem.subgraph("a", 2)
    assert list(sub) == ["node_ids", "edges"]
    assert sorted(sub["node_ids"]) == ["", "a", "b"]
    assert sorted((e["from_id"], e["to_id"]) for e in sub["edges"]) == [("", "b"), ("a", "")]
    assert mem.subgraph("b", 1, "incoming")["node_ids"] in (["b", ""], ["", "b"])
    with pytest.raises(TypeError):
        mem.traverse("a", 2)
    assert sorted(mem.expand(["a", "a"])) == ["", "a"]
    assert sorted(mem.expand(["x"], "both")) == ["x"]


def test_without_edges_every_read_is_neutral():
    db = quorvex.open(":memory:", dimensions=2)
    assert db.edge_count() == 0
    assert db.edge_types() == [] and db.node_ids() == []
    assert db.get_edges("x") == [] and db.neighbors("x") == []
    assert db.node_degree("x") == 0 and db.get_edge("x", "y", "t") is None
    assert db.remove_edge("x", "y", "t") is False
    assert db.add_edges([]) == 0
    assert db.shortest_path("x", "x") == ["x"]
    assert db.has_path("x", "x", max_depth=0) is True
    assert db.expand(["a", "a", "x"]) == ["a", "a", "x"]
    assert db.subgraph("x") == {"node_ids": ["x"], "edges": []}
    assert db.traverse_edges("x") == []


def test_add_edges_converts_everything_before_adding(mem):
    mem.add_edge("keep", "me", "t")
    good = {"from_id": "a", "to_id": "b", "edge_type": "t"}
    cases = [
        ([good, {"from_id": "a", "to_id": "b"}], ValueError, "Edge dict missing 'edge_type'"),
        ([{"to_id": "b", "edge_type": "t"}], ValueError, "Edge dict missing 'from_id'"),
        ([{"from_id": "a", "edge_type": "t"}], ValueError, "Edge dict missing 'to_id'"),
        ([good, 5], TypeError, "argument 'edges': "),
        ([dict(good, weight=None)], TypeError, ""),
        ([dict(good, metadata=object())], ValueError, "Unsupported type 'object' for metadata"),
        ([dict(good, from_id=7)], TypeError, ""),
        ("ab", TypeError, "argument 'edges': Can't extract `str` to `Vec`"),
    ]
    for edges, error, text in cases:
        with pytest.raises(error) as raised:
            mem.add_edges(edges)
        assert str(raised.value).startswith(text), (edges, str(raised.value))
        assert mem.edge_count() == 1, edges
    # The last occurrence of a repeated edge wins and counts once.
    assert mem.add_edges([dict(good, weight=1.0), dict(good, weight=3.0, metadata=None)]) == 1
    assert mem.get_edge("a", "b", "t")["weight"] == 3.0
    assert mem.add_edges([good]) == 0


@pytest.mark.parametrize("change", [list.clear, lambda edges: edges.__setitem__(1, 5)],
                         ids=["cleared", "element-replaced"])
def test_add_edges_reads_the_list_as_it_was_passed(mem, change):
    edges = []

    class ChangesTheList:
        def __float__(self):
            change(edges)
            return 2.0

    edges.append({"from_id": "a", "to_id": "b", "edge_type": "t", "weight": ChangesTheList()})
    edges += [{"from_id": f"n{i}", "to_id": "b", "edge_type": "t"} for i in range(20)]
    assert mem.add_edges(edges) == 21
    assert mem.get_edge("a", "b", "t")["weight"] == 2.0
    assert mem.node_degree("b", "incoming") == 21


def test_argument_errors(mem):
    for direction in ["Outgoing", " both", ""]:
        with pytest.raises(ValueError) as raised:
            mem.neighbors("a", direction)
        assert str(raised.value) == DIRECTION_ERROR.format(direction)
    with pytest.raises(TypeError) as raised:
        mem.get_edges("a", None)
    assert str(raised.value).startswith("argument 'direction': ")
    with pytest.raises(TypeError):
        mem.traverse("a", 1)
    with pytest.raises(OverflowError) as raised:
        mem.traverse("a", max_depth=-1)
    assert not str(raised.value).startswith("argument")
    with pytest.raises(TypeError) as raised:
        mem.expand("ab")
    assert str(raised.value) == "argument 'ids': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as raised:
        mem.add_edge("a", "b", "t", weight="heavy")
    assert str(raised.value).startswith("argument 'weight': ")
    with pytest.raises(TypeError) as raised:
        mem.add_edge("a", 1, "t")
    assert str(raised.value).startswith("argument 'to_id': ")
    with pytest.raises(ValueError):
        mem.add_edge("a", "b", "t", metadata={1, 2})
    # A direction checked only after the other arguments converted.
    with pytest.raises(OverflowError):
        mem.traverse("a", "sideways", -1)
    assert mem.edge_count() == 0
    assert mem.add_edge.__text_signature__ == "($self, from_id, to_id, edge_type, weight=1.0, metadata=None)"
    assert mem.subgraph.__text_signature__ == '($self, id, max_depth=1, direction="outgoing", edge_type=None)'


def test_limits_are_refused_before_logging(db_path):
    db = quorvex.open(db_path, dimensions=2)
    with pytest.raises(RuntimeError) as raised:
        db.add_edge("x" * 65537, "b", "t")
    assert str(raised.value) == "String ID length 65537 exceeds maximum 65536"
    with pytest.raises(RuntimeError):
        db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t"},
                      {"from_id": "a", "to_id": "b", "edge_type": "t" * 65537}])
    assert db.edge_count() == 0
    db.close()
    assert quorvex.open(db_path).edge_count() == 0


def edges_of(db):
    return sorted((e["from_id"], e["to_id"], e["edge_type"], e["weight"], repr(e["metadata"]))
                  for i in db.node_ids() for e in db.get_edges(i, "outgoing"))


def test_edge_writes_and_the_delete_cascade_survive_kill(db_path):
    run_then_kill(db_path, """
        db.set(ids=["a", "b", "c"], vectors=[[1, 0], [0, 1], [1, 1]])
        db.flush()
        db.add_edge("a", "b", "t", 0.5, {"k": 1})
        db.add_edge("flushed", "gone", "t")
        db.flush()
        assert db.add_edges([{"from_id": "b", "to_id": "c", "edge_type": "u"},
                             {"from_id": "c", "to_id": "a", "edge_type": "u", "weight": 2}]) == 2
        assert db.remove_edge("flushed", "gone", "t")
        db.add_edge("x", "y", "t")
        db.delete("c")
    """)
    db = quorvex.open(db_path)
    assert edges_of(db) == [("a", "b", "t", 0.5, "{'k': 1}"), ("x", "y", "t", 1.0, "None")]
    assert sorted(db.ids()) == ["a", "b"]


def test_removed_edge_stays_removed_after_a_checkpoint_and_kill(db_path):
    # The edge is in the flushed blob and its removal only in the log when a
    # single write crosses the checkpoint threshold with no edge left.
    run_then_kill(db_path, """
        db.set("r", [1, 0])
        db.add_edge("r", "s", "t")
        db.flush()
        assert db.remove_edge("r", "s", "t")
        assert db.add_edges([{"from_id": "p", "to_id": "q", "edge_type": "t"}] * 10000) == 1
        assert db.remove_edge("p", "q", "t")
        db.set("z", [1, 1])
    """)
    db = quorvex.open(db_path)
    assert db.get_edge("r", "s", "t") is None
    assert db.edge_count() == 0
    assert sorted(db.ids()) == ["r", "z"]


def test_same_history_gives_the_same_orders_in_two_processes():
    code = """
        import quorvex
        db = quorvex.open(":memory:", dimensions=2)
        for i in range(60):
            db.add_edge(f"n{(i * 7) % 23}", f"n{(i * 11) % 19}", f"type{i % 9}")
        db.remove_edge("n7", "n11", "type1")
        print(db.edge_types(), db.node_ids(), db.subgraph("n0", 3, "both"), db.expand(["n1", "n2"]))
    """
    first, second = run_python(code), run_python(code)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout
