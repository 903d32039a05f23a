/*
 * Exercises the in-memory edge store, first with small cases and then against a simple reference
 * model. An edge is identified by its from id, to id and type, and shows up in the outgoing list
 * of one end and the incoming list of the other, so the tests look at both sides. List order is
 * part of the contract: single removal moves the last record into the gap, while removing a whole
 * id keeps the order of the rest. The final test applies the same random operations to store and
 * model and compares them after each step.
 */
#include "src/vector/graph/edge_store.h"

#include <algorithm>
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

constexpr auto OUT = EdgeDirection::Outgoing;
constexpr auto IN = EdgeDirection::Incoming;
constexpr auto BOTH = EdgeDirection::Both;

TEST(EdgeStore, UpsertKeepsOneEdgeAndItsListPositions) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t", 1.0f));
  store.add_edge(edge("a", "c", "t"));
  // Adding the same from, to and type again replaces weight and metadata in place, so b stays
  // ahead of c in the list and the count does not grow.
  store.add_edge(edge("a", "b", "t", 2.0f, Json{{"k", 1u}}));
  EXPECT_EQ(store.edge_count(), 2u);
  EXPECT_EQ(store.neighbors("a", OUT, std::nullopt), (Strings{"b", "c"}));
  const auto got = store.get_edge("a", "b", "t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->weight, 2.0f);
  EXPECT_TRUE(strict_equal(*got->metadata, Json{{"k", 1u}}));
  // The incoming record carries the same update.
  const auto incoming = store.get_incoming("b", std::nullopt);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].weight, 2.0f);
  EXPECT_TRUE(incoming[0].metadata.has_value());

  // Two types between the same ids are two edges; the empty type is a type.
  store.add_edge(edge("a", "b", "u"));
  store.add_edge(edge("a", "b", ""));
  EXPECT_EQ(store.edge_count(), 4u);
  EXPECT_EQ(store.node_degree("a", OUT, std::nullopt), 4u);
  // An empty string as filter selects edges whose type is empty; only nullopt means no filter.
  EXPECT_EQ(store.node_degree("a", OUT, ""), 1u);
  EXPECT_EQ(sorted(store.edge_types()), (Strings{"", "t", "u"}));
  EXPECT_FALSE(store.get_edge("a", "b", "v"));
  EXPECT_FALSE(store.get_edge("b", "a", "t"));
}

TEST(EdgeStore, RemoveMovesTheLastRecordIntoTheHole) {
  EdgeStore store;
  for (const char* to : {"b", "c", "d"}) store.add_edge(edge("a", to));
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  // Removing b from b, c, d puts d into the first slot, giving d, c and not c, d.
  EXPECT_EQ(store.neighbors("a", OUT, std::nullopt), (Strings{"d", "c"}));
  EXPECT_EQ(store.edge_count(), 2u);
  // Removing an edge that is already gone, has another type or starts at an unknown id returns
  // false and leaves the count alone.
  EXPECT_FALSE(store.remove_edge("a", "b", "t"));
  EXPECT_FALSE(store.remove_edge("a", "c", "other"));
  EXPECT_FALSE(store.remove_edge("zz", "c", "t"));
  EXPECT_EQ(store.edge_count(), 2u);

  // The incoming side moves the same way.
  EdgeStore in;
  for (const char* from : {"b", "c", "d"}) in.add_edge(edge(from, "a"));
  EXPECT_TRUE(in.remove_edge("b", "a", "t"));
  EXPECT_EQ(in.neighbors("a", IN, std::nullopt), (Strings{"d", "c"}));
}

TEST(EdgeStore, KeysOutliveTheirEdgesUntilRemoveAllFor) {
  EdgeStore store;
  store.add_edge(edge("a", "b"));
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(store.edge_count(), 0u);
  // Both ids remain listed although their lists are now empty, while the edge type disappears with
  // its last edge. Only remove_all_for drops an id, and only the one it is given.
  EXPECT_EQ(sorted(store.node_ids()), (Strings{"a", "b"}));
  EXPECT_TRUE(store.edge_types().empty());
  store.remove_all_for("a");
  EXPECT_EQ(store.node_ids(), (Strings{"b"}));
}

TEST(EdgeStore, SelfLoopCounts) {
  EdgeStore store;
  store.add_edge(edge("a", "a"));
  store.add_edge(edge("a", "b"));
  store.add_edge(edge("c", "a"));
  EXPECT_EQ(store.edge_count(), 3u);
  // The neighbours for both directions are the outgoing list a, b followed by the incoming list a,
  // c, so the self-loop appears twice here. The edge list below reports it once.
  EXPECT_EQ(store.neighbors("a", BOTH, std::nullopt), (Strings{"a", "b", "a", "c"}));
  EXPECT_EQ(triples(store.get_edges("a", BOTH, std::nullopt)),
            (std::vector<Triple>{{"a", "a", "t"}, {"a", "b", "t"}, {"c", "a", "t"}}));

  struct Case {
    EdgeDirection direction;
    std::optional<std::string_view> filter;
    std::size_t degree;
  };
  // Each single direction counts the loop and one other edge, giving 2. Both together give 3
  // rather than 4, because the loop is one edge.
  for (const Case& c : {Case{OUT, std::nullopt, 2}, Case{IN, std::nullopt, 2}, Case{BOTH, std::nullopt, 3},
                        Case{BOTH, "t", 3}, Case{BOTH, "u", 0}}) {
    EXPECT_EQ(store.node_degree("a", c.direction, c.filter), c.degree) << static_cast<int>(c.direction);
    EXPECT_EQ(store.get_edges("a", c.direction, c.filter).size(), c.degree) << static_cast<int>(c.direction);
  }

  std::vector<Triple> involving;
  for (const EdgeKey& k : store.edges_involving("a")) involving.emplace_back(k.from_id, k.to_id, k.edge_type);
  EXPECT_EQ(involving, (std::vector<Triple>{{"a", "a", "t"}, {"a", "b", "t"}, {"c", "a", "t"}}));

  store.remove_all_for("a");
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_TRUE(store.all_edges().empty());
  EXPECT_EQ(store.node_degree("b", BOTH, std::nullopt), 0u);
  EXPECT_EQ(store.node_degree("c", BOTH, std::nullopt), 0u);
  // The ids at the other ends stay listed even though removing a left them without edges.
  EXPECT_EQ(sorted(store.node_ids()), (Strings{"b", "c"}));
}

TEST(EdgeStore, RemoveAllForKeepsTheOrderOfOtherLists) {
  EdgeStore store;
  for (const char* from : {"p", "x", "q", "r"}) store.add_edge(edge(from, "z"));
  store.add_edge(edge("x", "z", "u"));
  store.remove_all_for("x");
  // The incoming list was p, x, q, r, x. Moving the last record into each gap would have left p,
  // r, q, so this order shows that the removal filters the list instead.
  EXPECT_EQ(store.neighbors("z", IN, std::nullopt), (Strings{"p", "q", "r"}));
  EXPECT_EQ(store.edge_count(), 3u);
}

TEST(EdgeStore, GcOrphanedRemovesEdgesWithAnEndOutsideTheLiveSet) {
  EdgeStore store;
  store.add_edge(edge("a", "b"));
  store.add_edge(edge("a", "ghost"));
  store.add_edge(edge("ghost", "b"));
  store.add_edge(edge("x", "y"));
  const std::set<std::string, std::less<>> live{"a", "b"};
  // An edge survives only if both ends are live, so a dead source and a dead target are each
  // tried, as well as an edge with neither end live.
  store.gc_orphaned([&](std::string_view id) { return live.contains(id); });
  EXPECT_EQ(triples(store.all_edges()), (std::vector<Triple>{{"a", "b", "t"}}));
  EXPECT_EQ(store.edge_count(), 1u);
  store.gc_orphaned([](std::string_view) { return false; });
  EXPECT_EQ(store.edge_count(), 0u);
}

TEST(EdgeStore, EmptyStoreGivesNeutralAnswers) {
  const EdgeStore store;
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_TRUE(store.edge_types().empty());
  EXPECT_TRUE(store.node_ids().empty());
  EXPECT_TRUE(store.get_edges("a", BOTH, std::nullopt).empty());
  EXPECT_TRUE(store.neighbors("a", BOTH, std::nullopt).empty());
  EXPECT_TRUE(store.edges_involving("a").empty());
  EXPECT_EQ(store.node_degree("a", BOTH, std::nullopt), 0u);
  EXPECT_FALSE(store.get_edge("a", "b", "t"));
}

// A plain reference model: lists per id in a sorted map, written straight
// from the rules (append on insert, in-place update, last record into the
// hole on removal, order-keeping filter on remove_all_for).
struct ModelRecord {
  // The far end of the edge: the target in an outgoing list, the source in an incoming one.
  std::string peer;
  std::string type;
  float weight;
  bool operator==(const ModelRecord&) const = default;
};

// Each edge has one record in out and one in in, and the two must change together; count rises
// once per edge, not per record.
struct Model {
  std::map<std::string, std::vector<ModelRecord>> out, in;
  std::size_t count = 0;

  static ModelRecord* find(std::vector<ModelRecord>& list, const std::string& peer, const std::string& type) {
    for (auto& r : list) {
      if (r.peer == peer && r.type == type) return &r;
    }
    return nullptr;
  }
  static void swap_remove(std::vector<ModelRecord>& list, const std::string& peer, const std::string& type) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].peer == peer && list[i].type == type) {
        // Order changes on purpose, to mirror the store. If the match is already last, it is
        // copied onto itself and then popped.
        list[i] = list.back();
        list.pop_back();
        return;
      }
    }
  }
  void add(const Edge& e) {
    if (ModelRecord* r = find(out[e.from_id], e.to_id, e.edge_type)) {
      r->weight = e.weight;
      // The result is used without a null check because a record found in out has its twin in in.
      find(in[e.to_id], e.from_id, e.edge_type)->weight = e.weight;
      return;
    }
    out[e.from_id].push_back({e.to_id, e.edge_type, e.weight});
    in[e.to_id].push_back({e.from_id, e.edge_type, e.weight});
    ++count;
  }
  bool remove(const std::string& from, const std::string& to, const std::string& type) {
    // A lookup with find, not the index operator, keeps a failed removal from creating an empty
    // key that node_ids would then report.
    auto it = out.find(from);
    if (it == out.end() || find(it->second, to, type) == nullptr) return false;
    swap_remove(it->second, to, type);
    swap_remove(in[to], from, type);
    --count;
    return true;
  }
  void remove_all_for(const std::string& id) {
    if (auto it = out.find(id); it != out.end()) {
      for (const auto& r : it->second) {
        // For a self-loop this also takes the twin out of in[id], so the second pass below does
        // not meet the edge again and count drops only once. The list being walked belongs to out,
        // so erasing from in does not disturb the loop.
        std::erase_if(in[r.peer], [&](const ModelRecord& x) { return x.peer == id && x.type == r.type; });
        --count;
      }
      out.erase(it);
    }
    if (auto it = in.find(id); it != in.end()) {
      for (const auto& r : it->second) {
        // The peer here is never id itself, since self-loops went in the first pass; otherwise
        // indexing out would bring back the key just erased.
        std::erase_if(out[r.peer], [&](const ModelRecord& x) { return x.peer == id && x.type == r.type; });
        --count;
      }
      in.erase(it);
    }
  }
  Strings node_ids() const {
    // The union covers keys whose lists are empty, and the set yields them sorted, ready to
    // compare with the store's sorted ids.
    std::set<std::string> ids;
    for (const auto& [k, v] : out) ids.insert(k);
    for (const auto& [k, v] : in) ids.insert(k);
    return Strings(ids.begin(), ids.end());
  }
};

std::vector<ModelRecord> records(const std::vector<Edge>& edges, bool outgoing) {
  std::vector<ModelRecord> out;
  for (const Edge& e : edges) out.push_back({outgoing ? e.to_id : e.from_id, e.edge_type, e.weight});
  return out;
}

// The pool is small so that operations often hit the same edges: 8 * 8 * 3 = 192 possible edges,
// including self-loops, empty ids and the empty type.
const Strings IDS{"", "a", "b", "c", "d", "e", "f", "g"};
const Strings TYPES{"", "t", "u"};

// Ids, types and the full edge list are sorted before comparison, so their order is not checked
// here. The lists per id are compared as they stand, because their order is what the removal rules
// determine.
void expect_matches(const EdgeStore& store, const Model& model, int step) {
  SCOPED_TRACE(::testing::Message() << "step " << step);
  ASSERT_EQ(store.edge_count(), model.count);
  EXPECT_EQ(sorted(store.node_ids()), model.node_ids());
  std::set<std::string> types;
  std::vector<Triple> all;
  for (const auto& [from, list] : model.out) {
    for (const auto& r : list) {
      types.insert(r.type);
      all.emplace_back(from, r.peer, r.type);
    }
  }
  EXPECT_EQ(sorted(store.edge_types()), Strings(types.begin(), types.end()));
  EXPECT_EQ(sorted(triples(store.all_edges())), sorted(all));
  for (const std::string& id : IDS) {
    const auto out_it = model.out.find(id);
    const auto in_it = model.in.find(id);
    // An id the model does not hold is treated as having an empty list, so the store must answer
    // with no edges for it.
    const std::vector<ModelRecord> none;
    const auto& out = out_it == model.out.end() ? none : out_it->second;
    const auto& in = in_it == model.in.end() ? none : in_it->second;
    ASSERT_EQ(records(store.get_edges(id, OUT, std::nullopt), true), out) << "id '" << id << "'";
    ASSERT_EQ(records(store.get_edges(id, IN, std::nullopt), false), in) << "id '" << id << "'";
    for (const std::string& type : TYPES) {
      std::size_t both = 0;
      for (const auto& r : out) both += r.type == type;
      // A self-loop sits in both lists and was already counted from the outgoing one, so it is
      // skipped here.
      for (const auto& r : in) both += r.type == type && r.peer != id;
      EXPECT_EQ(store.node_degree(id, BOTH, type), both) << "id '" << id << "' type '" << type << "'";
    }
  }
}

TEST(EdgeStore, MatchesReferenceModelUnderRandomOperations) {
  // A fixed seed lets a failing step be reached again by rerunning the test.
  SplitMix random(7);
  EdgeStore store;
  Model model;
  const auto pick = [&](const Strings& from) { return from[random.below(from.size())]; };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t op = random.below(100);
    // Out of 100 draws, about 55 add, 30 remove one edge, 7 remove an id, 2 collect orphans and 6
    // reopen the store. Adds outnumber single removals so the lists stay populated.
    if (op < 55) {
      const Edge e = edge(pick(IDS), pick(IDS), pick(TYPES), static_cast<float>(random.below(5)));
      store.add_edge(e);
      model.add(e);
    } else if (op < 85) {
      const std::string from = pick(IDS), to = pick(IDS), type = pick(TYPES);
      ASSERT_EQ(store.remove_edge(from, to, type), model.remove(from, to, type));
    } else if (op < 92) {
      const std::string id = pick(IDS);
      store.remove_all_for(id);
      model.remove_all_for(id);
    } else if (op < 94) {
      // Edges are collected in the store's own edge order, then removed.
      std::set<std::string, std::less<>> live;
      for (const std::string& id : IDS) {
        // Each id stays live with a chance of about two in three.
        if (random.below(3) != 0) live.insert(id);
      }
      const auto is_live = [&](std::string_view id) { return live.contains(id); };
      // The model must remove in the store's edge order, since each removal moves a last record
      // and another order could leave different lists. The edges are read before the store
      // collects its own orphans, as they would be gone afterwards.
      for (const Edge& e : store.all_edges()) {
        if (!is_live(e.from_id) || !is_live(e.to_id)) model.remove(e.from_id, e.to_id, e.edge_type);
      }
      store.gc_orphaned(is_live);
    } else {
      // Reopen: the blob holds the edges in `all_edges` order; the model is
      // rebuilt by adding them in that order, so emptied keys vanish and
      // incoming lists take the blob's order.
      auto bytes = store.to_bytes();
      ASSERT_TRUE(bytes) << bytes.error().message();
      auto reopened = EdgeStore::from_bytes(*bytes);
      ASSERT_TRUE(reopened) << reopened.error().message();
      ASSERT_EQ(triples(reopened->all_edges()), triples(store.all_edges()));
      Model rebuilt;
      // The model is rebuilt from the store that was written, not the reopened one, so a reading
      // error cannot slip into both sides.
      for (const Edge& e : store.all_edges()) rebuilt.add(e);
      store = std::move(*reopened);
      model = std::move(rebuilt);
    }
    expect_matches(store, model, step);
    // A failed ASSERT inside the helper returns only from the helper, so the loop has to stop
    // itself here to avoid repeating the failure at later steps.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvex::graph
