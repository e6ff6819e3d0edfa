// The MCP bridge's reading of an event-stream answer: the input is the
// answer's body, handed over in pieces (the first byte picks their size),
// and the stream either ends or breaks (the second byte). Whatever arrives,
// the request gets exactly one answer for its id, and no line the bridge
// writes is anything but one JSON value.
#include <string>

#include "bridge/bridge.h"
#include "bridge/sse.h"
#include "fuzz_target.h"

using namespace velko::cli;
using namespace velko::cli::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz_text(data, size);
  const size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 64;
  const bool breaks = input.size() > 1 && (static_cast<unsigned char>(input[1]) & 1);

  // The reader alone, with a small bound so that oversized events happen.
  SseParser parser(256);
  for (size_t i = 0; i < input.size(); i += piece) {
    for (const auto& e : parser.feed(input.substr(i, piece))) VELKO_FUZZ_CHECK(e.data.size() <= 256);
  }
  for (const auto& e : parser.finish()) VELKO_FUZZ_CHECK(e.data.size() <= 256);

  std::string out;
  Bridge bridge(
      "http://127.0.0.1:1/mcp", "vka_fuzz",
      [&](const http::Request&, http::StreamHandlers& h) -> CliResult<http::StreamOutcome> {
        http::StreamOutcome o{200, false};
        if (!h.on_head(200, {{"content-type", "text/event-stream"}})) return o;
        for (size_t i = 0; i < input.size(); i += piece) {
          if (!h.on_body(input.substr(i, piece))) {
            o.stopped = true;
            return o;
          }
        }
        if (breaks) return CliError("connection reset");
        return o;
      },
      [&](std::string_view bytes) { out.append(bytes); });
  bridge.forward_message(R"({"jsonrpc":"2.0","id":"fuzz","method":"tools/call"})");

  size_t answers = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = parse_message(std::string_view(out).substr(start, nl - start));
    VELKO_FUZZ_CHECK(line.has_value());
    if (line->is_object() && (line->contains("result") || line->contains("error")) && line->value("id", Json()) == "fuzz") {
      ++answers;
    }
  }
  VELKO_FUZZ_CHECK(start == out.size());
  VELKO_FUZZ_CHECK(answers == 1);
  return 0;
}
