#include "peer_check.h"

#include "ipc/peer_verifier.h"

namespace velko::host {

extern "C" int cb_verify_peer(void* /*ctx*/, int fd) {
  // Immutable once built; `allow` only reads it.
  static const core::ipc::ExecutablePeerVerifier verifier;
  return verifier.allow(fd) ? 1 : 0;
}

}  // namespace velko::host
