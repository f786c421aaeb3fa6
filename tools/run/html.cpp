// Writes the run page: markup, style and script are inline, the recorded run
// is embedded as JSON, so the file works offline and can be passed around.
#include "html.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <fstream>

#include "events.h"
#include "page_shared.h"
#include "page_template.h"

namespace animrun {
namespace {

// False for an empty vector. NaN compares unequal to zero and so counts as non-zero.
bool AnyNonZero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0.0f) return true;
  }
  return false;
}

// The recorded run as one JSON object (see the page script for its use).
std::string RunDataJson(const Recording& rec) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.SetMaxDecimalPlaces(4);
  w.StartObject();
  w.Key("title");
  w.String(rec.title.c_str());
  w.Key("script");
  w.String(rec.script.c_str());
  w.Key("dt");
  WriteNumber(w, rec.dt);
  w.Key("frames");
  w.Int(rec.frames);

  w.Key("bones");
  w.StartArray();
  for (const PageBone& b : rec.bones) {
    w.StartObject();
    w.Key("name");
    w.String(b.name.c_str());
    w.Key("parent");
    w.Int(b.parent);
    w.EndObject();
  }
  w.EndArray();

  // Positions are one flat array of three floats per bone, frame after frame: with 20 bones the
  // stride is 60 and frame 2 starts at element 120.
  const size_t stride = rec.bones.size() * 3;
  w.Key("positions");
  w.StartArray();
  for (int f = 0; f < rec.frames; ++f) {
    w.StartArray();
    for (size_t k = 0; k < stride; ++k) {
      const size_t i = static_cast<size_t>(f) * stride + k;
      // A recording that is too short is padded with zeros, so every frame row has the same
      // length.
      WriteNumber(w, i < rec.positions.size() ? rec.positions[i] : 0.0f);
    }
    w.EndArray();
  }
  w.EndArray();

  w.Key("valid");
  w.StartArray();
  for (const std::string& v : rec.valid) w.String(v.c_str());
  w.EndArray();

  // States as runs of frames: [first frame, last frame, state ID].
  w.Key("states");
  w.StartArray();
  // The states 5, 5, 7 become [0, 1, 5] and [2, 2, 7]. Both ends are inclusive, and the next run
  // starts just after the last one, so the loop always advances.
  for (size_t f = 0; f < rec.states.size();) {
    size_t end = f;
    while (end + 1 < rec.states.size() && rec.states[end + 1] == rec.states[f]) ++end;
    w.StartArray();
    w.Uint64(f);
    w.Uint64(end);
    w.Uint(rec.states[f]);
    w.EndArray();
    f = end + 1;
  }
  w.EndArray();
  w.Key("stateNames");
  w.StartObject();
  for (const auto& s : rec.stateNames) {
    // JSON object keys must be strings, hence the conversion of the state ID.
    const std::string id = std::to_string(s.first);
    w.Key(id.c_str());
    w.String(s.second.c_str());
  }
  w.EndObject();

  w.Key("events");
  w.StartArray();
  for (const PageEvent& e : rec.events) {
    w.StartObject();
    w.Key("f");
    w.Int(e.frame);
    w.Key("t");
    w.Int(e.type);
    w.Key("k");
    w.String(EventKindName(e.type));
    w.Key("l");
    w.String(e.label.c_str());
    // Only events of type 3 get the node and the two endpoint names; for the others these keys are
    // absent, not empty.
    if (e.type == 3) {
      w.Key("n");
      w.Uint(e.node);
      w.Key("nn");
      w.String(e.nodeName.c_str());
      w.Key("a");
      w.String(e.from.c_str());
      w.Key("b");
      w.String(e.to.c_str());
    }
    w.EndObject();
  }
  w.EndArray();

  w.Key("params");
  w.StartObject();
  w.Key("names");
  w.StartArray();
  for (const std::string& n : rec.paramNames) w.String(n.c_str());
  w.EndArray();
  w.Key("widths");
  w.StartArray();
  for (int width : rec.paramWidths) w.Int(width);
  w.EndArray();
  // A row holds all parameters of one frame side by side: widths 1, 3 and 4 give eight numbers per
  // row.
  size_t rowWidth = 0;
  for (int width : rec.paramWidths) rowWidth += static_cast<size_t>(width);
  w.Key("values");
  w.StartArray();
  // With no parameter values the array stays empty instead of holding one empty row per frame.
  for (int f = 0; f < rec.frames && rowWidth > 0; ++f) {
    w.StartArray();
    for (size_t k = 0; k < rowWidth; ++k) {
      const size_t i = static_cast<size_t>(f) * rowWidth + k;
      WriteNumber(w, i < rec.paramValues.size() ? rec.paramValues[i] : 0.0f);
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();

  w.Key("lod");
  w.StartArray();
  for (int l : rec.lod) w.Int(l);
  w.EndArray();
  w.Key("active");
  w.StartArray();
  for (int a : rec.activeNodes) w.Int(a);
  w.EndArray();
  w.Key("rootMotion");
  w.StartArray();
  // An all-zero track is written as an empty array, which saves space for runs without root
  // motion.
  if (AnyNonZero(rec.rootMotion)) {
    for (float v : rec.rootMotion) WriteNumber(w, v);
  }
  w.EndArray();

  // Joint orientations for the skeleton view's axes: three decimals are
  // plenty for a few pixels.
  const size_t rotStride = rec.bones.size() * 4;
  // The key is written only when the size matches exactly, four floats per bone and frame, which
  // is why the loop below needs no bounds check. A partial recording is omitted, not padded as
  // positions are.
  if (rotStride > 0 && rec.rotations.size() == static_cast<size_t>(rec.frames) * rotStride) {
    w.SetMaxDecimalPlaces(3);
    w.Key("rotations");
    w.StartArray();
    for (int f = 0; f < rec.frames; ++f) {
      w.StartArray();
      for (size_t k = 0; k < rotStride; ++k) {
        WriteNumber(w, rec.rotations[static_cast<size_t>(f) * rotStride + k]);
      }
      w.EndArray();
    }
    w.EndArray();
    w.SetMaxDecimalPlaces(4);
  }
  // The graph and the views are inserted verbatim, so each must already be a complete JSON object.
  // Views are written only together with a graph.
  if (!rec.graph.empty()) {
    w.Key("graph");
    w.RawValue(rec.graph.c_str(), rec.graph.size(), rapidjson::kObjectType);
    w.Key("views");
    w.StartArray();
    for (const std::string& v : rec.views) w.RawValue(v.c_str(), v.size(), rapidjson::kObjectType);
    w.EndArray();
  }
  w.EndObject();

  // '<' only ever appears inside strings, where \u003c means the same; this
  // keeps "</script>" and "<!--" in names from ending the data block.
  std::string json;
  // A lower bound, since each '<' grows from one character to six.
  json.reserve(sb.GetSize());
  for (size_t i = 0; i < sb.GetSize(); ++i) {
    const char c = sb.GetString()[i];
    if (c == '<') {
      json += "\\u003c";
    } else {
      json += c;
    }
  }
  return json;
}

}  // namespace

// Joins the parts in document order; the data block comes before the scripts, so it is already
// parsed when they run.
std::string RenderHtmlPage(const Recording& rec) {
  std::string page;
  page += kPageHead;
  page += kSharedStyle;
  page += kPageBody;
  page += "<script id=\"run-data\" type=\"application/json\">";
  page += RunDataJson(rec);
  page += "</script>\n";
  page += kSkeletonScript;
  page += kDiagramScript;
  page += kPageScript;
  return page;
}

// Returns false and sets *error on failure, so error must not be null. An existing file is
// overwritten, and a failed write can leave a partial one behind.
bool WriteHtmlPage(const Recording& rec, const std::string& path, std::string* error) {
  const std::string page = RenderHtmlPage(rec);
  // Binary mode keeps line endings as they are on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows up in the check that
  // follows.
  out.close();
  if (!out) {
    *error = "writing " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace animrun
