/*
 * Passes an enrolment request from one coroutine to another that waits for it, and carries the
 * outcome back. `CompanyGate::wait` installs a slot and returns its receiver; `enroll` puts a
 * request with a one-shot reply into that slot's channel, then waits for the answer for a bounded
 * time. Without a prior `wait`, or after `done`, `enroll` reports `NotWaiting`. Callbacks that
 * wake a waiting coroutine are stored under the same mutex as the state they report, so a wake-up
 * cannot slip between check and store.
 */
#include "company.h"

#include <sys/stat.h>

#include <ctime>
#include <utility>

#include "async_wake.h"

namespace velko::core::company {

// ---- one-shot reply ----

struct ReplySender::Shared {
  std::mutex mu;
  std::optional<Outcome> value;       // guarded by mu
  bool closed = false;                // guarded by mu: the sender went without answering
  std::function<void()> waiter;       // guarded by mu
};

namespace {

// Settles the reply once: the first call wins and later ones return early. An empty `value`
// records that the sender left without answering. The waiter is taken out under the lock but
// called after it, so the callback may lock `mu` itself.
void finish(ReplySender::Shared& s, std::optional<Outcome> value) {
  std::function<void()> wake;
  {
    std::lock_guard lock(s.mu);
    if (s.value || s.closed) return;
    if (value) {
      s.value = std::move(value);
    } else {
      s.closed = true;
    }
    wake = std::exchange(s.waiter, {});
  }
  if (wake) wake();
}

}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    // Overwriting a sender that has not answered settles its old reply, so whoever waits on it is
    // woken now and not at the time-out.
    if (s_) finish(*s_, std::nullopt);
    s_ = std::move(o.s_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (s_) finish(*s_, std::nullopt);
}

void ReplySender::send(Outcome outcome) {
  // `s_` is kept, so the destructor calls `finish` again; that call finds the value set and does
  // nothing.
  if (s_) finish(*s_, outcome);
}

// ---- the waiter's one-place channel ----

struct RequestReceiver::Channel {
  std::mutex mu;
  std::optional<Request> slot;   // guarded by mu
  bool sender_closed = false;    // guarded by mu
  bool receiver_gone = false;    // guarded by mu
  std::function<void()> waiter;  // guarded by mu

  // False when a request is already queued or nobody receives.
  bool try_send(Request& r) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      // On refusal `r` is left untouched and still belongs to the caller.
      if (slot || sender_closed || receiver_gone) return false;
      slot.emplace(std::move(r));
      wake = std::exchange(waiter, {});
    }
    if (wake) wake();
    return true;
  }
  void close_sender() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      // A request already in `slot` stays there and can still be received; only new ones are
      // refused.
      sender_closed = true;
      wake = std::exchange(waiter, {});
    }
    if (wake) wake();
  }
};

RequestReceiver::~RequestReceiver() {
  if (!c_) return;
  std::optional<Request> dropped;  // its reply is released outside the lock
  {
    std::lock_guard lock(c_->mu);
    c_->receiver_gone = true;
    dropped = std::move(c_->slot);
    c_->slot.reset();
  }
}

std::optional<Request> RequestReceiver::try_recv() {
  if (!c_) return std::nullopt;
  std::lock_guard lock(c_->mu);
  std::optional<Request> r = std::move(c_->slot);
  // A moved-from optional still counts as full, so without this reset `try_send` would go on
  // refusing requests.
  c_->slot.reset();
  return r;
}

boost::asio::awaitable<std::optional<Request>> RequestReceiver::recv() {
  for (;;) {
    if (!c_) co_return std::nullopt;
    bool armed = false;
    std::optional<Request> got;
    auto c = c_;
    co_await wait_for_wake([&, c](std::function<void()> cb) {
      std::lock_guard lock(c->mu);
      if (c->slot) {
        got = std::move(c->slot);
        c->slot.reset();
      } else if (!c->sender_closed) {
        c->waiter = std::move(cb);
        armed = true;
        return;
      }
      // Ready now: a request, or the close.
      cb();
    });
    // A pass that had to wait ends with `armed` set and `got` empty: the wake-up carries no
    // request, so the loop goes round again to fetch it or to find the close.
    if (got) co_return got;
    if (!armed) co_return std::nullopt;  // closed and empty
  }
}

// ---- the gate ----

struct CompanyGate::Slot {
  std::optional<std::string> marker;
  std::shared_ptr<RequestReceiver::Channel> sender;
};

namespace {

int64_t system_unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::Rejected:
      return "rejected";
    case Failure::Limit:
      return "limit";
    case Failure::Offline:
      return "offline";
    case Failure::NotWaiting:
      return "not_waiting";
  }
  return "offline";
}

Failure failure_from_enroll_error(std::string_view error_text) {
  // Tested first, so a text that holds both phrases counts as `Limit`. The match is on exact
  // wording: an error phrased differently falls through to `Offline`.
  if (error_text.find("HTTP 429") != std::string_view::npos) return Failure::Limit;
  if (error_text.find("enroll rejected") != std::string_view::npos) return Failure::Rejected;
  return Failure::Offline;
}

bool token_ok(std::string_view token) {
  if (token.size() != kTokenBytes) return false;
  const auto prefix = token.substr(0, 4);
  if (prefix != kJoinTokenPrefix && prefix != kAdminKeyPrefix) return false;
  // What follows the prefix must be in the lower-case base32 alphabet, so 'A', '0', '1', '8' and
  // '9' are refused.
  for (unsigned char c : token.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

CompanyGate::CompanyGate() : CompanyGate(kReplyWait, Clock{}) {}

// An empty `clock` selects the system time, which is how the default constructor gets it.
CompanyGate::CompanyGate(std::chrono::nanoseconds reply_wait, Clock clock)
    : reply_wait_(reply_wait), clock_(clock ? std::move(clock) : Clock(system_unix_now)) {}

CompanyGate::~CompanyGate() { done(); }

RequestReceiver CompanyGate::wait(std::optional<std::string> marker) {
  auto ch = std::make_shared<RequestReceiver::Channel>();
  std::unique_ptr<Slot> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(slot_, std::make_unique<Slot>(Slot{std::move(marker), ch}));
  }
  // A newer waiter displaces the older one, whose `recv` then returns nothing once its queue is
  // empty. Closing happens outside `mu_` because it runs the older waiter's callback.
  if (previous) previous->sender->close_sender();
  return RequestReceiver(std::move(ch));
}

void CompanyGate::done() {
  std::unique_ptr<Slot> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(slot_);
  }
  if (previous) previous->sender->close_sender();
}

// True only while someone waits, and then unless the marker file is recent. A missing or
// unreadable marker counts as needing a company, and so does one dated in the future, such as
// modified 1000 with now 990. `clock_` runs under `mu_`, so it must not call back into the gate.
bool CompanyGate::needs_company() const {
  std::lock_guard lock(mu_);
  if (!slot_) return false;
  if (!slot_->marker) return true;
  struct stat st {};
  if (::stat(slot_->marker->c_str(), &st) != 0) return true;
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  const int64_t now = clock_();
  if (modified > now) return true;
  return now - modified >= kMarkerAgeSeconds;
}

boost::asio::awaitable<Outcome> CompanyGate::enroll(std::string token, std::optional<std::string> owner) {
  std::shared_ptr<RequestReceiver::Channel> sender;
  {
    std::lock_guard lock(mu_);
    if (!slot_) co_return Failure::NotWaiting;
    // Copied out so that `mu_` is not held while the coroutine is suspended.
    sender = slot_->sender;
  }
  auto shared = std::make_shared<ReplySender::Shared>();
  Request request{std::move(token), std::move(owner), ReplySender(shared)};
  if (!sender->try_send(request)) co_return Failure::NotWaiting;  // `request` (and its reply) dropped here
  // The wait below needs only `shared`; keeping this reference would hold the channel alive until
  // the answer or the time-out.
  sender.reset();

  std::optional<Outcome> answer;
  const bool woke = co_await wait_for_wake_for(
      [shared](std::function<void()> cb) {
        std::unique_lock lock(shared->mu);
        if (shared->value || shared->closed) {
          lock.unlock();
          cb();
          return;
        }
        shared->waiter = std::move(cb);
      },
      reply_wait_);
  {
    std::lock_guard lock(shared->mu);
    // After a time-out the callback is still stored; clearing it means a late `send` wakes nobody.
    shared->waiter = {};
    // Read whether or not the wait timed out, so an answer that lands just as the limit passes is
    // still returned.
    answer = shared->value;
  }
  (void)woke;
  if (answer) co_return *answer;
  co_return Failure::Offline;  // time-out, or the reply side went without answering
}

}  // namespace velko::core::company
