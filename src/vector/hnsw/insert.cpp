/*
 * Adds vectors to a graph in one of three ways: directly, in two phases (a plan worked out while
 * the graph is only read, then applied), or as a batch. A new node draws its level from the
 * graph's generator, the search descends from the entry point to that level, and from there down
 * each level gets the node's own list first and then the links back from its neighbours. Once the
 * graph has an entry point, it moves only after linking and only to a strictly higher node. In a
 * single insert, a failure before the first list is written is rolled back completely; a later one
 * is reported together with the node's id, and the node stays.
 */
#include "src/vector/hnsw/insert.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/saturating_cast.h"
#include "src/distance/metric.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/neighbor_selection.h"
#include "src/vector/hnsw/recording_collector.h"
#include "src/vector/hnsw/task_fence.h"

namespace quorvex::hnsw {

namespace {

struct FaultHookState {
  InsertFaultHook hook = nullptr;
  void* context = nullptr;
};
// One hook per thread: a hook set on one thread does not fire in inserts that run on another.
thread_local FaultHookState INSERT_FAULT_HOOK;

std::optional<HNSWError> injected_fault(InsertStage stage) {
  const FaultHookState& state = INSERT_FAULT_HOOK;
  if (state.hook == nullptr) return std::nullopt;
  // The hook may itself answer nullopt, which lets the insert go on; an error it returns is
  // treated like a real failure at that stage.
  return state.hook(stage, state.context);
}

std::vector<std::uint32_t> ids_of(std::span<const LayerHit> hits) {
  std::vector<std::uint32_t> ids;
  ids.reserve(hits.size());
  for (const LayerHit& h : hits) ids.push_back(h.first);
  return ids;
}

void write_list(NodeStorage& storage, std::uint32_t node, std::uint8_t level,
                std::span<const std::uint32_t> ids) {
  if (level == 0) {
    storage.set_neighbors(node, ids);
  } else {
    storage.set_neighbors_at_level(node, level, ids);
  }
}

// Level 0 remembers how many of the ids the heuristic kept; the upper
// levels, where few lists are re-selected, do not.
void write_selected_list(NodeStorage& storage, std::uint32_t node, std::uint8_t level,
                         std::span<const std::uint32_t> ids, std::size_t kept) {
  if (level == 0) {
    storage.set_selected_neighbors(node, ids, kept);
  } else {
    storage.set_neighbors_at_level(node, level, ids);
  }
}

// The kept count the node's list at `level` was last selected with; 0 when
// unknown.
std::size_t prior_kept(const NodeStorage& storage, std::uint32_t node, std::uint8_t level) {
  return level == 0 ? storage.selection_kept(node) : 0;
}

// With room for the link the caller is about to add, so that adding it
// does not reallocate.
std::vector<std::uint32_t> copy_list(const NodeStorage& storage, std::uint32_t node,
                                     std::uint8_t level) {
  const NeighborsCow list = storage.neighbors_at_level_cow(node, level);
  std::vector<std::uint32_t> ids;
  ids.reserve(list.size() + 1);
  ids.assign(list.begin(), list.end());
  return ids;
}

// Whether `set_vector` would refuse this (already validated) vector. Checked
// before a node is allocated, so a refusal leaves no node behind.
std::optional<HNSWError> predict_store_failure(const NodeStorage& storage) {
  if (!storage.is_sq8()) return std::nullopt;
  if (storage.sq8_trained() && !storage.sq8_params().has_value()) {
    return HNSWError::storage("SQ8 params missing despite trained flag");
  }
  const std::size_t d = storage.dimensions();
  // The buffer holds floats, so its size divided by d is the number of vectors waiting. With d =
  // 70,000 and 255 vectors buffered, 17,850,000 / 70,000 + 1 = 256 and the insert is refused; with
  // 254 it passes. `create` turns such widths away, but a graph assembled from parts does not go
  // through that check.
  if (!storage.sq8_trained() && d > compression::SQ8_MAX_DIMENSIONS && d != 0 &&
      storage.training_buffer().size() / d + 1 >= 256) {
    return HNSWError::storage("SQ8 quantization supports at most 65,535 dimensions");
  }
  return std::nullopt;
}

}  // namespace

void set_insert_fault_hook_for_testing(InsertFaultHook hook, void* context) {
  INSERT_FAULT_HOOK = FaultHookState{hook, context};
}

// Advances `state` by one step and turns it into a level that falls off exponentially. The result
// depends on nothing but the arguments, which lets a plan predict the level that the real insert
// will draw.
std::uint8_t draw_level(std::uint64_t& state, float ml, std::uint8_t max_level) {
  // A linear congruential step modulo 2^64; the unsigned overflow is intended and well defined.
  state = state * 6364136223846793005ULL + 1ULL;
  // The upper 32 bits scaled by 2^-32 give u between 0 and 1. With ml = 0.3607, u = 0.5 gives x =
  // 0.25 and level 0, while u = 0.02 gives x = 1.41 and level 1. For u = 0 the logarithm is minus
  // infinity and x is plus infinity, which is why the conversion has to saturate before the cap at
  // max_level - 1 applies.
  const float u = static_cast<float>(static_cast<std::uint32_t>(state >> 32)) * 0x1p-32f;
  const float x = -std::log(u) * ml;
  const auto level = saturating_cast<std::uint8_t>(x);
  return std::min<std::uint8_t>(level, static_cast<std::uint8_t>(max_level - 1));
}

std::uint8_t random_level(HNSWIndex& index) {
  std::uint64_t state = index.rng_state();
  const std::uint8_t level = draw_level(state, index.params().ml, index.params().max_level);
  // Writing the state back is a change to the graph, so undoing an insert must restore it as well
  // as remove the node.
  index.set_rng_state(state);
  return level;
}

Result<void, HNSWError> validate_insert_vector(const HNSWIndex& index,
                                               std::span<const float> vector) {
  if (vector.size() != index.dimensions()) {
    return make_error(HNSWError(HNSWError::DimensionMismatch{index.dimensions(), vector.size()}));
  }
  for (const float x : vector) {
    // A NaN or an infinity would spoil every distance measured against the node, so it is refused
    // before anything is stored.
    if (!std::isfinite(x)) return make_error(HNSWError(HNSWError::InvalidVector{}));
  }
  return {};
}

// Allocates the node before its vector is stored, so on failure the new node and the advanced
// generator state are left for the caller to undo. On success the node is complete but unlinked:
// no list names it yet.
Result<std::pair<std::uint32_t, std::uint8_t>, HNSWError> store_and_create_node(
    HNSWIndex& index, std::span<const float> vector) {
  NodeStorage& storage = index.storage();
  const std::uint32_t node = storage.allocate_node();
  const std::uint8_t level = random_level(index);
  const Result<void, std::string> stored = storage.set_vector(node, vector);
  if (!stored) return make_error(HNSWError::storage(stored.error()));
  // The node's own id serves as its slot value. `MutableBitsetFilter` relies on this when it looks
  // up slots[id] to find the record slot.
  storage.set_slot(node, node);
  storage.set_level(node, level);
  if (level > 0) storage.allocate_upper_levels(node, level);
  return std::pair{node, level};
}

Result<void, HNSWError> maybe_update_entry_point(HNSWIndex& index, std::uint32_t node,
                                                 std::uint8_t level) {
  const std::optional<std::uint32_t> ep = index.entry_point();
  if (!ep.has_value()) {
    return make_error(HNSWError::internal("Entry point should exist after first insert"));
  }
  // Strictly lower, so on a tie the present entry point stays. Descents start at the entry point's
  // level; if a higher node were not made the entry point, its upper levels would not be used by
  // them.
  if (index.storage().level(*ep) < level) index.set_entry_point(node);
  return {};
}

namespace {

// Adds `node` to each selected neighbour's list at `level`. A list that would
// exceed m_for_level is re-selected around the neighbour's own vector; when
// `best_effort` is set, a failure there cuts the list to its capacity
// instead of ending the insert.
Result<void, HNSWError> add_back_links(HNSWIndex& index, std::uint32_t node, std::uint8_t level,
                                       std::span<const std::uint32_t> selected, bool best_effort) {
  // The lists are written one neighbour at a time, so an error return leaves the neighbours
  // handled so far already changed.
  NodeStorage& storage = index.storage();
  const std::size_t m_max = index.params().m_for_level(level);
  for (const std::uint32_t n : selected) {
    std::vector<std::uint32_t> list = copy_list(storage, n, level);
    // A neighbour that names the node already is left alone, which keeps ids unique within a list
    // when links are added a second time.
    if (std::find(list.begin(), list.end(), node) != list.end()) continue;
    list.push_back(node);
    // With a capacity of 32, a list of 31 ids grows to 32 and is written as it is; a full one
    // reaches 33 and has to be re-selected.
    if (list.size() <= m_max) {
      write_list(storage, n, level, list);
      continue;
    }
    if (!storage.is_sq8()) {
      // The record's own floats: nothing is written before the result is.
      const Selection selection = reselect_float_list(index, list, m_max, storage.vector(n),
                                                      nullptr, prior_kept(storage, n, level));
      write_selected_list(storage, n, level, selection.ids, selection.kept);
      continue;
    }
    // Starts out as the error, so a neighbour whose vector cannot be produced takes the same
    // failure branch below as a selection that fails.
    Result<std::vector<std::uint32_t>, HNSWError> pruned =
        make_error(HNSWError(HNSWError::VectorNotFound{n}));
    if (std::optional<std::vector<float>> v = storage.get_dequantized(n)) {
      pruned = select_neighbors_heuristic(index, list, m_max, *v);
    }
    if (!pruned) {
      if (!best_effort) return make_error(std::move(pruned).error());
      // The new node was appended last, so cutting a list that was exactly full drops the new node
      // again and leaves the neighbour's old links. The node still keeps its own link towards that
      // neighbour.
      list.resize(m_max);
      write_list(storage, n, level, list);
      continue;
    }
    write_list(storage, n, level, *pruned);
  }
  return {};
}

// Links a node whose vector and level are already stored, in two phases: a descent with a beam of
// one through the levels above the node's own, then a wide search on each level from the node's
// own down to 0. The entry point is read but not moved; that is left to the caller. `wrote_links`,
// when given, tells the caller whether a failure can still be rolled back.
Result<void, HNSWError> link_node(HNSWIndex& index, std::uint32_t node,
                                  std::span<const float> vector, std::uint8_t level,
                                  bool best_effort, bool* wrote_links) {
  const std::optional<std::uint32_t> ep = index.entry_point();
  if (!ep.has_value()) return make_error(HNSWError(HNSWError::EmptyIndex{}));
  const std::uint8_t ep_level = index.storage().level(*ep);
  std::vector<std::uint32_t> entries{*ep};
  // The counter is a signed int because the second loop must run through level 0 and stop at -1,
  // which an unsigned level could not reach. When the node's level is at or above the entry
  // point's, this descent does nothing.
  for (int l = ep_level; l > static_cast<int>(level); --l) {
    ASSIGN_OR_RETURN(const std::vector<LayerHit> nearest,
                     search_layer_for_construction(index, vector, entries, 1,
                                                   static_cast<std::uint8_t>(l)));
    entries = ids_of(nearest);
  }
  for (int l = level; l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    ASSIGN_OR_RETURN(const std::vector<LayerHit> candidates,
                     search_layer_for_construction(index, vector, entries,
                                                   index.params().ef_construction, lvl));
    ASSIGN_OR_RETURN(const std::vector<std::uint32_t> selected,
                     select_neighbors_heuristic_with_distances(index, candidates,
                                                               index.params().m_for_level(lvl)));
    // Set before the first write, not after it, so that a failure from here on is never mistaken
    // for one that left the lists untouched.
    if (wrote_links != nullptr) *wrote_links = true;
    write_list(index.storage(), node, lvl, selected);
    if (std::optional<HNSWError> fault = injected_fault(InsertStage::Linking)) {
      return make_error(std::move(*fault));
    }
    TRY(add_back_links(index, node, lvl, selected, best_effort));
    // The next level starts from all the candidates found, not just the selected neighbours, which
    // gives its search a wider set of starting points.
    entries = ids_of(candidates);
  }
  return {};
}

}  // namespace

// Replaces the node's list at one level and makes the selected neighbours link back. Nodes that
// were in the old list but not in the new one keep their links to this node. A failure in a
// neighbour's list ends the call with the earlier writes in place.
Result<void, HNSWError> reconcile_node_neighbors(HNSWIndex& index, std::uint32_t node,
                                                 std::uint8_t level,
                                                 std::span<const std::uint32_t> selected) {
  write_list(index.storage(), node, level, selected);
  return add_back_links(index, node, level, selected, /*best_effort=*/false);
}

// For a node that is already stored with its level. It neither moves the entry point nor rolls
// back: a caller adding a node higher than the entry point has to call `maybe_update_entry_point`
// afterwards.
Result<void, HNSWError> insert_into_graph(HNSWIndex& index, std::uint32_t node,
                                          std::span<const float> vector, std::uint8_t level) {
  return link_node(index, node, vector, level, /*best_effort=*/false, nullptr);
}

namespace {

// Undoes a node that no link names yet, so the node count, the SQ8 training
// buffer and the level sequence are as before the insert began.
class NodeRollBack {
 public:
  // Must be constructed before the node is created, since it records the generator state and node
  // count to return to.
  explicit NodeRollBack(HNSWIndex& index)
      : index_(index), rng_before_(index.rng_state()), len_before_(index.len()) {}

  // Undoes the node; answers the failure to report.
  InsertFailure undo(HNSWError error) const {
    // Nothing is removed when the failure came before the allocation. One node at most is taken
    // off, so no more than one may be added between construction and undo.
    if (index_.len() > len_before_) index_.storage().remove_last_node();
    // With the old state back, the next insert draws the level this one drew, and a failed insert
    // leaves no trace in the level sequence.
    index_.set_rng_state(rng_before_);
    return InsertFailure(std::move(error));
  }

  // Lets a function returning a node id hand back the undone failure in one expression.
  Result<std::uint32_t, InsertFailure> operator()(HNSWError error) const {
    return make_error(undo(std::move(error)));
  }

 private:
  HNSWIndex& index_;
  std::uint64_t rng_before_;
  std::size_t len_before_;
};

// Stores the vector and creates its node (id, level); any failure, an
// injected one included, is rolled back and returned.
Result<std::pair<std::uint32_t, std::uint8_t>, InsertFailure> create_node(
    HNSWIndex& index, std::span<const float> vector, const NodeRollBack& roll_back) {
  Result<std::pair<std::uint32_t, std::uint8_t>, HNSWError> created =
      store_and_create_node(index, vector);
  if (!created) return make_error(roll_back.undo(std::move(created).error()));
  // This stage falls after the node is complete and before any link, the last point at which
  // removing it is enough to undo the insert.
  if (std::optional<HNSWError> fault = injected_fault(InsertStage::NodeCreated)) {
    return make_error(roll_back.undo(std::move(*fault)));
  }
  return *created;
}

}  // namespace

// Validates, creates the node, links it and finally moves the entry point if the node is higher. A
// failure without a node id means that the graph is as it was before the call; one with an id
// means that the node remains and may be only partly linked.
Result<std::uint32_t, InsertFailure> insert(HNSWIndex& index, std::span<const float> vector) {
  TRY(validate_insert_vector(index, vector));
  if (std::optional<HNSWError> refusal = predict_store_failure(index.storage())) {
    return make_error(InsertFailure(std::move(*refusal)));
  }
  const NodeRollBack roll_back(index);
  ASSIGN_OR_RETURN(const auto created, create_node(index, vector, roll_back));
  const auto [node, level] = created;

  // The first node has nothing to link to. It becomes the entry point whatever its level, and
  // later inserts start from it.
  if (!index.entry_point().has_value()) {
    index.set_entry_point(node);
    return node;
  }
  bool wrote_links = false;
  const Result<void, HNSWError> linked =
      link_node(index, node, vector, level, /*best_effort=*/false, &wrote_links);
  if (!linked) {
    // The node may be removed only while no list was touched. Once neighbours name it, removing it
    // would leave links to an id that no longer exists, or that the next insert would reuse.
    if (!wrote_links) return roll_back(linked.error());
    return make_error(InsertFailure(linked.error(), node));
  }
  const Result<void, HNSWError> moved = maybe_update_entry_point(index, node, level);
  if (!moved) return make_error(InsertFailure(moved.error(), node));
  return node;
}

namespace {

// The Cosine norm the heuristic will read for the node once its record
// holds `vector`.
float pending_cosine_norm(const HNSWIndex& index, std::span<const float> vector) {
  if (index.distance_fn() != Metric::Cosine) return 0.0f;
  if (index.storage().keeps_cosine_norms()) return std::sqrt(distance::norm_squared(vector));
  return cosine_vector_norm(vector);
}

// One neighbour's list as `add_back_links` would leave it after linking
// the pending node at `level`; none when it names the node already.
Result<std::optional<InsertPlan::NeighborList>, HNSWError> plan_back_link(
    const HNSWIndex& index, const PendingNode& pending, std::uint8_t level, std::uint32_t n) {
  const NodeStorage& storage = index.storage();
  std::vector<std::uint32_t> list = copy_list(storage, n, level);
  if (std::find(list.begin(), list.end(), pending.id) != list.end()) {
    return std::optional<InsertPlan::NeighborList>();
  }
  list.push_back(pending.id);
  const std::size_t m_max = index.params().m_for_level(level);
  // The kept count is 0, meaning unknown, because appending involves no selection.
  if (list.size() <= m_max) return std::optional(InsertPlan::NeighborList{n, std::move(list), 0});
  // The new node has no record yet, so its vector and norm come from `pending`; reading the
  // storage at that id would run past the last node.
  Selection selection = reselect_float_list(index, list, m_max, storage.vector(n), &pending,
                                            prior_kept(storage, n, level), n);
  return std::optional(InsertPlan::NeighborList{n, std::move(selection.ids), selection.kept});
}

// Every back link of a plan, each list worked out by whichever thread claims
// it next and kept in its own place, so the lists come out in the order
// `insert` writes them however the work was shared.
class BackLinkWork final : public InsertPlanShare::Work {
 public:
  BackLinkWork(const HNSWIndex& index, const PendingNode& pending, const InsertPlan& plan)
      : index_(index), pending_(pending) {
    // Runs from the highest level down to 0, as `link_node` does. With three neighbours selected
    // on level 1 and 32 on level 0, places 0 to 2 belong to level 1 and places 3 to 34 to level 0.
    for (std::size_t level = plan.levels.size(); level-- > 0;) {
      for (const std::uint32_t n : plan.levels[level].selected) {
        links_.push_back({static_cast<std::uint8_t>(level), n});
      }
    }
    // Sized once before any thread starts: each thread then writes to its own element, and the
    // vector never reallocates under them.
    outcomes_.resize(links_.size());
  }

  bool work_next() override {
    // The atomic increment hands each index to exactly one thread, and relaxed order is enough for
    // that. It does not publish the outcomes to other threads, so `collect` must wait until the
    // helpers are done. The counter runs past the end once per final call of each thread, which is
    // harmless as it is only compared.
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= links_.size()) return false;
    // Kept for `collect`, which rethrows it where a plan made on one thread
    // would have thrown.
    try {
      outcomes_[i].list = plan_back_link(index_, pending_, links_[i].level, links_[i].neighbor);
    } catch (...) {
      outcomes_[i].failure = std::current_exception();
    }
    return true;
  }

  // After every list is worked: the plan's `neighbor_lists`, or the first
  // failure in write order.
  Result<void, HNSWError> collect(InsertPlan& plan) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      Outcome& outcome = outcomes_[i];
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      if (!outcome.list) return make_error(std::move(outcome.list).error());
      // An empty value means that the neighbour names the node already, so the plan carries no
      // list for it.
      if (outcome.list->has_value()) {
        plan.levels[links_[i].level].neighbor_lists.push_back(std::move(**outcome.list));
      }
    }
    return {};
  }

 private:
  struct Link {
    std::uint8_t level = 0;
    std::uint32_t neighbor = 0;
  };
  struct Outcome {
    Result<std::optional<InsertPlan::NeighborList>, HNSWError> list;
    std::exception_ptr failure;
  };

  const HNSWIndex& index_;
  // Held by reference, as is the index: both must outlive the work and stay unchanged while
  // threads work on it.
  const PendingNode& pending_;
  std::vector<Link> links_;
  std::vector<Outcome> outcomes_;
  std::atomic<std::size_t> next_{0};
};

// Fills every level's `neighbor_lists`, in the order `insert` writes them,
// on the calling thread and on whichever thread helps through `share`.
Result<void, HNSWError> plan_back_links(const HNSWIndex& index, const PendingNode& pending,
                                        InsertPlan& plan, InsertPlanShare* share) {
  BackLinkWork work(index, pending, plan);
  // Offered before the calling thread starts, so helpers can claim links alongside it. Without a
  // share, or without a helper, the loop below works through all the links itself.
  if (share != nullptr) share->offer(work);
  while (work.work_next()) {
  }
  // No helper touches the work once this returns.
  if (share != nullptr) share->close();
  return work.collect(plan);
}

// Marks a plan started, and closes it however `plan_insert` returns.
class PlanShareScope {
 public:
  explicit PlanShareScope(InsertPlanShare* share) : share_(share) {
    if (share_ != nullptr) share_->begin();
  }
  // Runs on the early returns too, such as a refused vector or a graph that cannot be planned for.
  // After a full plan this is the second close of the same share, so closing must be repeatable.
  ~PlanShareScope() {
    if (share_ != nullptr) share_->close();
  }
  PlanShareScope(const PlanShareScope&) = delete;
  PlanShareScope& operator=(const PlanShareScope&) = delete;

 private:
  InsertPlanShare* share_;
};

// The node count fixes the id, the generator state fixes the level, and the entry point fixes
// where the searches start. Another insert completed in the meantime raises the count, so the
// older plan no longer fits.
bool plan_fits(const HNSWIndex& index, const InsertPlan& plan) {
  return index.len() == plan.node && index.rng_state() == plan.rng_before &&
         index.entry_point() == plan.entry_before;
}

}  // namespace

// Works out everything `insert` would write while only reading the graph. An empty result is not
// an error: it means that this graph takes no plans and the vector has to go through `insert`. The
// graph must not change during the call.
Result<std::optional<InsertPlan>, HNSWError> plan_insert(const HNSWIndex& index,
                                                         std::span<const float> vector,
                                                         InsertPlanShare* share) {
  const PlanShareScope share_scope(share);
  TRY(validate_insert_vector(index, vector));
  const NodeStorage& storage = index.storage();
  // The planned lists are re-selected from stored floats, which rules out SQ8 graphs. The limit on
  // the node count keeps the cast of the next id to 32 bits from losing anything.
  if (storage.is_sq8() || storage.is_mmap() ||
      index.len() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<InsertPlan>();
  }
  InsertPlan plan;
  plan.node = static_cast<std::uint32_t>(index.len());
  plan.rng_before = index.rng_state();
  plan.entry_before = index.entry_point();
  // The level is drawn from a copy of the state, so the graph's generator stays put and applying
  // the plan draws the same level again.
  std::uint64_t state = plan.rng_before;
  plan.level = draw_level(state, index.params().ml, index.params().max_level);
  // For an empty graph the plan has no levels; `apply_insert_plan` makes the node the entry point
  // and returns before it would look at them.
  if (!plan.entry_before.has_value()) return std::optional<InsertPlan>(std::move(plan));

  // The searches below measure the vector against most nodes whose lists
  // the back links re-select; those lists read the distances from here.
  thread_local PendingDistances PLAN_DISTANCES;
  // Kept per thread so its storage can serve one plan after another. Helper threads must reach
  // this thread's table through the pointer in `pending`; naming the thread_local variable there
  // would give them their own.
  PendingDistances& measured = PLAN_DISTANCES;
  measured.start(index.len());
  const PendingNode pending{plan.node, vector, pending_cosine_norm(index, vector), &measured};
  std::vector<std::uint32_t> entries{*plan.entry_before};
  for (int l = storage.level(*plan.entry_before); l > static_cast<int>(plan.level); --l) {
    ASSIGN_OR_RETURN(const std::vector<LayerHit> nearest,
                     search_layer_for_construction_recording(index, vector, entries, 1,
                                                             static_cast<std::uint8_t>(l), measured));
    entries = ids_of(nearest);
  }
  // A level's search reads only that level's lists, which the levels above
  // it never change: searching every level before any link is written finds
  // what `insert` finds between its writes.
  plan.levels.resize(std::size_t{plan.level} + 1);
  for (int l = plan.level; l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    ASSIGN_OR_RETURN(const std::vector<LayerHit> candidates,
                     search_layer_for_construction_recording(
                         index, vector, entries, index.params().ef_construction, lvl, measured));
    ASSIGN_OR_RETURN(plan.levels[lvl].selected,
                     select_neighbors_heuristic_with_distances(index, candidates,
                                                               index.params().m_for_level(lvl)));
    entries = ids_of(candidates);
  }
  TRY(plan_back_links(index, pending, plan, share));
  return std::optional<InsertPlan>(std::move(plan));
}

// Writes a plan's lists without searching again. `vector` must be the one the plan was made from,
// since the lists are taken from the plan as they are. A plan that no longer fits is dropped and
// the vector goes through a full `insert`, so the caller need not retry.
Result<std::uint32_t, InsertFailure> apply_insert_plan(HNSWIndex& index,
                                                       std::span<const float> vector,
                                                       const InsertPlan& plan) {
  if (!plan_fits(index, plan)) return insert(index, vector);
  TRY(validate_insert_vector(index, vector));
  const NodeRollBack roll_back(index);
  ASSIGN_OR_RETURN(const auto created, create_node(index, vector, roll_back));
  const auto [node, level] = created;
  // With an unchanged count and generator state, the same id and level come out again. The check
  // stands before the first list is written, so a mismatch can still be rolled back.
  if (node != plan.node || level != plan.level) {
    return roll_back(HNSWError::internal("Insert plan does not match the node it was made for"));
  }

  if (!index.entry_point().has_value()) {
    index.set_entry_point(node);
    return node;
  }
  NodeStorage& storage = index.storage();
  for (int l = level; l >= 0; --l) {
    const auto lvl = static_cast<std::uint8_t>(l);
    const InsertPlan::LevelLinks& links = plan.levels[lvl];
    // The same order as in `link_node`: the node's own list, then those of its neighbours, level
    // by level downwards.
    write_list(storage, node, lvl, links.selected);
    if (std::optional<HNSWError> fault = injected_fault(InsertStage::Linking)) {
      return make_error(InsertFailure(std::move(*fault), node));
    }
    for (const InsertPlan::NeighborList& list : links.neighbor_lists) {
      write_selected_list(storage, list.node, lvl, list.ids, list.kept);
    }
  }
  const Result<void, HNSWError> moved = maybe_update_entry_point(index, node, level);
  if (!moved) return make_error(InsertFailure(moved.error(), node));
  return node;
}

// Works in stages: all vectors are validated, all nodes are created, each node is linked, and the
// entry point is moved last. One bad vector therefore refuses the whole batch before the graph is
// touched. The ids are returned in input order.
Result<std::vector<std::uint32_t>, HNSWError> batch_insert(
    HNSWIndex& index, std::span<const std::vector<float>> vectors) {
  if (vectors.empty()) return std::vector<std::uint32_t>{};

  // Validation on the pool. Every task skips what lies beyond the earliest
  // failure seen so far, so the error reported is the first in input order.
  {
    // The number of vectors stands for "none failed".
    std::atomic<std::size_t> first_bad{vectors.size()};
    TaskFence fence;
    fence.publish();
    // Isolation keeps this thread, while it waits for the loop, from picking up unrelated tasks of
    // the pool.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vectors.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          const TaskFenceScope scope(fence);
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            if (i >= first_bad.load(std::memory_order_relaxed)) return;
                            if (validate_insert_vector(index, vectors[i])) continue;
                            std::size_t seen = first_bad.load(std::memory_order_relaxed);
                            // Lowers first_bad to i unless it is already lower; a failed exchange
                            // reloads `seen`. If 700 is recorded first, a task failing at 40
                            // replaces it; if 40 came first, 700 is not below it and nothing is
                            // written. The rest of the range can be skipped because its indexes
                            // are all larger.
                            while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                            }
                            return;
                          }
                        });
    });
    fence.collect();
    const std::size_t bad = first_bad.load();
    // Tasks record just the index, so the error itself is made by validating that vector once
    // more.
    if (bad < vectors.size()) return make_error(validate_insert_vector(index, vectors[bad]).error());
  }

  NodeStorage& storage = index.storage();
  std::vector<std::pair<std::uint32_t, std::uint8_t>> created;
  created.reserve(vectors.size());
  std::optional<std::pair<std::uint32_t, std::uint8_t>> highest;
  for (const std::vector<float>& v : vectors) {
    ASSIGN_OR_RETURN(const auto node_level, store_and_create_node(index, v));
    created.push_back(node_level);
    // In an empty graph the first node of the batch becomes the entry point, whatever its level,
    // so that the linking below has somewhere to start.
    if (!index.entry_point().has_value()) index.set_entry_point(node_level.first);
    // Strictly higher, so among nodes of equal level the earliest is remembered.
    if (!highest.has_value() || node_level.second > highest->second) highest = node_level;
  }

  std::vector<std::uint32_t> ids;
  ids.reserve(created.size());
  for (const auto& [node, level] : created) ids.push_back(node);
  // A single node in the whole graph is its own entry point and has no neighbour to link to.
  if (storage.len() == 1) return ids;

  for (const auto& [node, level] : created) {
    // The node is linked by the vector that the storage gives back, which in an SQ8 graph can
    // differ from the input floats. It is also a copy, independent of the records being written.
    std::optional<std::vector<float>> query = storage.get_dequantized(node);
    if (!query.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{node}));
    const std::optional<std::uint32_t> ep = index.entry_point();
    if (!ep.has_value()) return make_error(HNSWError(HNSWError::EmptyIndex{}));
    // The entry point cannot search for neighbours from itself. When it belongs to this batch, it
    // gets its links as back links from the nodes linked after it.
    if (*ep == node) continue;
    TRY(link_node(index, node, *query, level, /*best_effort=*/true, nullptr));
  }

  const std::uint32_t ep = *index.entry_point();
  // Moved only now, so all the nodes above were linked from one and the same entry point.
  if (storage.level(ep) < highest->second) index.set_entry_point(highest->first);
  return ids;
}

}  // namespace quorvex::hnsw
