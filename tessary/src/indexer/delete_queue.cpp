#include "tessary/src/indexer/delete_queue.h"

#include <mutex>
#include <utility>

#include "tessary/src/indexer/term_deletion.h"

namespace tessary::indexer {

DeleteOperation::DeleteOperation(Opstamp opstamp, std::shared_ptr<const TermDeletion> term)
    : opstamp(opstamp), term(term.get()) {
  target = std::move(term);
}

using delete_queue_detail::Block;
using delete_queue_detail::InnerDeleteQueue;

namespace {

// Moves the pending list into a new newest block. Null when nothing is
// pending.
std::shared_ptr<Block> flush(const std::shared_ptr<InnerDeleteQueue>& queue) {
  std::unique_lock lock(queue->mutex);
  if (queue->writer.empty()) return nullptr;
  std::vector<DeleteOperation> operations = std::move(queue->writer);
  queue->writer.clear();
  auto block = std::make_shared<Block>(std::move(operations), queue);
  queue->last_block = block;
  return block;
}

// The newest block, made empty when there is none (or none alive).
std::shared_ptr<Block> get_last_block(const std::shared_ptr<InnerDeleteQueue>& queue) {
  {
    std::shared_lock lock(queue->mutex);
    if (auto block = queue->last_block.lock()) return block;
  }
  std::unique_lock lock(queue->mutex);
  if (auto block = queue->last_block.lock()) return block;
  auto block = std::make_shared<Block>(std::vector<DeleteOperation>{}, queue);
  queue->last_block = block;
  return block;
}

// The following block when the link is closed; leaves the link empty.
std::shared_ptr<Block> take_closed(Block& block) {
  std::unique_lock lock(block.next.mutex);
  if (auto* closed = std::get_if<std::shared_ptr<Block>>(&block.next.next)) return std::move(*closed);
  return nullptr;
}

}  // namespace

namespace delete_queue_detail {

Block::~Block() {
  // Unlink the followers that only this chain holds before they die, so that
  // a long chain is freed in a loop. A follower whose link is closed is no
  // longer the queue's newest block, so no weak reference can revive it:
  // under its link lock, use_count 1 means the chain owns it alone. The
  // newest block (link still open) is left to ordinary release.
  std::shared_ptr<Block> follower = take_closed(*this);
  while (follower) {
    std::shared_ptr<Block> after;
    {
      std::unique_lock lock(follower->next.mutex);
      auto* closed = std::get_if<std::shared_ptr<Block>>(&follower->next.next);
      if (closed == nullptr || follower.use_count() != 1) break;
      after = std::move(*closed);
    }
    follower.reset();
    follower = std::move(after);
  }
}

std::shared_ptr<Block> Block::next_block() {
  {
    std::shared_lock lock(next.mutex);
    if (const auto* closed = std::get_if<std::shared_ptr<Block>>(&next.next)) return *closed;
  }
  std::unique_lock lock(next.mutex);
  if (const auto* closed = std::get_if<std::shared_ptr<Block>>(&next.next)) return *closed;
  const auto& queue = std::get<std::shared_ptr<InnerDeleteQueue>>(next.next);
  std::shared_ptr<Block> block = flush(queue);
  // Closing the link drops this block's hold on the queue.
  if (block) next.next = block;
  return block;
}

}  // namespace delete_queue_detail

DeleteQueue::DeleteQueue() : inner_(std::make_shared<InnerDeleteQueue>()) {}

void DeleteQueue::push(DeleteOperation operation) const {
  std::unique_lock lock(inner_->mutex);
  inner_->writer.push_back(std::move(operation));
}

Opstamp DeleteQueue::push_stamped(const Stamper& stamper, std::shared_ptr<const query::Weight> target) const {
  std::unique_lock lock(inner_->mutex);
  const Opstamp opstamp = stamper.stamp();
  inner_->writer.push_back(DeleteOperation{opstamp, std::move(target)});
  return opstamp;
}

Opstamp DeleteQueue::push_term_stamped(const Stamper& stamper, std::shared_ptr<const TermDeletion> term) const {
  std::unique_lock lock(inner_->mutex);
  const Opstamp opstamp = stamper.stamp();
  inner_->writer.emplace_back(opstamp, std::move(term));
  return opstamp;
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<Block> block = get_last_block(inner_);
  const std::size_t pos = block->operations.size();
  return DeleteCursor(std::move(block), pos);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations.size()) return true;
  std::shared_ptr<Block> next = block_->next_block();
  if (!next) return false;
  block_ = std::move(next);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[pos_];
}

std::span<const DeleteOperation> DeleteCursor::current_run() {
  if (!load_block_if_required()) return {};
  return std::span<const DeleteOperation>(block_->operations).subspan(pos_);
}

void DeleteCursor::advance() {
  if (load_block_if_required()) ++pos_;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (is_behind_opstamp(target)) advance();
}

bool DeleteCursor::is_behind_opstamp(Opstamp target) {
  const DeleteOperation* operation = get();
  return operation != nullptr && operation->opstamp < target;
}

}  // namespace tessary::indexer
