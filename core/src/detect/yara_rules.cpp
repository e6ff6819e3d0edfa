#include "detect/yara_rules.h"

#include <yara.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "detect/file_hash.h"
#include "util/text.h"

namespace velko::core::detect {
namespace {

// Rule files are signed content, but a file larger than this is not a rule
// file: refuse it before reading it into memory.
constexpr uint64_t kMaxRuleFileBytes = 16 * 1024 * 1024;
// How often a scan that hit the library's scanner limit is tried again after
// waiting for a slot; the slots below make the limit unreachable, so this only
// guards against a library that counts differently.
constexpr int kThreadLimitRetries = 64;
constexpr std::string_view kThreadLimitText = "yara: too many scan threads";

// yr_initialize/yr_finalize are process-wide and not reentrant: one count,
// under one mutex, for every holder (compilers and compiled sets).
class LibraryRef {
 public:
  static std::optional<LibraryRef> acquire() {
    std::lock_guard lock(mutex());
    if (count() == 0 && yr_initialize() != ERROR_SUCCESS) return std::nullopt;
    ++count();
    return LibraryRef();
  }
  LibraryRef(LibraryRef&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LibraryRef& operator=(LibraryRef&&) = delete;
  ~LibraryRef() {
    if (!held_) return;
    std::lock_guard lock(mutex());
    if (--count() == 0) yr_finalize();
  }

 private:
  LibraryRef() = default;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  bool held_ = true;
};

std::string scan_error_text(int code) {
  switch (code) {
    case ERROR_SCAN_TIMEOUT: return "scan timed out";
    case ERROR_INSUFFICIENT_MEMORY: return "insufficient memory";
    case ERROR_TOO_MANY_SCAN_THREADS: return "too many scan threads";
    case ERROR_TOO_MANY_MATCHES: return "too many matches";
    case ERROR_EXEC_STACK_OVERFLOW: return "exec stack overflow";
    case ERROR_TOO_MANY_RE_FIBERS: return "too many regular expression fibers";
    case ERROR_CALLBACK_ERROR: return "callback error";
    default: return fmt::format("scan failed with error code {}", code);
  }
}

// Refuses every include: rule files stand alone, and the default handler
// would read any path a rule names.
const char* refuse_include(const char*, const char*, const char*, void*) { return nullptr; }

void collect_error(int level, const char* file, int line, const YR_RULE*, const char* message, void* user) {
  if (level != YARA_ERROR_LEVEL_ERROR) return;
  auto* errors = static_cast<std::vector<std::string>*>(user);
  (void)file;
  errors->push_back(fmt::format("line {}: {}", line, message ? message : "error"));
}

struct CompilerDeleter {
  void operator()(YR_COMPILER* c) const { yr_compiler_destroy(c); }
};

// One compiler with our callbacks. Once adding fails it must not be used
// further (a library rule).
class Compiler {
 public:
  static Result<Compiler> make() {
    auto lib = LibraryRef::acquire();
    if (!lib) return Error::content("yara: library initialisation failed");
    YR_COMPILER* raw = nullptr;
    if (yr_compiler_create(&raw) != ERROR_SUCCESS) return Error::content("yara: insufficient memory");
    return Compiler(std::move(*lib), raw);
  }

  // Adds a source text; the compiler's error text on failure.
  std::optional<std::string> add(const std::string& text, const char* ns) {
    if (text.find('\0') != std::string::npos) return "rule text contains a NUL byte";
    errors_->clear();
    if (yr_compiler_add_string(c_.get(), text.c_str(), ns) == 0) return std::nullopt;
    if (errors_->empty()) return "compile error";
    std::string out = (*errors_)[0];
    for (size_t i = 1; i < errors_->size(); ++i) out += "; " + (*errors_)[i];
    return out;
  }

  YR_COMPILER* get() { return c_.get(); }
  LibraryRef take_library() { return std::move(lib_); }

 private:
  Compiler(LibraryRef lib, YR_COMPILER* c)
      : lib_(std::move(lib)), c_(c), errors_(std::make_unique<std::vector<std::string>>()) {
    yr_compiler_set_callback(c, collect_error, errors_.get());
    yr_compiler_set_include_callback(c, refuse_include, nullptr, nullptr);
  }

  LibraryRef lib_;
  std::unique_ptr<YR_COMPILER, CompilerDeleter> c_;
  std::unique_ptr<std::vector<std::string>> errors_;  // stable address for the callback
};

uint64_t to_nanos(uint64_t secs, uint32_t nanos) {
  constexpr uint64_t kNs = 1000000000ULL;
  if (secs > (UINT64_MAX - nanos) / kNs) return UINT64_MAX;
  return secs * kNs + nanos;
}

int on_scan_message(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(data);
  YaraMatch m;
  m.rule = rule->identifier;
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    const std::string_view name = meta->identifier ? meta->identifier : "";
    if (name == "score" && meta->type == META_TYPE_INTEGER) {
      m.score = static_cast<uint8_t>(std::clamp<int64_t>(meta->integer, 0, 100));
    } else if (name == "description" && meta->type == META_TYPE_STRING) {
      m.description = std::string(meta->string ? meta->string : "");
    }
  }
  static_cast<std::vector<YaraMatch>*>(user)->push_back(std::move(m));
  return CALLBACK_CONTINUE;
}

// Reads a rule file whole (a symbolic link is followed); the system's error
// text on failure. O_NONBLOCK keeps a FIFO named like a rule file from
// blocking the load.
std::optional<std::string> read_rule_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  const util::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxRuleFileBytes) {
    return fmt::format("file larger than {} bytes", kMaxRuleFileBytes);
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) return std::nullopt;
    if (out.size() + static_cast<size_t>(n) > kMaxRuleFileBytes) {
      return fmt::format("file larger than {} bytes", kMaxRuleFileBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// "x.yara.yara" → "x", "x.yar.yara" → "x": every trailing ".yara", then
// every trailing ".yar".
std::string namespace_of(std::string name) {
  auto strip = [&](std::string_view suffix) {
    while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
    }
  };
  strip(".yara");
  strip(".yar");
  return name;
}

}  // namespace

// The compiled set, the library reference that keeps it valid, and the slots
// that bound concurrent scanners to the library's limit.
class YaraRules::Compiled {
 public:
  Compiled(LibraryRef lib, YR_RULES* rules) : lib_(std::move(lib)), rules_(rules) {}
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (rules_) yr_rules_destroy(rules_);
  }

  uint32_t rule_count() const { return rules_ ? rules_->num_rules : 0; }
  YR_RULES* rules() const { return rules_; }

  void acquire_slot() const {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return active_ < YR_MAX_THREADS; });
    ++active_;
  }
  void release_slot() const {
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    free_.notify_one();
  }

 private:
  LibraryRef lib_;  // declared first: released after the rules
  YR_RULES* rules_;
  mutable std::mutex mutex_;  // guards active_
  mutable std::condition_variable free_;
  mutable int active_ = 0;
};

namespace {

// The compiled set written out and read back: the compiler's sections are
// grown by doubling and keep that slack for as long as the rules live; the
// set read back holds each section at its size (a tenth of the memory for
// the public rules).
YR_RULES* compacted(YR_RULES* rules) {
  struct Buffer {
    std::string bytes;
    size_t read = 0;
  } buf;
  YR_STREAM out{};
  out.user_data = &buf;
  out.write = [](const void* ptr, size_t size, size_t count, void* user) -> size_t {
    static_cast<Buffer*>(user)->bytes.append(static_cast<const char*>(ptr), size * count);
    return count;
  };
  if (yr_rules_save_stream(rules, &out) != ERROR_SUCCESS) return rules;
  YR_STREAM in{};
  in.user_data = &buf;
  in.read = [](void* ptr, size_t size, size_t count, void* user) -> size_t {
    auto* b = static_cast<Buffer*>(user);
    if (size == 0) return 0;
    const size_t n = std::min(count, (b->bytes.size() - b->read) / size);
    std::memcpy(ptr, b->bytes.data() + b->read, n * size);
    b->read += n * size;
    return n;
  };
  YR_RULES* loaded = nullptr;
  if (yr_rules_load_stream(&in, &loaded) != ERROR_SUCCESS) return rules;
  yr_rules_destroy(rules);
  return loaded;
}

Result<std::shared_ptr<const YaraRules::Compiled>> build(Compiler& compiler) {
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS) {
    return Error::content("yara: insufficient memory");
  }
  return std::make_shared<const YaraRules::Compiled>(compiler.take_library(), compacted(rules));
}

}  // namespace

bool is_yara_thread_limit(const Error& e) { return e.kind() == Error::Kind::Content && e.message() == kThreadLimitText; }

void rank_yara_matches(std::vector<YaraMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const YaraMatch& a, const YaraMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rule < b.rule;
  });
}

uint32_t YaraRules::rule_count() const { return compiled_ ? compiled_->rule_count() : 0; }

Result<YaraRules> YaraRules::from_source(std::string_view source, uint64_t timeout_secs, uint32_t timeout_nanos) {
  VELKO_ASSIGN_OR_RETURN(Compiler compiler, Compiler::make());
  if (auto err = compiler.add(std::string(source), nullptr)) return Error::content(*err);
  VELKO_ASSIGN_OR_RETURN(auto compiled, build(compiler));
  return YaraRules(std::move(compiled), to_nanos(timeout_secs, timeout_nanos));
}

Result<YaraLoad> YaraRules::load_dir(const std::string& dir, uint64_t timeout_secs, uint32_t timeout_nanos) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());

  struct Kept {
    std::string name;
    std::string text;
  };
  std::vector<Kept> kept;
  std::vector<YaraLoadFailure> failures;
  for (const fs::path& p : paths) {
    const std::string ext = p.extension().string();
    if (ext != ".yara" && ext != ".yar") continue;
    const std::string raw_name = p.filename().string();
    std::string name = util::is_valid_utf8(raw_name) ? raw_name : "?";

    std::string text;
    if (auto err = read_rule_file(p.string(), text)) {
      failures.push_back({name, *err});
      continue;
    }
    if (!util::is_valid_utf8(text)) {
      failures.push_back({name, "stream did not contain valid UTF-8"});
      continue;
    }
    // Alone first, so that one bad file costs only its own rules.
    VELKO_ASSIGN_OR_RETURN(Compiler alone, Compiler::make());
    if (auto err = alone.add(text, nullptr)) {
      failures.push_back({name, *err});
      continue;
    }
    kept.push_back({std::move(name), std::move(text)});
  }

  VELKO_ASSIGN_OR_RETURN(Compiler all, Compiler::make());
  for (const Kept& k : kept) {
    const std::string ns = namespace_of(k.name);
    if (auto err = all.add(k.text, ns.c_str())) return Error::content(fmt::format("{}: {}", k.name, *err));
  }
  VELKO_ASSIGN_OR_RETURN(auto compiled, build(all));
  return YaraLoad{YaraRules(std::move(compiled), to_nanos(timeout_secs, timeout_nanos)), std::move(failures)};
}

Result<std::vector<YaraMatch>> YaraRules::scan(std::span<const uint8_t> bytes) const {
  YaraScanner once;
  return scan(bytes, once);
}

YaraScanner::YaraScanner(YaraScanner&& o) noexcept
    : rules_(std::move(o.rules_)), scanner_(std::exchange(o.scanner_, nullptr)) {}

YaraScanner& YaraScanner::operator=(YaraScanner&& o) noexcept {
  if (this != &o) {
    reset();
    rules_ = std::move(o.rules_);
    scanner_ = std::exchange(o.scanner_, nullptr);
  }
  return *this;
}

YaraScanner::~YaraScanner() { reset(); }

void YaraScanner::reset() {
  // The scanner before the rules it points into.
  if (scanner_) yr_scanner_destroy(scanner_);
  scanner_ = nullptr;
  rules_.reset();
}

Result<std::vector<YaraMatch>> YaraRules::scan(std::span<const uint8_t> bytes, YaraScanner& reuse) const {
  std::vector<YaraMatch> matches;
  if (rule_count() == 0) return matches;
  if (reuse.rules_ != compiled_) reuse.reset();
  for (int attempt = 0;; ++attempt) {
    compiled_->acquire_slot();
    int rc = ERROR_SUCCESS;
    if (!reuse.scanner_) {
      rc = yr_scanner_create(compiled_->rules(), &reuse.scanner_);
      if (rc == ERROR_SUCCESS) {
        reuse.rules_ = compiled_;
      } else {
        reuse.scanner_ = nullptr;
      }
    }
    if (rc == ERROR_SUCCESS) {
      YR_SCANNER* scanner = reuse.scanner_;
      // The library's own setter takes whole seconds; the field holds
      // nanoseconds, which keeps sub-second limits.
      scanner->timeout = timeout_ns_;
      yr_scanner_set_callback(scanner, on_scan_message, &matches);
      static constexpr uint8_t kNoBytes = 0;
      rc = yr_scanner_scan_mem(scanner, bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
      // A failed scan may leave state behind: the next scan starts afresh.
      if (rc != ERROR_SUCCESS) reuse.reset();
    }
    compiled_->release_slot();
    if (rc == ERROR_SUCCESS) break;
    matches.clear();
    if (rc == ERROR_TOO_MANY_SCAN_THREADS) {
      if (attempt < kThreadLimitRetries) {
        std::this_thread::yield();
        continue;
      }
      return Error::content(std::string(kThreadLimitText));
    }
    return Error::content("yara: " + scan_error_text(rc));
  }
  rank_yara_matches(matches);
  return matches;
}

}  // namespace velko::core::detect
