#include "runtime.h"

#include <exception>
#include <string>

#include "agent_log.h"

namespace velko::ffi {

namespace asio = boost::asio;

Runtime::Runtime(size_t async_workers, size_t /*blocking_threads*/)
    : async_(static_cast<int>(async_workers)),
      async_work_(asio::make_work_guard(async_)),
      blocking_work_(asio::make_work_guard(blocking_)) {}

void Runtime::run_guarded(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;  // stopped
    } catch (const std::exception& e) {
      log_panic(e.what());
    } catch (...) {
      log_panic("unknown exception");
    }
  }
}

std::shared_ptr<Runtime> Runtime::start(size_t async_workers, size_t blocking_threads) {
  std::shared_ptr<Runtime> rt(new Runtime(async_workers, blocking_threads));
  try {
    for (size_t i = 0; i < async_workers; ++i) {
      Runtime* self = rt.get();  // joined by shutdown before the runtime can go
      rt->workers_.emplace_back([self] { run_guarded(self->async_); });
    }
    for (size_t i = 0; i < blocking_threads; ++i) {
      {
        std::lock_guard lock(rt->mu_);
        ++rt->pool_running_;
      }
      try {
        rt->pool_.emplace_back([rt] {
          run_guarded(rt->blocking_);
          std::lock_guard lock(rt->mu_);
          --rt->pool_running_;
          rt->pool_done_.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(rt->mu_);
        --rt->pool_running_;
        throw;
      }
    }
  } catch (...) {
    rt->shutdown(kShutdownGrace);
    throw;
  }
  return rt;
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  async_work_.reset();
  blocking_work_.reset();
  async_.stop();
  blocking_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  bool all_ended;
  {
    std::unique_lock lock(mu_);
    all_ended = pool_done_.wait_for(lock, grace, [this] { return pool_running_ == 0; });
  }
  for (auto& t : pool_) {
    if (!t.joinable()) continue;
    if (all_ended) {
      t.join();
    } else {
      // It holds its own reference to the runtime and ends when its job does.
      t.detach();
    }
  }
  return all_ended;
}

Runtime::~Runtime() {
  // Reached after `shutdown`, possibly on the last pool thread itself; a
  // thread left joinable here was never started or shut down.
  async_.stop();
  blocking_.stop();
  for (auto* threads : {&workers_, &pool_}) {
    for (auto& t : *threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

}  // namespace velko::ffi
