// The host's control-socket peer check: root peers pass, a peer of another
// user running a program that is not an installed client is refused.
#include "peer_check.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velko::host {
namespace {

// The check's answer for a socket pair made by a process running as `uid`
// (the peer of either end is that process).
int verdict_as(uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && ::setresuid(uid, uid, uid) != 0) _exit(10);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(11);
    _exit(cb_verify_peer(nullptr, sv[0]));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PeerCheck, RootAdmittedOtherUsersProgramRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(verdict_as(0), 1);
  EXPECT_EQ(verdict_as(65534), 0);
  // Not a socket at all.
  EXPECT_EQ(cb_verify_peer(nullptr, -1), 0);
}

}  // namespace
}  // namespace velko::host
