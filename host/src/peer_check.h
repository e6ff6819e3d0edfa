// The host's peer check for the control socket, in the C shape the boundary's
// `velko_ipc_start` takes: root peers are admitted, any other peer only when
// the program it runs is an installed client (a root-owned file, not
// writable by group or others, at one of the installed client paths, read
// through the peer's pidfd). This stands where the platform would check the
// peer's code signature: Linux programs carry none.
#pragma once

namespace velko::host {

extern "C" {
// 1 admits the peer connected on `fd`, 0 refuses it. Ignores the context
// pointer; safe on several threads at once; a few system calls, no waiting.
int cb_verify_peer(void* ctx, int fd);
}

}  // namespace velko::host
