/*
 * Keeps every live edge running from a lower to a higher value in position_. TryAdd records an
 * edge at once when it fits that order; otherwise SearchForward looks for a cycle, SearchBackward
 * collects the nodes leading to the edge's start, and Reorder permutes the positions of both sets,
 * which reach it through forward_ and backward_.
 */
#include "graph/incremental_order.h"

#include <algorithm>

namespace pelm {

IncrementalOrder::IncrementalOrder(const std::vector<uint32_t>& initial)
    : position_(initial.size(), 0),
      out_(initial.size()),
      in_(initial.size()),
      mark_(initial.size(), 0) {
  for (size_t i = 0; i < initial.size(); ++i) position_[initial[i]] = static_cast<uint32_t>(i);
}

bool IncrementalOrder::TryAdd(uint32_t from, uint32_t to) {
  // A second live record would outlast one Remove, since live_ holds a single index per pair.
  if (live_.count(Key(from, to)) != 0) return true;
  if (position_[from] > position_[to]) {
    // Only nodes placed between the two ends can lie on a path from `to`
    // back to `from`, or need to move so that `from` comes before `to`.
    if (stamp_ > UINT32_MAX - 2) {
      // Stamps restart from 2, so marks left from earlier searches could otherwise pass for
      // current ones.
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 0;
    }
    stamp_ += 2;
    if (SearchForward(to, position_[from])) return false;
    SearchBackward(from, position_[to]);
    Reorder();
  }
  const uint32_t index = static_cast<uint32_t>(edges_.size());
  edges_.push_back({from, to, true});
  out_[from].push_back(index);
  in_[to].push_back(index);
  live_.emplace(Key(from, to), index);
  return true;
}

void IncrementalOrder::Remove(uint32_t from, uint32_t to) {
  auto it = live_.find(Key(from, to));
  if (it == live_.end()) return;
  // Positions stay, as dropping an edge cannot break the order; out_ and in_ keep the index, which
  // the searches skip.
  edges_[it->second].live = false;
  live_.erase(it);
}

bool IncrementalOrder::SearchForward(uint32_t start, uint32_t bound) {
  // Forward marks carry stamp_ - 1, backward ones stamp_.
  const uint32_t seen = stamp_ - 1;
  forward_.clear();
  stack_.assign(1, start);
  mark_[start] = seen;
  while (!stack_.empty()) {
    const uint32_t v = stack_.back();
    stack_.pop_back();
    forward_.push_back(v);
    for (uint32_t e : out_[v]) {
      if (!edges_[e].live) continue;
      const uint32_t w = edges_[e].to;
      if (position_[w] == bound) return true;
      // Live edges only climb in position, so a node past `bound` cannot lead back to it.
      if (position_[w] < bound && mark_[w] != seen) {
        mark_[w] = seen;
        stack_.push_back(w);
      }
    }
  }
  return false;
}

void IncrementalOrder::SearchBackward(uint32_t start, uint32_t bound) {
  backward_.clear();
  stack_.assign(1, start);
  mark_[start] = stamp_;
  while (!stack_.empty()) {
    const uint32_t v = stack_.back();
    stack_.pop_back();
    backward_.push_back(v);
    for (uint32_t e : in_[v]) {
      if (!edges_[e].live) continue;
      const uint32_t w = edges_[e].from;
      if (position_[w] > bound && mark_[w] != stamp_) {
        mark_[w] = stamp_;
        stack_.push_back(w);
      }
    }
  }
}

void IncrementalOrder::Reorder() {
  auto byPosition = [this](uint32_t a, uint32_t b) { return position_[a] < position_[b]; };
  std::sort(forward_.begin(), forward_.end(), byPosition);
  std::sort(backward_.begin(), backward_.end(), byPosition);
  positions_.clear();
  for (uint32_t v : backward_) positions_.push_back(position_[v]);
  for (uint32_t v : forward_) positions_.push_back(position_[v]);
  std::sort(positions_.begin(), positions_.end());
  size_t i = 0;
  // With `to` at 2, its successor at 4 and `from` at 5, the pool is 2, 4, 5: `from` gets 2, `to` 4
  // and the successor 5.
  for (uint32_t v : backward_) position_[v] = positions_[i++];
  for (uint32_t v : forward_) position_[v] = positions_[i++];
}

}  // namespace pelm
