// The control socket's peer check over the host's C function.
#pragma once

#include "ipc/peer_verifier.h"
#include "velko.h"

namespace velko::ffi {

// Admits a peer exactly when the host's function, called with its context
// and the accepted socket's descriptor, returns non-zero. The function must
// be callable from several threads at once.
class CallbackVerifier final : public core::ipc::PeerVerifier {
 public:
  CallbackVerifier(velko_verify_peer_fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  bool allow(int fd) const override { return fn_ != nullptr && fn_(ctx_, fd) != 0; }

 private:
  velko_verify_peer_fn fn_;
  void* ctx_;
};

}  // namespace velko::ffi
