// Line and column of JSON pointers in a document's text, and the document
// objects that findings point into, each found by one pass over the document
// so that locating many findings stays linear.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace animrun {

// Where a JSON location starts in the text: 1-based line and column (in
// bytes). A member's location is its key; an array element's is its value.
struct TextPosition {
  size_t line = 0;  // 0: unknown
  size_t column = 0;
};

// Finds the text positions of the given JSON pointers in one scan of `text`
// (valid JSON). A pointer that does not exist in the document gets the
// position of its longest existing prefix ("/" is the start of the text).
std::vector<TextPosition> LocatePointers(const std::string& text,
                                         const std::vector<std::string>& pointers);

// The state, node and transition objects of a parsed definition, indexed once.
class DocumentIndex {
 public:
  explicit DocumentIndex(const rapidjson::Document& doc);

  // JSON location of the state with element ID `stateId` (the first one, as
  // the machine keeps the first), or "".
  std::string State(uint32_t stateId) const;
  // JSON location of node `nodeId` of that state (the last with that ID, as
  // the graph keeps the last); the state's location when the state has no
  // such node; "" without the state.
  std::string Node(uint32_t stateId, uint32_t nodeId) const;
  // The node object, or null.
  const rapidjson::Value* NodeObject(uint32_t stateId, uint32_t nodeId) const;
  // The document index of the top-level transitions with this ID, source and
  // target, in document order (only those with readable source and target).
  const std::vector<size_t>* Transitions(uint32_t id, uint32_t source, uint32_t target) const;

 private:
  struct StateEntry {
    size_t index = 0;
    std::unordered_map<uint32_t, size_t> nodes;  // node ID -> last child index
    const rapidjson::Value* children = nullptr;
  };
  std::unordered_map<uint32_t, StateEntry> states_;
  std::unordered_map<std::string, std::vector<size_t>> transitions_;
};

// Every prefix of every path in a list of JSON locations, for "has a finding
// at or below this location" lookups in constant time.
class PathSet {
 public:
  void Add(const std::string& path);
  // True when `path` or a location below it was added.
  bool HasUnder(const std::string& path) const { return prefixes_.count(path) != 0; }

 private:
  std::unordered_set<std::string> prefixes_;
};

}  // namespace animrun
