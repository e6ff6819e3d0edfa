#include "main/command_tree.h"

#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

namespace velko::cli {

namespace {

// Raw values the parser fills; turned into a `Cli` after a parse.
struct Raw {
  std::string socket = kDefaultSocket;
  bool json = false;
  std::string alerts_limit = "20";
  std::string activity_limit = "50";
  std::string scan_profile = "quick";
  std::string id;
  std::string profile;
  bool refresh = false;
  std::string url = kDefaultMcpUrl;
  bool yes = false;
  bool all = false;
  std::string token;
  std::vector<std::string> only;
  bool replace = false;
  bool keep_chats = false;
  std::string label;
  std::string help_topic;
};

// A --limit value: digits only (no sign, no prefix), at most 4294967295.
struct LimitValidator : public CLI::Validator {
  LimitValidator() {
    name_ = "LIMIT";
    func_ = [](std::string& s) -> std::string {
      if (parse_limit(s)) return {};
      return "expected a whole number from 0 to 4294967295, got '" + s + "'";
    };
  }
};

// A scan profile: the daemon knows "quick" and "full"; any other word would
// run a quick scan without saying so.
struct ScanProfileValidator : public CLI::Validator {
  ScanProfileValidator() {
    name_ = "PROFILE";
    func_ = [](std::string& s) -> std::string {
      if (s == "quick" || s == "full") return {};
      return "expected quick or full, got '" + s + "'";
    };
  }
};

struct Tree {
  std::unique_ptr<CLI::App> app;
  Raw raw;
  // Groups that require a nested subcommand.
  std::vector<CLI::App*> groups;
};

// The global options are accepted at every depth; every help screen names
// them.
constexpr const char* kGlobalFooter =
    "Global options:\n"
    "  --socket SOCKET             Path to the agent control socket\n"
    "  --json                      Emit raw JSON instead of formatted text";

CLI::App* sub(CLI::App& parent, const std::string& name, const std::string& help, bool hidden = false) {
  CLI::App* s = parent.add_subcommand(name, help);
  s->fallthrough();
  s->footer(kGlobalFooter);
  if (hidden) s->group("");
  return s;
}

// The parser's "help" subcommand: `help [COMMAND]` prints the help of the
// named subcommand (or of its parent) on standard output.
void add_help_subcommand(CLI::App& parent, Raw& raw) {
  CLI::App* h = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h->add_option("COMMAND", raw.help_topic, "The subcommand whose help to print");
}

std::unique_ptr<Tree> build(const std::string& program) {
  auto t = std::make_unique<Tree>();
  Raw& r = t->raw;
  t->app = std::make_unique<CLI::App>("Velko endpoint agent — local control", program);
  CLI::App& app = *t->app;
  app.set_version_flag("-V,--version", std::string("velko ") + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // One subcommand per run: a word after it that names another one is an
  // unexpected argument, not a second command run silently or dropped.
  app.require_subcommand(0, 1);
  app.add_option("--socket", r.socket, "Path to the agent control socket")->option_text("SOCKET")->capture_default_str();
  app.add_flag("--json", r.json, "Emit raw JSON instead of formatted text");
  static const LimitValidator kLimit;
  static const ScanProfileValidator kScanProfile;

  sub(app, "status", "Show agent status");
  sub(app, "ping", "Check the agent is responding");
  sub(app, "alerts", "Show recent alerts")
      ->add_option("--limit", r.alerts_limit, "Max to show")
      ->option_text("LIMIT")
      ->check(kLimit)
      ->capture_default_str();
  sub(app, "scan", "Run an on-demand scan")
      ->add_option("profile", r.scan_profile, "Profile: quick or full")
      ->option_text("PROFILE")
      ->check(kScanProfile)
      ->capture_default_str();
  {
    CLI::App* q = sub(app, "quarantine", "Quarantine management");
    q->require_subcommand(1);
    t->groups.push_back(q);
    sub(*q, "list", "List quarantined files");
    sub(*q, "restore", "Restore a quarantined file by id")->add_option("id", r.id, "UUID")->option_text("ID")->required();
    sub(*q, "delete", "Permanently delete a quarantined file by id")
        ->add_option("id", r.id, "UUID")
        ->option_text("ID")
        ->required();
    add_help_subcommand(*q, r);
  }
  sub(app, "update", "Check for and install a newer Velko release now");
  sub(app, "unenroll", "Tell the backend this device is being removed (used by the uninstaller)", true);
  sub(app, "unisolate",
      "Lift host isolation on this machine (requires root). Escape hatch for an admin locked out of their own "
      "isolated device; the lift is reported to the fleet");
  {
    CLI::App* c = sub(app, "cis", "CIS compliance posture");
    c->require_subcommand(1);
    t->groups.push_back(c);
    sub(*c, "status", "Show pass/total from the last audit");
    sub(*c, "audit", "Run a read-only audit of all controls");
    sub(*c, "apply", "Apply a hardening profile (essential|balanced|fortress). Changes system settings")
        ->add_option("profile", r.profile, "Profile")
        ->option_text("PROFILE")
        ->required();
    add_help_subcommand(*c, r);
  }
  sub(app, "ai", "Inventory AI coding assistants on this Mac and their MCP servers");
  sub(app, "software", "List installed applications and their versions (software inventory)")
      ->add_flag("--refresh", r.refresh, "Force a fresh scan instead of the stored inventory");
  sub(app, "vulnerabilities", "Known CVEs in installed software (pushed by the backend after matching)");
  sub(app, "extensions", "List installed browser extensions and the permissions they hold")
      ->add_flag("--refresh", r.refresh, "Force a fresh scan instead of the stored inventory");
  sub(app, "startup", "List what runs at startup (LaunchAgents/Daemons, cron)")
      ->add_flag("--refresh", r.refresh, "Force a fresh scan instead of the stored inventory");
  sub(app, "ai-activity", "Recent AI-agent tool calls captured by the Velko hook")
      ->add_option("--limit", r.activity_limit, "Max to show")
      ->option_text("LIMIT")
      ->check(kLimit)
      ->capture_default_str();
  {
    CLI::App* h = sub(app, "hooks", "Manage the Velko hook in AI assistants (report their tool calls to the agent)");
    h->require_subcommand(1);
    t->groups.push_back(h);
    sub(*h, "install", "Install the Velko hook into Claude Code (reports its tool calls to the agent)");
    sub(*h, "uninstall", "Remove the Velko hook from Claude Code");
    add_help_subcommand(*h, r);
  }
  sub(app, "hook", "Internal: called by an AI assistant's hook with the tool call on stdin. Fail-open", true);
  sub(app, "skill-install",
      "Internal: (re)write the /velko skill for Claude Code in this user's home, if Claude Code is present. "
      "Token-free; the menu-bar app runs it at launch and hourly so installs and updates plant it without anyone "
      "running `velko connect`",
      true);
  sub(app, "mcp-bridge",
      "Internal: a local MCP server over stdio that forwards to Velko's remote MCP server. Claude's desktop app "
      "starts it (it takes only local servers); replaces `npx mcp-remote`",
      true)
      ->add_option("--url", r.url)
      ->option_text("URL")
      ->capture_default_str();
  {
    CLI::App* u = sub(app, "uninstall", "Remove Velko from this machine (requires root). Local, does not touch the socket");
    u->add_flag("--yes", r.yes, "Skip the confirmation prompt");
    u->add_flag("--all", r.all,
                "Also remove the AI chat connections and the admin key. Without it, an admin is asked and keeps them "
                "by default: they stay admin of their company from their chat");
  }
  sub(app, "grant-fda", "Grant Full Disk Access so Velko can scan personal folders (opens System Settings)");
  {
    CLI::App* c = sub(app, "connect",
                      "Point local AI assistants (Claude Code, Cursor, …) at Velko's MCP server. Re-run to refresh the "
                      "token. Used by the installer; safe to run any time. With no --token it reads "
                      "$VELKO_ADMIN_TOKEN or ~/.config/velko/admin_token — prefer that so the token never lands in "
                      "argv (ps-readable) or shell history");
    c->add_option("--token", r.token,
                  "Admin token (Bearer). Omit to read it from the environment/saved file (recommended)")
        ->option_text("TOKEN");
    c->add_option("--url", r.url, "MCP server URL")->option_text("URL")->capture_default_str();
    c->add_option("--only", r.only,
                  "Only these assistants, comma-separated: claude_desktop, claude_code, codex, cursor, grok_build")
        ->option_text("ONLY")
        ->delimiter(',')
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_flag("--refresh", r.refresh, "Only refresh the token where Velko is already connected; add nothing new");
    c->add_flag("--replace", r.replace,
                "Replace connections that use another company's key. The installer passes it only after the person "
                "chose a new company; otherwise such a connection is asked about or skipped");
  }
  sub(app, "disconnect",
      "Remove Velko's MCP server from local AI assistants (reverse of connect). Used by uninstall")
      ->add_flag("--keep-chats", r.keep_chats,
                 "An admin uninstalling: keep the chat connections (and a copy of the Claude bridge); remove only what "
                 "needs Velko installed (the activity hook)");
  sub(app, "assistants", "Internal: the AI assistants on this Mac and whether Velko is connected to each (JSON)", true);
  {
    CLI::App* d = sub(app, "devices",
                      "Fleet devices: list them, or remove one from the organization (admin console only)");
    d->require_subcommand(0, 1);
    sub(*d, "list", "List the organization's devices (default)");
    CLI::App* rm = sub(*d, "remove",
                       "Remove a device from the organization: it disappears from the fleet and from evidence "
                       "reports, its token is invalidated, its alert history is kept. For a Mac still in use, prefer "
                       "`velko uninstall` on that Mac — this only stops reporting");
    rm->add_option("id", r.id, "Device id (dev_…), from `velko devices`")->option_text("ID")->required();
    rm->add_flag("--yes", r.yes, "Skip the confirmation prompt");
    add_help_subcommand(*d, r);
  }
  sub(app, "rotate-join",
      "Rotate the organization's device JOIN token: every previous join token stops enrolling new Macs immediately "
      "and a fresh one is minted (shown once, with the install command). Use when the install one-liner may have "
      "leaked. Already-protected Macs are unaffected");
  sub(app, "invite-admin",
      "Invite someone as a co-admin: prints one command that installs Velko on their Mac AND makes it an admin "
      "console. No sudo needed. Send it over a private channel")
      ->add_option("label", r.label, "Who the invite is for, e.g. \"Aino Lehtola\". Labels make access auditable")
      ->option_text("LABEL")
      ->required();
  {
    CLI::App* a = sub(app, "admins", "Who holds admin access to this organization (labels only — never the tokens)");
    a->require_subcommand(0, 1);
    sub(*a, "revoke", "Revoke an admin's access by their exact label. Takes effect immediately")
        ->add_option("label", r.label, "Exact label shown by `velko admins`")
        ->option_text("LABEL")
        ->required();
    add_help_subcommand(*a, r);
  }
  add_help_subcommand(app, r);
  return t;
}

std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "velko" : name;
}

// The selected subcommand of `app` (at most one), or null.
CLI::App* selected(CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

std::optional<CliCommand> to_command(CLI::App& app, const Raw& r) {
  CLI::App* s = selected(app);
  if (!s) return std::nullopt;
  const std::string name = s->get_name();
  CLI::App* n = selected(*s);
  const std::string nested = n ? n->get_name() : "";
  if (name == "status") return cmd::Status{};
  if (name == "ping") return cmd::Ping{};
  if (name == "alerts") return cmd::Alerts{*parse_limit(r.alerts_limit)};
  if (name == "scan") return cmd::Scan{r.scan_profile};
  if (name == "quarantine") {
    if (nested == "list") return cmd::Quarantine{cmd::QuarantineList{}};
    if (nested == "restore") return cmd::Quarantine{cmd::QuarantineRestore{r.id}};
    return cmd::Quarantine{cmd::QuarantineDelete{r.id}};
  }
  if (name == "update") return cmd::Update{};
  if (name == "unenroll") return cmd::Unenroll{};
  if (name == "unisolate") return cmd::Unisolate{};
  if (name == "cis") {
    if (nested == "status") return cmd::Cis{cmd::CisStatus{}};
    if (nested == "audit") return cmd::Cis{cmd::CisAudit{}};
    return cmd::Cis{cmd::CisApply{r.profile}};
  }
  if (name == "ai") return cmd::Ai{};
  if (name == "software") return cmd::Software{r.refresh};
  if (name == "vulnerabilities") return cmd::Vulnerabilities{};
  if (name == "extensions") return cmd::Extensions{r.refresh};
  if (name == "startup") return cmd::Startup{r.refresh};
  if (name == "ai-activity") return cmd::AiActivity{*parse_limit(r.activity_limit)};
  if (name == "hooks") {
    if (nested == "install") return cmd::Hooks{cmd::HooksInstall{}};
    return cmd::Hooks{cmd::HooksUninstall{}};
  }
  if (name == "hook") return cmd::Hook{};
  if (name == "skill-install") return cmd::SkillInstall{};
  if (name == "mcp-bridge") return cmd::McpBridge{r.url};
  if (name == "uninstall") return cmd::Uninstall{r.yes, r.all};
  if (name == "grant-fda") return cmd::GrantFda{};
  if (name == "connect") {
    cmd::Connect c;
    if (s->get_option("--token")->count() > 0) c.token = r.token;
    c.url = r.url;
    c.only = r.only;
    c.refresh = r.refresh;
    c.replace = r.replace;
    return c;
  }
  if (name == "disconnect") return cmd::Disconnect{r.keep_chats};
  if (name == "assistants") return cmd::Assistants{};
  if (name == "devices") {
    if (nested == "list") return cmd::Devices{cmd::DevicesCommand{cmd::DevicesList{}}};
    if (nested == "remove") return cmd::Devices{cmd::DevicesCommand{cmd::DevicesRemove{r.id, r.yes}}};
    return cmd::Devices{std::nullopt};
  }
  if (name == "rotate-join") return cmd::RotateJoin{};
  if (name == "invite-admin") return cmd::InviteAdmin{r.label};
  if (name == "admins") {
    if (nested == "revoke") return cmd::Admins{cmd::AdminsCommand{cmd::AdminsRevoke{r.label}}};
    return cmd::Admins{std::nullopt};
  }
  return std::nullopt;
}

// The help of `app` with its usage line naming the whole command path
// ("velko quarantine").
std::string full_help(CLI::App* app) {
  std::string prev;
  for (CLI::App* p = app->get_parent(); p; p = p->get_parent()) prev = prev.empty() ? p->get_name() : p->get_name() + " " + prev;
  return app->help(prev);
}

// The deepest selected command, following the chain of subcommands.
CLI::App* deepest(CLI::App& app) {
  CLI::App* cur = &app;
  while (CLI::App* s = selected(*cur)) cur = s;
  return cur;
}

// "help [COMMAND]" at any depth prints the help of the named subcommand (or
// of the command it stands under) on standard output. Found by walking the
// words before the parser runs, because the parser would take the topic for
// the subcommand itself.
bool handle_help(CLI::App& app, const std::vector<std::string>& args, std::string& out, std::string& err,
                 int& status) {
  static const char* kValued[] = {"--socket", "--limit", "--url", "--token", "--only"};
  CLI::App* cur = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      for (const char* v : kValued)
        if (a == v) ++i;
      continue;
    }
    CLI::App* next = nullptr;
    try {
      next = cur->get_subcommand(a);
    } catch (const CLI::OptionNotFound&) {
      return false;
    }
    if (a != "help") {
      cur = next;
      continue;
    }
    std::string topic;
    for (size_t j = i + 1; j < args.size(); ++j)
      if (args[j].empty() || args[j][0] != '-') {
        topic = args[j];
        break;
      }
    CLI::App* target = cur;
    if (!topic.empty()) {
      try {
        target = cur->get_subcommand(topic);
      } catch (const CLI::OptionNotFound&) {
        err += "error: unrecognized subcommand '" + topic + "'\n";
        status = 2;
        return true;
      }
    }
    out += full_help(target);
    status = 0;
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> parse_limit(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(v);
}

std::string top_level_help(const std::string& program) {
  auto t = build(program);
  return t->app->help();
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const std::string program = basename_of(args.empty() ? std::string("velko") : args[0]);
  auto t = build(program);
  CLI::App& app = *t->app;
  std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
  int status = 0;
  if (handle_help(app, words, out, err, status)) return {std::nullopt, status};
  std::vector<std::string> rest(words.rbegin(), words.rend());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out += full_help(deepest(app));
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out += e.what();
    out += "\n";
    return {std::nullopt, 0};
  } catch (const CLI::RequiredError& e) {
    // A group called without its subcommand shows its own help.
    CLI::App* leaf = deepest(app);
    for (CLI::App* g : t->groups) {
      if (g == leaf && g->get_subcommands().empty()) {
        err += full_help(g);
        return {std::nullopt, 2};
      }
    }
    err += std::string("error: ") + e.what() + "\n\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
  } catch (const CLI::ParseError& e) {
    err += std::string("error: ") + e.what() + "\n\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
  }
  Cli cli;
  cli.socket = t->raw.socket;
  cli.json = t->raw.json;
  cli.command = to_command(app, t->raw);
  return {std::move(cli), 0};
}

}  // namespace velko::cli
