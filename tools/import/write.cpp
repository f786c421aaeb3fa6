// Writes the definition (skeleton plus one state playing the first clip) and
// the clips, then loads them back through the library: a file the
// controller would refuse is reported here rather than at run time.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "host/clip_format.h"
#include "host/clip_mgr.h"
#include "import.h"
#include "maths.h"

namespace animimport {

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Six decimals (a micrometre for positions in metres), trailing zeros cut.
std::string Number(double v) {
  if (std::fabs(v) < 5e-7) return "0";
  char buf[64];
  if (std::fabs(v) >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// A time no later than `limit` (seconds), at microsecond resolution, so a
// marker or event at the clip's end stays within its duration.
std::string Time(double t, double limit) {
  double k = std::floor(t * 1e6);
  for (int i = 0; i < 3; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", k / 1e6);
    if (std::strtod(buf, nullptr) <= limit || k <= 0.0) return Number(std::strtod(buf, nullptr));
    k -= 1.0;
  }
  return "0";
}

bool WriteFile(const std::filesystem::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = path.string() + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  out << text;
  out.close();
  if (!out) {
    *error = path.string() + ": write failed";
    return false;
  }
  return true;
}

std::string DefinitionText(const BakedSkeleton& skeleton, const std::vector<BakedClip>& clips) {
  std::string s = "{\n";
  s += "  \"HSM_Parameters\": [],\n";
  if (clips.empty()) {
    s += "  \"HSM_States\": [\n    {\"NODE_Name\": \"Rest\", \"NODE_ID\": 1, \"NODE_Builder\": "
         "\"BLENDTREE\", \"BT_Children\": [\n";
    s += "      {\"NODE_ID\": 10, \"NODE_ParentIDs\": 1, \"BASE_ParentID\": 1, \"NODE_Name\": "
         "\"Out\", \"NODE_Builder\": \"OUTPUT\"}\n    ]}\n  ],\n";
  } else {
    const BakedClip& first = clips.front();
    s += "  \"HSM_States\": [\n    {\"NODE_Name\": " + JsonString(first.name) +
         ", \"NODE_ID\": 1, \"NODE_Builder\": \"BLENDTREE\", \"BT_Children\": [\n";
    s += "      {\"NODE_ID\": 10, \"NODE_ParentIDs\": 1, \"BASE_ParentID\": 1, \"NODE_Name\": "
         "\"Out\", \"NODE_Builder\": \"OUTPUT\"},\n";
    s +=
        "      {\"NODE_ID\": 11, \"NODE_ParentIDs\": 10, \"NODE_Name\": " + JsonString(first.name) +
        ", \"NODE_Builder\": \"ANIMATION\", \"ANIM_ClipName\": " +
        JsonString("clips/" + first.fileName) + ", \"NODE_Loop\": true}\n    ]}\n  ],\n";
  }
  s += "  \"HSM_Transitions\": [],\n";
  s += "  \"HSM_InitialState\": 1,\n";
  s += "  \"_clips\": [";
  for (size_t i = 0; i < clips.size(); ++i) {
    s += (i ? ", " : "") + JsonString("clips/" + clips[i].fileName);
  }
  s += "],\n";
  s += "  \"SKELETON\": {\n    \"SKEL_BoneCount\": " + std::to_string(skeleton.names.size()) +
       ",\n    \"SKEL_Bones\": [\n";
  for (size_t b = 0; b < skeleton.names.size(); ++b) {
    double r[3][3];
    RotationMatrix(skeleton.modelRotations[b], r);
    const Vec3& p = skeleton.modelPositions[b];
    // Row-major: rows 0-2 are the bone's axes (the rotation's columns), row
    // 3 its model-space position.
    std::string m;
    for (int row = 0; row < 3; ++row) {
      for (int k = 0; k < 3; ++k) m += Number(r[k][row]) + ", ";
      m += "0, ";
    }
    m += Number(p.x) + ", " + Number(p.y) + ", " + Number(p.z) + ", 1";
    s += "      {\"BONE_ID\": " + std::to_string(b) +
         ", \"BONE_Parent\": " + std::to_string(skeleton.parents[b]) +
         ", \"BONE_Name\": " + JsonString(skeleton.names[b]) + ", \"BONE_Matrix\": [" + m + "]}" +
         (b + 1 < skeleton.names.size() ? ",\n" : "\n");
  }
  s += "    ]\n  }\n}\n";
  return s;
}

std::string ClipText(const BakedSkeleton& skeleton, const BakedClip& clip) {
  const double length = static_cast<double>(clip.frames.size() - 1) / clip.rate;
  std::string s = "{\n  \"version\": 1,\n";
  s += "  \"boneCount\": " + std::to_string(skeleton.names.size()) + ",\n";
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.9g", clip.rate);
  s += "  \"sampleRate\": " + std::string(rate) + ",\n";
  s += "  \"_source\": " + JsonString(clip.origin + ", " + clip.label) + ",\n";
  s += "  \"_bones\": [";
  for (size_t b = 0; b < skeleton.names.size(); ++b) {
    s += (b ? ", " : "") + JsonString(skeleton.names[b]);
  }
  s += "],\n";
  s += "  \"syncMarkers\": [";
  for (size_t i = 0; i < clip.markers.size(); ++i) {
    s += std::string(i ? ",\n    " : "\n    ") + "{" + clip.markers[i].members +
         ", \"time\": " + Time(clip.markers[i].time, length) + "}";
  }
  s += clip.markers.empty() ? "],\n" : "\n  ],\n";
  s += "  \"events\": [";
  for (size_t i = 0; i < clip.events.size(); ++i) {
    const std::string& m = clip.events[i].members;
    s += std::string(i ? ",\n    " : "\n    ") + "{" + m + (m.empty() ? "" : ", ") +
         "\"time\": " + Time(clip.events[i].time, length) + "}";
  }
  s += clip.events.empty() ? "],\n" : "\n  ],\n";
  s += "  \"frames\": [\n";
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    s += "    [";
    const auto& frame = clip.frames[f];
    for (size_t b = 0; b < frame.size(); ++b) {
      const BonePose& p = frame[b];
      s += (b ? ", [" : "[") + Number(p.t.x) + "," + Number(p.t.y) + "," + Number(p.t.z) + ", " +
           Number(p.r.x) + "," + Number(p.r.y) + "," + Number(p.r.z) + "," + Number(p.r.w);
      if (clip.withScale) s += ", " + Number(p.s);
      s += "]";
    }
    s += f + 1 < clip.frames.size() ? "],\n" : "]\n";
  }
  s += "  ]\n}\n";
  return s;
}

// The file of `clip`: its JSON text, or for a ".ancl" file name the compact
// form of that text.
bool ClipFile(const BakedSkeleton& skeleton, const BakedClip& clip, std::string* file,
              std::string* error) {
  *file = ClipText(skeleton, clip);
  const std::string ext = ".ancl";
  const std::string& name = clip.fileName;
  if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return true;
  }
  std::string compact;
  if (!pelm::EncodeCompactClip(file->data(), file->size(), clip.origin + ": " + clip.label, {},
                               &compact, error, nullptr)) {
    return false;
  }
  file->swap(compact);
  return true;
}

bool AllFinite(const BakedClip& clip, std::string* error) {
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    for (size_t b = 0; b < clip.frames[f].size(); ++b) {
      const BonePose& p = clip.frames[f][b];
      const double v[8] = {p.t.x, p.t.y, p.t.z, p.r.x, p.r.y, p.r.z, p.r.w, p.s};
      for (double x : v) {
        if (!std::isfinite(x) || std::fabs(x) > 3e38) {
          *error = clip.origin + ": " + clip.label + ": frame " + std::to_string(f) + ", bone " +
                   std::to_string(b) + " is not a finite number";
          return false;
        }
      }
    }
  }
  return true;
}

std::string* g_logLines = nullptr;

void CollectLog(int, const char* message) {
  if (g_logLines != nullptr && message != nullptr) {
    if (!g_logLines->empty()) *g_logLines += "; ";
    *g_logLines += message;
  }
}

// Loads what was written through the library, as a host would.
bool Verify(const std::string& dir, const std::string& definition, const BakedSkeleton& skeleton,
            const std::vector<BakedClip>& clips, std::string* error) {
  std::string log;
  g_logLines = &log;
  const int level = DOLPBaseLib::GetLogLevel();
  DOLPBaseLib::SetLogSink(CollectLog);
  DOLPBaseLib::SetLogLevel(1);
  struct Restore {
    int level;
    ~Restore() {
      DOLPBaseLib::SetLogSink(nullptr);
      DOLPBaseLib::SetLogLevel(level);
      g_logLines = nullptr;
    }
  } restore{level};

  const std::string root = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  pelm::AnimCtrlManager manager;
  manager.SetClientRootPath(root.c_str());
  const std::string key =
      manager.LoadAnimDefFromBuffer(definition.data(), definition.size(), "imported");
  if (key.empty()) {
    *error = root + "skeleton.json: the library does not load the written definition";
    return false;
  }
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(manager.CreateMachine(key));
  if (ctrl == nullptr) {
    *error = root + "skeleton.json: the library makes no controller of the written definition";
    return false;
  }
  bool ok = true;
  if (ctrl->GetBoneCount() != static_cast<int>(skeleton.names.size())) {
    *error = root + "skeleton.json: the library reads " + std::to_string(ctrl->GetBoneCount()) +
             " bones, not " + std::to_string(skeleton.names.size());
    ok = false;
  }
  pelm::IClipMgr* mgr = GetClipMgr();
  const std::string previousRoot = mgr->GetRootPath();
  mgr->SetRootPath(root);
  for (size_t i = 0; ok && i < clips.size(); ++i) {
    log.clear();
    pelm::IClip* clip = nullptr;
    const std::string name = "clips/" + clips[i].fileName;
    if (ctrl->AcquireClip(name, &clip) < 1 || clip == nullptr) {
      *error = clips[i].origin + ": " + clips[i].label + ": the written clip " + root + name +
               " does not load" + (log.empty() ? std::string() : ": " + log);
      ok = false;
      break;
    }
    ctrl->ReleaseClip(clip);
  }
  mgr->Flush();
  mgr->SetRootPath(previousRoot);
  pelm::HSMManager::DestroyMachine(ctrl);
  return ok;
}

}  // namespace

bool WriteOutputs(const std::string& dir, const BakedSkeleton& skeleton,
                  const std::vector<BakedClip>& clips, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "clips", ec);
  if (ec) {
    *error = dir + ": cannot create the output directory: " + ec.message();
    return false;
  }
  // On any failure the files written so far are removed again, so that no
  // definition is left naming a clip the library refuses.
  std::vector<fs::path> written;
  auto undo = [&]() {
    for (const fs::path& p : written) fs::remove(p, ec);
    return false;
  };
  for (const BakedClip& clip : clips) {
    if (!AllFinite(clip, error)) return undo();
    written.push_back(fs::path(dir) / "clips" / clip.fileName);
    std::string file;
    if (!ClipFile(skeleton, clip, &file, error)) return undo();
    if (!WriteFile(written.back(), file, error)) return undo();
  }
  const std::string definition = DefinitionText(skeleton, clips);
  written.push_back(fs::path(dir) / "skeleton.json");
  if (!WriteFile(written.back(), definition, error)) return undo();
  if (!Verify(dir, definition, skeleton, clips, error)) return undo();
  return true;
}

}  // namespace animimport
