#include "tui/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <exception>
#include <langinfo.h>
#include <string>

#include "util/text.h"

// Last: the terminal library's headers define macros with ordinary names.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

// ncurses' macros collide with ordinary names.
#undef clear
#undef erase
#undef refresh
#undef move
#undef timeout

namespace velko::cli::tui {

namespace {

// Set by the termination signals; the input wait ends on it.
volatile std::sig_atomic_t g_signalled = 0;

// What a crash handler needs to put the terminal back without the library:
// the terminal modes from before the start and the sequence that leaves the
// alternate screen and shows the cursor. Written once before full-screen
// mode begins, read only by the handlers.
termios g_saved_modes;
bool g_have_saved_modes = false;
char g_leave_sequence[128] = "";
std::atomic<bool> g_full_screen{false};
std::terminate_handler g_previous_terminate = nullptr;

void emergency_restore() {
  if (!g_full_screen.exchange(false)) return;
  if (g_have_saved_modes) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
  (void)!::write(STDOUT_FILENO, g_leave_sequence, std::strlen(g_leave_sequence));
}

void on_termination_signal(int) { g_signalled = 1; }

void on_fatal_signal(int sig) {
  emergency_restore();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void on_terminate() {
  emergency_restore();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the input wait returns at once
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &fatal, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void uninstall_handlers() {
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, SIG_DFL);
  std::set_terminate(g_previous_terminate);
}

// The console's texts are UTF-8; the wide-character library needs a UTF-8
// character type to write them, whatever the environment names. Only the
// character type changes, so number formats stay the C locale's.
void use_utf8_locale() {
  if (std::setlocale(LC_CTYPE, "") && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

// Colour numbers of the terminal library; -1 is the terminal's default.
short curses_color(Color c) {
  switch (c) {
    case Color::Default: return -1;
    case Color::Black: return COLOR_BLACK;
    case Color::Red: return COLOR_RED;
    case Color::Green: return COLOR_GREEN;
    case Color::Yellow: return COLOR_YELLOW;
    case Color::Cyan: return COLOR_CYAN;
    case Color::Gray: return COLOR_WHITE;
    case Color::DarkGray: return COLORS >= 16 ? 8 : COLOR_BLACK;
  }
  return -1;
}

constexpr int kColorCount = 8;  // the values of `Color`

// One colour pair per (foreground, background), numbered from 1.
short pair_of(Color fg_color, Color bg_color) {
  return static_cast<short>(1 + static_cast<int>(fg_color) * kColorCount + static_cast<int>(bg_color));
}

void init_pairs() {
  if (!has_colors()) return;
  start_color();
  use_default_colors();
  for (int f = 0; f < kColorCount; ++f)
    for (int b = 0; b < kColorCount; ++b) {
      short p = pair_of(static_cast<Color>(f), static_cast<Color>(b));
      if (p < COLOR_PAIRS) init_pair(p, curses_color(static_cast<Color>(f)), curses_color(static_cast<Color>(b)));
    }
}

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  size_t pos = 0;
  while (pos < utf8.size()) out.push_back(static_cast<wchar_t>(core::util::next_code_point(utf8, pos)));
  return out;
}

}  // namespace

std::optional<Key> key_from_input(bool is_key_code, unsigned code) {
  if (is_key_code) {
    switch (code) {
      case KEY_UP: return Key::of(KeyCode::Up);
      case KEY_DOWN: return Key::of(KeyCode::Down);
      case KEY_LEFT: return Key::of(KeyCode::Left);
      case KEY_RIGHT: return Key::of(KeyCode::Right);
      case KEY_BACKSPACE: return Key::of(KeyCode::Backspace);
      case KEY_ENTER: return Key::of(KeyCode::Enter);
      case KEY_RESIZE: return std::nullopt;
      default: return Key::of(KeyCode::Other);
    }
  }
  switch (code) {
    case '\r': return Key::of(KeyCode::Enter);
    case '\t': return Key::of(KeyCode::Tab);
    case 0x7f: return Key::of(KeyCode::Backspace);
    case 0x1b: return Key::of(KeyCode::Esc);
    case 0: return Key::chr(' ');
    default: break;
  }
  if (code >= 1 && code <= 26) return Key::chr(U'a' + (code - 1));
  if (code >= 0x1c && code <= 0x1f) return Key::chr(U'4' + (code - 0x1c));
  if (code > 0x10ffff) return Key::of(KeyCode::Other);
  return Key::chr(static_cast<char32_t>(code));
}

CliResult<std::unique_ptr<CursesTerminal>> CursesTerminal::open() {
  use_utf8_locale();
  if (::tcgetattr(STDIN_FILENO, &g_saved_modes) == 0) g_have_saved_modes = true;
  g_signalled = 0;
  install_handlers();
  // newterm, unlike initscr, reports an unusable terminal instead of
  // ending the process.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    uninstall_handlers();
    return CliError("no description of the terminal that TERM names")
        .context("cannot switch the terminal to full-screen mode");
  }
  set_term(screen);
  std::unique_ptr<CursesTerminal> t(new CursesTerminal());
  t->active_ = true;
  t->screen_ = screen;
  // The crash path's way back: leave the alternate screen, show the cursor.
  std::string leave;
  for (const char* cap : {"rmcup", "cnorm", "sgr0"}) {
    char* s = tigetstr(const_cast<char*>(cap));
    if (s && s != reinterpret_cast<char*>(-1)) leave += s;
  }
  std::snprintf(g_leave_sequence, sizeof g_leave_sequence, "%s", leave.c_str());
  g_full_screen = true;
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  init_pairs();
  return t;
}

CursesTerminal::~CursesTerminal() { restore(); }

void CursesTerminal::restore() {
  if (!active_) return;
  active_ = false;
  g_full_screen = false;
  curs_set(1);
  endwin();
  delscreen(static_cast<SCREEN*>(screen_));
  screen_ = nullptr;
  uninstall_handlers();
}

std::pair<int, int> CursesTerminal::size() {
  int h = 0, w = 0;
  getmaxyx(stdscr, h, w);
  return {w, h};
}

std::optional<CliError> CursesTerminal::draw(const Screen& screen) {
  int w = 0, h = 0;
  getmaxyx(stdscr, h, w);
  for (int y = 0; y < screen.height() && y < h; ++y) {
    for (int x = 0; x < screen.width() && x < w; ++x) {
      const Cell& c = screen.cell(x, y);
      if (c.text.empty()) continue;  // right half of a wide character
      attr_t attrs = A_NORMAL;
      if (c.style.bold) attrs |= A_BOLD;
      if (c.style.reverse) attrs |= A_REVERSE;
      if (c.style.fg == Color::DarkGray && COLORS < 16) attrs |= A_BOLD;
      short pair = has_colors() ? pair_of(c.style.fg, c.style.bg) : 0;
      if (pair >= COLOR_PAIRS) pair = 0;
      std::wstring text = widen(c.text);
      cchar_t cc;
      if (setcchar(&cc, text.c_str(), attrs, pair, nullptr) == ERR) continue;
      // The bottom-right cell cannot be written without a scroll; ncurses
      // reports that as an error after drawing it.
      (void)mvwadd_wch(stdscr, y, x, &cc);
    }
  }
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) return CliError("cannot write to the terminal");
  return std::nullopt;
}

std::optional<Key> CursesTerminal::read_pending() {
  while (true) {
    wint_t ch = 0;
    int r = wget_wch(stdscr, &ch);
    if (r == ERR) return std::nullopt;
    bool is_code = r == KEY_CODE_YES;
    if (!is_code && ch == 0x1b) {
      // Alt with a key arrives as ESC followed by the key: the key alone,
      // Enter and Backspace included.
      wint_t next = 0;
      int r2 = wget_wch(stdscr, &next);
      if (r2 == OK) return key_from_input(false, next);
      if (r2 == KEY_CODE_YES) {
        auto k = key_from_input(true, next);
        if (k) return k;
        continue;
      }
      return Key::of(KeyCode::Esc);
    }
    if (auto k = key_from_input(is_code, ch)) return k;
  }
}

CliResult<std::optional<Key>> CursesTerminal::next_key(std::chrono::milliseconds timeout) {
  if (g_signalled) return CliError("interrupted by a signal");
  // Input the library has already taken in comes first.
  if (auto k = read_pending()) return k;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (g_signalled) return CliError("interrupted by a signal");
  if (n < 0) {
    if (errno == EINTR) return std::optional<Key>{};  // a resize, for one
    return CliError(std::string("cannot read the terminal: ") + std::strerror(errno));
  }
  if (n == 0) return std::optional<Key>{};
  if (p.revents & (POLLERR | POLLNVAL)) return CliError("cannot read the terminal");
  if (auto k = read_pending()) return k;
  if (p.revents & POLLHUP) return CliError("the terminal was closed");
  return std::optional<Key>{};
}

}  // namespace velko::cli::tui
