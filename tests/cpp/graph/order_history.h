// One fixed history of edge operations and a text rendering of every answer
// that comes in map or set order. The order test runs it in this process and
// in separately started children and compares the renderings.
#pragma once

#include <string>

#include <fmt/format.h>

#include "src/vector/graph/edge_store.h"
#include "src/vector/graph/traversal.h"
#include "tests/cpp/graph/graph_test_util.h"

namespace quorvex::graph::testing {

inline std::string render_fixed_history() {
  EdgeStore store;
  SplitMix random(20261212);
  const auto id = [&] { return fmt::format("n{}", random.below(60)); };
  const auto type = [&] { return fmt::format("type{}", random.below(7)); };
  for (int step = 0; step < 3000; ++step) {
    const std::size_t op = random.below(20);
    if (op < 14) {
      store.add_edge(edge(id(), id(), type(), static_cast<float>(random.below(10))));
    } else if (op < 18) {
      (void)store.remove_edge(id(), id(), type());
    } else {
      store.remove_all_for(id());
    }
  }
  std::string text;
  const auto line = [&](const std::vector<std::string>& items) {
    for (const std::string& item : items) text += fmt::format("{},", item);
    text += "\n";
  };
  line(store.edge_types());
  line(store.node_ids());
  for (const Edge& e : store.all_edges()) text += fmt::format("{}>{}:{},", e.from_id, e.to_id, e.edge_type);
  text += "\n";
  for (const char* start : {"n1", "n7", "n33"}) {
    const Subgraph sub = subgraph(store, start, 2, EdgeDirection::Both, std::nullopt);
    line(sub.node_ids);
    for (const Edge& e : sub.edges) text += fmt::format("{}>{}:{},", e.from_id, e.to_id, e.edge_type);
    text += "\n";
  }
  const std::vector<std::string> seeds{"n2", "n3", "n2", "n40"};
  line(expand(store, seeds, EdgeDirection::Both, std::nullopt));
  return text;
}

}  // namespace quorvex::graph::testing
