// "Did you mean" suggestions for misspelled names, and text made safe to print.
#pragma once

#include <string>
#include <vector>

namespace animrun {

// Edit distance (insertions, deletions, substitutions) between `a` and `b`,
// ignoring ASCII case; stops counting above `limit` (returns limit + 1).
size_t EditDistance(const std::string& a, const std::string& b, size_t limit);

// The known name closest to `name` within `limit` edits, or "" when none is
// that close (ties go to the earlier name).
std::string ClosestName(const std::string& name, const std::vector<std::string>& known,
                        size_t limit);

// Every document key the library's loaders read.
const std::vector<std::string>& KnownKeys();
// Every node and state builder name.
const std::vector<std::string>& KnownBuilders();

// `s` with control characters (and DEL) written as \n, \t, \xNN, so that a
// name cannot move the cursor, set the terminal title or clear the screen.
std::string Printable(const std::string& s);

}  // namespace animrun
