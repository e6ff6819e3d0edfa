// Pieces for tests that talk to a server of their own on loopback: a
// throw-away certificate authority with a certificate for 127.0.0.1 that it
// signed, and a helper process that tells its ports on its first line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velko::core::testing {

// Writes ca.pem and ca.key (the authority) and server.pem and server.key (a
// certificate for the address 127.0.0.1 only, not for "localhost") into
// `dir`, with the openssl command. False when that command is missing or
// fails.
bool make_test_pki(const std::filesystem::path& dir);

// A process started for a test; it is stopped (SIGTERM) and reaped when this
// object goes.
class HelperProcess {
 public:
  // Starts argv[0] (a path) with `argv` and waits for the first line it
  // prints on its standard output. Nothing when it cannot be started or
  // ends before printing a line.
  static std::optional<HelperProcess> start(const std::vector<std::string>& argv);

  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  // The first line, without its line end.
  const std::string& first_line() const { return first_line_; }

 private:
  HelperProcess(pid_t pid, std::string line) : pid_(pid), first_line_(std::move(line)) {}
  void stop();

  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace velko::core::testing
