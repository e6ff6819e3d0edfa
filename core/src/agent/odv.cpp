#include "agent/odv.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "util/text.h"

namespace velko::core::agent {

bool valid_odv_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxOdvKeyChars) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<bool> store_odv(std::string_view key, std::string_view value, const std::string& dir) {
  if (!valid_odv_key(key)) return Error::policy("invalid ODV key: " + util::utf8_lossy(key));
  const std::string text = util::utf8_lossy(value);
  const std::string_view trimmed = util::trim_white_space(text);
  if (util::char_count(trimmed) > kMaxOdvValueChars) return Error::policy("ODV value too long (max 4000 chars)");

  namespace fs = std::filesystem;
  const fs::path file = fs::path(dir) / (std::string(key) + ".txt");
  std::error_code ec;
  if (trimmed.empty()) {
    // A missing file already means "no value"; any other failure leaves the
    // old value in force and must be reported.
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return Error::io("cannot remove " + file.string() + ": " + ec.message());
    }
    return true;
  }
  fs::create_directories(dir, ec);
  if (ec) return Error::io("cannot create " + dir + ": " + ec.message());
  // Written beside the file and renamed over it, so a reader never sees a
  // half-written value.
  const fs::path tmp = fs::path(dir) / (std::string(key) + ".txt.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::io_errno("cannot write " + tmp.string(), errno);
    out.write(trimmed.data(), static_cast<std::streamsize>(trimmed.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Error::io("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error::io("cannot write " + file.string() + ": " + ec.message());
  }
  return false;
}

}  // namespace velko::core::agent
