/*
 * Checks an admin key against the backend, writes it with the service URL into the settings of the
 * assistants found here, and separately lists the assistants as one JSON line. connect_assistants
 * verifies the key before anything is written, then walks the assistant table: it reads the
 * present connector, may ask before switching organisation, and hands the id to Connector, which
 * answers with a ConnectOutcome. Outcomes are collected and printed at the end, so one assistant's
 * failure does not stop the next. Claude Desktop's entry holds no key, since its bridge reads the
 * saved key file; the other connectors carry the key themselves. list_assistants fetches connector
 * names when it can and passes them to assistants_line, which also works with none.
 */
#include "assistants/connect.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "assistants/assistants.h"
#include "assistants/claude_code.h"
#include "assistants/config_file.h"
#include "assistants/disconnect.h"
#include "assistants/json_config.h"
#include "assistants/json_text.h"
#include "assistants/toml_config.h"
#include "main/environment.h"
#include "fleet/backend_api.h"
#include "main/command_tree.h"
#include "http/http.h"
#include "main/keys.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {

using Kind = ConnectOutcome::Kind;

// The key check ends the command when the backend does not answer in time.
constexpr std::chrono::seconds kVerifyTimeout{8};
// The listing is read by other programs that wait for it.
constexpr std::chrono::seconds kListingTimeout{4};

// The connection guide on the documentation host.
constexpr const char* kConnectGuideUrl = "https://docs.velko.ai/connect";

constexpr const char* kNoKeyText =
    "no admin token — pass --token, set VELKO_ADMIN_TOKEN, or ensure ~/.config/velko/admin_token exists";

// The host of an http(s) URL, for messages.
std::string url_host(std::string_view url) {
  // The order of the cuts matters: the path goes before the search for '@', so an '@' in a path or
  // query is not taken for the end of the user part. "user@host:8443/v1?x" becomes
  // "user@host:8443", then "host:8443", then "host". Text without a scheme passes through the same
  // steps.
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut after ']' and not at the first ':';
  // "[::1]:8080" gives "[::1]".
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// The one request behind both the key check and the listing; they differ only in how long they may
// wait. It carries the key in a header, so the URL can be named in messages without showing it.
http::Request admins_request(const std::string& key, std::chrono::seconds limit) {
  http::Request r;
  r.url = backend_base_url() + std::string(api::kAdmins);
  r.headers.push_back({"authorization", "Bearer " + key});
  r.timeout = limit;
  r.test_ca_file = backend_test_ca_file();
  return r;
}

// Turns an error into an outcome, so that the loop over the assistants goes on. Only the outermost
// message is kept, not its causes.
ConnectOutcome failed(const CliError& e) { return {Kind::Failed, e.message()}; }

// Saves the key for Claude Desktop's bridge, which reads it at start.
std::optional<CliError> save_admin_key(const std::string& home, const std::string& key) {
  const std::string path = home_path(home, kAdminTokenFile);
  auto current = read_text_file(path, 64 * 1024);
  // A file that already holds this key, whatever white space surrounds it, is left alone, along
  // with its mode and its folder's. A missing, unreadable, non-UTF-8 or different file falls
  // through and is replaced.
  if (auto* text = std::get_if<std::string>(&current); text && core::util::is_valid_utf8(*text) &&
                                                        core::util::trim_white_space(*text) == key) {
    return std::nullopt;
  }
  const std::string folder = home_path(home, ".config/velko");
  // The folder must exist before the file can be written in it. Either failure is returned,
  // because without the saved key the bridge would have nothing to connect with; tightening the
  // folder's mode afterwards is only attempted.
  if (auto e = create_folders(folder)) return e;
  if (auto e = replace_file(path, key + "\n", 0600)) return e;
  (void)::chmod(folder.c_str(), 0700);
  return std::nullopt;
}

// Configures one assistant per call. Each private method first decides whether its assistant is
// present and returns the default outcome, Absent, when it is not; past that point a problem is
// reported as Failed with a message.
class Connector {
 public:
  Connector(const ConnectOptions& o, ConnectDeps& d) : opt_(o), deps_(d) {}

  ConnectOutcome configure(std::string_view id) {
    if (id == "claude_desktop") return claude_desktop();
    if (id == "claude_code") return claude_code();
    if (id == "codex") return codex();
    if (id == "cursor") return cursor();
    // Every id not named above lands here, so the caller must filter out those that cannot be
    // configured, as connect_assistants does for "chatgpt". A new table entry needs its own line
    // above.
    return grok_build();
  }

 private:
  // Sets the product's member of "mcpServers" in the JSON file `relative`
  // (made an object when it is anything else) and writes the file back:
  // `done` then, Absent for a file whose JSON is no object (left as it is),
  // Failed for a read or write failure.
  ConnectOutcome set_json_connector(const std::string& home, std::string_view relative, Json entry,
                                    std::optional<mode_t> mode, ConnectOutcome done) {
    auto set = set_json_member(home_path(home, relative), {"mcpServers", "velko"}, entry, mode);
    if (auto* e = std::get_if<CliError>(&set)) return failed(*e);
    // False means the file's JSON is no object and nothing was written. The default outcome is
    // Absent, so the text report passes over the assistant.
    if (!std::get<bool>(set)) return {};
    return done;
  }

  ConnectOutcome claude_desktop() {
    auto h = home_folder();
    // Either sign is enough: the settings folder or the application itself. An unknown home folder
    // is no error yet, as it only rules out the first sign; once the application is found,
    // home_dir below turns it into a Failed outcome.
    bool present = (h && is_folder(home_path(*h, kClaudeDesktopFolder))) || path_exists("/Applications/Claude.app");
    if (!present) return {};
    auto hd = home_dir();
    if (auto* e = std::get_if<CliError>(&hd)) return failed(*e);
    const std::string& home = std::get<std::string>(hd);
    // Saved before the entry is written, because the entry only names the program and relies on
    // this file for the key. If saving fails, Claude's settings are still untouched.
    if (auto e = save_admin_key(home, opt_.key)) return failed(*e);

    (void)create_folders(home_path(home, kClaudeDesktopFolder));
    Json entry = Json::object();
    entry["command"] = std::string(kInstalledProgram);
    // The address is spelled out only when it differs from the default: the default gives
    // ["mcp-bridge"], any other gives ["mcp-bridge", "--url", <url>].
    entry["args"] =
        opt_.url == kDefaultMcpUrl ? Json::array({"mcp-bridge"}) : Json::array({"mcp-bridge", "--url", opt_.url});
    // No file mode is passed, unlike for Cursor, because this entry contains no key. Success is
    // Restart rather than Connected, and the cleanup below depends on that kind to know the new
    // entry was written.
    auto outcome = set_json_connector(home, kClaudeDesktopConfig, std::move(entry), std::nullopt,
                                      {Kind::Restart, "quit and reopen Claude to load it"});
    // The bridge runs from the installed program again, so the kept copy
    // goes; only once the entry no longer names it. As root in another
    // person's home, a link planted on the way could turn the removal onto
    // a file elsewhere (the installed program itself).
    const std::string kept = home_path(home, kKeptProgram);
    if (outcome.kind == Kind::Restart && !untrusted_link_on_way(kept)) {
      (void)::unlink(kept.c_str());
      (void)::rmdir(home_path(home, kKeptProgramFolder).c_str());
    }
    return outcome;
  }

  // Drops the product's per-project servers from ".claude.json" (the user
  // scope is what `claude mcp add` writes) and names the projects whose own
  // ".mcp.json" defines one, which wins there.
  void clean_project_servers() {
    // Everything here is best effort and returns nothing: a missing home, an unreadable file or
    // unexpected JSON ends the cleanup quietly, and claude_code goes on to add the user-scope
    // server.
    auto h = home_folder();
    if (!h) return;
    const std::string path = home_path(*h, kClaudeCodeConfig);
    auto read = read_text_file(path);
    auto* text = std::get_if<std::string>(&read);
    if (!text) return;
    auto parsed = core::util::parse_strict(*text);
    if (!parsed.ok() || !parsed->is_object()) return;
    const Json& config = *parsed;
    auto projects = config.find("projects");
    if (projects == config.end() || !projects->is_object() || projects->empty()) return;
    // Member paths are gathered first and removed in one edit of the text, so the file is written
    // at most once. Each path is a list of keys, so a project key such as "/work/my.app" stays one
    // element despite its slashes and dots.
    std::vector<std::vector<std::string>> removals;
    std::vector<std::string> notes;
    for (auto it = projects->begin(); it != projects->end(); ++it) {
      if (it->is_object()) {
        auto servers = it->find("mcpServers");
        if (servers != it->end() && servers->is_object() && servers->contains("velko")) {
          removals.push_back({"projects", it.key(), "mcpServers", "velko"});
        }
      }
      // The project's key is its folder, so its own file is looked up there, even when the entry
      // in the settings is no object or lists no servers. The file is searched as text for the
      // quoted name, without parsing, and is never changed; the user only gets a note.
      const std::string project_file = home_path(it.key(), ".mcp.json");
      auto project = read_text_file(project_file, 1024 * 1024);
      if (auto* p = std::get_if<std::string>(&project); p && p->find("\"velko\"") != std::string::npos) {
        notes.push_back(project_file);
      }
    }
    // With nothing to remove the file is not rewritten. If the text cannot be edited in place, it
    // also stays as it was.
    if (!removals.empty()) {
      // Edited in its text: the file is Claude Code's own, and everything
      // else in it stays byte for byte.
      if (auto edited = json_text_remove_each(*text, removals)) (void)replace_file(path, *edited);
    }
    for (const auto& n : notes) {
      *deps_.err << "note: " << n
                 << " defines its own `velko` MCP server (project scope wins there) — remove it or update its token "
                    "by hand\n";
    }
    deps_.err->flush();
  }

  // The old user-scope server is removed first, and its result is ignored because there may be
  // none. The project cleanup comes after that command has ended, so it edits the settings as the
  // command left them. Adding comes last; removing after it would take the new server away again.
  ConnectOutcome claude_code() {
    auto claude = find_executable("claude");
    if (!claude) return {};
    (void)run_claude(*deps_.runner, *claude, {"mcp", "remove", "velko", "--scope", "user"});
    clean_project_servers();
    auto added = run_claude(*deps_.runner, *claude,
                            {"mcp", "add", "--scope", "user", "--transport", "http", "velko", opt_.url, "--header",
                             "Authorization: Bearer " + opt_.key});
    // Two different failures: here the command gave no result at all, so a fixed text is used,
    // while below it ran and failed, and its own error output becomes the message.
    if (!added.ok()) return {Kind::Failed, "running `claude mcp add`"};
    // The skill is installed only once the server is in place, and a failure to install it does
    // not change the outcome.
    if (added->success()) {
      (void)install_skill();
      return {Kind::Connected, {}};
    }
    // The output of another program may hold invalid UTF-8, so it is converted before it goes into
    // a message that may be printed as JSON.
    std::string reason = core::util::utf8_lossy(added->err);
    return {Kind::Failed, std::string(core::util::trim_white_space(reason))};
  }

  ConnectOutcome codex() {
    if (!find_executable("codex") && !app_installed("Codex.app")) return {};
    // The name of the header table differs by product: "http_headers" here, "headers" for Grok
    // Build. Key and address are otherwise passed alike.
    if (auto e = toml_set_server(kCodexConfig, "http_headers", opt_.key, opt_.url)) return failed(*e);
    return {Kind::Connected, {}};
  }

  ConnectOutcome cursor() {
    auto h = home_folder();
    // As with Claude Desktop, the folder or the application counts as present. The folder is
    // created below, since an application that was never started may not have made it yet.
    bool present = (h && is_folder(home_path(*h, ".cursor"))) || path_exists("/Applications/Cursor.app");
    if (!present) return {};
    auto hd = home_dir();
    if (auto* e = std::get_if<CliError>(&hd)) return failed(*e);
    const std::string& home = std::get<std::string>(hd);
    (void)create_folders(home_path(home, ".cursor"));
    Json headers = Json::object();
    headers["Authorization"] = "Bearer " + opt_.key;
    Json entry = Json::object();
    entry["url"] = opt_.url;
    entry["headers"] = std::move(headers);
    // The file holds the key: private from its first byte.
    return set_json_connector(home, kCursorConfig, std::move(entry), 0600, {Kind::Connected, {}});
  }

  ConnectOutcome grok_build() {
    // Both signs are required here, the executable and ".grok" in the home folder; a program that
    // merely shares the name "grok" is not enough.
    if (!find_executable("grok") || !home_file_exists(".grok")) return {};
    if (auto e = toml_set_server(kGrokConfig, "headers", opt_.key, opt_.url)) return failed(*e);
    return {Kind::Connected, {}};
  }

  // Both are borrowed, so the options and the collaborators must outlive the Connector.
  const ConnectOptions& opt_;
  ConnectDeps& deps_;
};

// True only when both lookups found an organisation and the ids match. Two failed lookups do not
// count as equal, so an unknown organisation leads to the question rather than a silent switch.
bool same_org(const OrgLookup& a, const OrgLookup& b) {
  auto* fa = std::get_if<OrgLookup::Found>(&a.outcome);
  auto* fb = std::get_if<OrgLookup::Found>(&b.outcome);
  return fa && fb && fa->org_id == fb->org_id;
}

void print_report(const std::vector<std::pair<AssistantInfo, ConnectOutcome>>& outcomes, const ConnectOptions& opt,
                  std::ostream& out) {
  // The JSON form lists every collected outcome, Absent ones included, and an empty list prints as
  // an empty array. The text form below leaves Absent out.
  if (opt.json) {
    core::util::JsonWriter w;
    w.begin_array();
    for (const auto& [info, o] : outcomes) {
      w.begin_object();
      w.key("id").str(info.id);
      w.key("name").str(info.name);
      w.key("result").str(outcome_word(o.kind));
      w.key("message").str(o.message);
      w.end_object();
    }
    w.end_array();
    out << w.text() << "\n" << std::flush;
    return;
  }
  // Set by each printed line; the `continue` for Absent skips it, so it stays false when nothing
  // was found. A refresh then prints nothing, as it only updates existing connectors.
  bool any = false;
  for (const auto& [info, o] : outcomes) {
    switch (o.kind) {
      case Kind::Absent: continue;
      case Kind::Connected:
        out << "✓ " << info.name << " connected — the velko tools are ready in your next session.\n";
        break;
      case Kind::Restart: out << "✓ " << info.name << " connected — " << o.message << "\n"; break;
      case Kind::Skipped: out << "• " << info.name << ": " << o.message << "\n"; break;
      case Kind::Failed: out << "• " << info.name << ": could not configure (" << o.message << ")\n"; break;
    }
    any = true;
  }
  if (!any && !opt.refresh) out << "No supported AI assistant found. Connect one later: " << kConnectGuideUrl << "\n";
  out << std::flush;
}

}  // namespace

std::string_view outcome_word(Kind k) {
  switch (k) {
    case Kind::Absent: return "absent";
    case Kind::Connected: return "connected";
    case Kind::Restart: return "restart";
    case Kind::Skipped: return "skipped";
    case Kind::Failed: return "error";
  }
  return "error";
}

// The runner and the streams are held as plain pointers, so the runner must outlive the result.
// The functions are members so that a caller can replace the network calls and the prompt.
ConnectDeps ConnectDeps::standard(core::ProcessRunner& runner) {
  ConnectDeps d;
  d.runner = &runner;
  d.out = &std::cout;
  d.err = &std::cerr;
  d.verify_key = verify_admin_key;
  d.org_of = fetch_org_id;
  d.ask = [](const std::string& prompt) { return confirm(prompt, false); };
  return d;
}

CliResult<std::string> resolve_connect_key(const std::optional<std::string>& token) {
  // A token given on the command line is final: if its form is bad, the command fails with the
  // same text as for no key, and does not fall back to another source.
  std::optional<std::string> key = token ? token : admin_key();
  if (!key || !admin_key_form_ok(*key)) return CliError(kNoKeyText);
  return *key;
}

std::optional<CliError> verify_admin_key(const std::string& key) {
  auto sent = http::perform(admins_request(key, kVerifyTimeout));
  // No reply at all, as opposed to a reply with a bad status. Only the host is named, without the
  // path or any user part of the URL.
  if (auto* e = std::get_if<CliError>(&sent)) {
    return CliError(fmt::format("could not reach {} to verify the token ({}); nothing was configured",
                                url_host(backend_base_url()), e->message()));
  }
  long status = std::get<http::Response>(sent).status;
  // Gets its own text because the user can act on it. Other refusals, such as 403, take the
  // general status message below.
  if (status == 401) {
    return CliError(
        "admin token not recognized (mistyped, revoked, or from another org). Nothing was configured. Get a valid "
        "one: ~/.config/velko/admin_token on the Mac that created the org, or ask an admin to run invite_admin.");
  }
  // Redirects are not followed (the request carries the key), so only a
  // success status verifies it.
  if (status < 200 || status >= 300) {
    return CliError(fmt::format("backend returned HTTP {} while verifying the token; nothing was configured", status));
  }
  return std::nullopt;
}

std::optional<CliError> connect_assistants(const ConnectOptions& opt, ConnectDeps& deps) {
  if (auto e = deps.verify_key(opt.key)) return e;
  // Looked up once, before the loop, as the side each existing connector is compared with.
  const OrgLookup new_org = deps.org_of(opt.key);
  Connector connector(opt, deps);

  std::vector<std::pair<AssistantInfo, ConnectOutcome>> outcomes;
  for (const AssistantInfo& info : ASSISTANTS) {
    // An empty list means no filter. Ids in it that the table does not know simply match nothing.
    if (!opt.only.empty() && std::find(opt.only.begin(), opt.only.end(), info.id) == opt.only.end()) continue;
    auto existing = existing_connector_text(info.id);
    // A refresh renews connectors that exist and adds none.
    if (opt.refresh && !existing) continue;
    // The organisation check, skipped entirely with `replace`. It runs before configure, while the
    // old entry and the old saved key can still be read.
    if (!opt.replace && existing) {
      // A bridge entry holds no key, so the one it works with is the saved one; other entries
      // carry theirs. No key found, or the same key as the new one, means there is nothing to ask.
      auto used = is_bridge_entry(*existing) ? read_admin_token() : admin_key_in(*existing);
      if (used && *used != opt.key) {
        OrgLookup old_org = deps.org_of(*used);
        // An old key the backend rejects is replaced without asking, and so is one of the same
        // organisation. Organisations A and B lead to the question, and so does a lookup that
        // failed for another reason.
        bool no_question = std::holds_alternative<OrgLookup::Unauthorized>(old_org.outcome) || same_org(old_org, new_org);
        if (!no_question &&
            !deps.ask(std::string(info.name) + " is connected to another Velko company. Switch it to this one?")) {
          outcomes.push_back({info, {Kind::Skipped, "kept on its current company (connected to another Velko company)"}});
          continue;
        }
      }
    }
    // Not configured by this command and not reported; without this line configure would treat the
    // id as Grok Build.
    if (info.id == "chatgpt") continue;
    ConnectOutcome o = connector.configure(info.id);
    // The hook follows a working connection only, and its failure leaves the outcome as Connected.
    if (info.id == "claude_code" && o.kind == Kind::Connected) (void)install_hook(*deps.out);
    outcomes.push_back({info, std::move(o)});
  }
  print_report(outcomes, opt, *deps.out);
  return std::nullopt;
}

std::string assistants_line(const std::vector<std::string>& names) {
  auto key = read_admin_token();
  // Exact, case-sensitive comparison with the names the backend reported.
  auto named = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  core::util::JsonWriter w;
  w.begin_array();
  for (const AssistantInfo& info : ASSISTANTS) {
    const std::string_view id = info.id;
    bool installed = false;
    if (id == "claude_desktop") installed = app_installed("Claude.app");
    else if (id == "claude_code")
      installed = find_executable("claude") ||
                  (app_installed("Claude.app") && home_file_exists("Library/Application Support/Claude/claude-code"));
    else if (id == "codex") installed = find_executable("codex") || app_installed("Codex.app");
    else if (id == "cursor") installed = app_installed("Cursor.app");
    else if (id == "grok_build") installed = find_executable("grok") && home_file_exists(".grok");
    else installed = app_installed("ChatGPT.app");

    bool connected = false;
    // An assistant that is not installed is reported as not connected, even if an entry or a
    // connector name for it remains.
    if (installed) {
      if (key) {
        auto existing = existing_connector_text(id);
        // Local proof comes first: the entry contains the saved key, or it starts the bridge,
        // which uses that key. An entry with another key does not count here.
        connected = existing && (existing->find(*key) != std::string::npos || is_bridge_entry(*existing));
      }
      // Without local proof the reported names decide. Claude Code may appear under either of two
      // names, so with "Claude" in the list it counts as connected.
      if (!connected) {
        connected = id == "claude_code" ? named("Claude") || named("Claude Code") : named(info.name);
      }
    }
    w.begin_object();
    w.key("id").str(id);
    w.key("name").str(info.name);
    w.key("installed").boolean(installed);
    w.key("connected").boolean(connected);
    // Tells the reader whether `connect` can set this assistant up itself; it must agree with the
    // id skipped in connect_assistants.
    w.key("auto").boolean(id != "chatgpt");
    w.end_object();
  }
  w.end_array();
  return std::move(w).text();
}

void list_assistants(std::ostream& out) {
  std::vector<std::string> names;
  // Each step that fails, from a missing key to an unexpected reply, just leaves `names` empty;
  // the line is printed in any case, from what can be seen locally.
  if (auto key = read_admin_token()) {
    auto sent = http::perform(admins_request(*key, kListingTimeout));
    if (auto* reply = std::get_if<http::Response>(&sent); reply && reply->status >= 200 && reply->status < 300) {
      auto body = core::util::parse_strict(reply->body);
      if (body.ok()) {
        const Json* you = json_member(*body, "you");
        std::string me = you ? json_string(*you).value_or("") : "";
        if (const Json* admins = json_member(*body, "admins")) {
          // Whole seconds since the Unix epoch, passed in as the moment against which
          // recent_connector_names judges.
          int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
          names = recent_connector_names(*admins, me, now);
        }
      }
    }
  }
  out << assistants_line(names) << "\n" << std::flush;
}

}  // namespace velko::cli::assistants
