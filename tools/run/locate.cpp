/*
 * Turns JSON pointers into line and column numbers, and element IDs of a parsed definition into
 * JSON pointers. LocatePointers gathers the pointers with their prefixes in a map, lets one
 * Scanner pass record where they occur, then picks the deepest prefix found for each. The scanner
 * does not validate, so the text must already have parsed as JSON. DocumentIndex fills its maps in
 * the constructor and only reads them afterwards; it keeps pointers into the document, which must
 * outlive it.
 */
#include "locate.h"

#include <algorithm>

#include "host/json.h"

namespace animrun {
namespace {

// Appends the UTF-8 form of code point `cp`.
void AppendUtf8(uint32_t cp, std::string* out) {
  // The code point's size selects one to four bytes. U+00E9 takes the second branch and becomes C3
  // A9.
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scanner over valid JSON text that keeps the JSON pointer of the value it
// is at and records the positions of the wanted pointers.
class Scanner {
 public:
  // Text and map are held by reference and must outlive the scanner. The found vector needs a slot
  // for every index stored in the map.
  Scanner(const std::string& text, const std::unordered_map<std::string, size_t>& wanted,
          std::vector<TextPosition>* found)
      : t_(text), wanted_(wanted), found_(found) {}

  // Uses its own stack instead of recursion, so deep nesting does not use up the call stack. For
  // {"a":[1,2]} path_ goes through "", "/a", "/a/0" and "/a/1".
  void Run() {
    Mark();  // the root "/" (stored as "")
    struct Frame {
      bool object;
      size_t index;       // next element index (arrays)
      size_t pathLength;  // length of path_ without the current token
    };
    std::vector<Frame> stack;
    SkipSpace();
    bool expectValue = true;
    while (i_ < t_.size()) {
      if (expectValue) {
        const char c = t_[i_];
        if (c == '{' || c == '[') {
          stack.push_back({c == '{', 0, path_.size()});
          Advance();
          SkipSpace();
          // An empty container is popped at once and counts as a finished value. No token was
          // added for it, so path_ needs no repair.
          if (i_ < t_.size() && (t_[i_] == '}' || t_[i_] == ']')) {
            Advance();
            stack.pop_back();
            expectValue = false;
            continue;
          }
          if (!BeginElement(&stack.back().object, &stack.back().index, stack.back().pathLength)) {
            return;
          }
          continue;
        }
        SkipScalar();
        expectValue = false;
        continue;
      }
      // After a value: ',' continues the innermost container, '}' or ']'
      // closes it.
      SkipSpace();
      // With no open container the root value is complete, and the scan ends.
      if (stack.empty() || i_ >= t_.size()) return;
      const char c = t_[i_];
      Advance();
      SkipSpace();
      // Drops the finished element's token, which leaves the container's own path.
      path_.resize(stack.back().pathLength);
      if (c == ',') {
        if (!BeginElement(&stack.back().object, &stack.back().index, stack.back().pathLength)) {
          return;
        }
        expectValue = true;
      } else {
        // expectValue stays false, because the closed container is itself a finished value of its
        // parent.
        stack.pop_back();
      }
    }
  }

 private:
  // Starts the next member or element of the innermost container: pushes its
  // token, records it when wanted and leaves the scanner at its value.
  bool BeginElement(bool* object, size_t* index, size_t pathLength) {
    path_.resize(pathLength);
    path_ += '/';
    if (*object) {
      // The position is taken before the key is read, since a member is located at its key's
      // opening quote.
      const size_t line = line_;
      const size_t column = i_ - lineStart_ + 1;
      std::string key;
      if (!ReadString(&key)) return false;
      // ReadString returns the plain key, so the pointer escapes are applied here to match the
      // wanted paths: key "a/b" becomes "a~1b".
      for (char k : key) {
        if (k == '~') {
          path_ += "~0";
        } else if (k == '/') {
          path_ += "~1";
        } else {
          path_ += k;
        }
      }
      MarkAt(line, column);
      SkipSpace();
      if (i_ < t_.size() && t_[i_] == ':') Advance();
      SkipSpace();
    } else {
      // The callers have already skipped white space, so the scanner stands on the element's first
      // byte.
      path_ += std::to_string((*index)++);
      Mark();
    }
    return true;
  }

  void Mark() { MarkAt(line_, i_ - lineStart_ + 1); }
  void MarkAt(size_t line, size_t column) {
    auto it = wanted_.find(path_);
    if (it == wanted_.end()) return;
    TextPosition& p = (*found_)[it->second];
    if (p.line == 0) p = {line, column};  // the first of repeated keys, as lookups find it
  }

  // Keeps the line count in step with i_, so code that may cross a newline must move through here.
  // Scalars and strings bump i_ directly, as valid JSON has no raw newline inside them.
  void Advance() {
    if (t_[i_] == '\n') {
      ++line_;
      lineStart_ = i_ + 1;
    }
    ++i_;
  }
  void SkipSpace() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      Advance();
    }
  }
  void SkipScalar() {
    if (i_ < t_.size() && t_[i_] == '"') {
      std::string ignored;
      ReadString(&ignored);
      return;
    }
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
           t_[i_] != '\n' && t_[i_] != '\t' && t_[i_] != '\r') {
      ++i_;
    }
  }
  // Reads a string at i_ (at its opening quote), undoing escapes.
  bool ReadString(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      const char c = t_[i_++];
      // A backslash that ends the text is copied as it is, which avoids reading past the end.
      if (c != '\\' || i_ >= t_.size()) {
        *out += c;
        continue;
      }
      const char e = t_[i_++];
      switch (e) {
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          for (int k = 0; k < 4 && i_ < t_.size(); ++k) {
            const int h = HexDigit(t_[i_++]);
            cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
          }
          // A high surrogate is joined with a following escape only if that one is a low
          // surrogate. D83D and DE00 give 10000 + F400 + 200 = 1F600 in hex. Otherwise i_ stays
          // put and the second escape is decoded on its own.
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 5 < t_.size() && t_[i_] == '\\' &&
              t_[i_ + 1] == 'u') {
            uint32_t low = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = HexDigit(t_[i_ + 2 + k]);
              low = low * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
            }
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          AppendUtf8(cp, out);
          break;
        }
        // Covers the quote, backslash and slash, which stand for themselves.
        default:
          *out += e;
          break;
      }
    }
    if (i_ < t_.size()) ++i_;  // closing quote
    return true;
  }

  const std::string& t_;
  const std::unordered_map<std::string, size_t>& wanted_;
  std::vector<TextPosition>* found_;
  std::string path_;
  size_t i_ = 0;
  size_t line_ = 1;
  // Byte offset of the current line's first byte; columns are counted from it.
  size_t lineStart_ = 0;
};

}  // namespace

std::vector<TextPosition> LocatePointers(const std::string& text,
                                         const std::vector<std::string>& pointers) {
  // Every prefix of every pointer is looked for, so that a pointer to a
  // member the document lacks falls back to the object that lacks it.
  std::unordered_map<std::string, size_t> wanted;
  std::vector<std::string> keys;
  for (const std::string& p : pointers) {
    // The search starts after the leading slash, so "/a/0" yields "/a" and then "/a/0". The
    // pointer "/" is stored as an empty string, the scanner's path for the root.
    for (size_t end = 0; end != std::string::npos;) {
      end = p.find('/', end + 1);
      std::string prefix = p.substr(0, end);
      if (prefix == "/") prefix.clear();
      // The map value is the prefix's slot in at, and prefixes shared by several pointers take one
      // slot.
      if (wanted.emplace(prefix, keys.size()).second) keys.push_back(prefix);
    }
  }
  std::vector<TextPosition> at(keys.size());
  if (!pointers.empty()) Scanner(text, wanted, &at).Run();
  std::vector<TextPosition> out;
  out.reserve(pointers.size());
  for (const std::string& p : pointers) {
    TextPosition best{1, 1};
    for (size_t end = 0; end != std::string::npos;) {
      end = p.find('/', end + 1);
      std::string prefix = p.substr(0, end);
      if (prefix == "/") prefix.clear();
      const TextPosition& pos = at[wanted[prefix]];
      if (pos.line == 0) break;
      best = pos;
    }
    out.push_back(best);
  }
  return out;
}

DocumentIndex::DocumentIndex(const rapidjson::Document& doc) {
  if (const rapidjson::Value* states = pelm::json::FindArray(doc, "HSM_States")) {
    for (rapidjson::SizeType i = 0; i < states->Size(); ++i) {
      uint32_t id = 0;
      if (!pelm::json::GetU32((*states)[i], "NODE_ID", &id)) continue;
      // A repeated state ID is skipped together with its children, so nodes are looked up only in
      // the first state.
      if (states_.count(id) != 0) continue;
      StateEntry& s = states_[id];
      s.index = i;
      s.children = pelm::json::FindArray((*states)[i], "BT_Children");
      for (rapidjson::SizeType c = 0; s.children != nullptr && c < s.children->Size(); ++c) {
        uint32_t nodeId = 0;
        // Overwriting makes the last child with a given ID win.
        if (pelm::json::GetU32((*s.children)[c], "NODE_ID", &nodeId)) s.nodes[nodeId] = c;
      }
    }
  }
  if (const rapidjson::Value* list = pelm::json::FindArray(doc, "HSM_Transitions")) {
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      const rapidjson::Value& e = (*list)[i];
      uint32_t id = 0;
      uint32_t from = 0;
      uint32_t to = 0;
      // The result is ignored on purpose of the flow below: only an unreadable source or target
      // excludes a transition, not an unreadable ID.
      pelm::json::GetU32(e, "NODE_ID", &id);
      if (!pelm::json::GetU32(e, "TRANS_Source", &from) ||
          !pelm::json::GetU32(e, "TRANS_Target", &to)) {
        continue;
      }
      // The slashes keep the numbers apart, so 1, 23, 4 and 12, 3, 4 get different keys. Repeated
      // triples collect their indices in document order.
      transitions_[std::to_string(id) + "/" + std::to_string(from) + "/" + std::to_string(to)]
          .push_back(i);
    }
  }
}

std::string DocumentIndex::State(uint32_t stateId) const {
  auto it = states_.find(stateId);
  return it == states_.end() ? "" : "/HSM_States/" + std::to_string(it->second.index);
}

std::string DocumentIndex::Node(uint32_t stateId, uint32_t nodeId) const {
  auto it = states_.find(stateId);
  if (it == states_.end()) return "";
  const std::string state = "/HSM_States/" + std::to_string(it->second.index);
  auto n = it->second.nodes.find(nodeId);
  if (n == it->second.nodes.end()) return state;
  return state + "/BT_Children/" + std::to_string(n->second);
}

const rapidjson::Value* DocumentIndex::NodeObject(uint32_t stateId, uint32_t nodeId) const {
  auto it = states_.find(stateId);
  if (it == states_.end()) return nullptr;
  auto n = it->second.nodes.find(nodeId);
  if (n == it->second.nodes.end()) return nullptr;
  // children cannot be null here, because nodes is filled only from a children array that was
  // found.
  return &(*it->second.children)[static_cast<rapidjson::SizeType>(n->second)];
}

// Returns null when nothing matches, never an empty list. The vector belongs to the index.
const std::vector<size_t>* DocumentIndex::Transitions(uint32_t id, uint32_t source,
                                                      uint32_t target) const {
  auto it = transitions_.find(std::to_string(id) + "/" + std::to_string(source) + "/" +
                              std::to_string(target));
  return it == transitions_.end() ? nullptr : &it->second;
}

// Adding "/a/0/b" stores "/a", "/a/0" and "/a/0/b", which lets HasUnder answer with one exact
// lookup.
void PathSet::Add(const std::string& path) {
  for (size_t end = 0; end != std::string::npos;) {
    end = path.find('/', end + 1);
    prefixes_.insert(path.substr(0, end));
  }
}

}  // namespace animrun
