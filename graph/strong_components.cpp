/*
 * Labels each node with its component through one depth-first search that keeps its own stack. A
 * component is numbered only after every other one it can reach: edges 0->1, 1->0 and 1->2 give 1,
 * 1, 0.
 */
#include "graph/strong_components.h"

#include <algorithm>

namespace pelm {

std::vector<uint32_t> StrongComponents(const std::vector<std::vector<uint32_t>>& adj) {
  // Tarjan's algorithm with an explicit call stack of (node, next edge).
  constexpr uint32_t kUnvisited = UINT32_MAX;
  const size_t n = adj.size();
  std::vector<uint32_t> index(n, kUnvisited);
  std::vector<uint32_t> low(n, 0);
  std::vector<uint32_t> component(n, kUnvisited);
  std::vector<uint32_t> open;  // nodes whose component is not settled yet
  std::vector<bool> onOpen(n, false);
  std::vector<std::pair<uint32_t, size_t>> calls;
  uint32_t counter = 0;
  uint32_t components = 0;
  for (uint32_t start = 0; start < n; ++start) {
    if (index[start] != kUnvisited) continue;
    calls.emplace_back(start, 0);
    index[start] = low[start] = counter++;
    open.push_back(start);
    onOpen[start] = true;
    while (!calls.empty()) {
      const uint32_t v = calls.back().first;
      size_t& next = calls.back().second;
      if (next < adj[v].size()) {
        // The edge position advances before the emplace_back below, which may move the stack's
        // storage and invalidate this reference.
        const uint32_t w = adj[v][next++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = counter++;
          open.push_back(w);
          onOpen[w] = true;
          calls.emplace_back(w, 0);
        } else if (onOpen[w]) {
          // Only nodes still open count; an edge into a settled component cannot close a cycle.
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // No node below v reaches an earlier open one, so v and everything above it on the open
      // stack form one component.
      if (low[v] == index[v]) {
        uint32_t w = 0;
        do {
          w = open.back();
          open.pop_back();
          onOpen[w] = false;
          component[w] = components;
        } while (w != v);
        ++components;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const uint32_t parent = calls.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return component;
}

}  // namespace pelm
