#include "respond/isolation.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/text.h"

namespace velko::core::respond::isolation {

namespace {

// The freshly generated rule set is written here first and checked by pfctl
// before it replaces the live file.
constexpr std::string_view kStagedSuffix = ".new";
// The marker holds one character; anything longer is not a marker we wrote.
constexpr size_t kMaxMarkerBytes = 64;
// Text of the rule that lets IPv6 neighbour and router discovery through;
// without it the link-layer addresses of IPv6 neighbours cannot be learnt and
// IPv6 to the allowed addresses would fail.
constexpr std::string_view kNeighbourDiscoveryRule =
    "pass quick inet6 proto icmp6 all icmp6-type { routersol, routeradv, neighbrsol, neighbradv } no state";

Error io_error(int err) { return Error::io(fmt::format("{} (os error {})", std::strerror(err), err)); }

std::string join_path(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Writes `text` to `path` through a temporary file and a rename, so readers
// see the old or the new content, never a part.
Status write_file_replacing(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_error(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return io_error(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  return ok_status();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The marker's content with white space trimmed; nothing when unreadable.
std::optional<std::string> read_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[kMaxMarkerBytes];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string text = util::utf8_lossy(buf, static_cast<size_t>(n));
  return std::string(util::trim_white_space(text));
}

std::string join_addresses(const std::vector<IpAddress>& addresses, std::string_view sep) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += sep;
    out += a.to_string();
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4_from(const uint8_t (&b)[4]) {
  IpAddress a;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddress IpAddress::v6_from(const uint8_t (&b)[16]) {
  IpAddress a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    uint8_t b4[4] = {buf[0], buf[1], buf[2], buf[3]};
    return v4_from(b4);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6_from(buf);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::vector<AllowedHost> default_allowed_hosts() {
  return {{std::string(kBackendApiHost), kHttpsPort},
          {std::string(kMcpHost), kHttpsPort},
          {std::string(kContentHost), kHttpsPort}};
}

std::vector<IpAddress> system_resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return {};
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      uint8_t b[4];
      std::memcpy(b, &sin->sin_addr, 4);
      out.push_back(IpAddress::v4_from(b));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      uint8_t b[16];
      std::memcpy(b, &sin6->sin6_addr, 16);
      out.push_back(IpAddress::v6_from(b));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::string Options::rules_path() const { return join_path(state_dir, kRulesFileName); }
std::string Options::marker_path() const { return join_path(state_dir, kMarkerFileName); }

Result<std::vector<IpAddress>> resolve_allowed(const Options& opts) {
  std::set<IpAddress> set;
  for (const auto& h : opts.hosts) {
    auto found = opts.resolver ? opts.resolver(h.host, h.port) : system_resolve(h.host, h.port);
    set.insert(found.begin(), found.end());
  }
  if (set.empty()) return Error::platform(std::string(kNothingResolves));
  return std::vector<IpAddress>(set.begin(), set.end());
}

std::string rule_file_text(const std::vector<IpAddress>& addresses) {
  std::string out;
  auto line = [&out](std::string_view l) {
    out += l;
    out += '\n';
  };
  line("# Velko host isolation \u2014 generated; do not edit. Restored by `velko`/unisolate.");
  line("# pf order: options, tables, normalization/translation anchors, filtering.");
  line("set block-policy drop");
  line("set skip on lo0");
  line(fmt::format("table <{}> persist {{ {} }}", kTableName, join_addresses(addresses, ", ")));
  line("scrub-anchor \"com.apple/*\"");
  line("nat-anchor \"com.apple/*\"");
  line("rdr-anchor \"com.apple/*\"");
  line("dummynet-anchor \"com.apple/*\"");
  line("anchor \"com.apple/*\"");
  line("load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"");
  line("block drop all");
  line("pass out quick proto udp from any port 68 to any port 67 keep state");
  line("pass in quick proto udp from any port 67 to any port 68");
  line(kNeighbourDiscoveryRule);
  line("pass out quick proto udp to any port 53 keep state");
  line("pass out quick proto tcp to any port 53 flags S/SA keep state");
  line(fmt::format("pass out quick proto tcp to <{}> port 443 flags S/SA keep state", kTableName));
  return out;
}

Result<std::string> pfctl(const Options& opts, const std::vector<std::string>& args) {
  if (opts.runner == nullptr) return Error::io("no process runner configured");
  VELKO_ASSIGN_OR_RETURN(ProcessOutput out, opts.runner->run(ProcessRequest::make(opts.pfctl_path, args)));
  if (!out.success()) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    std::string err = util::utf8_lossy(out.err);
    return Error::platform(fmt::format("pfctl {}: {}", joined, util::trim_white_space(err)));
  }
  return util::utf8_lossy(out.out);
}

bool pf_enabled(const Options& opts) {
  auto out = pfctl(opts, {"-s", "info"});
  return out.ok() && out->find("Status: Enabled") != std::string::npos;
}

Status isolate(const Options& opts) {
  VELKO_ASSIGN_OR_RETURN(std::vector<IpAddress> allowed, resolve_allowed(opts));

  const std::string marker = opts.marker_path();
  if (!exists(marker)) {
    // O_EXCL: the value from before the first isolation is never overwritten.
    const char* value = pf_enabled(opts) ? "1" : "0";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno != EEXIST) return io_error(errno);
    } else {
      bool wrote = ::write(fd, value, 1) == 1;
      int err = errno;
      ::close(fd);
      if (!wrote) return io_error(err);
    }
  }

  const std::string rules = opts.rules_path();
  const std::string staged = rules + std::string(kStagedSuffix);
  VELKO_TRY(write_file_replacing(staged, rule_file_text(allowed)));
  // Parse-only check: a rule set pf would refuse never gets as far as a flush.
  if (auto checked = pfctl(opts, {"-n", "-f", staged}); !checked.ok()) {
    ::unlink(staged.c_str());
    return std::move(checked).error();
  }
  if (::rename(staged.c_str(), rules.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return io_error(err);
  }
  // Flush and load in one pfctl run, so no window without rules opens between
  // two programs. Should the load still fail, the system rules go back in.
  if (auto loaded = pfctl(opts, {"-F", "all", "-f", rules}); !loaded.ok()) {
    if (exists(opts.system_rules)) {
      if (auto restored = pfctl(opts, {"-f", opts.system_rules}); !restored.ok()) {
        spdlog::error("system pf rules not restored error={}", restored.error().text());
      }
    }
    return std::move(loaded).error();
  }
  if (!pf_enabled(opts)) VELKO_TRY(pfctl(opts, {"-e"}));
  spdlog::warn("host isolated (pf) allowed={}", join_addresses(allowed, ","));
  return ok_status();
}

Status unisolate(const Options& opts) {
  VELKO_TRY(pfctl(opts, {"-F", "all"}));
  if (exists(opts.system_rules)) VELKO_TRY(pfctl(opts, {"-f", opts.system_rules}));
  const std::string marker = opts.marker_path();
  if (read_marker(marker) != std::optional<std::string>("1")) (void)pfctl(opts, {"-d"});
  ::unlink(marker.c_str());
  ::unlink(opts.rules_path().c_str());
  spdlog::warn("host isolation removed");
  return ok_status();
}

Status refresh_allowed(const Options& opts) {
  VELKO_ASSIGN_OR_RETURN(std::vector<IpAddress> allowed, resolve_allowed(opts));
  std::vector<std::string> args = {"-t", std::string(kTableName), "-T", "replace"};
  for (const auto& a : allowed) args.push_back(a.to_string());
  VELKO_TRY(pfctl(opts, args));
  return ok_status();
}

}  // namespace velko::core::respond::isolation
