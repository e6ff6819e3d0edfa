// The boundary's async runtime: one io_context run by the async workers
// (event loop, control-socket server and connections) and a second one run
// by the blocking pool (event handling, control-socket commands, the
// start-up inventory refresh).
//
// Every thread runs its io_context inside a loop that catches what escapes
// a handler: the exception is logged as "PANIC in agent" and the thread goes
// on, so one failing job never ends the daemon.
//
// Lifetime: the pool threads hold a shared reference to the runtime, so a
// job still running when `shutdown` gives up on it finishes later against
// live io_contexts; the last thread to end frees the runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velko::ffi {

// The async workers of the daemon.
inline constexpr size_t kAsyncWorkers = 2;
// Threads of the blocking pool: events are handled one at a time, so this
// leaves room for control-socket commands and the inventory refresh running
// beside event handling without making any of them wait for a thread.
inline constexpr size_t kBlockingThreads = 8;
// How long `shutdown` waits for blocking work still running.
inline constexpr std::chrono::milliseconds kShutdownGrace{2'000};

class Runtime {
 public:
  // Starts the threads. Throws std::system_error when a thread cannot be
  // created (nothing is left running then).
  static std::shared_ptr<Runtime> start(size_t async_workers = kAsyncWorkers,
                                        size_t blocking_threads = kBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return async_.get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Stops both io_contexts (queued work is dropped), joins the async
  // workers, then waits at most `grace` for jobs still running on the pool.
  // True when every pool thread ended in time; otherwise the remaining ones
  // are left to finish on their own. Called once.
  bool shutdown(std::chrono::milliseconds grace = kShutdownGrace);

 private:
  Runtime(size_t async_workers, size_t blocking_threads);
  static void run_guarded(boost::asio::io_context& ctx);

  // Declared so that the blocking context, whose jobs may still hold work
  // on the async one, is destroyed first.
  boost::asio::io_context async_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> async_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> blocking_work_;

  std::mutex mu_;
  std::condition_variable pool_done_;
  size_t pool_running_ = 0;  // guarded by mu_

  std::vector<std::thread> workers_;
  std::vector<std::thread> pool_;
};

}  // namespace velko::ffi
