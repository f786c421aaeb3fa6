// Strongly connected components of a directed graph given as adjacency
// lists, in linear time, without recursion (graphs may have 1e5 nodes).
#pragma once

#include <cstdint>
#include <vector>

namespace pelm {

// The component of each node 0..adj.size()-1: two nodes share a component
// exactly when each reaches the other. `adj[v]` lists the nodes v has an edge
// to (every entry below adj.size()).
std::vector<uint32_t> StrongComponents(const std::vector<std::vector<uint32_t>>& adj);

}  // namespace pelm
