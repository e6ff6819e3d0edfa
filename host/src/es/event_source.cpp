/*
 * Classifies event messages, works out which paths they concern and decides from those paths
 * whether a client's muting lets a message through. A caller collects the paths with
 * `target_paths` and hands them, with the client's prefixes and inversion flag, to
 * `passes_target_muting`. Each visit has one lambda per event kind, so a kind added to the variant
 * does not compile until it is handled.
 */
#include "es/event_source.h"

#include <string_view>

#include "util/overloaded.h"

namespace velko::host::es {
namespace {

// A prefix covers a path when the path starts with it; "/a/b" also covers
// "/a/b/c" and "/a/b" itself, but not "/a/bc" (a directory prefix is judged
// at a component boundary unless it ends in "/").
bool under_prefix(std::string_view path, std::string_view prefix) {
  // An empty prefix covers nothing; prefix.back() below also needs at least one character.
  if (prefix.empty()) return false;
  if (path.substr(0, prefix.size()) != prefix) return false;
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  return path[prefix.size()] == '/';
}

}  // namespace

const char* event_type_name(EventType type) {
  switch (type) {
    case EventType::exec:
      return "exec";
    case EventType::create:
      return "create";
    case EventType::rename:
      return "rename";
    case EventType::unlink:
      return "unlink";
    case EventType::close:
      return "close";
    case EventType::open:
      return "open";
  }
  // Reached only by a value outside the enumerators, so that the result is never a null pointer.
  return "exec";
}

std::optional<EventType> parse_event_type(std::string_view name) {
  // Compares against `event_type_name`, so both directions share one spelling. The match is exact,
  // including case, and a new type must be added to this list to be parsed.
  for (EventType t : {EventType::exec, EventType::create, EventType::rename, EventType::unlink, EventType::close,
                      EventType::open}) {
    if (name == event_type_name(t)) return t;
  }
  return std::nullopt;
}

EventType Message::type() const {
  return std::visit(core::util::Overloaded{
                        [](const ExecEvent&) { return EventType::exec; },
                        [](const CreateEvent&) { return EventType::create; },
                        [](const RenameEvent&) { return EventType::rename; },
                        [](const UnlinkEvent&) { return EventType::unlink; },
                        [](const CloseEvent&) { return EventType::close; },
                        [](const OpenEvent&) { return EventType::open; },
                    },
                    event);
}

std::optional<std::string> destination_path(const Destination& d) {
  return std::visit(core::util::Overloaded{
                        [](const ExistingFile& f) { return f.path; },
                        [](const NewPath& n) -> std::optional<std::string> {
                          if (!n.dir || !n.filename) return std::nullopt;
                          return *n.dir + "/" + *n.filename;
                        },
                    },
                    d);
}

std::vector<std::string> target_paths(const Message& m) {
  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& p) {
    // A missing path is left out, not added as an empty text: a rename with an unknown destination
    // is judged by its source alone.
    if (p) out.push_back(*p);
  };
  std::visit(core::util::Overloaded{
                 [&](const ExecEvent& e) { add(e.target.executable); },
                 [&](const CreateEvent& e) { add(destination_path(e.destination)); },
                 [&](const RenameEvent& e) {
                   add(e.source);
                   add(destination_path(e.destination));
                 },
                 [&](const UnlinkEvent& e) { add(e.target); },
                 [&](const CloseEvent& e) { add(e.target); },
                 [&](const OpenEvent& e) { add(e.file); },
             },
             m.event);
  return out;
}

bool passes_target_muting(const std::vector<std::string>& targets, const std::vector<std::string>& prefixes,
                          bool inverted) {
  auto muted = [&](const std::string& path) {
    for (const auto& p : prefixes) {
      if (under_prefix(path, p)) return true;
    }
    return false;
  };
  // With the prefix "/w", a rename from "/w/a" to "/tmp/a" passes both ways: inverted because
  // "/w/a" is covered, otherwise because "/tmp/a" is not.
  if (inverted) {
    for (const auto& t : targets) {
      if (muted(t)) return true;
    }
    return false;
  }
  // The loop below finds nothing unmuted in an empty list and would refuse the message, so this
  // case is settled first.
  if (targets.empty()) return true;
  for (const auto& t : targets) {
    if (!muted(t)) return true;
  }
  return false;
}

bool EventSource::probe() {
  // The client belongs to this local result and is destroyed on return; the error text of a failed
  // attempt is dropped with it.
  auto client = new_client([](const Message&) {});
  return client.ok();
}

}  // namespace velko::host::es
