/*
 * Sends the host's records to syslog under one fixed identity.
 */
#include "system_log.h"

#include <syslog.h>

#include <string>

namespace velko::host {

void open_system_log() { ::openlog(kSystemLogIdent, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

void system_log(std::string_view text) {
  // A string view need not end in NUL, which `%s` relies on.
  std::string msg(text);
  ::syslog(LOG_NOTICE, "%s: %s", kSystemLogCategory, msg.c_str());
}

}  // namespace velko::host
