/*
 * Runs delayed tasks one at a time until an exit status is set, over a Boost.Asio io_context or
 * over a map with a hand-moved clock. In the Asio queue, timers, the posted status and stop
 * signals are handlers of one io_context, so the thread inside `run` is the one that touches the
 * status. In both queues the first status stays and tasks still pending are not run.
 */
#include "daemon/main_queue.h"

#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velko::host::daemon {

struct AsioMainQueue::Impl {
  boost::asio::io_context io;
  std::optional<int> status;
  std::optional<boost::asio::signal_set> stop_signals;
};

AsioMainQueue::AsioMainQueue() : impl_(std::make_unique<Impl>()) {}
AsioMainQueue::~AsioMainQueue() = default;

void AsioMainQueue::after(std::chrono::milliseconds delay, Task task) {
  // The handler shares ownership of the timer, because destroying a steady_timer cancels its wait.
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io, delay);
  timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (ec || impl_->status) return;
    task();
  });
}

void AsioMainQueue::finish(int status) {
  boost::asio::post(impl_->io, [this, status] {
    if (!impl_->status) impl_->status = status;
    impl_->io.stop();
  });
}

void AsioMainQueue::finish_on_stop_signals() {
  if (impl_->stop_signals) return;
  impl_->stop_signals.emplace(impl_->io, SIGTERM, SIGINT);
  impl_->stop_signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });
}

int AsioMainQueue::run() {
  // Without the guard, io.run() would return whenever no timer is pending.
  auto guard = boost::asio::make_work_guard(impl_->io);
  while (!impl_->status) {
    impl_->io.run();
    if (!impl_->status) impl_->io.restart();
  }
  return *impl_->status;
}

void ManualQueue::after(std::chrono::milliseconds delay, Task task) {
  tasks_.emplace(std::make_pair(now_ + delay, seq_++), std::move(task));
}

void ManualQueue::finish(int status) {
  if (!status_) status_ = status;
}

void ManualQueue::advance(std::chrono::milliseconds d) {
  auto until = now_ + d;
  while (!status_ && !tasks_.empty() && tasks_.begin()->first.first <= until) {
    auto it = tasks_.begin();
    now_ = it->first.first;
    // Moved out and erased first, since the task may queue more. One that re-arms every 10 ms runs
    // at 10 and 20 within advance(25).
    Task task = std::move(it->second);
    tasks_.erase(it);
    task();
  }
  if (!status_) now_ = until;
}

std::optional<std::chrono::milliseconds> ManualQueue::next_due() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

}  // namespace velko::host::daemon
