#include "main/command_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>

#include <CLI/CLI.hpp>

namespace velko::cli {

namespace {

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

// How an option is given on the command line.
enum class Takes {
  Flag,   // "--refresh"
  Value,  // "--limit 5"
  List,   // "--only a,b --only c": comma-separated, repeatable, all kept
  Word,   // a positional word; required unless it has a default
};

struct OptionDecl {
  const char* name;
  Takes takes;
  const char* help = "";
  // Shown in the help in place of the value ("LIMIT").
  const char* value_name = "";
  const CLI::Validator* check = nullptr;
  // The value when the option is not given, shown in its help; taken from
  // the command's own default.
  std::optional<std::string> fallback = std::nullopt;
};

// What the parser filled for one option. Bound by reference to the parser,
// so it stays in place for the parser's life.
struct Slot {
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  CLI::Option* option = nullptr;
};

// The options of the selected subcommand, by name.
class Given {
 public:
  explicit Given(const std::vector<std::pair<std::string, const Slot*>>& slots) : slots_(slots) {}
  const std::string& text(std::string_view name) const { return at(name).text; }
  bool flag(std::string_view name) const { return at(name).flag; }
  const std::vector<std::string>& list(std::string_view name) const { return at(name).list; }
  bool was_given(std::string_view name) const { return at(name).option->count() > 0; }
  // A limit that passed the parser's check.
  uint32_t limit(std::string_view name) const { return *parse_limit(text(name)); }

 private:
  // A subcommand asks only for the options its declaration names; anything
  // else is a mistake in the declarations below, caught by their tests.
  const Slot& at(std::string_view name) const {
    for (const auto& [n, slot] : slots_)
      if (n == name) return *slot;
    throw std::logic_error("undeclared option " + std::string(name));
  }
  const std::vector<std::pair<std::string, const Slot*>>& slots_;
};

using Make = CliCommand (*)(const Given&);

// How a subcommand takes a nested subcommand.
enum class Nesting {
  None,
  Required,  // called alone, it prints its help as a usage error
  Optional,  // called alone, it runs its own `make`
};

// One subcommand: everything about it is written here once.
struct CommandDecl {
  const char* name;
  const char* help;
  std::vector<OptionDecl> options = {};
  // The command it stands for when it is the deepest one given; null for a
  // group that requires a nested subcommand.
  Make make = nullptr;
  bool hidden = false;
  Nesting nesting = Nesting::None;
  std::vector<CommandDecl> nested = {};
};

const CLI::Validator& limit_check() {
  static const LimitValidator kLimit;
  return kLimit;
}

const CLI::Validator& scan_profile_check() {
  static const ScanProfileValidator kScanProfile;
  return kScanProfile;
}

OptionDecl limit_option(uint32_t fallback) {
  return {"--limit", Takes::Value, "Max to show", "LIMIT", &limit_check(), std::to_string(fallback)};
}

OptionDecl refresh_option() {
  return {"--refresh", Takes::Flag, "Force a fresh scan instead of the stored inventory"};
}

// The global options, accepted at every depth.
const std::vector<OptionDecl>& global_options() {
  static const std::vector<OptionDecl> kGlobals = {
      {"--socket", Takes::Value, "Path to the agent control socket", "SOCKET", nullptr, std::string(kDefaultSocket)},
      {"--json", Takes::Flag, "Emit raw JSON instead of formatted text"},
  };
  return kGlobals;
}

// Every subcommand, in the order of the help listing; each group's own
// "help" subcommand is added to it when the tree is built.
const std::vector<CommandDecl>& subcommands() {
  static const std::vector<CommandDecl> kCommands = {
      {"status", "Show agent status", {}, [](const Given&) -> CliCommand { return cmd::Status{}; }},
      {"ping", "Check the agent is responding", {}, [](const Given&) -> CliCommand { return cmd::Ping{}; }},
      {"alerts", "Show recent alerts", {limit_option(cmd::Alerts{}.limit)},
       [](const Given& g) -> CliCommand { return cmd::Alerts{g.limit("--limit")}; }},
      {"scan",
       "Run an on-demand scan",
       {{"profile", Takes::Word, "Profile: quick or full", "PROFILE", &scan_profile_check(), cmd::Scan{}.profile}},
       [](const Given& g) -> CliCommand { return cmd::Scan{g.text("profile")}; }},
      {"quarantine",
       "Quarantine management",
       {},
       nullptr,
       false,
       Nesting::Required,
       {
           {"list", "List quarantined files", {},
            [](const Given&) -> CliCommand { return cmd::Quarantine{cmd::QuarantineList{}}; }},
           {"restore", "Restore a quarantined file by id", {{"id", Takes::Word, "UUID", "ID"}},
            [](const Given& g) -> CliCommand { return cmd::Quarantine{cmd::QuarantineRestore{g.text("id")}}; }},
           {"delete", "Permanently delete a quarantined file by id", {{"id", Takes::Word, "UUID", "ID"}},
            [](const Given& g) -> CliCommand { return cmd::Quarantine{cmd::QuarantineDelete{g.text("id")}}; }},
       }},
      {"update", "Check for and install a newer Velko release now", {},
       [](const Given&) -> CliCommand { return cmd::Update{}; }},
      {"unenroll", "Tell the backend this device is being removed (used by the uninstaller)", {},
       [](const Given&) -> CliCommand { return cmd::Unenroll{}; }, true},
      {"unisolate",
       "Lift host isolation on this machine (requires root). Escape hatch for an admin locked out of their own "
       "isolated device; the lift is reported to the fleet",
       {},
       [](const Given&) -> CliCommand { return cmd::Unisolate{}; }},
      {"cis",
       "CIS compliance posture",
       {},
       nullptr,
       false,
       Nesting::Required,
       {
           {"status", "Show pass/total from the last audit", {},
            [](const Given&) -> CliCommand { return cmd::Cis{cmd::CisStatus{}}; }},
           {"audit", "Run a read-only audit of all controls", {},
            [](const Given&) -> CliCommand { return cmd::Cis{cmd::CisAudit{}}; }},
           {"apply", "Apply a hardening profile (essential|balanced|fortress). Changes system settings",
            {{"profile", Takes::Word, "Profile", "PROFILE"}},
            [](const Given& g) -> CliCommand { return cmd::Cis{cmd::CisApply{g.text("profile")}}; }},
       }},
      {"ai", "Inventory AI coding assistants on this Mac and their MCP servers", {},
       [](const Given&) -> CliCommand { return cmd::Ai{}; }},
      {"software", "List installed applications and their versions (software inventory)", {refresh_option()},
       [](const Given& g) -> CliCommand { return cmd::Software{g.flag("--refresh")}; }},
      {"vulnerabilities", "Known CVEs in installed software (pushed by the backend after matching)", {},
       [](const Given&) -> CliCommand { return cmd::Vulnerabilities{}; }},
      {"extensions", "List installed browser extensions and the permissions they hold", {refresh_option()},
       [](const Given& g) -> CliCommand { return cmd::Extensions{g.flag("--refresh")}; }},
      {"startup", "List what runs at startup (LaunchAgents/Daemons, cron)", {refresh_option()},
       [](const Given& g) -> CliCommand { return cmd::Startup{g.flag("--refresh")}; }},
      {"ai-activity", "Recent AI-agent tool calls captured by the Velko hook", {limit_option(cmd::AiActivity{}.limit)},
       [](const Given& g) -> CliCommand { return cmd::AiActivity{g.limit("--limit")}; }},
      {"hooks",
       "Manage the Velko hook in AI assistants (report their tool calls to the agent)",
       {},
       nullptr,
       false,
       Nesting::Required,
       {
           {"install", "Install the Velko hook into Claude Code (reports its tool calls to the agent)", {},
            [](const Given&) -> CliCommand { return cmd::Hooks{cmd::HooksInstall{}}; }},
           {"uninstall", "Remove the Velko hook from Claude Code", {},
            [](const Given&) -> CliCommand { return cmd::Hooks{cmd::HooksUninstall{}}; }},
       }},
      {"hook", "Internal: called by an AI assistant's hook with the tool call on stdin. Fail-open", {},
       [](const Given&) -> CliCommand { return cmd::Hook{}; }, true},
      {"skill-install",
       "Internal: (re)write the /velko skill for Claude Code in this user's home, if Claude Code is present. "
       "Token-free; the menu-bar app runs it at launch and hourly so installs and updates plant it without anyone "
       "running `velko connect`",
       {},
       [](const Given&) -> CliCommand { return cmd::SkillInstall{}; },
       true},
      {"mcp-bridge",
       "Internal: a local MCP server over stdio that forwards to Velko's remote MCP server. Claude's desktop app "
       "starts it (it takes only local servers); replaces `npx mcp-remote`",
       {{"--url", Takes::Value, "", "URL", nullptr, cmd::McpBridge{}.url}},
       [](const Given& g) -> CliCommand { return cmd::McpBridge{g.text("--url")}; },
       true},
      {"uninstall",
       "Remove Velko from this machine (requires root). Local, does not touch the socket",
       {{"--yes", Takes::Flag, "Skip the confirmation prompt"},
        {"--all", Takes::Flag,
         "Also remove the AI chat connections and the admin key. Without it, an admin is asked and keeps them by "
         "default: they stay admin of their company from their chat"}},
       [](const Given& g) -> CliCommand { return cmd::Uninstall{g.flag("--yes"), g.flag("--all")}; }},
      {"grant-fda", "Grant Full Disk Access so Velko can scan personal folders (opens System Settings)", {},
       [](const Given&) -> CliCommand { return cmd::GrantFda{}; }},
      {"connect",
       "Point local AI assistants (Claude Code, Cursor, …) at Velko's MCP server. Re-run to refresh the token. Used "
       "by the installer; safe to run any time. With no --token it reads $VELKO_ADMIN_TOKEN or "
       "~/.config/velko/admin_token — prefer that so the token never lands in argv (ps-readable) or shell history",
       {{"--token", Takes::Value, "Admin token (Bearer). Omit to read it from the environment/saved file (recommended)",
         "TOKEN"},
        {"--url", Takes::Value, "MCP server URL", "URL", nullptr, cmd::Connect{}.url},
        {"--only", Takes::List,
         "Only these assistants, comma-separated: claude_desktop, claude_code, codex, cursor, grok_build", "ONLY"},
        {"--refresh", Takes::Flag, "Only refresh the token where Velko is already connected; add nothing new"},
        {"--replace", Takes::Flag,
         "Replace connections that use another company's key. The installer passes it only after the person chose "
         "a new company; otherwise such a connection is asked about or skipped"}},
       [](const Given& g) -> CliCommand {
         cmd::Connect c;
         if (g.was_given("--token")) c.token = g.text("--token");
         c.url = g.text("--url");
         c.only = g.list("--only");
         c.refresh = g.flag("--refresh");
         c.replace = g.flag("--replace");
         return c;
       }},
      {"disconnect",
       "Remove Velko's MCP server from local AI assistants (reverse of connect). Used by uninstall",
       {{"--keep-chats", Takes::Flag,
         "An admin uninstalling: keep the chat connections (and a copy of the Claude bridge); remove only what needs "
         "Velko installed (the activity hook)"}},
       [](const Given& g) -> CliCommand { return cmd::Disconnect{g.flag("--keep-chats")}; }},
      {"assistants", "Internal: the AI assistants on this Mac and whether Velko is connected to each (JSON)", {},
       [](const Given&) -> CliCommand { return cmd::Assistants{}; }, true},
      {"devices",
       "Fleet devices: list them, or remove one from the organization (admin console only)",
       {},
       [](const Given&) -> CliCommand { return cmd::Devices{std::nullopt}; },
       false,
       Nesting::Optional,
       {
           {"list", "List the organization's devices (default)", {},
            [](const Given&) -> CliCommand { return cmd::Devices{cmd::DevicesCommand{cmd::DevicesList{}}}; }},
           {"remove",
            "Remove a device from the organization: it disappears from the fleet and from evidence reports, its token "
            "is invalidated, its alert history is kept. For a Mac still in use, prefer `velko uninstall` on that Mac "
            "— this only stops reporting",
            {{"id", Takes::Word, "Device id (dev_…), from `velko devices`", "ID"},
             {"--yes", Takes::Flag, "Skip the confirmation prompt"}},
            [](const Given& g) -> CliCommand {
              return cmd::Devices{cmd::DevicesCommand{cmd::DevicesRemove{g.text("id"), g.flag("--yes")}}};
            }},
       }},
      {"rotate-join",
       "Rotate the organization's device JOIN token: every previous join token stops enrolling new Macs immediately "
       "and a fresh one is minted (shown once, with the install command). Use when the install one-liner may have "
       "leaked. Already-protected Macs are unaffected",
       {},
       [](const Given&) -> CliCommand { return cmd::RotateJoin{}; }},
      {"invite-admin",
       "Invite someone as a co-admin: prints one command that installs Velko on their Mac AND makes it an admin "
       "console. No sudo needed. Send it over a private channel",
       {{"label", Takes::Word, "Who the invite is for, e.g. \"Aino Lehtola\". Labels make access auditable", "LABEL"}},
       [](const Given& g) -> CliCommand { return cmd::InviteAdmin{g.text("label")}; }},
      {"admins",
       "Who holds admin access to this organization (labels only — never the tokens)",
       {},
       [](const Given&) -> CliCommand { return cmd::Admins{std::nullopt}; },
       false,
       Nesting::Optional,
       {
           {"revoke", "Revoke an admin's access by their exact label. Takes effect immediately",
            {{"label", Takes::Word, "Exact label shown by `velko admins`", "LABEL"}},
            [](const Given& g) -> CliCommand {
              return cmd::Admins{cmd::AdminsCommand{cmd::AdminsRevoke{g.text("label")}}};
            }},
       }},
  };
  return kCommands;
}

void note_valued(const std::vector<OptionDecl>& options, std::vector<std::string>& names) {
  for (const auto& o : options)
    if ((o.takes == Takes::Value || o.takes == Takes::List) &&
        std::find(names.begin(), names.end(), o.name) == names.end())
      names.emplace_back(o.name);
}

void note_valued(const std::vector<CommandDecl>& commands, std::vector<std::string>& names) {
  for (const auto& c : commands) {
    note_valued(c.options, names);
    note_valued(c.nested, names);
  }
}

// The options that take a value, at any depth: the word after one of them
// is its value, never a subcommand.
const std::vector<std::string>& valued_options() {
  static const std::vector<std::string> kValued = [] {
    std::vector<std::string> names;
    note_valued(global_options(), names);
    note_valued(subcommands(), names);
    return names;
  }();
  return kValued;
}

// One subcommand as built: its declaration and the options it was given.
struct Node {
  const CommandDecl* decl = nullptr;
  std::vector<std::pair<std::string, const Slot*>> slots;
};

struct Tree {
  std::unique_ptr<CLI::App> app;
  std::deque<Slot> slots;  // stays in place: the parser holds references
  std::vector<std::pair<std::string, const Slot*>> globals;
  std::map<const CLI::App*, Node> nodes;
  // Groups that require a nested subcommand.
  std::vector<CLI::App*> groups;
};

// The parser's help lists each option as "  --name VALUE" padded to this
// width, then its help.
constexpr size_t kOptionColumn = 28;

// The global options are accepted at every depth; every help screen names
// them, laid out as the parser lays out its own options.
const std::string& global_footer() {
  static const std::string kFooter = [] {
    std::string text = "Global options:";
    for (const auto& o : global_options()) {
      std::string usage = std::string(o.name) + (*o.value_name ? std::string(" ") + o.value_name : "");
      usage.resize(std::max(usage.size(), kOptionColumn), ' ');
      text += "\n  " + usage + o.help;
    }
    return text;
  }();
  return kFooter;
}

const Slot* add_option(CLI::App& app, const OptionDecl& o, std::deque<Slot>& slots) {
  Slot& slot = slots.emplace_back();
  slot.text = o.fallback.value_or("");
  CLI::Option* opt = nullptr;
  switch (o.takes) {
    case Takes::Flag:
      opt = app.add_flag(o.name, slot.flag, o.help);
      break;
    case Takes::Value:
    case Takes::Word:
      opt = app.add_option(o.name, slot.text, o.help);
      break;
    case Takes::List:
      opt = app.add_option(o.name, slot.list, o.help)
                ->delimiter(',')
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
  }
  if (*o.value_name) opt->option_text(o.value_name);
  if (o.check) opt->check(*o.check);
  if (o.fallback) opt->capture_default_str();
  if (o.takes == Takes::Word && !o.fallback) opt->required();
  slot.option = opt;
  return &slot;
}

// The parser's "help" subcommand: `help [COMMAND]` prints the help of the
// named subcommand (or of its parent) on standard output. Its topic is read
// before the parser runs (`handle_help`); the parser only needs to know it.
void add_help_subcommand(CLI::App& parent, std::deque<Slot>& slots) {
  CLI::App* h = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h->add_option("COMMAND", slots.emplace_back().text, "The subcommand whose help to print");
}

void add_subcommand(CLI::App& parent, const CommandDecl& c, Tree& t) {
  CLI::App* s = parent.add_subcommand(c.name, c.help);
  s->fallthrough();
  s->footer(global_footer());
  if (c.hidden) s->group("");
  Node& node = t.nodes[s];
  node.decl = &c;
  for (const auto& o : c.options) node.slots.emplace_back(o.name, add_option(*s, o, t.slots));
  if (c.nesting == Nesting::None) return;
  if (c.nesting == Nesting::Required) {
    s->require_subcommand(1);
    t.groups.push_back(s);
  } else {
    s->require_subcommand(0, 1);
  }
  for (const auto& n : c.nested) add_subcommand(*s, n, t);
  add_help_subcommand(*s, t.slots);
}

std::unique_ptr<Tree> build(const std::string& program) {
  auto t = std::make_unique<Tree>();
  t->app = std::make_unique<CLI::App>("Velko endpoint agent — local control", program);
  CLI::App& app = *t->app;
  app.set_version_flag("-V,--version", std::string("velko ") + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // One subcommand per run: a word after it that names another one is an
  // unexpected argument, not a second command run silently or dropped.
  app.require_subcommand(0, 1);
  for (const auto& o : global_options()) t->globals.emplace_back(o.name, add_option(app, o, t->slots));
  for (const auto& c : subcommands()) add_subcommand(app, c, *t);
  add_help_subcommand(app, t->slots);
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

// The command of the deepest subcommand given, made by its declaration.
std::optional<CliCommand> to_command(const Tree& t) {
  auto it = t.nodes.find(deepest(*t.app));
  if (it == t.nodes.end() || !it->second.decl->make) return std::nullopt;
  return it->second.decl->make(Given(it->second.slots));
}

// "help [COMMAND]" at any depth prints the help of the named subcommand (or
// of the command it stands under) on standard output. Found by walking the
// words before the parser runs, because the parser would take the topic for
// the subcommand itself.
bool handle_help(CLI::App& app, const std::vector<std::string>& args, std::string& out, std::string& err,
                 int& status) {
  const auto& valued = valued_options();
  CLI::App* cur = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      if (std::find(valued.begin(), valued.end(), a) != valued.end()) ++i;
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
  Given globals(t->globals);
  Cli cli;
  cli.socket = globals.text("--socket");
  cli.json = globals.flag("--json");
  cli.command = to_command(*t);
  return {std::move(cli), 0};
}

}  // namespace velko::cli
