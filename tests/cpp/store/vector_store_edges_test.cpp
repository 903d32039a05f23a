// The store's graph side: neutral answers without edges, the log entries and
// syncs of each edge write, refusals before anything is logged, failed
// appends and syncs taken back out of the log, the delete cascade, orphan
// collection in compaction, the checkpoint choice, and edges surviving
// flushes and reopens (a random history compared with a plain model).
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/vask/record_source.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/graph/graph_test_util.h"
#include "tests/cpp/store/edge_store_fixtures.h"
#include "tests/cpp/store/fake_backend.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using graph::Edge;
using graph::EdgeDirection;
using graph::testing::edge;
using graph::testing::SplitMix;
using Strings = std::vector<std::string>;
using edge_fixtures::attach_fake;
using edge_fixtures::memory_store;
using edge_fixtures::vec;

// Directions are relative to the node being asked about. An edge a->b is outgoing for a and
// incoming for b, and BOTH joins the two views.
constexpr EdgeDirection OUT = EdgeDirection::Outgoing;
constexpr EdgeDirection IN = EdgeDirection::Incoming;
constexpr EdgeDirection BOTH = EdgeDirection::Both;

// The fake journal is attached before the first question, so the empty call list at the end covers
// the reads as well as the two writes that change nothing.
TEST(EdgeStoreOfStore, NeutralAnswersWithoutEdges) {
  auto store = memory_store();
  const auto journal = attach_fake(*store);
  EXPECT_FALSE(store->has_edge_store());
  EXPECT_EQ(store->edge_count(), 0u);
  EXPECT_TRUE(store->edge_types().empty());
  EXPECT_TRUE(store->node_ids().empty());
  EXPECT_TRUE(store->get_edges("a", BOTH, std::nullopt).empty());
  EXPECT_TRUE(store->neighbors("a", BOTH, std::nullopt).empty());
  EXPECT_EQ(store->node_degree("a", BOTH, std::nullopt), 0u);
  EXPECT_FALSE(store->get_edge("a", "b", "t").has_value());
  EXPECT_TRUE(store->traverse("a", OUT, 5, std::nullopt).empty());
  // A path from a node to itself needs no step, so a depth of zero is enough and the id need not
  // be known to the store. The next check asks for a different target and fails even with five
  // steps.
  EXPECT_TRUE(store->has_path("x", "x", OUT, 0, std::nullopt));
  EXPECT_FALSE(store->has_path("x", "y", OUT, 5, std::nullopt));
  EXPECT_EQ(store->shortest_path("x", "x", OUT, 0, std::nullopt), Strings{"x"});
  // Expanding returns the starting ids as they came, in order and with the repeated "a" kept, when
  // there is no edge to follow.
  EXPECT_EQ(store->expand(Strings{"a", "a", "x"}, OUT, std::nullopt), (Strings{"a", "a", "x"}));
  const graph::Subgraph alone = store->subgraph("a", 3, BOTH, std::nullopt);
  EXPECT_EQ(alone.node_ids, Strings{"a"});
  EXPECT_TRUE(alone.edges.empty());

  // Removing an edge that does not exist succeeds with false, and an empty batch succeeds with
  // zero. Neither may create the edge store or add a log entry, which the last two checks confirm.
  auto removed = store->remove_edge("a", "b", "t");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  auto added = store->add_edges({});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 0u);
  EXPECT_FALSE(store->has_edge_store());
  EXPECT_TRUE(journal->calls.empty());
}

// An edge is identified by its two ends and its type. Writing the same key again replaces the
// weight and metadata, so the count stays at one although the log gains a second insert_edge.
TEST(EdgeStoreOfStore, EachWriteLogsAndSyncsAndNeverCheckpoints) {
  auto store = memory_store();
  const auto journal = attach_fake(*store);
  // With a threshold of one, a single log entry already reaches it, so a checkpoint triggered by
  // an edge write would show up in the journal.
  store->set_checkpoint_threshold_for_testing(1);

  ASSERT_TRUE(store->add_edge("a", "b", "t", 1.0f, std::nullopt));
  ASSERT_TRUE(store->add_edge("a", "b", "t", 2.0f, Json{{"k", 1u}}));
  EXPECT_EQ(store->edge_count(), 1u);
  const auto stored = store->get_edge("a", "b", "t");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->weight, 2.0f);
  EXPECT_EQ(stored->metadata, Json({{"k", 1u}}));
  EXPECT_EQ(journal->calls, (Strings{"insert_edge", "sync", "insert_edge", "sync"}));

  // One repeats an existing key and one repeats a key of the batch: two new.
  journal->calls.clear();
  auto added = store->add_edges({edge("a", "b", "t", 3.0f), edge("a", "c", "t", 1.0f), edge("a", "c", "t", 4.0f),
                                 edge("c", "a", "u")});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 2u);
  // Within a batch the later edge wins: a->c is given with weight 1 and then 4, and 4 is what
  // remains.
  EXPECT_EQ(store->get_edge("a", "c", "t")->weight, 4.0f);
  // Each of the four edges gets its own log entry, including those that replace another, while one
  // sync at the end covers the whole batch.
  EXPECT_EQ(journal->calls, (Strings{"insert_edge", "insert_edge", "insert_edge", "insert_edge", "sync"}));

  journal->calls.clear();
  EXPECT_EQ(store->remove_edge("a", "b", "t"), true);
  // The second removal finds nothing and returns false without touching the log, so the journal
  // holds one delete_edge and one sync for the two calls.
  EXPECT_EQ(store->remove_edge("a", "b", "t"), false);
  EXPECT_EQ(journal->calls, (Strings{"delete_edge", "sync"}));
  // The log is far past the threshold, yet no edge write checkpointed.
  EXPECT_TRUE(journal->checkpoint_dirty.empty());
  EXPECT_EQ(store->neighbors("a", OUT, std::nullopt), Strings{"c"});
  // What is left is a->c of type t and c->a of type u, hence two types. Only the first counts as
  // an outgoing neighbour of a.
  EXPECT_EQ(store->edge_types().size(), 2u);
}

TEST(EdgeStoreOfStore, LimitsAreRefusedBeforeAnythingIsLoggedOrCreated) {
  // One character over the limit, so the refusal is tested right at the boundary; the string below
  // has exactly the allowed length.
  const std::string long_id(MAX_ID_LENGTH + 1, 'x');
  const std::string fits(MAX_ID_LENGTH, 'x');
  // A string value whose compact text (two quotes) is one byte over the cap.
  const Json big_metadata = std::string(MAX_METADATA_LENGTH - 1, 'm');
  struct Case {
    const char* name;
    Edge edge;
    std::string expected;
  };
  // The three id cases put the long string in each position in turn, since from, to and type share
  // one limit and one message. The last case is a lone lead byte, which is not valid UTF-8 and so
  // cannot be written as JSON text.
  const std::vector<Case> cases = {
      {"from", edge(long_id, "b"), fmt::format("String ID length {} exceeds maximum 65536", long_id.size())},
      {"to", edge("a", long_id), fmt::format("String ID length {} exceeds maximum 65536", long_id.size())},
      {"type", edge("a", "b", long_id), fmt::format("String ID length {} exceeds maximum 65536", long_id.size())},
      {"metadata", edge("a", "b", "t", 1.0f, big_metadata),
       fmt::format("Edge metadata length {} exceeds maximum 16777216", MAX_METADATA_LENGTH + 1)},
      {"metadata not UTF-8", edge("a", "b", "t", 1.0f, Json(std::string("\xC3"))),
       "Failed to serialize edge metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store();
    const auto journal = attach_fake(*store);
    const Edge& e = c.edge;
    // Each bad edge goes through both write paths, which must refuse it with the same message.
    auto single = store->add_edge(e.from_id, e.to_id, e.edge_type, e.weight, e.metadata);
    ASSERT_FALSE(single.has_value());
    // Only the start of the message is compared, because the serialization error goes on with a
    // detail that the case does not spell out.
    EXPECT_TRUE(single.error().message().starts_with(c.expected)) << single.error().message();
    // The refused edge second in a batch: the first is not logged either.
    auto batch = store->add_edges({edge("ok", "ok"), e});
    ASSERT_FALSE(batch.has_value());
    EXPECT_TRUE(batch.error().message().starts_with(c.expected)) << batch.error().message();
    EXPECT_TRUE(journal->calls.empty());
    // The refusal has to come before the edge store is set up; otherwise a failed first write
    // would leave an empty edge store behind and change later answers of has_edge_store.
    EXPECT_FALSE(store->has_edge_store());
  }
  auto store = memory_store();
  // All three strings at exactly the maximum length are accepted together, so the limit is
  // inclusive and applies to each string alone, not to their sum.
  ASSERT_TRUE(store->add_edge(fits, fits, fits, 1.0f, std::nullopt));
  EXPECT_EQ(store->edge_count(), 1u);
}

// An edge write is all or nothing. If an append or the sync fails, the log returns to its earlier
// length and no edge reaches memory, so a replay and the live store agree.
TEST(EdgeStoreOfStore, FailedAppendOrSyncTakesTheEntriesBackAndAppliesNothing) {
  struct Case {
    const char* name;
    // Number of appends that still succeed before one fails; without a value the appends go
    // through and only the sync can fail. With 1, the first edge of a batch is logged and the
    // second is not.
    std::optional<std::size_t> appends_before_failure;
    bool fail_sync;
    bool batch;
  };
  const Case cases[] = {
      {"second append of a batch", 1, false, true},
      {"sync of a batch", std::nullopt, true, true},
      {"append of a single edge", 0, false, false},
      {"sync of a single edge", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store();
    const auto journal = attach_fake(*store);
    // This edge is written before the failure is armed. It gives the journal a known prefix and
    // shows afterwards that the rollback does not reach into earlier writes.
    ASSERT_TRUE(store->add_edge("keep", "me", "t", 1.0f, std::nullopt));
    const Strings before = journal->calls;
    const std::uint64_t entries_before = journal->wal_entries;
    journal->fail_log_after = c.appends_before_failure;
    journal->fail_sync = c.fail_sync;
    const bool failed = c.batch ? !store->add_edges({edge("a", "b"), edge("b", "c"), edge("c", "d")}).has_value()
                                : !store->add_edge("a", "b", "t", 1.0f, std::nullopt).has_value();
    EXPECT_TRUE(failed);
    // Only "cut" may follow the earlier calls. Even an append that succeeded is no longer listed,
    // and the cut is made even when the very first append fails.
    Strings expected = before;
    expected.emplace_back("cut");
    EXPECT_EQ(journal->calls, expected);
    EXPECT_EQ(journal->wal_entries, entries_before);
    // The count stays at the one earlier edge, so a batch that failed at its second append has not
    // applied its first edge either.
    EXPECT_EQ(store->edge_count(), 1u);
    EXPECT_FALSE(store->get_edge("a", "b", "t").has_value());
  }
}

// With the edge removals logged first, a log that ends partway through a delete cannot hold a
// record's removal without the removals of its edges.
TEST(EdgeStoreOfStore, DeleteLogsTheEdgeRemovalsBeforeTheRecords) {
  auto store = memory_store();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->set(id, vec(1, 2), Json::object()));
  ASSERT_TRUE(store->add_edges({edge("a", "b"), edge("b", "c"), edge("c", "a"), edge("a", "a"), edge("b", "b")}));
  // Attached after the setup, so the journal starts empty and lists the calls of the delete alone.
  const auto journal = attach_fake(*store);
  // The unknown id adds nothing to the count and leaves no log entry; the ids around it are still
  // deleted.
  auto deleted = store->delete_batch(Strings{"a", "missing", "c"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 2u);
  // a: a->b, a->a, c->a; then c: b->c. One sync at the end.
  EXPECT_EQ(journal->calls, (Strings{"delete_edge", "delete_edge", "delete_edge", "delete_edge", "delete:a",
                                     "delete:c", "sync"}));
  EXPECT_EQ(store->edge_count(), 1u);
  // The cascade also takes a and c out of the node list. The self-loop b->b survives and counts
  // once in the degree of b, although it both leaves and enters the node.
  EXPECT_EQ(graph::testing::sorted(store->node_ids()), Strings{"b"});
  EXPECT_EQ(store->node_degree("b", BOTH, std::nullopt), 1u);
}

// Edges may name ids that have no record, such as "ghost" here, and they stay until a compaction
// checks both ends against the live records.
TEST(EdgeStoreOfStore, CompactionDropsEdgesWhoseEndsAreNotLiveRecords) {
  auto store = memory_store();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->set(id, vec(1, 2), Json::object()));
  ASSERT_TRUE(store->add_edges({edge("a", "b"), edge("b", "c"), edge("a", "ghost"), edge("ghost", "spook"),
                                edge("c", "c")}));
  // Nothing tombstoned: nothing to compact, edges stay.
  ASSERT_EQ(store->compact(), 0u);
  EXPECT_EQ(store->edge_count(), 5u);
  ASSERT_EQ(store->delete_batch(Strings{"b"}), 1u);
  // The result counts reclaimed record slots, not edges. The delete had already removed a->b and
  // b->c, so compaction drops a->ghost and ghost->spook and leaves c->c.
  ASSERT_EQ(store->compact(), 1u);
  EXPECT_EQ(graph::testing::triples(store->get_edges("c", BOTH, std::nullopt)),
            (std::vector<graph::testing::Triple>{{"c", "c", "t"}}));
  EXPECT_EQ(store->edge_count(), 1u);
}

TEST(EdgeStoreOfStore, AnyEdgeStoreTakesTheFullCheckpoint) {
  auto store = memory_store();
  const auto journal = attach_fake(*store);
  // Makes the vectors-only checkpoint available to the store. The first two sets reach the
  // threshold of two and take it, because no edge store exists yet.
  journal->has_vec_file = true;
  store->set_checkpoint_threshold_for_testing(2);
  ASSERT_TRUE(store->set("r0", vec(1, 2), Json::object()));
  ASSERT_TRUE(store->set("r1", vec(1, 2), Json::object()));
  ASSERT_EQ(journal->calls.back(), "checkpoint_vectors_only");
  // An emptied edge store still needs its blob rewritten: the vectors-only
  // checkpoint would drop the removal from the log and keep the old blob.
  ASSERT_TRUE(store->add_edge("r0", "r1", "t", 1.0f, std::nullopt));
  ASSERT_EQ(store->remove_edge("r0", "r1", "t"), true);
  // Edge writes do not checkpoint by themselves, so it takes another record write to act on the
  // entries they left in the log.
  ASSERT_TRUE(store->set("r2", vec(1, 2), Json::object()));
  // Searches from the end, since other calls may follow the checkpoint and the earlier
  // vectors-only one must not be picked up.
  const auto last_checkpoint = std::find_if(journal->calls.rbegin(), journal->calls.rend(),
                                            [](const std::string& call) { return call.starts_with("checkpoint"); });
  ASSERT_NE(last_checkpoint, journal->calls.rend());
  EXPECT_EQ(*last_checkpoint, "checkpoint_incremental");
}

// Runs the store on real files. Each call of open() uses the same path, so a test reopens its
// store by letting the first one go out of scope and calling it again.
class EdgeFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<VectorStore> open() {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto store = VectorStore::open_with_options(dir_ / "db", options);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    // On failure the caller gets null after the message has been recorded, which is why the tests
    // check the pointer before using it.
    return store.has_value() ? std::move(*store) : nullptr;
  }

  // Must stay above dir_, which is initialised from its path; members are initialised in the order
  // they are declared.
  test_support::TempDir temp_{"quorvex-edges"};
  fs::path dir_ = temp_.path();
};

TEST_F(EdgeFileTest, EmptiedEdgeStoreStaysEmptyAcrossAnAutomaticCheckpoint) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("a", vec(1, 2), Json::object()));
    ASSERT_TRUE(store->add_edge("a", "b", "t", 1.0f, std::nullopt));
    ASSERT_TRUE(store->flush());
    // The flushed blob still holds a->b and only the log knows of the removal. If the checkpoint
    // below dropped the log entry without rewriting the blob, the edge would come back on reopen.
    ASSERT_EQ(store->remove_edge("a", "b", "t"), true);
    store->set_checkpoint_threshold_for_testing(3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->set(fmt::format("r{}", i), vec(1, 2), Json::object()));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->get_edge("a", "b", "t").has_value());
  EXPECT_EQ(store->edge_count(), 0u);
  // The record "a" plus r0 to r3.
  EXPECT_EQ(store->len(), 5u);
}

TEST_F(EdgeFileTest, FlushAndReopenDropTheKeysOfEmptiedLists) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_edge("a", "b", "t", 0.1f, Json{{"note", "x"}}));
    ASSERT_TRUE(store->add_edge("c", "d", "t", 1.0f, std::nullopt));
    ASSERT_EQ(store->remove_edge("c", "d", "t"), true);
    // Removing an edge leaves its ends in the live node list with nothing attached. The flushed
    // blob does not carry such ids, so c and d are gone after the reopen.
    EXPECT_EQ(graph::testing::sorted(store->node_ids()), (Strings{"a", "b", "c", "d"}));
    ASSERT_TRUE(store->flush());
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(graph::testing::sorted(store->node_ids()), (Strings{"a", "b"}));
  const auto e = store->get_edge("a", "b", "t");
  ASSERT_TRUE(e.has_value());
  // Compared exactly: 0.1f has no finite binary form, so a detour through rounded text could show
  // up here.
  EXPECT_EQ(e->weight, 0.1f);
  EXPECT_EQ(e->metadata, Json({{"note", "x"}}));
}

// The blob is placed in an otherwise ordinary file without records, so the edge data is what makes
// the open fail.
TEST_F(EdgeFileTest, DamagedBlobFailsTheOpenWithItsText) {
  const std::vector<std::uint8_t> blobs[] = {{0x02, 0x01, 'a'}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                                  0x80, 0x80, 0x00}};
  for (std::size_t i = 0; i < std::size(blobs); ++i) {
    const fs::path path = dir_ / fmt::format("damaged{}", i);
    {
      auto file = vask::VaskFile::create(path, 2);
      ASSERT_TRUE(file.has_value());
      RecordStore records(2);
      vask::CheckpointOptions options;
      options.edge_store_bytes = std::span<const std::uint8_t>(blobs[i]);
      ASSERT_TRUE(file->checkpoint_full(vask::RecordSourceRef<RecordStore>(records), options));
    }
    auto opened = VectorStore::open(path);
    ASSERT_FALSE(opened.has_value());
    const std::string& message = opened.error().message();
    EXPECT_TRUE(message.starts_with("Failed to deserialize EdgeStore: ")) << message;
    // The search starts at position 1 to skip the prefix at the front; a second hit would mean the
    // error had been wrapped twice.
    EXPECT_EQ(message.find("Failed to deserialize EdgeStore: ", 1), std::string::npos) << message;
  }
}

// The plain model: every edge by key with its weight and metadata text.
using Key = std::tuple<std::string, std::string, std::string>;
using Model = std::map<Key, std::pair<float, std::string>>;

// Asking each node only for its outgoing edges meets every edge once, under its from_id. Nodes
// that have just incoming edges add nothing.
Model model_of(const VectorStore& store) {
  Model out;
  for (const std::string& id : store.node_ids()) {
    for (const Edge& e : store.get_edges(id, OUT, std::nullopt)) {
      out[{e.from_id, e.to_id, e.edge_type}] = {e.weight, e.metadata ? e.metadata->dump() : "-"};
    }
  }
  return out;
}

TEST_F(EdgeFileTest, RandomHistoryMatchesTheModelAfterEveryStepAndReopen) {
  // The empty string and "e" are valid edge ends but are not among record_ids, so they never
  // become live records and any compaction must drop their edges.
  const Strings ids{"", "a", "b", "c", "d", "e"};
  const Strings record_ids{"a", "b", "c", "d"};
  const Strings types{"t", "u"};
  SplitMix random(11);
  const auto pick = [&](const Strings& from) { return from[random.below(from.size())]; };
  Model model;
  std::set<std::string> live;
  const auto drop_edges_if = [&](auto&& doomed) {
    std::erase_if(model, [&](const auto& item) {
      return doomed(std::get<0>(item.first)) || doomed(std::get<1>(item.first));
    });
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (int step = 0; step < 250; ++step) {
    const std::size_t op = random.below(100);
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op);
    if (op < 35) {
      // Built once and then given to both the store and the model. The order in which function
      // arguments are evaluated is not fixed, so picking again for the model would not yield the
      // same edge.
      const Edge e = edge(pick(ids), pick(ids), pick(types), static_cast<float>(random.below(4)),
                          random.below(2) == 0 ? std::nullopt : std::optional<Json>(Json{{"s", step}}));
      ASSERT_TRUE(store->add_edge(e.from_id, e.to_id, e.edge_type, e.weight, e.metadata));
      model[{e.from_id, e.to_id, e.edge_type}] = {e.weight, e.metadata ? e.metadata->dump() : "-"};
    } else if (op < 50) {
      std::vector<Edge> batch;
      // Batches hold zero to three edges, so the empty batch is part of the history too.
      for (std::size_t n = random.below(4); n > 0; --n) {
        batch.push_back(edge(pick(ids), pick(ids), pick(types), static_cast<float>(random.below(4))));
      }
      std::size_t fresh = 0;
      for (const Edge& e : batch) {
        // The second member is true only for a key that was not there, so fresh counts new keys. A
        // key repeated within the batch counts once, as add_edges reports it.
        fresh += model.insert_or_assign({e.from_id, e.to_id, e.edge_type}, std::pair{e.weight, std::string("-")})
                     .second;
      }
      ASSERT_EQ(store->add_edges(batch), fresh);
    } else if (op < 70) {
      const Key key{pick(ids), pick(ids), pick(types)};
      ASSERT_EQ(store->remove_edge(std::get<0>(key), std::get<1>(key), std::get<2>(key)), model.erase(key) == 1);
    } else if (op < 80) {
      const std::string id = pick(record_ids);
      ASSERT_TRUE(store->set(id, vec(1, 2), Json::object()));
      live.insert(id);
    } else if (op < 87) {
      const std::string id = pick(record_ids);
      const bool was_live = live.erase(id) == 1;
      ASSERT_EQ(store->delete_batch(Strings{id}), was_live ? 1u : 0u);
      // Only a record's deletion takes the id's edges with it.
      if (was_live) drop_edges_if([&](const std::string& end) { return end == id; });
    } else if (op < 92) {
      // A flush compacts once enough slots are tombstoned; the compaction
      // drops every edge with an end that is not a live record.
      const bool had_tombstones = store->info().deleted_count > 0;
      ASSERT_TRUE(store->flush());
      if (had_tombstones && store->info().deleted_count == 0) {
        drop_edges_if([&](const std::string& end) { return !live.contains(end); });
      }
    } else {
      // The old store is destroyed first; a plain assignment would run open() while it still had
      // the files in use. No flush comes before, so unflushed edges have to come back from the
      // log.
      store.reset();
      store = open();
      ASSERT_TRUE(store);
    }
    ASSERT_EQ(model_of(*store), model);
    ASSERT_EQ(store->edge_count(), model.size());
  }
}

}  // namespace
}  // namespace quorvex::store
