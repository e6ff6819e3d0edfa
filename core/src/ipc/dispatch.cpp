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

// What the handler of one request works with. It lives in `run`'s frame,
// which awaits the handler, so a handler may hold it by reference.
struct Call {
  std::shared_ptr<DispatchContext> ctx;
  std::optional<uint32_t> peer_uid;
  std::shared_ptr<AgentApi> agent;

  bool root() const { return peer_uid && *peer_uid == 0; }
};

Response cis_reply(const Joined<Result<data::Cis>>& j, std::string_view join_prefix) {
  if (failed(j)) return fail(join_text(join_prefix, failure(j)));
  const auto& report = std::get<0>(j);
  if (!report.ok()) return fail(report.error());
  return ok(*report);
}

// One handler per request kind, found by overload resolution in `run`: a
// kind without one does not compile.

asio::awaitable<Response> handle(const Call&, req::Ping) { co_return ok(data::Pong{true}); }

asio::awaitable<Response> handle(const Call& c, req::Status) { co_return ok(c.agent->status()); }

asio::awaitable<Response> handle(const Call& c, req::Alerts r) {
  auto alerts = c.agent->recent_alerts(r.limit.value_or(kDefaultAlertLimit));
  if (!alerts.ok()) co_return fail(alerts.error());
  co_return ok(AlertsData{std::move(alerts).value()});
}

asio::awaitable<Response> handle(const Call& c, req::Scan r) {
  if (auto refused = scan_allowed(*c.ctx, c.peer_uid)) co_return fail(*refused);
  auto report_job = [agent = c.agent, profile = std::move(r.profile), home = c.ctx->home()] {
    return agent->scan_profile(profile, home);
  };
  auto report = co_await run_limited(*c.ctx, report_job);
  if (failed(report)) co_return fail(join_text("scan task failed: ", failure(report)));
  auto& rep = value(report);
  if (!rep.ok()) co_return fail(rep.error());
  co_return ok(*rep);
}

asio::awaitable<Response> handle(const Call& c, req::ScanStart r) {
  if (auto refused = scan_allowed(*c.ctx, c.peer_uid)) co_return fail(*refused);
  if (!c.agent->scan_start(r.profile, c.ctx->home())) co_return fail(kScanRunningRefusal);
  if (!c.root()) (void)c.agent->record_usage("mac.scan_started", r.profile, "", "", 0, c.ctx->now());
  co_return ok(data::Done{true});
}

asio::awaitable<Response> handle(const Call& c, req::ScanProgress) { co_return ok(c.agent->scan_progress()); }

asio::awaitable<Response> handle(const Call& c, req::FirstLook) {
  auto look_job = [agent = c.agent] { return agent->first_look(); };
  auto look = co_await run_limited(*c.ctx, look_job);
  if (failed(look)) co_return fail(failure(look).what);
  co_return ok(std::move(value(look)));
}

asio::awaitable<Response> handle(const Call& c, req::QuarantineList) {
  auto entries = c.agent->quarantine_list(kQuarantineListLimit);
  if (!entries.ok()) co_return fail(entries.error());
  co_return ok(QuarantineData{std::move(entries).value()});
}

asio::awaitable<Response> handle(const Call& c, req::QuarantineRestore r) {
  auto id = util::Uuid::parse(r.id);
  if (!id) co_return fail(kInvalidIdError);
  if (auto st = c.agent->quarantine_restore(*id); !st.ok()) co_return fail(st.error());
  co_return ok(data::Done{true});
}

asio::awaitable<Response> handle(const Call& c, req::QuarantineDelete r) {
  auto id = util::Uuid::parse(r.id);
  if (!id) co_return fail(kInvalidIdError);
  if (auto st = c.agent->quarantine_delete(*id); !st.ok()) co_return fail(st.error());
  co_return ok(data::Done{true});
}

asio::awaitable<Response> handle(const Call& c, req::Update) {
  // Only one self-update runs in the process: a second check finds the
  // process-wide flag taken and reports nothing installed at once.
  auto installed_job = [agent = c.agent] { return agent->self_update(); };
  auto installed = co_await run_limited(*c.ctx, installed_job);
  if (failed(installed)) co_return fail(failure(installed).what);
  auto& result = value(installed);
  if (!result.ok()) co_return fail(result.error());
  if (!*result) co_return ok(data::Update{false, std::string(kOwnVersion)});
  co_return ok(data::Update{true, **result});
}

asio::awaitable<Response> handle(const Call& c, req::Unenroll) {
  auto notified = co_await c.agent->unenroll();
  if (!notified.ok()) co_return fail(notified.error());
  co_return ok(data::Unenroll{*notified});
}

asio::awaitable<Response> handle(const Call& c, req::Unisolate) {
  auto lifted_job = [agent = c.agent]() -> Result<bool> {
    VELKO_TRY(agent->set_isolation(true));
    spdlog::warn("host isolation lifted locally by root via the control socket");
    return agent->is_isolated();
  };
  auto lifted = co_await run_limited(*c.ctx, lifted_job);
  if (failed(lifted)) co_return fail(join_text("unisolate task failed: ", failure(lifted)));
  auto& isolated = value(lifted);
  if (!isolated.ok()) co_return fail(isolated.error());
  co_return ok(data::Unisolate{*isolated});
}

asio::awaitable<Response> handle(const Call& c, req::CisStatus) {
  auto summary = c.agent->cis_summary();
  if (!summary.ok()) co_return fail(summary.error());
  co_return ok(*summary);
}

asio::awaitable<Response> handle(const Call& c, req::CisAudit) {
  auto report_job = [agent = c.agent] { return agent->cis_audit(); };
  auto report = co_await run_limited(*c.ctx, report_job);
  co_return cis_reply(report, "audit task failed: ");
}

asio::awaitable<Response> handle(const Call& c, req::CisApply r) {
  auto profile = parse_profile_text(r.profile);
  if (!profile) co_return fail(kProfileError);
  auto report_job = [agent = c.agent, p = *profile] { return agent->cis_apply(p); };
  auto report = co_await run_limited(*c.ctx, report_job);
  co_return cis_reply(report, "apply task failed: ");
}

asio::awaitable<Response> handle(const Call& c, req::AiInventory) {
  auto inv_job = [agent = c.agent] { return agent->ai_inventory(); };
  auto inv = co_await run_limited(*c.ctx, inv_job);
  if (failed(inv)) co_return fail(join_text("inventory task failed: ", failure(inv)));
  co_return ok(std::move(value(inv)));
}

// "software", "extensions", "startup": the stored list, refreshed on the
// blocking pool when asked or when nothing is stored yet.
asio::awaitable<Response> handle(const Call& c, req::Software r) {
  auto stored = c.agent->software();
  if (!r.refresh && !stored.empty()) co_return ok(SoftwareData{std::move(stored)});
  auto fresh_job = [agent = c.agent]() -> Result<data::Software> {
    VELKO_TRY(agent->refresh_software());
    return agent->software();
  };
  auto fresh = co_await run_limited(*c.ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("software scan failed: ", failure(fresh)));
  auto& list = value(fresh);
  if (!list.ok()) co_return fail(list.error());
  if (r.refresh) c.agent->request_software_report();
  co_return ok(SoftwareData{std::move(list).value()});
}

asio::awaitable<Response> handle(const Call& c, req::Vulnerabilities) {
  co_return ok(VulnerabilitiesData{c.agent->vulnerabilities()});
}

asio::awaitable<Response> handle(const Call& c, req::Extensions r) {
  auto stored = c.agent->extensions();
  if (!r.refresh && !stored.empty()) co_return ok(ExtensionsData{std::move(stored)});
  auto fresh_job = [agent = c.agent] {
    agent->refresh_extensions();
    return agent->extensions();
  };
  auto fresh = co_await run_limited(*c.ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("extension scan failed: ", failure(fresh)));
  co_return ok(ExtensionsData{std::move(value(fresh))});
}

asio::awaitable<Response> handle(const Call& c, req::Startup r) {
  auto stored = c.agent->startup_items();
  if (!r.refresh && !stored.empty()) co_return ok(StartupData{std::move(stored)});
  auto fresh_job = [agent = c.agent] {
    agent->refresh_startup();
    return agent->startup_items();
  };
  auto fresh = co_await run_limited(*c.ctx, fresh_job);
  if (failed(fresh)) co_return fail(join_text("startup scan failed: ", failure(fresh)));
  co_return ok(StartupData{std::move(value(fresh))});
}

asio::awaitable<Response> handle(const Call& c, req::AgentAction r) {
  state::AiAction action = cap_action(std::move(r.action));
  const auto now = util::DateTime::now_utc();
  const auto& agent = c.agent;
  auto ingested = agent->ingest_ai_action(action, now);
  if (auto deferred = agent->deferred_ai_verdict(action, now)) {
    if (c.ctx->deferred_slots().acquire()) {
      asio::co_spawn(c.ctx->blocking(),
                     deferred_check(c.ctx, action.tool, action.summary, action.session, deferred->second,
                                    std::move(deferred->first)),
                     asio::detached);
    } else {
      // Every slot is taken: rather than lose the check, raise its alert
      // now, as an action that never completes would.
      spdlog::warn("deferred AI check not scheduled; {} pending, alert raised at once",
                   c.ctx->deferred_slots().pending());
      (void)agent->emit_ai_alert(std::move(deferred->first));
    }
  }
  if (!ingested.ok()) co_return fail(ingested.error());
  co_return ok(data::Done{true});
}

asio::awaitable<Response> handle(const Call& c, req::AiActivity r) {
  auto actions = c.agent->recent_ai_actions(r.limit.value_or(kDefaultAiActivityLimit));
  if (!actions.ok()) co_return fail(actions.error());
  co_return ok(AiActivityData{std::move(actions).value()});
}

asio::awaitable<Response> handle(const Call& c, req::Enroll r) {
  if (!company::token_ok(r.token)) co_return fail(company::failure_text(company::Failure::Rejected));
  std::optional<std::string> owner;
  if (r.owner) {
    std::string kept = clamp(*r.owner, kOwnerChars);
    if (!util::trim_white_space(kept).empty()) owner = std::move(kept);
  }
  company::Outcome outcome = co_await c.agent->enroll(std::move(r.token), std::move(owner));
  if (outcome) co_return fail(company::failure_text(*outcome));
  co_return ok(data::Done{true});
}

asio::awaitable<Response> handle(const Call& c, req::AppEvent r) {
  bool recorded = c.agent->record_usage(r.name, r.item, r.outcome, r.reason, r.value, c.ctx->now());
  co_return ok(data::Done{recorded});
}

asio::awaitable<Response> run(std::shared_ptr<DispatchContext> ctx, std::optional<uint32_t> peer_uid,
                              Request request) {
  auto agent = ctx->agent();
  const Call call{std::move(ctx), peer_uid, std::move(agent)};
  co_return co_await std::visit([&call](auto& r) { return handle(call, std::move(r)); }, request);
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
