// The backend's commands and the update triggers: what each command does
// to the agent and which records it leaves.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>

#include "../agent/agent_fixture.h"
#include "transport/commands.h"
#include "transport/updates.h"
#include "util/json.h"

namespace velko::core::transport {
namespace {

using namespace std::chrono_literals;
using agent::test::AgentFixture;
using agent::test::LogCapture;
using util::Json;

// Text that does not parse is recorded as a failure, and the test goes on with a default Json
// value.
Json args_of(const char* text) {
  auto j = util::parse_strict(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? j.value() : Json();
}

// Lines of the log that are not the fixture's own start-up.
std::string records(const LogCapture& logs) { return logs.text(); }

// The rows cover missing fields, wrong types and unknown names. Command and profile names are
// matched by case, so "Scan" and "Balanced" are refused.
TEST(BackendCommands, ArgumentsThatDoNotFitDoNothingAndLogNothing) {
  struct Row {
    const char* name;
    const char* command;
    const char* args;
  };
  const Row rows[] = {
      {"set_odv without value", "set_odv", R"({"key":"banner_text"})"},
      {"set_odv with a number", "set_odv", R"({"key":"banner_text","value":5})"},
      {"org_info without name", "org_info", R"({})"},
      {"org_info with args not an object", "org_info", R"(["Acme"])"},
      {"apply_profile with capital letter", "apply_profile", R"({"profile":"Balanced"})"},
      {"apply_profile without profile", "apply_profile", "null"},
      {"unknown name", "reboot", "null"},
      {"name in another case", "Scan", "null"},
      {"empty name", "", "null"},
  };
  for (const Row& r : rows) {
    // A fresh agent for each row, so an effect left by one command cannot be blamed on the next.
    // The capture starts after the fixture, which keeps the start-up lines out of the empty-log
    // check.
    AgentFixture f;
    LogCapture logs;
    run_command(f.agent, r.command, args_of(r.args));
    EXPECT_EQ(records(logs), "") << r.name;
    auto org = f.state->config_get("org_name");
    // The same probes run for every row: the name would show an org_info that went through, the
    // progress a scan that started.
    EXPECT_TRUE(org.ok() && !org.value()) << r.name;
    EXPECT_FALSE(f.agent->scan_progress()) << r.name;
  }
}

TEST(BackendCommands, FailuresAreLoggedWithTheirFields) {
  struct Row {
    const char* name;
    const char* command;
    const char* args;
    // Searched for as a substring. Rows that stop at "error=" leave the parser's own wording open.
    const char* record;
  };
  const Row rows[] = {
      {"set_odv with a bad key", "set_odv", R"({"key":"Bad Key","value":"x"})",
       "error set_odv failed error=invalid policy: invalid ODV key: Bad Key key=Bad Key"},
      {"training_sync without args", "training_sync", "null", "warning training_sync without trainings — ignored"},
      {"training_sync with null", "training_sync", R"({"trainings":null})",
       "warning training_sync payload not understood — ignored error="},
      {"training item with a fraction", "training_sync",
       R"({"trainings":[{"id":"a","title":"t","url":"u","due_at":1.5}]})",
       "warning training_sync payload not understood — ignored error="},
      {"training item without url", "training_sync", R"({"trainings":[{"id":"a","title":"t","due_at":1}]})",
       "warning training_sync payload not understood — ignored error=missing field `url`"},
  };
  for (const Row& r : rows) {
    AgentFixture f;
    // One item is stored beforehand so that the size check means something: a list wrongly cleared
    // would give 0, a partly accepted one other contents.
    ASSERT_TRUE(f.agent->set_trainings({TrainingItem{"old", "Old", "https://x", 1}}).ok());
    LogCapture logs;
    run_command(f.agent, r.command, args_of(r.args));
    EXPECT_NE(records(logs).find(r.record), std::string::npos) << r.name << ": " << records(logs);
    // Nothing of an unreadable list is stored.
    EXPECT_EQ(f.agent->trainings().size(), 1u) << r.name;
  }
}

TEST(BackendCommands, TrainingListsReplaceTheStoredOneInOrder) {
  AgentFixture f;
  ASSERT_TRUE(f.agent->set_trainings({TrainingItem{"old", "Old", "https://x", 1}}).ok());
  // The first item is an object with an unknown field, which is ignored. The second is an array
  // whose values are taken by position: id, title, url, due_at. Both forms may stand in one list.
  run_command(f.agent, "training_sync",
              args_of(R"({"trainings":[{"id":"b","title":"B","url":"https://b","due_at":2,"extra":0},)"
                      R"(["a","A","https://a",1]]})"));
  // The order sent is kept, b before a, and the old item is gone: the list is replaced, not
  // merged.
  EXPECT_EQ(f.agent->trainings(), (std::vector<TrainingItem>{{"b", "B", "https://b", 2}, {"a", "A", "https://a", 1}}));
  // An empty list is a valid one and clears the store, unlike a missing or null "trainings", which
  // leaves it as it was.
  run_command(f.agent, "training_sync", args_of(R"({"trainings":[]})"));
  EXPECT_TRUE(f.agent->trainings().empty());
}

TEST(BackendCommands, OrgNameInventoryAndScan) {
  AgentFixture f;
  run_command(f.agent, "org_info", args_of(R"({"name":"Acme Corp"})"));
  auto org = f.state->config_get("org_name");
  ASSERT_TRUE(org.ok() && org.value());
  EXPECT_EQ(*org.value(), "Acme Corp");

  (void)f.agent->software_report().take();
  // The signal was taken just before, so if it is raised now, this command raised it.
  run_command(f.agent, "inventory", Json());
  EXPECT_TRUE(f.agent->software_report().is_raised());

  // One file the walk detects, so that its alert tells the test the walk
  // is over.
  const std::string home = f.dir.file("home");
  f.dir.write("home/eicar.com", agent::test::eicar_text());
  ASSERT_TRUE(f.state->config_set("home", home).ok());
  // Subscribed before the scan starts, so that an alert found early is not missed.
  auto alerts = f.bus.alerts();
  // A profile that is not text does not stop the scan, which runs as "quick". This differs from
  // org_info or set_odv, where arguments that do not fit mean that nothing happens.
  run_command(f.agent, "scan", args_of(R"({"profile":5})"));
  // Read straight after the command, so the scan has to be registered before run_command returns
  // and not later on its own thread.
  auto progress = f.agent->scan_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->profile, "quick");
  EXPECT_TRUE(alerts.recv_for(5s).has_value());
  // The scan's thread records its end before the fixture goes.
  EXPECT_TRUE(f.agent->end_background_scan(5s));
}

TEST(UpdateTriggers, ReportTheirOutcomeAndRespectTheRunInFlight) {
  AgentFixture f;
  boost::asio::thread_pool pool(2);
  BackendContext ctx;
  ctx.blocking = pool.get_executor();
  ctx.state_db = f.dir.file("state.db");
  // Fails before a request could be made, so the test needs no network. Its "offline" comes back
  // in the log as "content: offline".
  ctx.self_update.make_fetcher = [](const content::HttpSettings&) -> Result<std::unique_ptr<content::HttpFetcher>> {
    return Error::content("offline");
  };
  ctx.content.make_fetcher = ctx.self_update.make_fetcher;
  {
    LogCapture logs;
    dispatch_command(f.agent, "update_agent", Json(), ctx);
    dispatch_command(f.agent, "update_content", Json(), ctx);
    // Both updates run on the pool's threads. The log is complete only after this wait.
    pool.wait();
    EXPECT_NE(logs.text().find("warning update check failed error=content: offline"), std::string::npos);
    EXPECT_NE(logs.text().find("warning content update check failed error=content: offline"), std::string::npos);
  }
  // A thread pool that has been waited for runs no further work, so the second half needs a new
  // pool and its executor.
  boost::asio::thread_pool pool2(2);
  ctx.blocking = pool2.get_executor();
  {
    // Another run of each kind is working: no request, "up to date".
    LogCapture logs;
    // The test plays the other run by setting the flags itself. They are shared by the whole
    // process, so they are cleared after the wait, when no update reads them any more, and before
    // the checks.
    update::self_update_in_flight = true;
    content::content_check_in_flight = true;
    spawn_update(f.agent, ctx);
    spawn_content_update(f.agent, ctx);
    pool2.wait();
    update::self_update_in_flight = false;
    content::content_check_in_flight = false;
    EXPECT_NE(logs.text().find("debug agent up to date"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("debug content up to date"), std::string::npos) << logs.text();
    // The fetcher still fails whenever it is asked, so the absence of this text shows that neither
    // update got as far as asking.
    EXPECT_EQ(logs.text().find("check failed"), std::string::npos);
  }
}

TEST(UpdateTriggers, NoContentRootMeansNoContentRun) {
  AgentFixture f;
  // Built from the fixture's own parts, but with std::nullopt as the last argument, so this agent
  // has no content root.
  auto bare = agent::Agent::make(f.state, std::make_shared<const Policy>(Policy::make_default()), nullptr, nullptr,
                                 std::make_shared<const detect::sigma::RuleSet>(std::vector<detect::sigma::Rule>{}, 0),
                                 f.platform, f.bus, std::nullopt);
  boost::asio::thread_pool pool(1);
  BackendContext ctx;
  ctx.blocking = pool.get_executor();
  bool fetched = false;
  // Holds fetched by reference and would set it on a pool thread, so the flag may be read only
  // after pool.wait().
  ctx.content.make_fetcher = [&](const content::HttpSettings&) -> Result<std::unique_ptr<content::HttpFetcher>> {
    fetched = true;
    return Error::content("offline");
  };
  LogCapture logs;
  spawn_content_update(bare, ctx);
  pool.wait();
  EXPECT_FALSE(fetched);
  // Having no content root is not an error: the trigger ends without a warning and without "up to
  // date".
  EXPECT_EQ(logs.text(), "");
}

}  // namespace
}  // namespace velko::core::transport
