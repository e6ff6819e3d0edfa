#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <regex>

#include "agent_fixture.h"

namespace velko::core::agent::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const util::DateTime kTs = util::DateTime::from_unix(1'767'000'000);

// Runs `io` in short bounded slices until `done` or `limit` has passed.
template <typename Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

TEST(EventLoop, CsrutilDisableReachesStoreOutboxAndBus) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  asio::io_context io;
  asio::thread_pool pool(1);
  auto alerts_rx = f.bus.alerts();
  asio::co_spawn(io, Agent::run_from(f.agent, f.agent->subscribe(), pool.get_executor()), asio::detached);
  io.poll();  // the loop now waits for an event
  f.bus.publish_event(csrutil_disable(kTs));

  std::optional<events::Alert> got;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        if (auto r = alerts_rx.try_recv()) {
          if (auto* a = std::get_if<Shared<events::Alert>>(&*r)) got = **a;
        }
        return got.has_value();
      },
      30s));
  EXPECT_EQ(got->verdict.rule_id, "3603f18a-ec15-43a1-9af2-d196c8a7fec6");
  EXPECT_EQ(f.stored_alerts(), 1u);
  EXPECT_EQ(f.outbox_rows(), 1u);
  // Nothing further arrives for one event.
  io.restart();
  io.poll();
  EXPECT_FALSE(alerts_rx.try_recv().has_value());
}

TEST(EventLoop, EndsWhenTheChannelCloses) {
  AgentFixture f;
  asio::io_context io;
  bool ended = false;
  {
    auto other = Bus::make_default();
    asio::co_spawn(io, Agent::run_from(f.agent, other.events(), io.get_executor()),
                   [&](std::exception_ptr) { ended = true; });
    io.poll();
    EXPECT_FALSE(ended);
  }  // the last handle of `other` goes: its channels close
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(ended);
}

TEST(EventLoop, HeldUpHandlerLogsTheLagWithItsCount) {
  LogCapture log;
  AgentFixture f;
  asio::io_context io;
  asio::io_context blocking;  // the blocking pool, held up until it is run
  asio::co_spawn(io, Agent::run_from(f.agent, f.agent->subscribe(), blocking.get_executor()), asio::detached);
  io.poll();
  events::ProcessInfo ls = signed_process("/bin/ls", 600, {"ls", "/tmp"});
  f.bus.publish_event(exec_of(ls, kTs));
  io.poll();  // the first event's job waits on the held pool
  for (int i = 0; i < 6000; ++i) f.bus.publish_event(exec_of(ls, kTs));

  // Let both run until the loop has caught up with the channel.
  for (int i = 0; i < 20'000 && log.text().find("lagged") == std::string::npos; ++i) {
    blocking.restart();
    blocking.poll();
    io.restart();
    io.poll();
  }
  const std::string text = log.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("warning event bus lagged; some events skipped dropped=(\\d+)")))
      << text.substr(0, 2000);
  EXPECT_GT(std::stoull(m[1]), 0u);
}

}  // namespace
}  // namespace velko::core::agent::test
