/*
 * Sets up what a loopback server test needs: certificates made by a shell command, and a child
 * process whose first output line is read through a pipe. `start` blocks until that line is
 * complete or the output ends. From then on the returned object owns the child, and the child's
 * life ends with it.
 */
#include "test_pki.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace velko::core::testing {

bool make_test_pki(const std::filesystem::path& dir) {
  const std::string cmd =
      "cd '" + dir.string() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=velko-test-ca -keyout ca.key -out ca.pem"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
      " -keyout server.key -out server.csr"
      " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile server.ext -out server.pem";
  // The parentheses make the redirection cover the whole chain, and the && links make one failing
  // step fail it all.
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

std::optional<HelperProcess> HelperProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output has to be connected before both original pipe ends are closed, as
  // the actions run in this order.
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return std::nullopt;
  }
  // The child is owned from here on, so each early return below also stops and reaps it.
  HelperProcess process(pid, {});
  FILE* f = ::fdopen(out[0], "r");
  if (!f) {
    ::close(out[0]);
    return std::nullopt;
  }
  bool line_ended = false;
  // End of file arrives only when no write end is open, which is why the parent closed its own
  // copy above. Otherwise a child that dies silently would leave this loop waiting.
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') {
      line_ended = true;
      break;
    }
    process.first_line_.push_back(static_cast<char>(c));
  }
  std::fclose(f);
  if (!line_ended) return std::nullopt;
  return process;
}

// The source is left with -1, so only one object ever signals and reaps the child.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), first_line_(std::move(other.first_line_)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    first_line_ = std::move(other.first_line_);
  }
  return *this;
}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::stop() {
  // kill(2) takes 0 and -1 as groups of processes, so an empty holder must not get past this line.
  // The wait below has no time limit: the helper has to exit on SIGTERM.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace velko::core::testing
