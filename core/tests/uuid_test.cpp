/*
 * Checks that new random UUIDs carry the right version and variant bits and survive a trip through
 * text, and that the parser takes several spellings but prints one canonical form.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

TEST(Uuid, NewV4IsRandomVersion4) {
  auto a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4u);
  // The top two bits of byte 8 hold the variant; the standard one is binary 10, so the mask leaves
  // 0x80.
  EXPECT_EQ((a.bytes()[8] & 0xC0), 0x80);
  auto text = a.to_string();
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(Uuid::parse(text), a);
}

TEST(Uuid, ParsesStandardForms) {
  const std::string canon = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* in : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                         "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(in);
    auto u = Uuid::parse(in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->to_string(), canon);
  }
  // Besides the empty text, these have a digit too few, wrong separators, a non-hex digit, and a
  // brace that is never closed.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::parse(bad).has_value());
  }
}

}  // namespace
}  // namespace velko::core::util
