// Everyday executions that match no rule: the bulk of what the event road
// sees, shared by the benchmarks that feed it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velko::bench {

inline const std::vector<std::pair<std::string, std::vector<std::string>>> kBenign = {
    {"/bin/ls", {"ls", "-la", "/Users/alice/Documents"}},
    {"/usr/bin/git", {"git", "status", "--porcelain"}},
    {"/Applications/Safari.app/Contents/MacOS/Safari", {"Safari"}},
    {"/usr/bin/make", {"make", "-j8", "all"}},
    {"/usr/local/bin/python3", {"python3", "/Users/alice/src/tool/main.py", "--verbose"}},
    {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", {"Finder"}},
    {"/usr/bin/clang", {"clang", "-O2", "-c", "main.c", "-o", "main.o"}},
};

}  // namespace velko::bench
