#include "tessary/src/indexer/index_writer.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tessary/common/channel.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/indexing_worker.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/indexer/stamper.h"
#include "tessary/src/indexer/term_deletion.h"
#include "tessary/src/indexer/writer_status.h"
#include "tessary/src/query/term_query.h"

namespace tessary::indexer {
namespace {

constexpr const char* WRITER_KILLED_TEXT =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";

TessaryError error_in_index_worker_thread(const std::string& context) {
  return TessaryError::error_in_thread(
      context + ". A worker thread encountered an error (io::Error most likely) or panicked.");
}

}  // namespace

// A thread that runs one worker body after another: a commit hands the new
// generation's workers to the threads of the old one instead of starting
// threads of its own, which a commit of a few documents would otherwise
// spend most of its time on.
class WorkerThread {
 public:
  // Starts the thread through `spawner`, which may throw `std::system_error`.
  static std::shared_ptr<WorkerThread> start(const ThreadPool::ThreadSpawner& spawner) {
    auto runner = std::make_shared<WorkerThread>();
    runner->thread_ = spawner([raw = runner.get()] { raw->run(); });
    return runner;
  }
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Waits for the body it runs, if any, and joins the thread.
  ~WorkerThread() { stop(); }

  // Precondition: the thread is idle (started, or its last body joined).
  void hand(std::function<void()> body, const std::string& name) {
    // The system keeps 15 bytes of a name, which every worker's name shares;
    // renaming the thread to the same bytes at every commit is a system
    // call for nothing.
    const std::string_view kept = std::string_view(name).substr(0, THREAD_NAME_BYTES);
    if (kept != named_) {
      set_thread_name(thread_, name);
      named_ = kept;
    }
    const std::lock_guard lock(mutex_);
    body_ = std::move(body);
    finished_ = false;
    changed_.notify_all();
  }

  // Waits until the body last handed has returned.
  void wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
  }

  // Ends the thread once it is idle and joins it.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return body_ != nullptr || stopping_; });
      if (body_ == nullptr) return;
      {
        // Released, with what it holds, before the body counts as finished.
        std::function<void()> body = std::move(body_);
        body_ = nullptr;
        lock.unlock();
        body();
      }
      lock.lock();
      finished_ = true;
      changed_.notify_all();
    }
  }

  static constexpr std::size_t THREAD_NAME_BYTES = 15;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> body_;
  bool finished_ = true;
  bool stopping_ = false;
  std::thread thread_;
  // The name last given to the thread, as the system keeps it.
  std::string named_;
};

struct IndexWriter::State {
  // One started worker: its full name, the thread that runs it, and where
  // its body leaves its result (read only after the join).
  struct WorkerHandle {
    std::string name;
    std::shared_ptr<WorkerThread> runner;
    std::shared_ptr<std::optional<TessaryResult<void>>> result;
  };

  ~State() {
    for (const std::shared_ptr<WorkerThread>& runner : idle_runners) runner->stop();
  }

  // Waits for the worker's body to end and keeps its thread for the next
  // worker.
  TessaryResult<void> join(WorkerHandle& handle) {
    handle.runner->wait_finished();
    idle_runners.push_back(std::move(handle.runner));
    if (handle.result->has_value()) return std::move(**handle.result);
    return quorvex::make_error(TessaryError::error_in_thread("An indexing worker ended without a result."));
  }

  State(DirectoryLock lock, Index index_, IndexWriterOptions options_, Receiver<OperationBatch> receiver,
        Sender<OperationBatch> sender, SegmentUpdater updater, DeleteQueue queue, Stamper stamper_,
        Opstamp committed, ThreadPool::ThreadSpawner spawner_)
      : directory_lock(std::move(lock)),
        index(std::move(index_)),
        options(options_),
        index_writer_status(std::move(receiver)),
        operation_sender(std::move(sender)),
        segment_updater(std::move(updater)),
        delete_queue(std::move(queue)),
        stamper(std::move(stamper_)),
        committed_opstamp(committed),
        spawner(std::move(spawner_)) {}

  std::optional<DirectoryLock> directory_lock;
  Index index;
  IndexWriterOptions options;
  std::vector<WorkerHandle> workers_join_handle;
  // Threads whose worker has been joined, waiting for the next one.
  std::vector<std::shared_ptr<WorkerThread>> idle_runners;
  IndexWriterStatus index_writer_status;
  Sender<OperationBatch> operation_sender;
  SegmentUpdater segment_updater;
  // Names the next worker; never reset.
  std::size_t worker_id = 0;
  DeleteQueue delete_queue;
  Stamper stamper;
  std::shared_ptr<document::CompactDocPool> document_pool = std::make_shared<document::CompactDocPool>();
  Opstamp committed_opstamp;
  ThreadPool::ThreadSpawner spawner;

  // A new channel and an alive status around it; the old sending end goes,
  // so the old workers drain what is queued and end.
  void recreate_document_channel() {
    auto [sender, receiver] = make_channel<OperationBatch>(PIPELINE_MAX_SIZE_IN_DOCS);
    operation_sender = std::move(sender);
    index_writer_status = IndexWriterStatus(std::move(receiver));
  }

  // Ends the workers' stream once they have consumed what is queued.
  void drop_sender() { operation_sender = make_channel<OperationBatch>(1).first; }
};

TessaryResult<IndexWriter> IndexWriter::create(Index index, IndexWriterOptions options, DirectoryLock directory_lock,
                                               ThreadPool::ThreadSpawner spawner) {
  if (options.memory_budget_per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    return quorvex::make_error(TessaryError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread needs to be at least {}.", MEMORY_BUDGET_NUM_BYTES_MIN)));
  }
  if (options.memory_budget_per_thread > MEMORY_BUDGET_NUM_BYTES_MAX) {
    return quorvex::make_error(TessaryError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", MEMORY_BUDGET_NUM_BYTES_MAX)));
  }
  // Without a worker every addition would wait forever on a full channel.
  if (options.num_worker_threads == 0) {
    return quorvex::make_error(TessaryError::invalid_argument("The number of indexing threads must be at least 1."));
  }
  auto [sender, receiver] = make_channel<OperationBatch>(PIPELINE_MAX_SIZE_IN_DOCS);
  DeleteQueue delete_queue;
  ASSIGN_OR_RETURN(const IndexMeta metas, index.load_metas());
  Stamper stamper(metas.opstamp);
  ASSIGN_OR_RETURN(SegmentUpdater segment_updater, SegmentUpdater::create(index, stamper, delete_queue.cursor()));
  IndexWriter writer(std::make_unique<State>(std::move(directory_lock), std::move(index), options,
                                             std::move(receiver), std::move(sender), std::move(segment_updater),
                                             std::move(delete_queue), std::move(stamper), metas.opstamp,
                                             std::move(spawner)));
  // On failure the half-built writer is destroyed: the workers already
  // started are joined and the lock is released.
  for (std::size_t i = 0; i < options.num_worker_threads; ++i) TRY(writer.add_indexing_worker());
  return writer;
}

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

IndexWriter::IndexWriter(IndexWriter&& other) noexcept = default;

IndexWriter& IndexWriter::operator=(IndexWriter&& other) noexcept {
  if (this != &other) {
    shut_down();
    state_ = std::move(other.state_);
  }
  return *this;
}

IndexWriter::~IndexWriter() { shut_down(); }

void IndexWriter::shut_down() noexcept {
  if (!state_) return;
  // Killed first: a worker that finishes a segment from here on drops it,
  // and no merge starts or registers anything.
  state_->segment_updater.kill();
  state_->drop_sender();
  for (State::WorkerHandle& handle : state_->workers_join_handle) (void)state_->join(handle);
  state_->workers_join_handle.clear();
  // Joins the updater thread and the merge threads before the lock goes.
  state_->segment_updater.shutdown();
  state_->directory_lock.reset();
  state_.reset();
}

TessaryResult<void> IndexWriter::add_indexing_worker() {
  std::optional<Receiver<OperationBatch>> receiver = state_->index_writer_status.operation_receiver();
  if (!receiver) return quorvex::make_error(TessaryError::error_in_thread(WRITER_KILLED_TEXT));
  // The body runs through a copyable std::function, so the move-only worker
  // is passed behind a shared pointer.
  auto worker = std::make_shared<std::optional<IndexingWorker>>(
      IndexingWorker{std::move(*receiver), state_->delete_queue.cursor(), state_->index_writer_status.create_bomb(),
                     state_->options.memory_budget_per_thread, state_->index, state_->segment_updater,
                     state_->document_pool});
  auto result = std::make_shared<std::optional<TessaryResult<void>>>();
  State::WorkerHandle handle{fmt::format("{}{}", WORKER_THREAD_NAME_PREFIX, state_->worker_id), nullptr, result};
  if (state_->idle_runners.empty()) {
    try {
      state_->idle_runners.push_back(WorkerThread::start(state_->spawner));
    } catch (const std::system_error& error) {
      return quorvex::make_error(TessaryError(IoError::from_os(error.code().value())));
    }
  }
  handle.runner = std::move(state_->idle_runners.back());
  state_->idle_runners.pop_back();
  handle.runner->hand(
      [worker, result]() {
        IndexingWorker taken = std::move(**worker);
        worker->reset();
        result->emplace(indexing_worker_body(std::move(taken)));
      },
      handle.name);
  ++state_->worker_id;
  state_->workers_join_handle.push_back(std::move(handle));
  return {};
}

TessaryResult<Opstamp> IndexWriter::add_document(document::CompactDoc document) const {
  const Opstamp opstamp = state_->stamper.stamp();
  OperationBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  // A killed generation refuses at once; a channel whose every reader is
  // gone refuses even while full instead of blocking.
  if (state_->index_writer_status.is_alive() && state_->operation_sender.send(std::move(batch))) return opstamp;
  return quorvex::make_error(error_in_index_worker_thread("An index writer was killed."));
}

Opstamp IndexWriter::delete_term(Term term) const {
  Schema schema = state_->index.schema();
  if (TermDeletion::applies_to(schema, term)) {
    // The term is queued as it is: compiling a weight per deletion would
    // cost more than applying it (see term_deletion.h).
    return state_->delete_queue.push_term_stamped(
        state_->stamper, std::make_shared<const TermDeletion>(std::move(term), std::move(schema)));
  }
  const query::TermQuery query(std::move(term), IndexRecordOption::Basic);
  auto stamped = delete_query(query);
  if (stamped) return *stamped;
  return state_->stamper.stamp();
}

TessaryResult<Opstamp> IndexWriter::delete_query(const query::Query& query) const {
  ASSIGN_OR_RETURN(std::unique_ptr<query::Weight> weight,
                   query.weight(query::EnableScoring::disabled_from_schema(state_->index.schema())));
  // Stamped under the queue's lock: a document stamped after this delete
  // can never be applied before the delete is queued.
  return state_->delete_queue.push_stamped(state_->stamper, std::shared_ptr<const query::Weight>(std::move(weight)));
}

TessaryResult<PreparedCommit> IndexWriter::prepare_commit(bool durable) {
  // Read by the workers as they finish their segments below.
  state_->segment_updater.set_commits_durably(durable);
  state_->recreate_document_channel();
  std::vector<State::WorkerHandle> former = std::exchange(state_->workers_join_handle, {});
  // Every former worker is joined, even after an error: one left running
  // would keep reading documents of a generation nobody commits.
  std::optional<TessaryError> first_error;
  for (State::WorkerHandle& handle : former) {
    TessaryResult<void> outcome = state_->join(handle);
    if (!outcome && !first_error) first_error = std::move(outcome).error();
  }
  // The new generation always gets its full count of workers, so that a
  // failed commit does not leave additions queued where nobody reads them.
  const std::size_t wanted = std::max(former.size(), state_->options.num_worker_threads);
  while (state_->workers_join_handle.size() < wanted) {
    TessaryResult<void> started = add_indexing_worker();
    if (!started) {
      // Additions now report the failure rather than waiting on workers
      // that do not exist; the next commit tries again.
      state_->index_writer_status.kill();
      if (!first_error) first_error = std::move(started).error();
      break;
    }
  }
  if (first_error) return quorvex::make_error(std::move(*first_error));
  const Opstamp commit_opstamp = state_->stamper.stamp();
  return PreparedCommit(*this, commit_opstamp, durable);
}

TessaryResult<Opstamp> IndexWriter::commit(bool durable) {
  ASSIGN_OR_RETURN(PreparedCommit prepared, prepare_commit(durable));
  return std::move(prepared).commit();
}

const Index& IndexWriter::index() const noexcept { return state_->index; }

const IndexWriterOptions& IndexWriter::options() const noexcept { return state_->options; }

Opstamp IndexWriter::committed_opstamp() const noexcept { return state_->committed_opstamp; }

std::vector<std::string> IndexWriter::worker_names() const {
  std::vector<std::string> names;
  for (const State::WorkerHandle& handle : state_->workers_join_handle) names.push_back(handle.name);
  return names;
}

const SegmentUpdater& IndexWriter::segment_updater() const noexcept { return state_->segment_updater; }

document::CompactDocPool& IndexWriter::document_pool() const noexcept { return *state_->document_pool; }

TessaryResult<Opstamp> PreparedCommit::commit() && { return std::move(*this).commit_future().wait(); }

FutureResult<Opstamp> PreparedCommit::commit_future() && {
  return index_writer_->state_->segment_updater.schedule_commit(opstamp_, std::move(payload_), durable_);
}

}  // namespace tessary::indexer
