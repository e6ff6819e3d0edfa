/*
 * Checks that the runtime's threads survive throwing jobs and that shutdown gives up on a job that
 * will not end in time. Promises order the steps between the test and the pool threads, so no
 * sleeps are needed.
 */
#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace velko::ffi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, AThrowingJobLeavesItsThreadServing) {
  auto rt = Runtime::start(1, 1);
  std::promise<void> after;
  asio::post(rt->blocking(), [] { throw std::runtime_error("job failed"); });
  asio::post(rt->blocking(), [&after] { after.set_value(); });  // same, only thread
  after.get_future().wait();
  std::promise<void> worker;
  // An int is thrown here, so handling only std::exception would not be enough.
  asio::post(rt->executor(), [] { throw 7; });
  asio::post(rt->executor(), [&worker] { worker.set_value(); });
  worker.get_future().wait();
  EXPECT_TRUE(rt->shutdown(2000ms));
}

TEST(Runtime, ShutdownLeavesAStillRunningJobToFinishOnItsOwn) {
  auto rt = Runtime::start(2, 2);
  // The promises are shared with the job, which keeps them alive for as long as it runs.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::weak_ptr<Runtime> weak = rt;
  asio::post(rt->blocking(), [released, started, finished] {
    started->set_value();
    released.wait();
    finished->set_value();
  });
  started->get_future().wait();
  EXPECT_FALSE(rt->shutdown(50ms));
  // Queued work is dropped, not run.
  std::atomic<bool> ran{false};
  asio::post(rt->blocking(), [&ran] { ran = true; });
  rt.reset();
  EXPECT_FALSE(weak.expired());  // the waiting thread keeps it
  // Released only after the checks above, which need the job to be still blocked.
  release->set_value();
  finished->get_future().wait();
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace velko::ffi
