// Admission of control-socket peers.
//
// The server asks its `PeerVerifier` once per accepted connection, before it
// reads anything. The daemon always runs with `ExecutablePeerVerifier`:
// root peers pass, and any other peer only when the program it runs is an
// installed client (a root-owned regular file, not writable by group or
// others, at one of the configured paths). `AllowAll` exists for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::core::ipc {

class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  // Decides for the connected socket `fd`, which stays owned by the caller.
  // Called from any async worker, possibly from several at once; returns
  // quickly (a few system calls, no waiting). False refuses the peer.
  virtual bool allow(int fd) const = 0;
};

// Admits every peer. Tests only: the daemon never runs with it.
class AllowAll final : public PeerVerifier {
 public:
  bool allow(int /*fd*/) const override { return true; }
};

// Where the installed `velko` tool lives.
inline const std::vector<std::string> kInstalledClientPaths = {"/usr/local/bin/velko"};

// uid 0, or a peer whose executable is the very file (same device and inode)
// found at one of `client_paths` (symbolic links followed), that file being
// a regular file owned by root and not writable by group or others. The
// executable is read through the peer's pidfd, so a peer that exits and
// leaves its pid to another process during the check is refused.
class ExecutablePeerVerifier final : public PeerVerifier {
 public:
  explicit ExecutablePeerVerifier(std::vector<std::string> client_paths = kInstalledClientPaths);
  bool allow(int fd) const override;

 private:
  std::vector<std::string> client_paths_;
};

// The peer's credentials as the kernel recorded them when it connected.
struct PeerCredentials {
  int32_t pid = 0;
  uint32_t uid = 0;
};
// Nothing when the socket's peer credentials cannot be read.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace velko::core::ipc
