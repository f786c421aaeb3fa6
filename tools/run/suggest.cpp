/*
 * Helpers for messages about misspelt names and for showing text from files on a terminal.
 * ClosestName runs EditDistance over a list of candidates and returns the nearest one within a
 * limit. KnownKeys and KnownBuilders supply such lists, built from the library's name tables on
 * first use and kept for the life of the process. Printable stands apart and turns control
 * characters into visible escapes.
 */
#include "suggest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "host/base_lib.h"

namespace animrun {

// Levenshtein distance ignoring ASCII case, keeping two rows of the table instead of all of it.
// Any distance above `limit` comes back as limit + 1, which allows early exits. "Idle" against
// "idel" gives 2, as swapped letters cost two substitutions.
size_t EditDistance(const std::string& a, const std::string& b, size_t limit) {
  const size_t n = a.size();
  const size_t m = b.size();
  // Each edit changes the length by at most one, so the length difference is a lower bound on the
  // distance.
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<size_t> prev(m + 1);
  std::vector<size_t> cur(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    size_t rowMin = cur[0];
    const int ca = std::tolower(static_cast<unsigned char>(a[i - 1]));
    for (size_t j = 1; j <= m; ++j) {
      const int cb = std::tolower(static_cast<unsigned char>(b[j - 1]));
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca == cb ? 0 : 1)});
      rowMin = std::min(rowMin, cur[j]);
    }
    // The smallest value of a row cannot shrink in later rows, so the final distance is already
    // over the limit.
    if (rowMin > limit) return limit + 1;
    // The finished row becomes `prev`, which is why the result is read from there after the loop.
    std::swap(prev, cur);
  }
  return std::min(prev[m], limit + 1);
}

// Returns "" when nothing lies within `limit`. The comparison is strict, so on a tie the earlier
// entry of `known` wins.
std::string ClosestName(const std::string& name, const std::vector<std::string>& known,
                        size_t limit) {
  std::string best;
  size_t bestDistance = limit + 1;
  for (const std::string& k : known) {
    const size_t d = EditDistance(name, k, limit);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // The table of named keys, then the keys the loaders spell out.
    for (int id = 0; id < 512; ++id) {
      const char* name = DOLPBaseLib::GetJsonName(id);
      if (name != nullptr && *name != '\0') k.emplace_back(name);
    }
    for (const char* literal : {"BASE_ParentID",    "BT_Children",        "COND_SourceID",
                                "HSM_InitialState", "HSM_Parameters",     "HSM_States",
                                "HSM_Transitions",  "NODE_Loop",          "NODE_ParentIndex",
                                "PARAM_Default",    "PARAM_Name",         "PARAM_Type",
                                "RANDOM_Children",  "SKEL_BoneCount",     "States",
                                "TRANS_AltStart",   "TRANS_AltStartTime", "TRANS_UseSourcePosition",
                                "Transitions",      "TRANS_BlendMode",    "TRANS_WaitForMarker"}) {
      k.emplace_back(literal);
    }
    // unique() removes only adjacent repeats, so sorting must come first; a literal above may also
    // be in the table.
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  }();
  return keys;
}

// Unlike KnownKeys, this list stays in index order and is not stripped of repeats.
const std::vector<std::string>& KnownBuilders() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 256; ++i) {
      const char* name = DOLPBaseLib::GetBuilderName(i);
      if (name != nullptr && *name != '\0') n.emplace_back(name);
    }
    return n;
  }();
  return names;
}

// Works in two passes: the first escapes ASCII controls byte by byte, so ESC becomes \x1b, and
// copies UTF-8 bytes through. Backslashes are not doubled, so the result is for display and cannot
// be reversed.
std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // C1 controls (U+0080 to U+009F) act like ESC on many terminals.
  std::string safe;
  safe.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0xC2 && i + 1 < out.size()) {
      const unsigned char d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u%04x", d);
        safe += buf;
        ++i;
        continue;
      }
    }
    safe += out[i];
  }
  return safe;
}

}  // namespace animrun
