// Fixture trees for the inventory tests: a temporary folder with verbs to
// write files, links and property lists (XML and binary) into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velko::core::inventory::testing {

namespace fs = std::filesystem;

// The object owns its folder and deletes it when it goes out of scope. Pass it by reference: a
// copy would point at the same folder and remove it when the copy ends.
class TempTree {
 public:
  TempTree() {
    // The test info is null outside a running test, so a tree must be created inside a test body
    // or its fixture.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name keep parallel runs apart. Two trees in one test would get
    // the same folder, and the second would empty it for the first.
    root_ = fs::temp_directory_path() /
            ("velko-inv-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // A run that was killed may have left a folder of the same name behind, and its files would
    // show up in the scans.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }

  // Joining an empty path would add a trailing separator, so the root is returned as it is.
  std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  void write(const std::string& rel, std::string_view content) const {
    // Pass a relative path: joining an absolute one would replace the root and write outside the
    // tree.
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(root_ / rel); }
  void link(const std::string& rel, const std::string& target) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The target is stored as given, so a relative one is resolved from the folder that holds the
    // link. It need not exist, but a link already present at this path makes the call throw.
    fs::create_symlink(target, p);
  }

 private:
  fs::path root_;
};

// A property-list value for the writers below: text, boolean, or an array of
// texts.
using PlistEntry = std::pair<std::string, std::variant<std::string, bool, std::vector<std::string>>>;

// Works through the input one character at a time, so the ampersands it adds are not escaped
// again. Quotes stay as they are, because the result is placed between tags and not in attributes.
inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

inline std::string xml_plist(const std::vector<PlistEntry>& dict) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : dict) {
    out += "  <key>" + xml_escape(k) + "</key>\n";
    // get_if gives null for the alternatives the variant does not hold, so one of these three
    // branches writes the value.
    if (auto* s = std::get_if<std::string>(&v)) out += "  <string>" + xml_escape(*s) + "</string>\n";
    if (auto* b = std::get_if<bool>(&v)) out += *b ? "  <true/>\n" : "  <false/>\n";
    if (auto* a = std::get_if<std::vector<std::string>>(&v)) {
      out += "  <array>\n";
      for (const auto& e : *a) out += "    <string>" + xml_escape(e) + "</string>\n";
      out += "  </array>\n";
    }
  }
  out += "</dict>\n</plist>\n";
  return out;
}

// A binary property list ("bplist00") of one dictionary, ASCII texts only,
// one-byte references and offsets of two bytes.
inline std::string binary_plist(const std::vector<PlistEntry>& dict) {
  // An object's position in this list is its reference number: 0 is the dictionary, then come the
  // keys, then the values, with the elements of an array right after it.
  std::vector<std::string> objects;
  // Lengths up to 14 fit in the low half of the marker: "RunAtLoad" gets 0x59. Longer texts use
  // 0x5F and a one-byte integer: "ProgramArguments" gets 5F 10 10. Texts must stay below 256
  // bytes.
  auto ascii = [](const std::string& s) {
    std::string o;
    if (s.size() < 15) {
      o += static_cast<char>(0x50 | s.size());
    } else {
      o += static_cast<char>(0x5F);
      o += static_cast<char>(0x10);
      o += static_cast<char>(s.size());
    }
    return o + s;
  };
  objects.emplace_back();  // the dictionary, filled last
  std::vector<int> keys, values;
  for (const auto& [k, v] : dict) {
    keys.push_back(static_cast<int>(objects.size()));
    objects.push_back(ascii(k));
  }
  for (const auto& [k, v] : dict) {
    values.push_back(static_cast<int>(objects.size()));
    if (auto* s = std::get_if<std::string>(&v)) objects.push_back(ascii(*s));
    if (auto* b = std::get_if<bool>(&v)) objects.push_back(std::string(1, *b ? '\x09' : '\x08'));
    if (auto* a = std::get_if<std::vector<std::string>>(&v)) {
      // The count sits in the low half of the marker, so an array may hold at most 14 texts. The
      // same limit holds for the entries of the dictionary below.
      std::string arr(1, static_cast<char>(0xA0 | a->size()));
      // The array itself takes the next number, so its elements start one later. With three
      // entries whose third value is an array of two, the array is object 6 and its bytes are A2
      // 07 08.
      const int first = static_cast<int>(objects.size()) + 1;
      for (size_t i = 0; i < a->size(); ++i) arr += static_cast<char>(first + i);
      objects.push_back(arr);
      for (const auto& e : *a) objects.push_back(ascii(e));
    }
  }
  std::string d(1, static_cast<char>(0xD0 | dict.size()));
  for (int k : keys) d += static_cast<char>(k);
  for (int v : values) d += static_cast<char>(v);
  objects[0] = d;
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& o : objects) {
    // Offsets count from the start of the file, header included, so the dictionary is at 8.
    offsets.push_back(out.size());
    out += o;
  }
  const size_t table = out.size();
  for (size_t off : offsets) {
    out += static_cast<char>(off >> 8);
    out += static_cast<char>(off & 0xFF);
  }
  // The numbers in the trailer are big-endian and eight bytes wide, of which the low bytes are
  // filled in. The field for the top object stays zero, which is why the dictionary must be object
  // 0.
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = static_cast<char>(objects.size());
  trailer[31] = static_cast<char>(table & 0xFF);
  trailer[30] = static_cast<char>(table >> 8);
  return out + trailer;
}

// Folder of the public property lists, or empty when the test material is
// not there.
inline std::string public_plists() {
  const char* root = std::getenv("VELKO_TESTDATA");
  // An unset variable and a missing folder both give an empty text, which callers take as the sign
  // to skip.
  if (!root) return {};
  fs::path dir = fs::path(root) / "plist-public";
  return fs::is_directory(dir) ? dir.string() : std::string();
}

}  // namespace velko::core::inventory::testing
