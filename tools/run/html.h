// The self-contained HTML page of a run: the skeleton in model space per
// frame, with a timeline of states, transitions and events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace animrun {

struct PageBone {
  std::string name;
  int parent = -1;  // -1 or the bone's own id: no parent
};

struct PageEvent {
  int frame = 0;
  int type = 0;
  std::string label;
  // Inner state switches of an embedded state machine (type 3).
  uint32_t node = 0;
  std::string nodeName;
  std::string from;
  std::string to;
};

// Everything the page shows, recorded frame by frame.
struct Recording {
  std::string title;   // the definition file
  std::string script;  // the script file, or ""
  double dt = 0.0;     // milliseconds per frame
  int frames = 0;
  std::vector<PageBone> bones;
  std::vector<float> positions;    // frames x bones x 3, model space
  std::vector<std::string> valid;  // per frame: '1' or '0' per bone
  std::vector<uint32_t> states;    // per frame: current state ID (0: none)
  std::map<uint32_t, std::string> stateNames;
  std::vector<PageEvent> events;
  std::vector<std::string> paramNames;
  std::vector<int> paramWidths;    // 1 for int and float, 3 or 4 for vectors
  std::vector<float> paramValues;  // frames x (sum of widths)
  std::vector<int> lod;            // per frame
  std::vector<int> activeNodes;    // per frame: number of nodes evaluated
  std::vector<float> rootMotion;   // frames x 3: root motion summed from frame 0
  std::vector<float> rotations;    // frames x bones x 4 (x, y, z, w), model space
  std::string graph;               // the graph description (graph_json.h), or ""
  std::vector<std::string> views;  // per frame: the graph view's values (inspect.h)
};

// Writes the page to `path`; false with `error` set when it cannot.
bool WriteHtmlPage(const Recording& rec, const std::string& path, std::string* error);

// The page text (for tests and for WriteHtmlPage).
std::string RenderHtmlPage(const Recording& rec);

}  // namespace animrun
