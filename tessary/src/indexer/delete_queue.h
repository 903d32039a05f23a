// The queue of pending deletions and the cursors that walk it.
//
// A deletion is a compiled unscored query, or a term queued as it is, with
// the opstamp it was issued at. Deletions are applied late, segment by
// segment (delete_application.h), so every segment and every indexing
// worker keeps a `DeleteCursor` and walks the one shared list at its own
// pace.
//
// The list is a chain of immutable blocks. Pushed operations first collect
// in the queue's pending list; a cursor that has read the whole newest block
// moves the pending list into a new block ("flush") and links it behind the
// old one. A new cursor starts at the end of the newest block and therefore
// sees every operation pushed but not yet flushed, and every later one. The
// queue holds its newest block only weakly; each block holds the next, and
// cursors hold the block they stand in, so blocks that every cursor has left
// are freed (a long chain is freed in a loop, never by recursive release).
//
// Thread safety: `push`, `push_stamped`, `push_term_stamped` and `cursor`
// may be called from any thread. The queue's pending list and newest-block
// reference sit behind a reader-writer lock (`cursor` takes only its read
// side when the newest block exists); each block's link to the next has its
// own reader-writer lock; a block's operations never change once it exists
// and are read without locks. A cursor belongs to one thread at a time; copies are
// independent and may go to other threads.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/src/index/segment_id.h"
#include "tessary/src/indexer/stamper.h"

namespace tessary::query {
class Weight;
}

namespace tessary::indexer {

class TermDeletion;

struct DeleteOperation {
  DeleteOperation() = default;
  DeleteOperation(Opstamp opstamp, std::shared_ptr<const query::Weight> target)
      : opstamp(opstamp), target(std::move(target)) {}
  // A deletion of one term (term_deletion.h), which segments apply without
  // running it as a query.
  DeleteOperation(Opstamp opstamp, std::shared_ptr<const TermDeletion> term);

  Opstamp opstamp = 0;
  // The delete query compiled without scoring; shared by every cursor.
  std::shared_ptr<const query::Weight> target;
  // The same object as `target` when that is a term deletion, else null.
  const TermDeletion* term = nullptr;
};

namespace delete_queue_detail {
struct InnerDeleteQueue;
struct Block;
}  // namespace delete_queue_detail

class DeleteCursor;

class DeleteQueue {
 public:
  // An empty queue: nothing pending, no block.
  DeleteQueue();

  // Appends `operation` to the pending list.
  void push(DeleteOperation operation) const;
  // Takes the operation's opstamp from `stamper` while holding the queue's
  // write lock and appends it, so that the queue's order is the opstamp
  // order of everything pushed this way. Returns the opstamp.
  Opstamp push_stamped(const Stamper& stamper, std::shared_ptr<const query::Weight> target) const;
  // The same for a term deletion.
  Opstamp push_term_stamped(const Stamper& stamper, std::shared_ptr<const TermDeletion> term) const;

  // A cursor after every flushed operation and before every pending one.
  [[nodiscard]] DeleteCursor cursor() const;

 private:
  std::shared_ptr<delete_queue_detail::InnerDeleteQueue> inner_;
};

class DeleteCursor {
 public:
  // True when an operation stands at the cursor, after following (and, at
  // the end of the chain, making) the next block when this one is read.
  bool load_block_if_required();
  // The operation at the cursor, or null. Valid until the cursor moves.
  [[nodiscard]] const DeleteOperation* get();
  // The operations from the cursor to the end of its block, after loading
  // the next block as `get` does; empty when none stands at the cursor.
  // Valid until the cursor moves.
  [[nodiscard]] std::span<const DeleteOperation> current_run();
  // Moves past the current operation, if there is one.
  void advance();
  // Moves past the first `n` operations of `current_run()` (n at most its
  // length).
  void advance_in_run(std::size_t n) noexcept { pos_ += n; }
  // Advances while the operation at the cursor is older than `target`.
  void skip_to(Opstamp target);
  // An operation stands at the cursor and its opstamp is below `target`.
  [[nodiscard]] bool is_behind_opstamp(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<delete_queue_detail::Block> block, std::size_t pos)
      : block_(std::move(block)), pos_(pos) {}

  std::shared_ptr<delete_queue_detail::Block> block_;
  std::size_t pos_ = 0;
};

namespace delete_queue_detail {

struct InnerDeleteQueue {
  std::shared_mutex mutex;
  std::vector<DeleteOperation> writer;
  std::weak_ptr<Block> last_block;
};

// The link after a block: the queue itself while the block is the newest
// (its followers are still pending there), then the block that follows.
struct NextBlock {
  mutable std::shared_mutex mutex;
  std::variant<std::shared_ptr<InnerDeleteQueue>, std::shared_ptr<Block>> next;
};

struct Block {
  Block(std::vector<DeleteOperation> operations, std::shared_ptr<InnerDeleteQueue> queue)
      : operations(std::move(operations)) {
    next.next = std::move(queue);
  }
  // Frees the blocks behind this one that nothing else holds, in a loop.
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // The following block, flushing the queue's pending list into a new one
  // when this block is the newest. Null when nothing follows yet.
  std::shared_ptr<Block> next_block();

  const std::vector<DeleteOperation> operations;
  NextBlock next;
};

}  // namespace delete_queue_detail

}  // namespace tessary::indexer
