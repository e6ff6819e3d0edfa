// The MCP bridge's pure parts (event streams, input lines, message facts)
// and its relaying, driven through a scripted transport.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/messages.h"
#include "bridge/sse.h"
#include "home_fixture.h"

namespace velko::cli::bridge {
namespace {

// ---- event streams ----

std::vector<SseEvent> parse_in_pieces(std::string_view stream, size_t piece, size_t max = kMaxSseEventBytes) {
  // Passing a small `max` lets a test reach the bound with a few bytes instead of a stream of the
  // default size.
  SseParser p(max);
  std::vector<SseEvent> all;
  // `substr` shortens the last piece by itself, so `piece` may be larger than the stream. It must
  // not be zero, as the loop would then never advance. An empty stream skips the loop and goes
  // straight to `finish`.
  for (size_t i = 0; i < stream.size(); i += piece) {
    auto got = p.feed(stream.substr(i, piece));
    all.insert(all.end(), got.begin(), got.end());
  }
  // An event still open when the stream ends comes out here: in "data: a\n\ndata: b" the blank
  // line completes "a" during `feed`, while "b" has to wait for `finish`.
  auto rest = p.finish();
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The parameters run data, event, id, but the fields of `SseEvent` run event, id, data, so
// `data("v", "message", "7")` is a "message" event with id 7. The last field marks an oversized
// event and is false here.
SseEvent data(std::string d, std::string event = "", std::string id = "") {
  return SseEvent{std::move(event), std::move(id), std::move(d), false};
}

TEST(SseParser, ReadsEventsAsTheStreamGives) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> want;
  };
  // The expected values fix the details of joining: one newline goes between two data lines, so
  // "v" followed by an empty data line gives "v\n", but an empty line before any data leaves no
  // newline behind.
  const std::vector<Case> cases = {
      {"one event", "data: {\"a\":1}\n\n", {data("{\"a\":1}")}},
      {"two data lines joined by a newline", "data: a\ndata: b\n\n", {data("a\nb")}},
      {"no space and one space give the same value", "data:x\n\ndata: x\n\n", {data("x"), data("x")}},
      {"a second space is kept", "data:  x\n\n", {data(" x")}},
      {"CRLF line ends", "event: message\r\nid: 7\r\ndata: v\r\n\r\n", {data("v", "message", "7")}},
      {"comments, retry hints and other lines are ignored", ": ping\nretry: 10\nfoo: bar\ndata\ndata: v\n\n",
       {data("v")}},
      {"an event without data is not handed out", "event: message\nid: 1\n\n: keep-alive\n\n", {}},
      {"leading empty data lines add nothing", "data:\ndata: v\n\n", {data("v")}},
      {"an empty data line after data adds a newline", "data: v\ndata:\n\n", {data("v\n")}},
      {"pending data at the end of the stream", "data: a\n\ndata: b", {data("a"), data("b")}},
      {"a last line with a CR and no LF", "data: b\r", {data("b")}},
      {"names and ids belong to their own event", "event: e\ndata: 1\n\ndata: 2\n\n", {data("1", "e"), data("2")}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte also cut between CR and LF, so the parser has to keep its state from one
    // call to the next. The last size feeds the stream whole, and its extra one keeps the step
    // above zero for the empty stream.
    for (size_t piece : {size_t(1), size_t(3), c.stream.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(parse_in_pieces(c.stream, piece), c.want);
    }
  }
}

TEST(SseParser, AnEventBeyondTheBoundIsHandedOutEmptyAndMarked) {
  // An oversized event keeps neither its data nor its name or id, just the mark, so a reader can
  // tell that something was lost without holding the bytes.
  SseEvent oversized{"", "", "", true};
  // Bound of 16 bytes: a long line, many short lines, and a small event after.
  std::string long_line = "data: " + std::string(40, 'x') + "\n\ndata: ok\n\n";
  // Each line has 11 bytes and fits the bound of 16, but the second one brings the event to 22.
  // The bound is therefore on the whole event, not on a single line.
  std::string many = "data: 12345\ndata: 12345\ndata: 12345\ndata: 12345\n\ndata: ok\n\n";
  // The result must not depend on where the bound is crossed: inside a piece, at its edge or, with
  // 1000, in a single call holding both events.
  for (size_t piece : {size_t(1), size_t(7), size_t(1000)}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(parse_in_pieces(long_line, piece, 16), (std::vector<SseEvent>{oversized, data("ok")}));
    EXPECT_EQ(parse_in_pieces(many, piece, 16), (std::vector<SseEvent>{oversized, data("ok")}));
  }
  // Exactly at the bound is still an event.
  EXPECT_EQ(parse_in_pieces("data:" + std::string(11, 'y') + "\n\n", 4, 16), (std::vector<SseEvent>{data(std::string(11, 'y'))}));
  // An overlong comment also spoils its event, even at the end of the stream.
  EXPECT_EQ(parse_in_pieces("data: a\n:" + std::string(40, 'c'), 5, 16), (std::vector<SseEvent>{oversized}));
}

// ---- input lines ----

TEST(MessageText, StripsTheLineEndAndSkipsBlankLines) {
  // An empty `want` means the line is skipped and nothing is sent for it.
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"{}\n", "{}"},
      {"{}\r\n", "{}"},
      {"{}", "{}"},
      {" {} \t\r\n", " {} \t"},      // other white space is sent unchanged
      {"{}\r\r\n", "{}\r"},          // only one CR goes
      {"{}\r", "{}\r"},              // a CR without LF is no line end
      {"\n", std::nullopt},
      {"\r\n", std::nullopt},
      {" \t \n", std::nullopt},
      {"\xC2\xA0\n", std::nullopt},  // Unicode white space
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = message_text(c.raw);
    // The text is copied into a `std::string` so that both sides are optionals of the same type
    // and an absent result compares equal to `nullopt`.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

// A byte source that hands out `stream` in pieces of `piece` bytes.
InputLines::ReadFn source(std::string stream, size_t piece) {
  // The position is shared because a `ReadFn` may be copied; each copy then goes on where the last
  // read stopped. It also lets the lambda advance without being mutable.
  auto pos = std::make_shared<size_t>(0);
  return [stream = std::move(stream), piece, pos](char* buf, size_t size) -> long {
    // The smallest of three limits applies: the piece size, the room in the caller's buffer and
    // the bytes left. Once the stream is used up this is 0, which tells the reader that the input
    // has ended.
    size_t n = std::min({piece, size, stream.size() - *pos});
    std::copy_n(stream.data() + *pos, n, buf);
    *pos += n;
    return long(n);
  };
}

// Collects items up to the end of input. An overlong line shows up as a marker, since what matters
// to the tests is its place among the other lines, not its bytes.
std::vector<std::string> read_all(InputLines& in) {
  std::vector<std::string> got;
  for (;;) {
    auto item = in.next();
    if (item.kind == InputLines::Kind::End) return got;
    got.push_back(item.kind == InputLines::Kind::TooLong ? "<too long>" : item.bytes);
  }
}

TEST(InputLines, SplitsAtNewlinesWithinTheBound) {
  // With a bound of 10, "bcdefgh\r\n" has 9 bytes and passes, while the twenty x's do not. "last"
  // checks two things: reading goes on after the overlong line, and a final line needs no newline.
  const std::string stream = "a\n\nbcdefgh\r\n" + std::string(20, 'x') + "\nlast";
  const std::vector<std::string> want = {"a\n", "\n", "bcdefgh\r\n", "<too long>", "last"};
  for (size_t piece : {size_t(1), size_t(4), size_t(100)}) {
    SCOPED_TRACE(piece);
    InputLines in(source(stream, piece), 10);
    // The overlong line must give a single marker even when it arrives one byte at a time, so the
    // rest of it has to be dropped up to its newline.
    EXPECT_EQ(read_all(in), want);
  }
  // A line of exactly the bound, its newline included, passes.
  InputLines exact(source("123456789\n12345678901\n", 3), 10);
  // "123456789\n" is exactly 10 bytes. The second line has 12 with its newline, so it is refused.
  EXPECT_EQ(read_all(exact), (std::vector<std::string>{"123456789\n", "<too long>"}));
  // An overlong last line without a newline.
  InputLines tail(source("ok\n" + std::string(30, 'z'), 2), 10);
  EXPECT_EQ(read_all(tail), (std::vector<std::string>{"ok\n", "<too long>"}));
  // A failed read ends the input.
  InputLines failing([](char*, size_t) -> long { return -1; }, 10);
  EXPECT_EQ(read_all(failing), std::vector<std::string>{});
}

// ---- messages ----

TEST(MessageFacts, TakesTheIdAndWhetherItIsARequest) {
  // A null `id` is expected both when the message has none and when it is null itself, so the two
  // cannot be told apart afterwards.
  struct Case {
    const char* message;
    Json id;
    bool is_request;
  };
  // A request needs an object with a "method" member and an id that is not null. Either one alone
  // is not enough: id 3 with a "result" is an answer, and a method without an id is a
  // notification.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 1, true},
      {R"({"id":"abc","method":null})", "abc", true},  // any "method" value
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, false},
      {R"({"id":null,"method":"x"})", nullptr, false},
      {R"({"id":3,"result":{}})", 3, false},  // the client's answer to an endpoint request
      {R"({"id":{"n":1},"method":"x"})", Json{{"n", 1}}, true},
      {R"([{"id":1,"method":"x"}])", nullptr, false},  // a batch is no request
      {R"("text")", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = parse_message(c.message);
    // Stops the test here when parsing failed, because the next line reads through `m`.
    ASSERT_TRUE(m);
    auto f = message_facts(*m);
    EXPECT_EQ(f.message_id, c.id);
    EXPECT_EQ(f.is_request, c.is_request);
  }
}

TEST(ParseMessage, RefusesWhatIsNotOneJsonValueOrNestsTooDeep) {
  EXPECT_FALSE(parse_message("not json"));
  EXPECT_FALSE(parse_message("{} {}"));
  EXPECT_FALSE(parse_message("{\"a\":\"\xff\"}"));
  // The depth limit is inclusive: `kMaxMessageDepth` nested arrays still parse, and one more level
  // is refused. The brackets are balanced, so depth is the sole reason for the refusal.
  EXPECT_FALSE(parse_message(std::string(kMaxMessageDepth + 1, '[') + std::string(kMaxMessageDepth + 1, ']')));
  EXPECT_TRUE(parse_message(std::string(kMaxMessageDepth, '[') + std::string(kMaxMessageDepth, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_message("[\"" + std::string(500, '[') + "\\\"\"]"));
}

TEST(RelayWanted, AnswersReachOnlyARequestEndpointMessagesAlways) {
  struct Case {
    const char* element;
    bool for_request, for_other;
  };
  // What marks an answer is a missing "method" next to an "id". Elements with a method come from
  // the endpoint itself and are wanted either way, and so is a bare 42, which is no answer to
  // anything.
  const std::vector<Case> cases = {
      {R"({"id":1,"result":{}})", true, false},
      {R"({"id":1,"error":{"code":1}})", true, false},
      {R"({"id":9,"method":"sampling/createMessage"})", true, true},
      {R"({"method":"notifications/progress"})", true, true},
      {R"(42)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto e = parse_message(c.element);
    ASSERT_TRUE(e);
    // The second argument says whether the message that was sent was a request. An answer to
    // anything else would reach a client that is not waiting for one.
    EXPECT_EQ(relay_wanted(*e, true), c.for_request);
    EXPECT_EQ(relay_wanted(*e, false), c.for_other);
  }
}

TEST(IsEventStream, ComparesTheTypeBeforeTheFirstSemicolonExactly) {
  EXPECT_TRUE(is_event_stream("text/event-stream"));
  EXPECT_TRUE(is_event_stream("text/event-stream; charset=utf-8"));
  EXPECT_TRUE(is_event_stream("text/event-stream;"));
  EXPECT_FALSE(is_event_stream("Text/Event-Stream"));
  // The text before the semicolon is "text/event-stream " with its trailing space, and nothing is
  // trimmed before the comparison.
  EXPECT_FALSE(is_event_stream("text/event-stream ; charset=utf-8"));
  EXPECT_FALSE(is_event_stream("application/json"));
  EXPECT_FALSE(is_event_stream(""));
}

// Session ids and protocol versions from the endpoint are copied into the headers of later
// requests, so what passes here decides what may be sent back.
TEST(IsHeaderSafe, TakesOnlyShortVisibleAscii) {
  EXPECT_TRUE(is_header_safe("2025-06-18"));
  EXPECT_TRUE(is_header_safe("c0ffee-1234"));
  EXPECT_FALSE(is_header_safe(""));
  // A CR LF inside the value would end the header line and turn the rest into a header of its own.
  EXPECT_FALSE(is_header_safe("a\r\nx-injected: 1"));
  EXPECT_FALSE(is_header_safe("a b"));
  EXPECT_FALSE(is_header_safe("caf\xC3\xA9"));
  // The length limit is inclusive: a value of `kMaxHeaderValueBytes` passes and one byte more does
  // not.
  EXPECT_TRUE(is_header_safe(std::string(kMaxHeaderValueBytes, 'a')));
  EXPECT_FALSE(is_header_safe(std::string(kMaxHeaderValueBytes + 1, 'a')));
}

// ---- relaying through a scripted transport ----

// One scripted answer of the endpoint.
struct Answer {
  // Status 0 stands for a transfer that fails before a response head arrives; the headers and
  // chunks are then left unused.
  long status = 200;
  std::vector<http::Header> headers;
  // Each chunk reaches the bridge in its own body call, so a test can cut an event or a JSON text
  // wherever it likes.
  std::vector<std::string> chunks;
  std::optional<std::string> failure;  // the transfer fails (after the head when status != 0)
};

Answer json_answer(std::string body, std::vector<http::Header> extra = {}) {
  // The content type goes in front of the extra headers, so a case can add a session id without
  // repeating it.
  extra.insert(extra.begin(), {"Content-Type", "application/json"});
  return Answer{200, std::move(extra), {std::move(body)}, std::nullopt};
}

Answer sse_answer(std::vector<std::string> chunks, std::string type = "text/event-stream") {
  return Answer{200, {{"content-type", std::move(type)}}, std::move(chunks), std::nullopt};
}

// Plays both ends of a bridge: it answers requests from a queue and collects what the bridge
// writes for the client. The bridge sees nothing but two callbacks, so no socket or real output is
// involved.
class ScriptedEndpoint {
 public:
  void queue(Answer a) { answers_.push_back(std::move(a)); }
  const std::vector<http::Request>& requests() const { return requests_; }
  const std::string& out() const { return out_; }
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts at each newline and leaves the newline out: "a\nb\n" gives "a" and "b", and `start`
    // ends at 4, the size of the output.
    for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out_.substr(start, nl - start));
    }
    // Output after the last newline would be a message the client cannot see the end of, so every
    // test that reads the lines checks for that too.
    EXPECT_EQ(start, out_.size()) << "output ends inside a line";
    return lines;
  }

  // Both callbacks capture `this`, so the endpoint must outlive the bridge and stay where it is.
  // The tests declare it first, which makes it the last to be destroyed.
  Bridge make_bridge() {
    return Bridge(
        "http://127.0.0.1:1/mcp", "vka_test",
        [this](const http::Request& r, http::StreamHandlers& h) { return exchange(r, h); },
        [this](std::string_view bytes) { out_.append(bytes); });
  }

 private:
  CliResult<http::StreamOutcome> exchange(const http::Request& r, http::StreamHandlers& h) {
    // Recorded before the outcome is known, so a transfer that fails still counts as a request.
    requests_.push_back(r);
    // With an empty queue the endpoint answers 202 without a body, so a test need not script
    // requests whose answer it does not care about.
    Answer a = answers_.empty() ? Answer{202, {}, {}, std::nullopt} : answers_.front();
    if (!answers_.empty()) answers_.erase(answers_.begin());
    http::StreamOutcome o;
    // No handler is called in this case, so the bridge sees an error without ever having seen a
    // status.
    if (a.status == 0) return CliError(a.failure.value_or("refused"));
    o.status = a.status;
    // A handler that returns false ends the transfer. This is reported as a stopped outcome and
    // not as an error, and a scripted failure is then never reached.
    if (!h.on_head(a.status, a.headers)) {
      o.stopped = true;
      return o;
    }
    for (const auto& c : a.chunks) {
      if (!h.on_body(c)) {
        o.stopped = true;
        return o;
      }
    }
    // The failure comes after the last chunk, so the bridge has already been given whatever
    // arrived before the break.
    if (a.failure) return CliError(*a.failure);
    return o;
  }

  std::vector<Answer> answers_;
  std::vector<http::Request> requests_;
  std::string out_;
};

// Names are compared exactly, so a request that spells a header with capitals counts as not having
// it.
std::optional<std::string> header_of(const http::Request& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Keeps order and repeats, so comparing the whole list also shows that no further header was sent.
std::vector<std::string> header_names(const http::Request& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

// The version asked for here differs from the one the endpoint answers with in the session test,
// so the test can tell which of the two is used later.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

TEST(Bridge, InitializeSetsTheSessionAndVersionThatLaterRequestsCarry) {
  ScriptedEndpoint ep;
  // The header name is capitalised here and in lower case in the tests below; the bridge has to
  // find it in both spellings.
  ep.queue(json_answer(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{}}})",
                       {{"Mcp-Session-Id", "s-1"}}));
  ep.queue(Answer{202, {}, {}, std::nullopt});
  // The chunk border lies in the middle of the JSON text, so the answer can be written only after
  // the second chunk has completed the event.
  ep.queue(sse_answer({"event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,", "\"result\":{\"tools\":[]}}\n\n"}));
  Bridge b = ep.make_bridge();
  b.forward_message(kInitialize);
  b.forward_message(kInitialized);
  b.forward_message(kToolsList);

  ASSERT_EQ(ep.requests().size(), 3u);
  const auto& first = ep.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.url, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(first.body, kInitialize);
  EXPECT_EQ(first.user_agent, "velko-mcp-bridge/0.3.84");
  // No session id or version may appear yet, because nothing has been learned from the endpoint at
  // this point.
  EXPECT_EQ(header_names(first), (std::vector<std::string>{"content-type", "accept", "authorization"}));
  EXPECT_EQ(header_of(first, "accept"), "application/json, text/event-stream");
  EXPECT_EQ(header_of(first, "authorization"), "Bearer vka_test");
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(header_names(ep.requests()[i]), (std::vector<std::string>{"content-type", "accept", "authorization",
                                                                        "mcp-session-id", "mcp-protocol-version"}));
    EXPECT_EQ(header_of(ep.requests()[i], "mcp-session-id"), "s-1");
    // The version is the one from the endpoint's answer, not the 2025-06-18 that the client asked
    // for.
    EXPECT_EQ(header_of(ep.requests()[i], "mcp-protocol-version"), "2025-03-26");
  }
  // Three messages give two lines, since the 202 to the notification leaves nothing to write. The
  // event's data comes out as one line without its "data:" and "event:" parts.
  EXPECT_EQ(ep.out_lines(),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{}}})",
                                      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"}));
}

TEST(Bridge, LaterAnswersReplaceSessionAndVersion) {
  ScriptedEndpoint ep;
  ep.queue(json_answer(R"({"id":0,"result":{"protocolVersion":"v1"}})", {{"mcp-session-id", "s-1"}}));
  ep.queue(Answer{202, {{"mcp-session-id", "s-2"}}, {}, std::nullopt});  // a 202 also sets it
  // An answer to a notification is not written, yet its version counts.
  ep.queue(json_answer(R"([{"id":5,"result":{"protocolVersion":"v2"}}])"));
  // Values that could break a header line are not taken.
  ep.queue(json_answer(R"({"id":2,"result":{"protocolVersion":"v3\r\nx-evil: 1"}})",
                       {{"mcp-session-id", "bad id"}}));
  ep.queue(json_answer(R"({"id":3,"result":{}})"));
  Bridge b = ep.make_bridge();
  b.forward_message(kInitialize);
  b.forward_message(kInitialized);
  b.forward_message(kInitialized);
  // This request gets the answer with the unusable version and session id. The answer itself is
  // still written; just the two values are passed over.
  b.forward_message(R"({"id":2,"method":"ping"})");
  b.forward_message(R"({"id":3,"method":"ping"})");
  // The session goes from s-1 to s-2 through the 202 and stays there, because "bad id" holds a
  // space. The version goes from v1 to v2 and keeps v2, because the third value holds a line
  // break.
  EXPECT_EQ(b.session_id(), "s-2");
  EXPECT_EQ(b.protocol_version(), "v2");
  // Index 2 is the message right after the 202, so a new session id takes effect with the very
  // next request.
  EXPECT_EQ(header_of(ep.requests()[2], "mcp-session-id"), "s-2");
  EXPECT_EQ(header_of(ep.requests()[4], "mcp-protocol-version"), "v2");
  EXPECT_EQ(ep.out_lines().size(), 3u);  // the answers to ids 0, 2 and 3
}

// The bridge's own error answer for a request.
std::string bridge_error(int id, std::string_view message) {
  // The message goes in without JSON escaping, so it must not hold quotes or backslashes. Members
  // stand in the order the bridge writes them, because the tests compare text and not parsed
  // values.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":")" +
         std::string(message) + R"("}})";
}
std::string no_reply(int id) { return bridge_error(id, "Velko's answer held no reply to this request. Try again."); }

TEST(Bridge, WritesWhatEachAnswerOwesTheClient) {
  struct Case {
    const char* name;
    // The line as the client wrote it, and also the exact body the endpoint should receive.
    std::string line;
    Answer answer;
    std::vector<std::string> want;
  };
  const std::string refused =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Velko did not accept the admin key on this Mac. Run `velko connect` in Terminal, then restart Claude."}})";
  // A request is owed an answer under its id, so the bridge makes up an error when none arrives; a
  // notification has no id and gets nothing. With a 401 the id decides, so even a client answer
  // gets the error. After a break, what arrived is still tried: a complete {"id":1,"result":{}} is
  // relayed and settles the request, while a text cut at {"id":1, cannot be parsed and leads to
  // the "broke off" error.
  const std::vector<Case> cases = {
      {"401 to a request", R"({"id":7,"method":"tools/list"})", Answer{401, {}, {"{\"error\":\"no\"}"}, {}}, {refused}},
      {"401 to a client answer with an id", R"({"id":7,"result":{}})", Answer{401, {}, {}, {}}, {refused}},
      {"401 to a notification", kInitialized, Answer{401, {}, {}, {}}, {}},
      {"transport failure", R"({"id":"a","method":"x"})", Answer{0, {}, {}, "Could not connect to server"},
       {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"Velko is not reachable right now (Could not connect to server). Check the internet connection and try again."}})"}},
      {"transport failure of a notification", kInitialized, Answer{0, {}, {}, "timed out"}, {}},
      {"202 to a notification", kInitialized, Answer{202, {}, {}, {}}, {}},
      {"a 500 is relayed like a 200", R"({"id":1,"method":"x"})",
       Answer{500, {{"content-type", "application/json"}}, {R"({"id":1,"error":{"code":-1,"message":"boom"}})"}, {}},
       {R"({"id":1,"error":{"code":-1,"message":"boom"}})"}},
      {"empty plain answer to a request", R"({"id":1,"method":"x"})", json_answer(" \r\n\n"),
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Velko answered with nothing. Try again."}})"}},
      {"empty plain answer to a notification", kInitialized, json_answer(""), {}},
      {"empty event stream", R"({"id":1,"method":"x"})", sse_answer({": nothing\n\n"}), {no_reply(1)}},
      {"empty event stream to a notification", kInitialized, sse_answer({": nothing\n\n"}), {}},
      {"an answer that is not JSON", R"({"id":1,"method":"x"})", json_answer("<html>"), {no_reply(1)}},
      {"an event that is not JSON", R"({"id":1,"method":"x"})", sse_answer({"data: nope\n\n"}), {no_reply(1)}},
      {"a 500 with an HTML body", R"({"id":1,"method":"x"})",
       Answer{500, {{"content-type", "text/html"}}, {"<html><body>Internal Server Error</body></html>"}, {}},
       {bridge_error(1, "Velko answered with HTTP 500. Try again.")}},
      {"a 500 with an HTML body to a notification", kInitialized,
       Answer{500, {{"content-type", "text/html"}}, {"<html></html>"}, {}}, {}},
      {"a 404 with an empty body", R"({"id":1,"method":"x"})", Answer{404, {}, {}, {}},
       {bridge_error(1, "Velko answered with HTTP 404. Try again.")}},
      {"a 202 to a request", R"({"id":1,"method":"x"})", Answer{202, {}, {}, {}},
       {bridge_error(1, "Velko answered with HTTP 202. Try again.")}},
      {"a stream broken before the answer", R"({"id":1,"method":"tools/call"})",
       Answer{200, {{"content-type", "text/event-stream"}},
              {"data: {\"method\":\"notifications/progress\"}\n\n", "data: {\"id\":1,"}, "connection reset"},
       {R"({"method":"notifications/progress"})",
        bridge_error(1, "Velko's answer broke off (connection reset). Try again.")}},
      {"a stream broken after the answer owes nothing more", R"({"id":1,"method":"x"})",
       Answer{200, {{"content-type", "text/event-stream"}}, {"data: {\"id\":1,\"result\":{}}\n\n: more"},
              "connection reset"},
       {R"({"id":1,"result":{}})"}},
      {"a plain body broken before its end", R"({"id":1,"method":"x"})",
       Answer{200, {{"content-type", "application/json"}}, {R"({"id":1,"res)"}, "connection reset"},
       {bridge_error(1, "Velko's answer broke off (connection reset). Try again.")}},
      {"a second answer for the same id is dropped", R"({"id":1,"method":"x"})",
       sse_answer({"data: {\"id\":1,\"result\":{\"n\":1}}\n\n", "data: {\"id\":1,\"result\":{\"n\":2}}\n\n"}),
       {R"({"id":1,"result":{"n":1}})"}},
      {"an answer for another id is no answer to this one", R"({"id":1,"method":"x"})",
       json_answer(R"({"id":2,"result":{}})"), {R"({"id":2,"result":{}})", no_reply(1)}},
      {"an array answer, one line each", R"({"id":1,"method":"x"})",
       json_answer(R"([{"id":1,"result":{"a":1.5}},{"method":"notifications/message"},3])"),
       {R"({"id":1,"result":{"a":1.5}})", R"({"method":"notifications/message"})", "3"}},
      {"a batch from the client gets no answers, only endpoint messages", R"([{"id":1,"method":"x"}])",
       json_answer(R"([{"id":1,"result":{}},{"id":1,"error":{}},{"id":9,"method":"roots/list"}])"),
       {R"({"id":9,"method":"roots/list"})"}},
      {"a content type with a space before the semicolon is a plain body", R"({"id":1,"method":"x"})",
       sse_answer({"data: {\"id\":1,\"result\":{}}\n\n"}, "text/event-stream ; charset=utf-8"), {no_reply(1)}},
      {"a content type with a charset is an event stream", R"({"id":1,"method":"x"})",
       sse_answer({"data: {\"id\":1,\"result\":{}}\n\n"}, "text/event-stream;charset=utf-8"),
       {R"({"id":1,"result":{}})"}},
      {"no content type is a plain body", R"({"id":1,"method":"x"})",
       Answer{200, {}, {R"({"id":1,"result":{}})"}, {}}, {R"({"id":1,"result":{}})"}},
      {"events before and after a notification of progress", R"({"id":1,"method":"tools/call"})",
       sse_answer({"data: {\"method\":\"notifications/progress\"}\n\n", "data: {\"id\":1,\n", "data: \"result\":{}}\n\n"}),
       {R"({"method":"notifications/progress"})", R"({"id":1,"result":{}})"}},
      {"a stream cut after an event keeps the pending data", R"({"id":1,"method":"x"})",
       Answer{200, {{"content-type", "text/event-stream"}}, {"data: {\"id\":1,\"result\":{}}"}, "connection reset"},
       {R"({"id":1,"result":{}})"}},
      {"a plain body cut short uses what arrived", R"({"id":1,"method":"x"})",
       Answer{200, {{"content-type", "application/json"}}, {R"({"id":1,"result":{}})"}, "connection reset"},
       {R"({"id":1,"result":{}})"}},
      {"a line that is not JSON sends nothing", "{oops", json_answer(R"({"id":1,"result":{}})"), {}},
      {"an id that is an object is copied as it came", R"({"id":{"k":[1]},"method":"x"})", json_answer(""),
       {R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32000,"message":"Velko answered with nothing. Try again."}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh endpoint and bridge, so no session, version or output carries over
    // from the one before.
    ScriptedEndpoint ep;
    ep.queue(c.answer);
    Bridge b = ep.make_bridge();
    b.forward_message(c.line);
    EXPECT_EQ(ep.out_lines(), c.want);
    // The line that is not JSON must cause no request at all; its scripted answer is there to show
    // up in the output if one were sent.
    EXPECT_EQ(ep.requests().size(), c.line == "{oops" ? 0u : 1u);
    if (!ep.requests().empty()) {
      EXPECT_EQ(ep.requests()[0].body, c.line);  // sent byte for byte
    }
  }
}

TEST(Bridge, AnAnswerBeyondItsBoundGetsAnErrorNotAPartialLine) {
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Velko's answer was too large to pass on. Try again."}})";
  // A quarter of the bound per piece: four pieces stay within it and the fifth goes past it, so
  // the limit has to hold over the sum of the chunks.
  std::string big(kMaxAnswerBytes / 4, 'x');
  {
    ScriptedEndpoint ep;
    // The body is refused for its size alone; the bridge must answer with one complete error line
    // and none of the x's.
    ep.queue(Answer{200, {{"content-type", "application/json"}}, {big, big, big, big, big}, {}});
    Bridge b = ep.make_bridge();
    b.forward_message(R"({"id":1,"method":"x"})");
    EXPECT_EQ(ep.out_lines(), std::vector<std::string>{too_large});
  }
  {
    ScriptedEndpoint ep;
    // The same amount as a single event. The field name and the blank line travel in chunks of
    // their own, so the data is spread over several calls.
    ep.queue(sse_answer({"data: ", big, big, big, big, big, "\n\n"}));
    Bridge b = ep.make_bridge();
    b.forward_message(R"({"id":1,"method":"x"})");
    EXPECT_EQ(ep.out_lines(), std::vector<std::string>{too_large});
  }
  {
    // An oversized event followed by the answer: the answer is enough.
    ScriptedEndpoint ep;
    ep.queue(sse_answer({"data: ", big, big, big, big, big, "\n\n", "data: {\"id\":1,\"result\":{}}\n\n"}));
    Bridge b = ep.make_bridge();
    b.forward_message(R"({"id":1,"method":"x"})");
    EXPECT_EQ(ep.out_lines(), std::vector<std::string>{R"({"id":1,"result":{}})"});
  }
}

TEST(Bridge, ClosingTheSessionSendsOneDeleteOnlyWhenOneIsKnown) {
  ScriptedEndpoint ep;
  Bridge b = ep.make_bridge();
  // Without a session there is nothing to end, so not even a failing request may go out.
  b.close_session();
  EXPECT_TRUE(ep.requests().empty());

  ep.queue(json_answer(R"({"id":0,"result":{}})", {{"mcp-session-id", "s-9"}}));
  // The session id comes from the response header, so closing now has something to name.
  b.forward_message(kInitialize);
  b.close_session();
  ASSERT_EQ(ep.requests().size(), 2u);
  const auto& del = ep.requests()[1];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_FALSE(del.body);
  // A request without a body needs no content type. No protocol version is sent either, as the
  // answer above named none.
  EXPECT_EQ(header_names(del), (std::vector<std::string>{"authorization", "mcp-session-id"}));
  EXPECT_EQ(header_of(del, "mcp-session-id"), "s-9");
  EXPECT_EQ(del.user_agent, http::Request{}.user_agent);  // the client's own
}

// ---- the key ----

class BridgeKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // directories.
    home_ = std::filesystem::temp_directory_path() / ("velko-bridge-key-" + std::to_string(::getpid()));
    // Just the directory is made, not the key file, so a test starts in the state where no key
    // exists.
    std::filesystem::create_directories(home_ / ".config/velko");
    // The test changes these further; the guards put them back.
    env_.emplace_back(std::make_unique<testing::EnvGuard>("HOME", home_.c_str()));
    env_.emplace_back(std::make_unique<testing::EnvGuard>("SUDO_USER", nullptr));
    env_.emplace_back(std::make_unique<testing::EnvGuard>("VELKO_MCP_TOKEN", nullptr));
  }
  // The path comes from `home_` and not from HOME, which the test has unset by then. The guards go
  // later, when the fixture itself is destroyed.
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write_key_file(const std::string& content) {
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before the key is read. Opening it replaces the former content.
    std::ofstream(home_ / ".config/velko/admin_token", std::ios::binary) << content;
  }
  // Turns either outcome into one string, so a check can compare keys and error messages in the
  // same way.
  std::string key_or_error() {
    auto k = bridge_key();
    if (auto* e = std::get_if<CliError>(&k)) return "error: " + e->message();
    return std::get<std::string>(k);
  }
  std::filesystem::path home_;
  std::vector<std::unique_ptr<testing::EnvGuard>> env_;
};

TEST_F(BridgeKey, ComesFromTheEnvironmentOrTheKeyFile) {
  const std::string invalid = "error: the admin key on this Mac is not valid: run `velko connect`";
  const std::string missing = "error: no admin key on this Mac (~/.config/velko/admin_token): run `velko connect`";
  EXPECT_EQ(key_or_error(), missing);
  // White space around the key in the file is dropped, unlike in the environment variable further
  // down.
  write_key_file("  vka_file\n");
  EXPECT_EQ(key_or_error(), "vka_file");
  // A file with nothing but a newline counts as an invalid key, not as a missing one, so the two
  // messages tell a maintainer which case it was.
  write_key_file("\n");
  EXPECT_EQ(key_or_error(), invalid);
  // The text is well formed but starts with "vkj_", and that alone makes it unusable here.
  write_key_file("vkj_join\n");
  EXPECT_EQ(key_or_error(), invalid);

  // The file is valid again from here on, so an "invalid" result below can come only from the
  // environment variable.
  write_key_file("vka_file\n");
  ::setenv("VELKO_MCP_TOKEN", " vka_env", 1);  // taken as it stands, not trimmed
  EXPECT_EQ(key_or_error(), invalid);
  ::setenv("VELKO_MCP_TOKEN", "vka_env", 1);
  EXPECT_EQ(key_or_error(), "vka_env");
  ::setenv("VELKO_MCP_TOKEN", "", 1);  // set but empty: no fallback to the file
  EXPECT_EQ(key_or_error(), invalid);
  ::setenv("VELKO_MCP_TOKEN", "vka_\xff", 1);  // not UTF-8: ignored
  EXPECT_EQ(key_or_error(), "vka_file");
  ::unsetenv("HOME");
  ::unsetenv("VELKO_MCP_TOKEN");
  // With the variable gone the key has to come from the file, and without HOME there is no path to
  // it.
  EXPECT_EQ(key_or_error(), "error: HOME is not set");
}

// ---- the command ----

struct ProgramRun {
  // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
  // cannot be taken for a real exit status.
  int status = -1;
  std::string out;
};

// Runs `velko mcp-bridge` with `env` assignments and `input` on standard
// input, against a port where nothing listens.
ProgramRun run_bridge(const std::string& env, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path();
  // The names are the same for each call within one process, so two runs must not overlap. Both
  // files are removed before the function returns.
  std::string in_file = dir / ("velko-bridge-in-" + std::to_string(::getpid()));
  std::string out_file = dir / ("velko-bridge-out-" + std::to_string(::getpid()));
  std::ofstream(in_file, std::ios::binary) << input;
  // A token from the caller's own environment is removed first, then `env` is applied. It reaches
  // the shell unquoted, so it has to be plain NAME=value words. Error output goes to the same
  // file, which means an empty `out` covers both streams.
  std::string cmd = "env -u VELKO_MCP_TOKEN " + env + " " + VELKO_BIN +
                    " mcp-bridge --url http://127.0.0.1:9/mcp <" + in_file + " >" + out_file + " 2>&1";
  int rc = std::system(cmd.c_str());
  ProgramRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(out_file, std::ios::binary);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(in_file.c_str());
  std::remove(out_file.c_str());
  return r;
}

TEST(McpBridgeCommand, EndsWithStatusZeroAtEndOfInputAndOneWithoutAKey) {
  // Nothing to send: no request, no output.
  auto empty = run_bridge("VELKO_MCP_TOKEN=vka_x", "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  // Blank lines are skipped; the first message is answered before the input ends.
  auto unreachable = run_bridge("VELKO_MCP_TOKEN=vka_x", "\n \r\n{\"id\":1,\"method\":\"initialize\"}\r\n");
  // A message that could not be delivered is reported to the client in its answer and does not
  // change the exit status.
  EXPECT_EQ(unreachable.status, 0);
  const std::string unreachable_start =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Velko is not reachable right now (";
  // Only the start is compared, because the reason in the parentheses comes from the transport and
  // can differ between systems. `rfind` with position 0 finds the text at the very beginning or
  // not at all.
  EXPECT_EQ(unreachable.out.rfind(unreachable_start, 0), 0u) << unreachable.out;
  EXPECT_EQ(unreachable.out.back(), '\n');
  // Input that is not UTF-8 ends the reading: the message after it is never sent.
  auto not_utf8 = run_bridge("VELKO_MCP_TOKEN=vka_x", "\xff\xfe\n{\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_EQ(not_utf8.status, 0);
  EXPECT_EQ(not_utf8.out, "");
  // No usable key: status 1 before anything is read.
  auto no_key = run_bridge("VELKO_MCP_TOKEN=", "{\"id\":1,\"method\":\"initialize\"}\n");
  // The variable is set but empty, which rules out the key file, so the result does not depend on
  // a key the machine may really have.
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.out, "error: the admin key on this Mac is not valid: run `velko connect`\n");
}

}  // namespace
}  // namespace velko::cli::bridge
