#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor of its own for each test, so that a double close would show
// as a closed or reused number.
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OneOwnerClosesOnceThroughMovesAndResets) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(c.valid());
    c.reset(raw);  // the held descriptor again: not closed
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  const int first = open_null();
  const int second = open_null();
  UniqueFd held(first);
  held.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(held.get(), second);
  held.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(held);
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  int taken = -1;
  {
    UniqueFd held(raw);
    taken = held.release();
    EXPECT_FALSE(held.valid());
  }
  EXPECT_EQ(taken, raw);
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

}  // namespace
}  // namespace velko::core::util
