#include "ipc/dispatch.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "company.h"
#include "ipc/blocking.h"
#include "ipc/permissions.h"
#include "util/datetime.h"
#include "util/text.h"
#include "util/uuid.h"

namespace velko::core::ipc {

namespace asio = boost::asio;

namespace {

Response ok(ResponseData d) { return Response::success(std::move(d)); }
Response fail(std::string_view text) { return Response::err(std::string(text)); }
Response fail(const Error& e) { return Response::err(e.text()); }

std::string join_text(std::string_view prefix, const TaskFailure& f) { return std::string(prefix) + f.what; }

template <typename T>
bool failed(const Joined<T>& j) {
  return j.index() == 1;
}
template <typename T>
T& value(Joined<T>& j) {
  return std::get<0>(j);
}
template <typename T>
const TaskFailure& failure(const Joined<T>& j) {
  return std::get<1>(j);
}

// `run_blocking` once one of the context's blocking slots is free; the slot
// is given back when the task has ended. `ctx` outlives the await (the
// caller holds it).
template <typename F>
asio::awaitable<Joined<std::invoke_result_t<F&>>> run_limited(DispatchContext& ctx, F& f) {
  co_await ctx.blocking_slots().acquire();
  struct Release {
    BlockingSlots& slots;
    ~Release() { slots.release(); }
  } release{ctx.blocking_slots()};
  co_return co_await run_blocking(ctx.blocking(), f);
}

// The second look at an attempted action: raises the verdict unless the
// action completed meanwhile and a recent Sigma alert covers it.
asio::awaitable<void> deferred_check(std::shared_ptr<DispatchContext> ctx, std::string tool, std::string summary,
                                     std::optional<std::string> session, std::string keyword,
                                     events::Verdict verdict) {
  struct Release {
    DeferredSlots& slots;
    ~Release() { slots.release(); }
  } release{ctx->deferred_slots()};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ctx->options().deferred_delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const auto& agent = ctx->agent();
  bool completed = agent->ai_action_completed(tool, summary, session);
  bool covered = completed && agent->sigma_covered(keyword);
  if (completed && covered) co_return;
  (void)agent->emit_ai_alert(std::move(verdict));
}

asio::awaitable<Response> agent_action(std::shared_ptr<DispatchContext> ctx, state::AiAction action) {
  action = cap_action(std::move(action));
  const auto now = util::DateTime::now_utc();
  const auto& agent = ctx->agent();
  auto ingested = agent->ingest_ai_action(action, now);
  if (auto deferred = agent->deferred_ai_verdict(action, now)) {
    if (ctx->deferred_slots().acquire()) {
      asio::co_spawn(ctx->blocking(),
                     deferred_check(ctx, action.tool, action.summary, action.session, deferred->second,
                                    std::move(deferred->first)),
                     asio::detached);
    } else {
      // Every slot is taken: rather than lose the check, raise its alert
      // now, as an action that never completes would.
      spdlog::warn("deferred AI check not scheduled; {} pending, alert raised at once",
                   ctx->deferred_slots().pending());
      (void)agent->emit_ai_alert(std::move(deferred->first));
    }
  }
  if (!ingested.ok()) co_return fail(ingested.error());
  co_return ok(data::Done{true});
}

// "software", "extensions", "startup": the stored list, refreshed on the
// blocking pool when asked or when nothing is stored yet.
asio::awaitable<Response> software(std::shared_ptr<DispatchContext> ctx, bool refresh) {
  auto agent = ctx->agent();
  auto stored = agent->software();
  if (!refresh && !stored.empty()) co_return ok(SoftwareData{std::move(stored)});
  auto fresh_job = [agent]() -> Result<data::Software> {
    VELKO_TRY(agent->refresh_software());
    return agent->software();
  };
  auto fresh = co_await run_limited(*ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("software scan failed: ", failure(fresh)));
  auto& list = value(fresh);
  if (!list.ok()) co_return fail(list.error());
  if (refresh) agent->request_software_report();
  co_return ok(SoftwareData{std::move(list).value()});
}

asio::awaitable<Response> extensions(std::shared_ptr<DispatchContext> ctx, bool refresh) {
  auto agent = ctx->agent();
  auto stored = agent->extensions();
  if (!refresh && !stored.empty()) co_return ok(ExtensionsData{std::move(stored)});
  auto fresh_job = [agent] {
    agent->refresh_extensions();
    return agent->extensions();
  };
  auto fresh = co_await run_limited(*ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("extension scan failed: ", failure(fresh)));
  co_return ok(ExtensionsData{std::move(value(fresh))});
}

asio::awaitable<Response> startup(std::shared_ptr<DispatchContext> ctx, bool refresh) {
  auto agent = ctx->agent();
  auto stored = agent->startup_items();
  if (!refresh && !stored.empty()) co_return ok(StartupData{std::move(stored)});
  auto fresh_job = [agent] {
    agent->refresh_startup();
    return agent->startup_items();
  };
  auto fresh = co_await run_limited(*ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("startup scan failed: ", failure(fresh)));
  co_return ok(StartupData{std::move(value(fresh))});
}

asio::awaitable<Response> enroll(std::shared_ptr<DispatchContext> ctx, req::Enroll r) {
  if (!company::token_ok(r.token)) co_return fail(company::failure_text(company::Failure::Rejected));
  std::optional<std::string> owner;
  if (r.owner) {
    std::string kept = clamp(*r.owner, kOwnerChars);
    if (!util::trim_white_space(kept).empty()) owner = std::move(kept);
  }
  company::Outcome outcome = co_await ctx->agent()->enroll(std::move(r.token), std::move(owner));
  if (outcome) co_return fail(company::failure_text(*outcome));
  co_return ok(data::Done{true});
}

Response cis_reply(const Joined<Result<data::Cis>>& j, std::string_view join_prefix) {
  if (failed(j)) return fail(join_text(join_prefix, failure(j)));
  const auto& report = std::get<0>(j);
  if (!report.ok()) return fail(report.error());
  return ok(*report);
}

asio::awaitable<Response> run(std::shared_ptr<DispatchContext> ctx, std::optional<uint32_t> peer_uid,
                              Request request) {
  const bool root = peer_uid && *peer_uid == 0;
  auto agent = ctx->agent();
  const auto& home = ctx->home();

  if (std::holds_alternative<req::Ping>(request)) co_return ok(data::Pong{true});
  if (std::holds_alternative<req::Status>(request)) co_return ok(agent->status());
  if (auto* r = std::get_if<req::Alerts>(&request)) {
    auto alerts = agent->recent_alerts(r->limit.value_or(kDefaultAlertLimit));
    if (!alerts.ok()) co_return fail(alerts.error());
    co_return ok(AlertsData{std::move(alerts).value()});
  }
  if (auto* r = std::get_if<req::Scan>(&request)) {
    if (auto refused = scan_allowed(*ctx, peer_uid)) co_return fail(*refused);
    auto report_job = [agent, profile = r->profile, home] { return agent->scan_profile(profile, home); };
    auto report = co_await run_limited(*ctx, report_job);
    if (failed(report)) co_return fail(join_text("scan task failed: ", failure(report)));
    auto& rep = value(report);
    if (!rep.ok()) co_return fail(rep.error());
    co_return ok(*rep);
  }
  if (auto* r = std::get_if<req::ScanStart>(&request)) {
    if (auto refused = scan_allowed(*ctx, peer_uid)) co_return fail(*refused);
    if (!agent->scan_start(r->profile, home)) co_return fail(kScanRunningRefusal);
    if (!root) (void)agent->record_usage("mac.scan_started", r->profile, "", "", 0, ctx->now());
    co_return ok(data::Done{true});
  }
  if (std::holds_alternative<req::ScanProgress>(request)) co_return ok(agent->scan_progress());
  if (std::holds_alternative<req::FirstLook>(request)) {
    auto look_job = [agent] { return agent->first_look(); };
    auto look = co_await run_limited(*ctx, look_job);
    if (failed(look)) co_return fail(failure(look).what);
    co_return ok(std::move(value(look)));
  }
  if (std::holds_alternative<req::QuarantineList>(request)) {
    auto entries = agent->quarantine_list(kQuarantineListLimit);
    if (!entries.ok()) co_return fail(entries.error());
    co_return ok(QuarantineData{std::move(entries).value()});
  }
  if (auto* r = std::get_if<req::QuarantineRestore>(&request)) {
    auto id = util::Uuid::parse(r->id);
    if (!id) co_return fail(kInvalidIdError);
    if (auto st = agent->quarantine_restore(*id); !st.ok()) co_return fail(st.error());
    co_return ok(data::Done{true});
  }
  if (auto* r = std::get_if<req::QuarantineDelete>(&request)) {
    auto id = util::Uuid::parse(r->id);
    if (!id) co_return fail(kInvalidIdError);
    if (auto st = agent->quarantine_delete(*id); !st.ok()) co_return fail(st.error());
    co_return ok(data::Done{true});
  }
  if (std::holds_alternative<req::Update>(request)) {
    // Only one self-update runs in the process: a second check finds the
    // process-wide flag taken and reports nothing installed at once.
    auto installed_job = [agent] { return agent->self_update(); };
    auto installed = co_await run_limited(*ctx, installed_job);
    if (failed(installed)) co_return fail(failure(installed).what);
    auto& result = value(installed);
    if (!result.ok()) co_return fail(result.error());
    if (!*result) co_return ok(data::Update{false, std::string(kOwnVersion)});
    co_return ok(data::Update{true, **result});
  }
  if (std::holds_alternative<req::Unenroll>(request)) {
    auto notified = co_await agent->unenroll();
    if (!notified.ok()) co_return fail(notified.error());
    co_return ok(data::Unenroll{*notified});
  }
  if (std::holds_alternative<req::Unisolate>(request)) {
    auto lifted_job = [agent]() -> Result<bool> {
      VELKO_TRY(agent->set_isolation(true));
      spdlog::warn("host isolation lifted locally by root via the control socket");
      return agent->is_isolated();
    };
    auto lifted = co_await run_limited(*ctx, lifted_job);
    if (failed(lifted)) co_return fail(join_text("unisolate task failed: ", failure(lifted)));
    auto& isolated = value(lifted);
    if (!isolated.ok()) co_return fail(isolated.error());
    co_return ok(data::Unisolate{*isolated});
  }
  if (std::holds_alternative<req::CisStatus>(request)) {
    auto summary = agent->cis_summary();
    if (!summary.ok()) co_return fail(summary.error());
    co_return ok(*summary);
  }
  if (std::holds_alternative<req::CisAudit>(request)) {
    auto report_job = [agent] { return agent->cis_audit(); };
    auto report = co_await run_limited(*ctx, report_job);
    co_return cis_reply(report, "audit task failed: ");
  }
  if (auto* r = std::get_if<req::CisApply>(&request)) {
    auto profile = parse_profile_text(r->profile);
    if (!profile) co_return fail(kProfileError);
    auto report_job = [agent, p = *profile] { return agent->cis_apply(p); };
    auto report = co_await run_limited(*ctx, report_job);
    co_return cis_reply(report, "apply task failed: ");
  }
  if (std::holds_alternative<req::AiInventory>(request)) {
    auto inv_job = [agent] { return agent->ai_inventory(); };
    auto inv = co_await run_limited(*ctx, inv_job);
    if (failed(inv)) co_return fail(join_text("inventory task failed: ", failure(inv)));
    co_return ok(std::move(value(inv)));
  }
  if (auto* r = std::get_if<req::Software>(&request)) co_return co_await software(ctx, r->refresh);
  if (std::holds_alternative<req::Vulnerabilities>(request)) co_return ok(VulnerabilitiesData{agent->vulnerabilities()});
  if (auto* r = std::get_if<req::Extensions>(&request)) co_return co_await extensions(ctx, r->refresh);
  if (auto* r = std::get_if<req::Startup>(&request)) co_return co_await startup(ctx, r->refresh);
  if (auto* r = std::get_if<req::AgentAction>(&request)) co_return co_await agent_action(ctx, std::move(r->action));
  if (auto* r = std::get_if<req::AiActivity>(&request)) {
    auto actions = agent->recent_ai_actions(r->limit.value_or(kDefaultAiActivityLimit));
    if (!actions.ok()) co_return fail(actions.error());
    co_return ok(AiActivityData{std::move(actions).value()});
  }
  if (auto* r = std::get_if<req::Enroll>(&request)) co_return co_await enroll(ctx, std::move(*r));
  if (auto* r = std::get_if<req::AppEvent>(&request)) {
    bool recorded = agent->record_usage(r->name, r->item, r->outcome, r->reason, r->value, ctx->now());
    co_return ok(data::Done{recorded});
  }
  co_return fail("internal error");
}

}  // namespace

DispatchContext::DispatchContext(std::shared_ptr<AgentApi> agent, std::string home,
                                 asio::any_io_executor blocking, DispatchOptions options)
    : agent_(std::move(agent)),
      home_(std::move(home)),
      blocking_(std::move(blocking)),
      options_(std::move(options)),
      deferred_slots_(options_.max_deferred_checks),
      blocking_slots_(options_.max_blocking_commands) {}

int64_t DispatchContext::now() const {
  if (options_.clock) return options_.clock();
  return util::DateTime::now_utc().unix_seconds();
}

std::optional<std::string> scan_allowed(DispatchContext& ctx, std::optional<uint32_t> peer_uid) {
  if (peer_uid && *peer_uid == 0) return std::nullopt;
  if (ctx.agent()->scan_progress().running) return std::string(kScanRunningRefusal);
  return ctx.scan_spacing().admit(ctx.now());
}

std::optional<SecurityProfile> parse_profile_text(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  if (lower == "essential") return SecurityProfile::Essential;
  if (lower == "balanced") return SecurityProfile::Balanced;
  if (lower == "fortress") return SecurityProfile::Fortress;
  return std::nullopt;
}

asio::awaitable<Response> dispatch(std::shared_ptr<DispatchContext> ctx, std::optional<uint32_t> peer_uid,
                                   Request request) {
  if (auto refused = check_permission(request, ctx->home(), peer_uid)) co_return Response::err(std::move(*refused));
  co_return co_await run(std::move(ctx), peer_uid, std::move(request));
}

Dispatcher make_dispatcher(std::shared_ptr<DispatchContext> ctx) {
  return [ctx](Request r, std::optional<uint32_t> uid) { return dispatch(ctx, uid, std::move(r)); };
}

}  // namespace velko::core::ipc
