/*
 * Checks the graph searches (traversal, paths, subgraphs and expansion) against small hand-written
 * graphs and then against a brute-force oracle on random ones. The hand-written cases build a
 * store from a list of edges and pin down exact answers, including the order wherever a result is
 * compared unsorted. The random test changes a store, copies its edge list, and derives the
 * expected distances from that copy alone. Every search is then compared with those distances for
 * each start, direction, type filter and depth limit. The store must not change between the copy
 * and the searches, or the two sides would describe different graphs.
 */
#include "src/vector/graph/traversal.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/graph/graph_test_util.h"

namespace quorvex::graph {
namespace {

using testing::edge;
using testing::sorted;
using testing::SplitMix;
using testing::Triple;
using testing::triples;
using Strings = std::vector<std::string>;
using Path = std::optional<Strings>;

constexpr auto OUT = EdgeDirection::Outgoing;
constexpr auto IN = EdgeDirection::Incoming;
constexpr auto BOTH = EdgeDirection::Both;
// Means no type filter. An empty string is different: it selects edges whose type is empty.
constexpr auto ANY = std::nullopt;

// Adds the edges in the order written. Tests that compare unsorted answers depend on that order,
// so rearranging a list can change what they should expect.
EdgeStore graph_of(std::initializer_list<Edge> edges) {
  EdgeStore store;
  for (const Edge& e : edges) store.add_edge(e);
  return store;
}

TEST(Traversal, ChainAndCycle) {
  const EdgeStore chain = graph_of({edge("a", "b"), edge("b", "c")});
  struct Case {
    const char* start;
    EdgeDirection direction;
    std::size_t depth;
    Strings ids;
  };
  // The start is never part of its own answer, so depth 0 yields nothing, and an unknown start
  // yields nothing instead of failing. From "b" under Both, "c" comes before "a": the outgoing
  // neighbour is listed first although a>b was added first. Depth 99 shows that a limit beyond the
  // end of the chain is harmless.
  for (const Case& c : {Case{"a", OUT, 0, {}}, Case{"a", OUT, 1, {"b"}}, Case{"a", OUT, 2, {"b", "c"}},
                        Case{"a", OUT, 99, {"b", "c"}}, Case{"c", OUT, 5, {}}, Case{"c", IN, 2, {"b", "a"}},
                        Case{"b", BOTH, 1, {"c", "a"}}, Case{"nobody", BOTH, 3, {}}}) {
    SCOPED_TRACE(::testing::Message() << c.start << " depth " << c.depth);
    EXPECT_EQ(traverse(chain, c.start, c.direction, c.depth, ANY), c.ids);
    Strings hit_ids;
    // Both searches must give the same ids in the same order; traverse_edges only adds the depth
    // and the edge that led to each id.
    for (const TraversalHit& hit : traverse_edges(chain, c.start, c.direction, c.depth, ANY)) hit_ids.push_back(hit.id);
    EXPECT_EQ(hit_ids, c.ids);
  }
  const auto hits = traverse_edges(chain, "a", OUT, 2, ANY);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].depth, 2u);
  EXPECT_EQ(triples({hits[0].edge, hits[1].edge}), (std::vector<Triple>{{"a", "b", "t"}, {"b", "c", "t"}}));
  // Under Both the hit keeps the edge's own orientation.
  const auto back = traverse_edges(graph_of({edge("a", "b")}), "b", BOTH, 1, ANY);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "a");
  EXPECT_EQ(back[0].depth, 1u);
  EXPECT_EQ(triples({back[0].edge}), (std::vector<Triple>{{"a", "b", "t"}}));

  const EdgeStore cycle = graph_of({edge("a", "b"), edge("b", "a"), edge("a", "a")});
  // The self-loop and b>a both lead back to the start, which counts as visited from the beginning,
  // so five levels still find only "b".
  EXPECT_EQ(traverse(cycle, "a", OUT, 5, ANY), Strings{"b"});
  // Under Both, "b" can be reached by a>b going out or by b>a coming in. It is reported once, with
  // the outgoing edge.
  const auto both = traverse_edges(cycle, "a", BOTH, 5, ANY);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(triples({both[0].edge}), (std::vector<Triple>{{"a", "b", "t"}}));
}

TEST(Traversal, PathsOnTheChain) {
  const EdgeStore chain = graph_of({edge("a", "b"), edge("b", "c")});
  struct Case {
    const char* from;
    const char* to;
    EdgeDirection direction;
    std::size_t depth;
    Path path;
  };
  // Depth counts edges, not nodes: a to c needs 2, and the returned path has three ids. A node
  // reaches itself with depth 0 even if the store has no such id, as with "x". Paths are listed
  // from the search's start, so the Incoming search from "c" gives c, b, a against the edges' own
  // orientation.
  const Case cases[] = {
      {"a", "c", OUT, 1, std::nullopt},  {"a", "c", OUT, 2, Strings{"a", "b", "c"}},
      {"c", "a", IN, 2, Strings{"c", "b", "a"}}, {"c", "a", OUT, 9, std::nullopt},
      {"a", "a", OUT, 0, Strings{"a"}},  {"a", "b", OUT, 0, std::nullopt},
      {"x", "x", BOTH, 0, Strings{"x"}}, {"c", "a", BOTH, 2, Strings{"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "->" << c.to << " depth " << c.depth);
    EXPECT_EQ(shortest_path(chain, c.from, c.to, c.direction, c.depth, ANY), c.path);
    // has_path must agree with shortest_path on each case, so the expected path also supplies the
    // expected boolean.
    EXPECT_EQ(has_path(chain, c.from, c.to, c.direction, c.depth, ANY), c.path.has_value());
  }
}

TEST(Traversal, DiamondFollowsListOrder) {
  EdgeStore diamond = graph_of({edge("a", "b"), edge("a", "c"), edge("b", "d"), edge("c", "d")});
  // Both routes have two edges, so the tie goes to the neighbour listed first, here "b".
  EXPECT_EQ(shortest_path(diamond, "a", "d", OUT, 10, ANY), (Strings{"a", "b", "d"}));
  ASSERT_TRUE(diamond.remove_edge("a", "b", "t"));
  // Adding the edge again puts it behind a>c in the list of "a", which turns the tie towards "c".
  diamond.add_edge(edge("a", "b"));
  EXPECT_EQ(shortest_path(diamond, "a", "d", OUT, 10, ANY), (Strings{"a", "c", "d"}));
}

// A search that used "" to mark a missing predecessor would cut these paths short or lose them.
// The id therefore appears as a middle node, as a start, and on a backward walk.
TEST(Traversal, TheEmptyIdIsAnOrdinaryNode) {
  const EdgeStore store = graph_of({edge("a", ""), edge("", "b")});
  EXPECT_EQ(shortest_path(store, "a", "b", OUT, 10, ANY), (Strings{"a", "", "b"}));
  EXPECT_EQ(shortest_path(store, "", "b", OUT, 10, ANY), (Strings{"", "b"}));
  EXPECT_EQ(shortest_path(store, "b", "a", IN, 10, ANY), (Strings{"b", "", "a"}));
  EXPECT_EQ(traverse(store, "a", OUT, 2, ANY), (Strings{"", "b"}));
  EXPECT_TRUE(has_path(store, "a", "b", OUT, 2, ANY));
}

TEST(Traversal, TypeFilter) {
  const EdgeStore store = graph_of({edge("a", "b", "t"), edge("b", "c", "u"), edge("a", "c", "")});
  EXPECT_EQ(traverse(store, "a", OUT, 2, "t"), Strings{"b"});
  // The empty filter matches just the a>c edge with the empty type. Treating it as no filter would
  // also bring in "b".
  EXPECT_EQ(traverse(store, "a", OUT, 2, ""), Strings{"c"});
  // "c" is two steps away through "b", but the second step has type "u", so a filter on "t" breaks
  // that route, and the direct edge has the empty type.
  EXPECT_EQ(shortest_path(store, "a", "c", OUT, 2, "t"), std::nullopt);
  EXPECT_FALSE(has_path(store, "a", "c", OUT, 5, "u"));
  const Subgraph sub = subgraph(store, "a", 2, OUT, "t");
  EXPECT_EQ(sorted(sub.node_ids), (Strings{"a", "b"}));
  EXPECT_EQ(triples(sub.edges), (std::vector<Triple>{{"a", "b", "t"}}));
}

TEST(Traversal, SubgraphNodesDependOnDirectionEdgesDoNot) {
  const EdgeStore store = graph_of({edge("a", "b"), edge("c", "a"), edge("a", "a")});
  struct Case {
    const char* id;
    std::size_t depth;
    EdgeDirection direction;
    Strings nodes;
    std::vector<Triple> edges;
  };
  // Direction decides which nodes are collected; after that, every edge with both ends among them
  // belongs to the subgraph. From "b" going in, the nodes are a and b, so the self-loop on "a" is
  // included although it leads to no new node. From "a" going out, c>a is left out because "c" was
  // not collected. An unknown id still yields itself as the only node.
  const Case cases[] = {
      {"a", 0, BOTH, {"a"}, {{"a", "a", "t"}}},
      {"a", 1, IN, {"a", "c"}, {{"a", "a", "t"}, {"c", "a", "t"}}},
      {"a", 1, OUT, {"a", "b"}, {{"a", "a", "t"}, {"a", "b", "t"}}},
      {"b", 1, IN, {"a", "b"}, {{"a", "a", "t"}, {"a", "b", "t"}}},
      {"a", 1, BOTH, {"a", "b", "c"}, {{"a", "a", "t"}, {"a", "b", "t"}, {"c", "a", "t"}}},
      {"zz", 3, BOTH, {"zz"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << " depth " << c.depth);
    const Subgraph sub = subgraph(store, c.id, c.depth, c.direction, ANY);
    // Only membership matters here, so both sides are compared sorted; the expected lists must be
    // written in sorted order.
    EXPECT_EQ(sorted(sub.node_ids), c.nodes);
    EXPECT_EQ(sorted(triples(sub.edges)), c.edges);
  }
}

TEST(Traversal, WithoutAnEdgeStore) {
  // An empty optional behaves like a graph without edges: a node still reaches itself, and its
  // subgraph still contains it.
  const std::optional<EdgeStore> none;
  EXPECT_TRUE(traverse(none, "a", BOTH, 3, ANY).empty());
  EXPECT_TRUE(traverse_edges(none, "a", BOTH, 3, ANY).empty());
  EXPECT_TRUE(has_path(none, "a", "a", OUT, 0, ANY));
  EXPECT_FALSE(has_path(none, "a", "b", OUT, 5, ANY));
  EXPECT_EQ(shortest_path(none, "a", "a", OUT, 0, ANY), Strings{"a"});
  EXPECT_EQ(shortest_path(none, "a", "b", OUT, 5, ANY), std::nullopt);
  const Subgraph sub = subgraph(none, "a", 2, BOTH, ANY);
  EXPECT_EQ(sub.node_ids, Strings{"a"});
  EXPECT_TRUE(sub.edges.empty());
  // The repeated "a" separates two behaviours: without a store the ids come back untouched,
  // duplicate included, while with a store each id appears once.
  const Strings ids{"a", "a", "x"};
  EXPECT_EQ(expand(none, ids, OUT, ANY), ids);

  const std::optional<EdgeStore> some = graph_of({edge("a", "b"), edge("c", "a"), edge("b", "d")});
  // Expansion goes a single hop: "b" is added through a>b, but "d", one edge further, is not. The
  // seeds stay in the result, even "x", which has no edges.
  EXPECT_EQ(sorted(expand(some, ids, OUT, ANY)), (Strings{"a", "b", "x"}));
  EXPECT_EQ(sorted(expand(some, ids, BOTH, ANY)), (Strings{"a", "b", "c", "x"}));
  EXPECT_EQ(sorted(expand(some, ids, OUT, "other")), (Strings{"a", "x"}));
}

// Breadth-first distances by repeated relaxation over the edge list: an
// oracle that shares nothing with the searches under test.
std::map<std::string, std::size_t> distances(const std::vector<Edge>& edges, const std::string& start,
                                             EdgeDirection direction, TypeFilter filter) {
  std::map<std::string, std::size_t> dist{{start, 0}};
  // Passes repeat until one changes nothing. With b>c listed before a>b and start "a", the first
  // pass sets b to 1, the second sets c to 2, and the third ends the loop. Distances only ever
  // shrink, so it terminates.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Edge& e : edges) {
      if (filter && e.edge_type != *filter) continue;
      const auto relax = [&](const std::string& from, const std::string& to) {
        const auto it = dist.find(from);
        if (it == dist.end()) return;
        const std::size_t d = it->second + 1;
        // For a new node try_emplace stores d; otherwise it returns the existing entry, which is
        // lowered only if d is smaller. A self-loop offers a larger distance than the node has, so
        // it changes nothing.
        const auto [target, inserted] = dist.try_emplace(to, d);
        if (inserted || target->second > d) {
          target->second = d;
          changed = true;
        }
      };
      // Under Both the two conditions hold together, so the edge is relaxed each way.
      if (direction != IN) relax(e.from_id, e.to_id);
      if (direction != OUT) relax(e.to_id, e.from_id);
    }
  }
  return dist;
}

bool adjacent(const EdgeStore& store, const std::string& from, const std::string& to, EdgeDirection direction,
              TypeFilter filter) {
  for (const Edge& e : store.get_edges(from, direction, filter)) {
    // Checks the step from one node to the next as the search walks it: along the edge unless the
    // direction is Incoming, against it unless it is Outgoing.
    if ((direction != IN && e.from_id == from && e.to_id == to) ||
        (direction != OUT && e.to_id == from && e.from_id == to)) {
      return true;
    }
  }
  return false;
}

TEST(Traversal, AgreesWithDistanceOracleOnRandomGraphs) {
  // The fixed seed lets a failing round be run again with the same build.
  SplitMix random(99);
  // Few ids for up to 22 insertions make cycles, self-loops and repeated edges likely, and the
  // empty id takes part as well.
  const Strings ids{"", "a", "b", "c", "d", "e", "f", "g", "h", "i"};
  const Strings types{"t", "u"};
  const std::vector<TypeFilter> filters{std::nullopt, "t", "u"};
  for (int round = 0; round < 40; ++round) {
    EdgeStore store;
    const std::size_t edge_total = 3 + random.below(20);
    const auto add_random_edges = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        store.add_edge(edge(ids[random.below(ids.size())], ids[random.below(ids.size())],
                            types[random.below(types.size())]));
      }
    };
    add_random_edges(edge_total);
    // Removals and collections between writes, so that searches also meet
    // ids whose edges are gone and ids numbered afresh by a collection.
    if (round % 2 == 1) store.remove_all_for(ids[random.below(ids.size())]);
    if (round % 3 != 0) {
      const std::string dead = ids[random.below(ids.size())];
      store.gc_orphaned([&](std::string_view id) { return id != dead; });
      add_random_edges(random.below(6));
    }
    // Copied after the last change to the store, so that the oracle and the searches see the same
    // edges.
    const std::vector<Edge> edges = store.all_edges();
    for (const std::string& start : ids) {
      for (const EdgeDirection direction : {OUT, IN, BOTH}) {
        for (const TypeFilter filter : filters) {
          // The distances have no depth limit, so one computation serves all four limits below.
          const auto dist = distances(edges, start, direction, filter);
          for (const std::size_t max_depth : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " start '" << start << "' direction "
                                              << static_cast<int>(direction) << " depth " << max_depth);
            std::set<std::string> within;
            for (const auto& [id, d] : dist) {
              if (id != start && d <= max_depth) within.insert(id);
            }
            const Strings found = traverse(store, start, direction, max_depth, filter);
            ASSERT_EQ(std::set<std::string>(found.begin(), found.end()), within);
            // The set comparison above hides repeated ids; equal sizes rule them out.
            ASSERT_EQ(found.size(), within.size());
            const auto hits = traverse_edges(store, start, direction, max_depth, filter);
            ASSERT_EQ(hits.size(), found.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
              ASSERT_EQ(hits[i].id, found[i]);
              ASSERT_EQ(hits[i].depth, dist.at(hits[i].id));
              if (i > 0) {
                // Hits must come level by level, nearest first.
                ASSERT_LE(hits[i - 1].depth, hits[i].depth);
              }
              const Edge& e = hits[i].edge;
              ASSERT_TRUE(store.get_edge(e.from_id, e.to_id, e.edge_type));
              // Finds the end of the edge the search came from, whichever way the edge points.
              // That end must be exactly one step nearer to the start, so a self-loop can't pass
              // as the edge of a hit.
              const std::string& other = e.to_id == hits[i].id ? e.from_id : e.to_id;
              ASSERT_EQ(dist.at(other) + 1, hits[i].depth);
            }
            for (const std::string& target : ids) {
              const auto it = dist.find(target);
              const bool reachable = target == start || (it != dist.end() && it->second <= max_depth);
              ASSERT_EQ(has_path(store, start, target, direction, max_depth, filter), reachable) << target;
              const Path path = shortest_path(store, start, target, direction, max_depth, filter);
              ASSERT_EQ(path.has_value(), reachable) << target;
              if (!path) continue;
              // A path has one more id than edges, so distance 2 means three ids. Reading the
              // iterator is valid because a path to another node was just asserted to be
              // reachable, which requires an entry in the distances.
              ASSERT_EQ(path->size(), (target == start ? 0 : it->second) + 1);
              ASSERT_EQ(path->front(), start);
              ASSERT_EQ(path->back(), target);
              for (std::size_t k = 1; k < path->size(); ++k) {
                ASSERT_TRUE(adjacent(store, (*path)[k - 1], (*path)[k], direction, filter));
              }
            }
            const Subgraph sub = subgraph(store, start, max_depth, direction, filter);
            std::set<std::string> nodes = within;
            nodes.insert(start);
            ASSERT_EQ(std::set<std::string>(sub.node_ids.begin(), sub.node_ids.end()), nodes);
            ASSERT_EQ(sub.node_ids.size(), nodes.size());
            std::vector<Triple> inside;
            for (const Edge& e : edges) {
              // The expected edges depend on the filter and on both ends being collected.
              // Direction is left out on purpose, since it affects only the nodes.
              if ((!filter || e.edge_type == *filter) && nodes.contains(e.from_id) && nodes.contains(e.to_id)) {
                inside.emplace_back(e.from_id, e.to_id, e.edge_type);
              }
            }
            ASSERT_EQ(sorted(triples(sub.edges)), sorted(inside));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::graph
