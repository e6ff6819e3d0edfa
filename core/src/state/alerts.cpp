// Alerts and the outbox of messages for the backend.
#include <spdlog/spdlog.h>

#include "state/state.h"

namespace velko::core::state {

namespace {

// The texts one alert is stored as, made before the lock is taken.
struct AlertRow {
  std::string id;
  std::string ts;
  std::string severity;
  std::string detector;
  std::string action;
  std::string body;
};

// Serializing is the one step here that can fail, and it comes first. The severity, detector and
// action columns repeat what the body holds so that SQL can filter on them.
Result<AlertRow> alert_row(const events::Alert& a) {
  VELKO_ASSIGN_OR_RETURN(auto body, events::alert_to_json(a));
  return AlertRow{a.id.to_string(),
                  util::to_stored_text(a.verdict.ts),
                  std::string(events::severity_text(a.verdict.severity)),
                  std::string(events::detector_text(a.verdict.detector)),
                  std::string(events::action_text(a.action)),
                  std::move(body)};
}

// A null `delivered` marks the row as pending; the ack methods replace it with the time of
// delivery.
constexpr const char* kInsertOutbox =
    "INSERT INTO outbox (kind, ref_id, ts, body, delivered) VALUES ('alert', ?1, ?2, ?3, NULL)";

// Must be read before the next statement on the same connection, because SQLite keeps the count of
// the latest change only.
uint64_t changed(const State::Lease& c) { return static_cast<uint64_t>(c->changes()); }

// SQLite takes LIMIT as a signed 64-bit value, where a negative one means no
// limit; unsigned counts are clamped so that they never turn into that.
int64_t as_limit(uint64_t n) { return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n); }

}  // namespace

// Stores the alert and queues its message in one transaction, with the same id, time and body in
// both tables. The commit is reached only when both inserts succeeded, so an alert is not kept
// without its message or the other way round.
Status State::insert_alert(const events::Alert& alert) {
  VELKO_ASSIGN_OR_RETURN(auto row, alert_row(alert));
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*c));
  VELKO_TRY(c->execute(
      "INSERT INTO alerts (id, ts, severity, detector, rule_id, action, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      row.id, row.ts, row.severity, row.detector, alert.verdict.rule_id, row.action, row.body));
  VELKO_TRY(c->execute(kInsertOutbox, row.id, row.ts, row.body));
  return tx.commit();
}

// The batch form of `insert_alert`: one transaction covers the whole list. Every alert is
// serialized before the connection is taken, so one that cannot be serialized means nothing is
// written. The pointers must not be null and must stay valid during the call.
Status State::insert_alerts(const std::vector<const events::Alert*>& alerts) {
  if (alerts.empty()) return {};
  std::vector<AlertRow> rows;
  rows.reserve(alerts.size());
  for (const auto* a : alerts) {
    VELKO_ASSIGN_OR_RETURN(auto row, alert_row(*a));
    rows.push_back(std::move(row));
  }
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*c));
  for (size_t i = 0; i < rows.size(); ++i) {
    const AlertRow& row = rows[i];
    // `rows` and `alerts` run in parallel by index; the rule id is not part of AlertRow and comes
    // from the original alert.
    VELKO_TRY(c->execute(
        "INSERT INTO alerts (id, ts, severity, detector, rule_id, action, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        row.id, row.ts, row.severity, row.detector, alerts[i]->verdict.rule_id, row.action, row.body));
    VELKO_TRY(c->execute(kInsertOutbox, row.id, row.ts, row.body));
  }
  return tx.commit();
}

// Queues a message only; the alerts table is not touched and need not hold this id.
Status State::enqueue_alert(const events::Alert& alert) {
  VELKO_ASSIGN_OR_RETURN(auto body, events::alert_to_json(alert));
  const std::string id = alert.id.to_string();
  const std::string ts = util::to_stored_text(alert.verdict.ts);
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return c->execute(kInsertOutbox, id, ts, body);
}

Result<std::vector<events::Alert>> State::recent_alerts(uint32_t limit) {
  std::vector<events::Alert> out;
  if (limit == 0) return out;
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // No LIMIT in the SQL: rows that are skipped as unreadable do not count
  // against the caller's limit, and the cursor stops once it is reached.
  VELKO_ASSIGN_OR_RETURN(auto st, c->cached("SELECT id, body FROM alerts ORDER BY ts DESC"));
  while (out.size() < limit) {
    VELKO_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    auto body = st->text_view(1);
    // A body that could not be read and one that could not be parsed end up as the same kind of
    // failed result, so the branch below handles both.
    auto alert = body.ok() ? events::alert_from_json(*body) : Result<events::Alert>(body.error());
    if (!alert.ok()) {
      auto id = st->opt_text(0);
      spdlog::warn("unreadable alert row skipped: id={} error={}", id.ok() && *id ? **id : std::string("?"),
                   alert.error().text());
      continue;
    }
    out.push_back(std::move(*alert));
  }
  return out;
}

// The action is stored twice, in its own column and inside the body, and one UPDATE changes both
// so they stay in step. Messages already in the outbox keep the body they were queued with.
// Returns false when no alert has this id.
Result<bool> State::set_alert_action(const util::Uuid& id, events::Action action) {
  const std::string id_text = id.to_string();
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  std::string body;
  {
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT body FROM alerts WHERE id = ?1"));
    VELKO_TRY(st.bind_all(id_text));
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return false;
    VELKO_ASSIGN_OR_RETURN(body, st.text(0));
  }
  VELKO_ASSIGN_OR_RETURN(auto alert, events::alert_from_json(body));
  alert.action = action;
  VELKO_ASSIGN_OR_RETURN(auto new_body, events::alert_to_json(alert));
  VELKO_TRY(c->execute("UPDATE alerts SET action = ?2, body = ?3 WHERE id = ?1", id_text,
                       events::action_text(action), new_body));
  return true;
}

// Applies the age limit first and the count limit to what is left. With 10 alerts, 3 of them older
// than the cutoff, and `keep` 5, the first DELETE removes 3 and the second 2, so the result is 5.
// A `keep` of 0 empties the table.
Result<uint64_t> State::alerts_prune(const util::DateTime& cutoff, uint64_t keep) {
  const std::string cutoff_text = util::to_stored_text(cutoff);
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute("DELETE FROM alerts WHERE ts < ?1", cutoff_text));
  // Taken here because the second DELETE overwrites the connection's count.
  uint64_t removed = changed(c);
  VELKO_TRY(c->execute("DELETE FROM alerts WHERE id NOT IN (SELECT id FROM alerts ORDER BY ts DESC LIMIT ?1)",
                       as_limit(keep)));
  return removed + changed(c);
}

// Returns pending rows oldest first. A row with a bad column is still returned, with its `seq` and
// the fields that could be read, and `unreadable` says what went wrong; the caller can then
// acknowledge it by number.
Result<std::vector<OutboxRow>> State::outbox_pending(uint32_t limit) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT seq, kind, ref_id, ts, body FROM outbox "
                                             "WHERE delivered IS NULL ORDER BY seq LIMIT ?1"));
  VELKO_TRY(st.bind_all(static_cast<int64_t>(limit)));
  std::vector<OutboxRow> out;
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    OutboxRow r;
    // seq is the INTEGER PRIMARY KEY, always an integer.
    VELKO_ASSIGN_OR_RETURN(r.seq, st.i64(0));
    // Keeps the first problem of a row; later ones do not replace it.
    auto note = [&r](const Error& e) {
      if (!r.unreadable) r.unreadable = e.text();
    };
    auto kind = st.text(1);
    if (kind.ok()) r.kind = std::move(*kind); else note(kind.error());
    auto ref = st.text(2);
    if (ref.ok()) r.ref_id = std::move(*ref); else note(ref.error());
    auto ts = st.text(3);
    if (ts.ok()) {
      if (auto t = util::parse_stored_text(*ts)) {
        r.ts = *t;
      } else {
        note(Error::db("invalid date-time in outbox.ts: \"" + *ts + "\""));
      }
    } else {
      note(ts.error());
    }
    auto body = st.text(4);
    if (body.ok()) r.body = std::move(*body); else note(body.error());
    out.push_back(std::move(r));
  }
  return out;
}

// Acknowledges one message. The `delivered IS NULL` test keeps the first delivery time, so a
// repeated acknowledgement changes nothing and returns 0.
Result<uint64_t> State::outbox_ack_seq(int64_t seq) {
  const std::string now = util::to_stored_text(util::DateTime::now_utc());
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute("UPDATE outbox SET delivered = ?2 WHERE seq = ?1 AND delivered IS NULL", seq, now));
  return changed(c);
}

// Acknowledges by the id of the alert, which covers each pending row queued under it.
Result<uint64_t> State::outbox_ack_ref(std::string_view ref_id) {
  const std::string now = util::to_stored_text(util::DateTime::now_utc());
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute("UPDATE outbox SET delivered = ?2 WHERE ref_id = ?1 AND delivered IS NULL", ref_id, now));
  return changed(c);
}

// Cumulative: with pending rows 3, 5 and 8, a `seq` of 5 marks 3 and 5 and leaves 8 pending.
Result<uint64_t> State::outbox_ack(int64_t seq) {
  const std::string now = util::to_stored_text(util::DateTime::now_utc());
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute("UPDATE outbox SET delivered = ?2 WHERE seq <= ?1 AND delivered IS NULL", seq, now));
  return changed(c);
}

Result<uint64_t> State::outbox_cap(uint32_t max_pending) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // Runs after every alert: first a look at the two ends of the pending
  // index. Pending rows have distinct sequence numbers between the lowest and
  // the highest, so when that span fits the cap nothing can be over it, and
  // the scan of every pending row below is not needed.
  VELKO_ASSIGN_OR_RETURN(int64_t lowest, c->query_i64("SELECT coalesce(min(seq), 0) FROM outbox WHERE delivered IS NULL"));
  VELKO_ASSIGN_OR_RETURN(int64_t highest, c->query_i64("SELECT coalesce(max(seq), 0) FROM outbox WHERE delivered IS NULL"));
  // A highest of 0 stands for no pending rows. With a cap of 10, rows 5 to 14 span 9 and return
  // here. Rows 5 and 20 alone span 15 and go on, but the DELETE then finds both among the newest
  // 10 and removes nothing.
  if (highest == 0 || highest - lowest < static_cast<int64_t>(max_pending)) return uint64_t{0};
  // Drops the oldest pending rows and keeps the newest `max_pending`; a cap of 0 drops them all.
  VELKO_TRY(c->execute(
      "DELETE FROM outbox WHERE delivered IS NULL AND seq NOT IN "
      "(SELECT seq FROM outbox WHERE delivered IS NULL ORDER BY seq DESC LIMIT ?1)",
      static_cast<int64_t>(max_pending)));
  return changed(c);
}

// Removes by time of delivery, not by the alert's own time. Pending rows stay however old they
// are; only `outbox_cap` discards those.
Result<uint64_t> State::outbox_prune(const util::DateTime& cutoff) {
  const std::string cutoff_text = util::to_stored_text(cutoff);
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute("DELETE FROM outbox WHERE delivered IS NOT NULL AND delivered < ?1", cutoff_text));
  return changed(c);
}

}  // namespace velko::core::state
