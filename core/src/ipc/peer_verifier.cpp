#include "ipc/peer_verifier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/unique_fd.h"

// The kernel hands out a pidfd of the connecting process since Linux 6.5;
// older headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velko::core::ipc {

namespace {

// A pidfd of the peer: the one the kernel recorded at connect time when it
// offers it, else one opened from the recorded pid (a peer that has already
// exited and whose pid was reused cannot be told apart then).
int peer_pidfd(int fd, int32_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && len == sizeof(pidfd) && pidfd >= 0)
    return pidfd;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The pid a pidfd refers to, from its fdinfo; nothing when the process has
// exited (the kernel then reports -1).
std::optional<int32_t> pidfd_pid(int pidfd) {
  std::string path = fmt::format("/proc/self/fdinfo/{}", pidfd);
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  // fdinfo of a pidfd is a handful of short lines.
  char line[256];
  std::optional<int32_t> pid;
  while (std::fgets(line, sizeof(line), f)) {
    int value = 0;
    if (std::sscanf(line, "Pid:\t%d", &value) == 1) {
      if (value > 0) pid = value;
      break;
    }
  }
  std::fclose(f);
  return pid;
}

bool alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return PeerCredentials{static_cast<int32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

ExecutablePeerVerifier::ExecutablePeerVerifier(std::vector<std::string> client_paths)
    : client_paths_(std::move(client_paths)) {}

bool ExecutablePeerVerifier::allow(int fd) const {
  auto cred = peer_credentials(fd);
  if (!cred) return false;
  if (cred->uid == 0) return true;
  if (cred->pid <= 0) return false;

  util::UniqueFd pidfd(peer_pidfd(fd, cred->pid));
  if (pidfd.get() < 0) return false;
  auto pid = pidfd_pid(pidfd.get());
  if (!pid) return false;
  std::string exe_path = fmt::format("/proc/{}/exe", *pid);
  util::UniqueFd exe(::open(exe_path.c_str(), O_PATH | O_CLOEXEC));
  if (exe.get() < 0) return false;
  // The pid named the peer while its exe was opened only if the pidfd's
  // process is still there now.
  if (!alive(pidfd.get())) return false;
  struct stat running {};
  if (::fstat(exe.get(), &running) != 0) return false;

  for (const auto& path : client_paths_) {
    struct stat installed {};
    if (::stat(path.c_str(), &installed) != 0) continue;
    if (installed.st_dev != running.st_dev || installed.st_ino != running.st_ino) continue;
    if (!S_ISREG(installed.st_mode) || installed.st_uid != 0) return false;
    if ((installed.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return true;
  }
  return false;
}

}  // namespace velko::core::ipc
