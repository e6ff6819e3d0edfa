// The console's terminal: what the event loop needs of it, and the real one
// on ncursesw (raw input, the alternate screen, changed cells only).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "main/cli_error.h"
#include "tui/key.h"
#include "tui/screen.h"

namespace velko::cli::tui {

// The seam between the event loop and a terminal. Used on one thread.
class ConsoleTerminal {
 public:
  virtual ~ConsoleTerminal() = default;
  // The current size in cells (width, height).
  virtual std::pair<int, int> size() = 0;
  // Shows `screen` (of the current size); fails on an output error.
  virtual std::optional<CliError> draw(const Screen& screen) = 0;
  // Waits up to `timeout` for the next key press: none when no key came
  // (resizes and other events are consumed and give none); fails when the
  // terminal's input is gone or broken, or a termination signal arrived.
  virtual CliResult<std::optional<Key>> next_key(std::chrono::milliseconds timeout) = 0;
};

// The key an input code of the terminal library stands for: `is_key_code`
// for its function-key codes, else `code` is a character. Control
// characters map as a terminal in raw mode sends them: CR is Enter, TAB is
// Tab, DEL is Backspace, ESC is Esc, and Control with a letter (1 to 26) is
// that letter; none for codes the console does not read (a resize).
std::optional<Key> key_from_input(bool is_key_code, unsigned code);

// The real terminal. `open` switches to full-screen mode; the destructor
// (and `restore`) switches back, also when the loop failed. A crash or an
// uncaught exception restores the terminal before the process ends.
class CursesTerminal final : public ConsoleTerminal {
 public:
  static CliResult<std::unique_ptr<CursesTerminal>> open();
  ~CursesTerminal() override;
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  // Leaves full-screen mode; later calls do nothing.
  void restore();

  std::pair<int, int> size() override;
  std::optional<CliError> draw(const Screen& screen) override;
  CliResult<std::optional<Key>> next_key(std::chrono::milliseconds timeout) override;

 private:
  CursesTerminal() = default;
  std::optional<Key> read_pending();
  bool active_ = false;
  void* screen_ = nullptr;  // the library's SCREEN, kept opaque here
};

}  // namespace velko::cli::tui
