// velko-esd: the root daemon. "--es-probe" as the first argument runs the
// event-source probe; otherwise the daemon starts the core and runs until
// the event-source access changes (see daemon/daemon_host.h).
#include <sys/stat.h>

#include "daemon/daemon_host.h"
#include "program/boundary_core.h"

int main(int argc, char** argv) {
  // Whatever the daemon creates without naming a mode is root's alone;
  // files meant for others are given their mode explicitly.
  ::umask(077);
  velko::host::program::BoundaryCore core;
  return velko::host::daemon::run_daemon(argc, argv, core);
}
