/*
 * Starts a program with three pipes, feeds its input and collects its output under a time limit.
 * `run` spawns the child in its own process group, then loops over `poll` until both outputs
 * close, the limit passes or the output grace runs out. After that it takes one of two ways to
 * reap the child, depending on whether its end was already noticed in the loop. Failure to create
 * the pipes or start the program is an error; once the program has started, timeouts and signals
 * are reported in the `ProcessOutput`.
 */
#include "process_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/unique_fd.h"

extern char** environ;

namespace velko::core {

namespace {

using util::UniqueFd;

// Close-on-exec keeps the pipe ends out of other children. One that inherited a write end would
// hold the pipe open, and its reader would not see end of file.
bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Variables in `req.env` replace inherited ones of the same name. They are added after the
// filtering, so `env_remove` affects only inherited variables.
std::vector<std::string> build_env(const ProcessRequest& req) {
  std::map<std::string, std::string> overrides(req.env.begin(), req.env.end());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (overrides.count(key)) continue;
    if (std::find(req.env_remove.begin(), req.env_remove.end(), key) != req.env_remove.end()) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Result<ProcessOutput> PosixProcessRunner::run(const ProcessRequest& req) {
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return Error::io_errno("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (req.cwd) posix_spawn_file_actions_addchdir_np(&fa, req.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group id 0 makes the child the leader of a new group whose id is its own pid, so `kill(-pid)`
  // reaches its descendants in that group. Blocked and ignored signals would survive exec, so both
  // are reset.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // `argv_s` and `env_s` own the strings that the pointer arrays refer to, so they must not change
  // before the spawn returns.
  std::vector<std::string> argv_s;
  argv_s.push_back(req.program);
  argv_s.insert(argv_s.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(req);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns its error number instead of setting errno.
  if (rc != 0) return Error::io(fmt::format("cannot start {}: {}", req.program, std::strerror(rc)));
  // The parent must drop its copies of the child's ends; while it held the write ends, reading the
  // output would not reach end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // The program may already be running when this is called.
  if (req.on_start) req.on_start(int(pid));

  ProcessOutput result;
  // Without input the pipe is closed at once, so the program reads end of file. Otherwise it
  // becomes non-blocking, because a blocking write of a large input could stall while the program
  // itself waits for its output to be read.
  std::string_view to_write = req.stdin_data ? std::string_view(*req.stdin_data) : std::string_view();
  if (to_write.empty()) in_w.reset();
  else ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  // A limit past the clock's range is none: the sum would overflow.
  const auto started = std::chrono::steady_clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - started);
  const auto deadline = req.timeout >= room ? std::chrono::steady_clock::time_point::max() : started + req.timeout;
  // With an output grace the program's end is watched while its output is
  // read, so that descendants holding the pipes cannot keep the run going.
  // The ended program is left unreaped (WNOWAIT) until the end, so that its
  // process id, which is also the group's id, cannot be reused meanwhile.
  bool ended = false;
  auto output_deadline = deadline;
  char buf[16384];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    if (req.output_grace && !ended) {
      siginfo_t info{};
      // With WNOHANG, `waitid` also returns 0 when nothing has ended, leaving `si_pid` at 0, hence
      // the second test.
      if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        ended = true;
        // The grace cannot extend the limit: with a limit of 10 s, an end at 9 s and a grace of 2
        // s, reading stops at 10 s.
        output_deadline = std::min(deadline, std::chrono::steady_clock::now() + *req.output_grace);
      }
    }
    if (ended && std::chrono::steady_clock::now() >= output_deadline) break;
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.get() >= 0) { fds[n] = {out_r.get(), POLLIN, 0}; out_i = n++; }
    if (err_r.get() >= 0) { fds[n] = {err_r.get(), POLLIN, 0}; err_i = n++; }
    if (in_w.get() >= 0) { fds[n] = {in_w.get(), POLLOUT, 0}; in_i = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are compared, so with 0.4 ms left the run already counts as timed out.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // While the program's end is watched, wake up often enough to notice it.
    int64_t cap = req.output_grace && !ended ? 20 : 1000;
    if (ended) {
      auto grace_left = std::chrono::duration_cast<std::chrono::milliseconds>(
          output_deadline - std::chrono::steady_clock::now());
      // At least 1 ms, because a negative timeout would make `poll` wait without limit and zero
      // would make it spin.
      cap = std::max<int64_t>(1, std::min<int64_t>(cap, grace_left.count()));
    }
    int pr = ::poll(fds, nfds_t(n), int(std::min<int64_t>(left.count(), cap)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& dst) {
      // A hang-up still leads to a read, since the pipe may hold unread data; it is closed only
      // when the read gives end of file or an error.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof(buf));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) return;
        fd.reset();
        return;
      }
      // Reading goes on after the bound is reached, so the program does not block on a full pipe.
      // With a bound of 16000, 10000 bytes kept and 16384 read, 6000 are added and the rest is
      // dropped.
      size_t room = req.max_output > dst.size() ? req.max_output - dst.size() : 0;
      if (size_t(got) > room) result.truncated = true;
      dst.append(buf, std::min(size_t(got), room));
    };
    drain(out_i, out_r, result.out);
    drain(err_i, err_r, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.get(), to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(size_t(w));
      // Any other write error gives up the remaining input, and the pipe is then closed below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
      if (to_write.empty()) in_w.reset();
    }
  }
  // A program still waiting for input now sees end of file instead of holding up the wait below.
  in_w.reset();

  int status = 0;
  if (ended) {
    // The program has ended; whatever of its group still holds the output
    // goes with it.
    if (out_r.get() >= 0 || err_r.get() >= 0) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The program ended by itself, so this is not a timeout even if reading its output ran up to
    // the limit.
    result.timed_out = false;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else {
    // Output is closed; wait for the exit within what is left of the limit.
    for (;;) {
      // A program can close its outputs and keep running, so its exit is polled every 2 ms. The
      // wait comes before the deadline test, so a program that has already ended keeps its real
      // status.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(2000);
    }
    if (!result.timed_out) {
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
      return result;
    }
  }
  // Reached only after a timeout. SIGKILL cannot be caught, so this blocking wait reaps the child;
  // the exit code is not filled in on this path.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace velko::core
