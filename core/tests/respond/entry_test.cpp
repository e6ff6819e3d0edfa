/*
 * Checks how a quarantine Entry is turned into JSON and read back. entry_to_json gives the plain
 * form, while entry_body_json starts with the same text and appends what that form can't carry:
 * raw path bytes and the original file attributes. entry_from_json reads either form, so the tests
 * write an entry, compare the exact text and then compare the entry read back.
 */
#include "respond/entry.h"

#include <gtest/gtest.h>

namespace velko::core::respond {
namespace {

// Leaves sha256, original_attributes and status at their defaults, which the tests rely on. The
// parsed values are dereferenced unchecked, so the literals must stay valid.
Entry sample() {
  Entry e;
  e.id = *util::Uuid::parse("6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f");
  e.original_path = "/Users/ana/Downloads/eicar.com";
  e.stored_path = "/var/db/velko/quarantine/2026/12/19/6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f/eicar.com";
  e.reason = "signature.match";
  e.quarantined_at = *util::DateTime::from_civil({2026, 12, 19, 14, 3, 7, 120000000});
  return e;
}

TEST(QuarantineEntry, JsonBodyIsByteForByte) {
  Entry e = sample();
  // The time is written as year, day of the year, hour, minute, second, nanosecond and three
  // offset parts: 19 December 2026 is day 365 - 12 = 353.
  EXPECT_EQ(entry_to_json(e),
            "{\"id\":\"6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f\",\"original_path\":\"/Users/ana/Downloads/eicar.com\","
            "\"stored_path\":\"/var/db/velko/quarantine/2026/12/19/6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f/eicar.com\","
            "\"sha256\":null,\"reason\":\"signature.match\",\"quarantined_at\":[2026,353,14,3,7,120000000,0,0,0],"
            "\"status\":\"quarantined\"}");
  // With a valid UTF-8 path and no attributes there is nothing to append, so both forms are equal.
  EXPECT_EQ(entry_body_json(e), entry_to_json(e));

  e.sha256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
  e.status = EntryStatus::Restored;
  // Changes the offset but not the instant: 14:03 less 5:30 is 8:33, and each offset part carries
  // the sign, giving -5,-30,0.
  e.quarantined_at = e.quarantined_at.with_offset(-(5 * 3600 + 30 * 60));
  std::string text = entry_to_json(e);
  EXPECT_NE(text.find("\"sha256\":\"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\""),
            std::string::npos);
  EXPECT_NE(text.find("\"quarantined_at\":[2026,353,8,33,7,120000000,-5,-30,0],\"status\":\"restored\"}"),
            std::string::npos)
      << text;
  auto back = entry_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, e);
}

TEST(QuarantineEntry, PathBytesSurviveTheBody) {
  Entry e = sample();
  // The bytes ff and fe are never valid in UTF-8, so the plain form shows each as U+FFFD and the
  // real name is lost there.
  e.original_path = "/tmp/bad\xff\xfe.bin";
  e.stored_path = "/q/2026/12/19/x/file";
  std::string shown = entry_to_json(e);
  EXPECT_NE(shown.find("\"original_path\":\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD.bin\""), std::string::npos);
  EXPECT_EQ(shown.find("original_path_bytes"), std::string::npos);

  std::string body = entry_body_json(e);
  // Dropping the closing brace from the plain form leaves a prefix of the body, which shows that
  // extra keys come only after the usual ones.
  EXPECT_EQ(body.substr(0, shown.size() - 1), shown.substr(0, shown.size() - 1));
  // The hex is the whole path, not just the bad bytes: 2f746d702f626164 is "/tmp/bad", then fffe,
  // then 2e62696e for ".bin".
  EXPECT_NE(body.find(",\"original_path_bytes\":\"2f746d702f626164fffe2e62696e\"}"), std::string::npos) << body;
  auto back = entry_from_json(body);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->original_path, e.original_path);
  EXPECT_EQ(back->stored_path, e.stored_path);
}

TEST(QuarantineEntry, OriginalAttributesLiveInTheBodyOnly) {
  Entry e = sample();
  const std::string old_body = entry_body_json(e);
  // The explicit length 3 keeps the NUL inside the value; without it the string would end after
  // "k". The final true has no key in the expected body.
  e.original_attributes = FileAttributes{501, 20, 0750, {{"user.note", std::string("k\0\xff", 3)}}, true};
  const std::string shown = entry_to_json(e);
  EXPECT_EQ(shown.find("original_attributes"), std::string::npos);
  const std::string body = entry_body_json(e);
  // Mode 0750 is written in decimal, 7 * 64 + 5 * 8 = 488. Attribute names and values are both
  // hex, so 6b00ff keeps the NUL and the non-UTF-8 byte.
  EXPECT_EQ(body, shown.substr(0, shown.size() - 1) +
                      ",\"original_attributes\":{\"uid\":501,\"gid\":20,\"mode\":488,"
                      "\"xattrs\":[[\"757365722e6e6f7465\",\"6b00ff\"]]}}");
  auto back = entry_from_json(body);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, e);

  // An entry written before the attributes were kept still loads.
  auto old = entry_from_json(old_body);
  ASSERT_TRUE(old.ok()) << old.error().text();
  EXPECT_FALSE(old->original_attributes.has_value());
}

TEST(QuarantineEntry, Reading) {
  // The id is kept apart from the rest, and status is in neither, so that rows can reorder, repeat
  // or drop them.
  const std::string id = "\"id\":\"6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f\"";
  const std::string rest =
      "\"original_path\":\"/a\",\"stored_path\":\"/q/a\",\"reason\":\"r\","
      "\"quarantined_at\":[2026,353,14,3,7,0,0,0,0]";
  struct Row {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the error text
  };
  // A missing sha256 or null attributes are accepted, but a missing status is not. Day 400 is
  // outside any year, "7" is half a hex byte, and mode 4096 is one past the largest allowed value,
  // 07777 or 4095.
  const Row rows[] = {
      {"keys in any order, sha256 missing, unknown key", "{\"status\":\"deleted\"," + rest + ",\"x\":1," + id + "}",
       "ok"},
      {"array form",
       "[\"6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f\",\"/a\",\"/q/a\",null,\"r\",[2026,353,14,3,7,0,0,0,0],"
       "\"deleted\"]",
       "ok"},
      {"missing status", "{" + id + "," + rest + "}", "json: missing field `status`"},
      {"missing id", "{" + rest + ",\"status\":\"deleted\"}", "json: missing field `id`"},
      {"repeated key", "{" + id + "," + id + "," + rest + ",\"status\":\"deleted\"}",
       "json: duplicate field `id`"},
      {"unknown status", "{" + id + "," + rest + ",\"status\":\"gone\"}",
       "json: unknown variant `gone`, expected one of `quarantined`, `restored`, `deleted`"},
      {"short array", "[\"6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f\"]",
       "json: invalid length 1, expected struct Entry with 7 elements"},
      {"bad time", "{" + id + ",\"original_path\":\"/a\",\"stored_path\":\"/q/a\",\"reason\":\"r\","
                              "\"quarantined_at\":[2026,400,14,3,7,0,0,0,0],\"status\":\"deleted\"}",
       "json: invalid value: sequence, expected a valid date-time"},
      {"trailing text", "{" + id + "," + rest + ",\"status\":\"deleted\"} x", ""},
      {"attributes without xattrs",
       "{" + id + "," + rest + ",\"status\":\"deleted\",\"original_attributes\":{\"uid\":1,\"gid\":2,\"mode\":1}}",
       "json: missing field `xattrs`"},
      {"attributes with bad hex",
       "{" + id + "," + rest +
           ",\"status\":\"deleted\",\"original_attributes\":{\"uid\":1,\"gid\":2,\"mode\":1,\"xattrs\":[[\"7\",\"\"]]}}",
       "json: invalid value: string \"7\", expected hex bytes"},
      {"attributes with a mode past the permission bits",
       "{" + id + "," + rest +
           ",\"status\":\"deleted\",\"original_attributes\":{\"uid\":1,\"gid\":2,\"mode\":4096,\"xattrs\":[]}}",
       "json: invalid value: 4096, expected permission bits"},
      {"attributes null", "{" + id + "," + rest + ",\"status\":\"deleted\",\"original_attributes\":null}", "ok"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = entry_from_json(r.text);
    if (r.expected == "ok") {
      ASSERT_TRUE(e.ok()) << e.error().text();
      // Each accepted row must describe this same entry, so a new "ok" row needs these values too.
      EXPECT_EQ(e->status, EntryStatus::Deleted);
      EXPECT_EQ(e->original_path, "/a");
      EXPECT_EQ(e->sha256, std::nullopt);
      EXPECT_EQ(util::to_nine_numbers(e->quarantined_at)[1], 353);
    } else {
      ASSERT_FALSE(e.ok());
      // An empty expectation asks only for a failure and leaves the message open, as for trailing
      // text.
      if (!r.expected.empty()) {
        EXPECT_EQ(e.error().text(), r.expected);
      }
    }
  }
}

}  // namespace
}  // namespace velko::core::respond
