/*
 * Feeds the property list parser and the bounded file reader input that is damaged, nested too
 * deeply, too large or of the wrong file type, and checks that it is refused with an error. Two
 * helpers build binary lists by hand in the order header, objects, offset table, 32-byte trailer,
 * so a test can patch one byte at a known place. The sample files come from a folder named by an
 * environment variable, and their test is skipped without it. The file reader tests work in a
 * temporary folder that is made before each test and removed after it.
 */
#include "detect/property_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velko::core::detect {
namespace {

namespace fs = std::filesystem;

std::string testdata() {
  const char* d = std::getenv("VELKO_TESTDATA");
  // An unset variable gives an empty string, which the caller takes as the signal to skip.
  return d != nullptr ? std::string(d) + "/plist-public" : std::string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary list of `n` arrays each holding the next (3-byte references).
std::string nested_binary(uint32_t n) {
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < n; ++i) {
    // The offset is noted before the object is written. With n = 3 the objects start at 8, 12 and
    // 16 and the table at 17; BinaryStructureChecks patches bytes by these places.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    if (i + 1 < n) {
      out += static_cast<char>(0xA1);
      // The reference is big-endian. A list of 100'000 arrays refers up to index 99'999, which is
      // 01 86 9F, so two bytes would not hold it.
      out += static_cast<char>(((i + 1) >> 16) & 0xFF);
      out += static_cast<char>(((i + 1) >> 8) & 0xFF);
      out += static_cast<char>((i + 1) & 0xFF);
    } else {
      out += static_cast<char>(0xA0);
    }
  }
  uint64_t table = out.size();
  for (uint32_t o : offsets) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((o >> s) & 0xFF);
  }
  std::string trailer(32, '\0');
  // Byte 6 is the width of an offset table entry and byte 7 the width of a reference. Both must
  // agree with the loops above, or the list is malformed for a reason the test did not intend.
  trailer[6] = 4;
  trailer[7] = 3;
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<char>((v >> (56 - 8 * i)) & 0xFF);
  };
  put64(8, n);
  put64(16, 0);
  put64(24, table);
  return out + trailer;
}

// Binary list of an array that refers `refs` times to one string of `len`
// bytes (1-byte references): small on disk, `refs` copies once parsed.
std::string shared_string_binary(uint32_t refs, uint32_t len) {
  auto put32 = [](std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  };
  std::string out = "bplist00";
  const uint32_t array_at = static_cast<uint32_t>(out.size());
  // The low nibble F says that the count does not fit in the marker and follows as an integer
  // object. 0x12 announces an integer of 2^2 = 4 bytes, which put32 then writes.
  out += static_cast<char>(0xAF);
  out += static_cast<char>(0x12);
  put32(out, refs);
  // The array is object 0 and the string object 1, so each reference byte is 1.
  out += std::string(refs, '\x01');
  const uint32_t string_at = static_cast<uint32_t>(out.size());
  out += static_cast<char>(0x5F);
  out += static_cast<char>(0x12);
  put32(out, len);
  out += std::string(len, 'A');
  const uint64_t table = out.size();
  put32(out, array_at);
  put32(out, string_at);
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = 1;
  // Only the object count and the table offset are filled in. Bytes 16 to 23 stay zero, which
  // makes object 0, the array, the root.
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>((uint64_t{2} >> (56 - 8 * i)) & 0xFF);
    trailer[24 + i] = static_cast<char>((table >> (56 - 8 * i)) & 0xFF);
  }
  return out + trailer;
}

TEST(PropertyList, PublicFilesNeverCrash) {
  std::string dir = testdata();
  if (dir.empty() || !fs::exists(dir)) GTEST_SKIP() << "VELKO_TESTDATA not set";
  size_t parsed = 0, refused = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string bytes = slurp(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    auto whole = PropertyList::parse(bytes);
    (whole.ok() ? parsed : refused) += 1;
    if (whole.ok()) {
      // Walking a parsed list is safe whatever its shape.
      PlistNode root = whole->root();
      (void)root.get("Label");
      for (size_t i = 0; i < root.size(); ++i) (void)root.at(i)->string();
    }
    // Every truncation gives a list or an error, never a crash.
    size_t step = std::max<size_t>(1, bytes.size() / 64);
    for (size_t n = 0; n < bytes.size(); n += step) (void)PropertyList::parse(std::string_view(bytes).substr(0, n));
  }
  EXPECT_GT(files, 30u);
  EXPECT_GT(parsed, 25u);
  // The empty file, the README, bad tags, the malformed dictionary and the
  // reference cycle are refused.
  EXPECT_GE(refused, 5u);
}

TEST(PropertyList, HostileInputs) {
  struct Row {
    const char* name;
    std::string bytes;
    bool ok;
  };
  std::string deep_xml = "<plist>";
  // 200 levels must stay above kMaxPropertyListDepth for this row to be refused.
  for (int i = 0; i < 200; ++i) deep_xml += "<array>";
  for (int i = 0; i < 200; ++i) deep_xml += "</array>";
  deep_xml += "</plist>";
  std::string ok_xml = "<plist>";
  for (size_t i = 0; i < kMaxPropertyListDepth; ++i) ok_xml += "<array>";
  // These elements sit inside kMaxPropertyListDepth open arrays. The row passes only if the empty
  // elements are still accepted there and the array tags inside the XML comment are not counted.
  ok_xml += "<array/><!-- <array><array> --><dict/>";
  for (size_t i = 0; i < kMaxPropertyListDepth; ++i) ok_xml += "</array>";
  ok_xml += "</plist>";
  const Row rows[] = {
      {"empty", "", false},
      {"text", "hello", false},
      {"magic only", "bplist00", false},
      {"deep binary", nested_binary(100'000), false},
      {"binary at the depth bound", nested_binary(kMaxPropertyListDepth), true},
      {"binary one past it", nested_binary(kMaxPropertyListDepth + 1), false},
      {"deep xml", deep_xml, false},
      {"xml at the depth bound", ok_xml, true},
      // 2,100 references to one 8-KiB string: 25 KB on disk, 17 MB parsed.
      {"shared string expanding past the bound", shared_string_binary(2'100, 8'192), false},
      {"shared string within the bound", shared_string_binary(100, 8'192), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = PropertyList::parse(r.bytes);
    EXPECT_EQ(p.ok(), r.ok);
    if (!p.ok()) {
      EXPECT_EQ(p.error().kind(), Error::Kind::Content);
    }
  }
}

TEST(PropertyList, BinaryStructureChecks) {
  std::string good = nested_binary(3);
  ASSERT_TRUE(check_binary_plist(good, 8).ok());
  struct Row {
    const char* name;
    size_t at_from_end;  // byte to change, counted from the end
    char value;
  };
  // Trailer byte k lies 32 - k from the end. 32 - 23 is the lowest byte of the root index, which
  // then names object 5 of 3; 32 - 31 is the lowest byte of the table offset, which becomes 127 in
  // a list of 61 bytes.
  const Row rows[] = {
      {"offset size 0", 32 - 6, 0},  {"ref size 9", 32 - 7, 9},  {"root past the objects", 32 - 23, 5},
      {"table past the data", 32 - 31, 0x7F},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string bad = good;
    bad[bad.size() - r.at_from_end] = r.value;
    EXPECT_FALSE(check_binary_plist(bad, 8).ok());
  }
  // A reference to an object that does not exist.
  std::string dangling = good;
  dangling[8 + 1] = 0x7F;  // first reference byte of object 0
  EXPECT_FALSE(check_binary_plist(dangling, 8).ok());
  // A reference back to the root: a cycle.
  std::string cycle = good;
  cycle[12 + 3] = 0;  // object 1 (at 12) now refers to object 0
  EXPECT_FALSE(check_binary_plist(cycle, 8).ok());
}

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable.
    char tmpl[] = "/tmp/velko-plist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir_;
};

TEST_F(FileReadTest, FifoLinkAndSizeBound) {
  std::string fifo = dir_ + "/fifo.plist";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain open for reading waits on a FIFO until a writer appears, so a reader that loses this
  // rule hangs the test instead of failing it.
  auto f = read_regular_file_bounded(fifo, 100);  // must return at once, without a writer
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().text().find("not a regular file"), std::string::npos);

  std::string target = write("t.plist", "<plist><dict/></plist>");
  std::string link = dir_ + "/link.plist";
  // The target is a regular file of 22 bytes, well within the bound, so the refusal below is due
  // to the link itself.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(read_regular_file_bounded(link, 100).ok());
  EXPECT_FALSE(read_regular_file_bounded(dir_, 100).ok());  // a directory
  EXPECT_FALSE(read_regular_file_bounded(dir_ + "/missing", 100).ok());

  // The bound is inclusive: 100 bytes pass and 101 do not.
  std::string exact = write("exact", std::string(100, 'x'));
  EXPECT_EQ(read_regular_file_bounded(exact, 100).value().size(), 100u);
  std::string over = write("over", std::string(101, 'x'));
  auto o = read_regular_file_bounded(over, 100);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().text().find("larger than 100 bytes"), std::string::npos);
}

}  // namespace
}  // namespace velko::core::detect
