#include "tui/screen.h"

namespace velko::cli::tui {

// Placeholder until the console state exists: a blank frame.
void render(const App&, Screen& screen) { screen.clear(); }

}  // namespace velko::cli::tui
