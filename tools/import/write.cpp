// Writes the definition (skeleton plus one state playing the first clip) and
// the clips, then loads them back through the library: a file the
// controller would refuse is reported here rather than at run time.
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "host/clip_format.h"
#include "host/clip_mgr.h"
#include "import.h"

namespace animimport {

namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Six decimals (a micrometre for positions in metres): the writer prints the
// shortest text of the rounded value.
double Rounded(double v) {
  if (std::fabs(v) < 5e-7) return 0.0;
  if (std::fabs(v) >= 1e9) return v;
  return std::round(v * 1e6) / 1e6;
}

// A time no later than `limit` (seconds), at microsecond resolution, so a
// marker or event at the clip's end stays within its duration.
double Time(double t, double limit) {
  double k = std::floor(t * 1e6);
  for (int i = 0; i < 3; ++i) {
    const double v = Rounded(k / 1e6);
    if (v <= limit || k <= 0.0) return v;
    k -= 1.0;
  }
  return 0.0;
}

template <class W>
void Str(W& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class W>
void Num(W& w, double v) {
  w.Double(Rounded(v));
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

// The name of the int parameter that chooses the clip when there are several.
const char* kClipParam = "clip";
// Node IDs of the written graph: the output, the clip switch and the
// Animation nodes (11, 12, ... in clip order, so the first clip's node is 11
// whatever the number of clips).
constexpr unsigned kOutputNode = 10, kSwitchNode = 9, kFirstClipNode = 11;

void WriteNode(JsonWriter& w, unsigned id, unsigned parent, unsigned slot, const std::string& name,
               const char* builder) {
  w.Key("NODE_ID");
  w.Uint(id);
  w.Key("NODE_ParentIDs");
  w.Uint(parent);
  if (slot != 0) {
    w.Key("NODE_ParentIndex");
    w.Uint(slot);
  }
  w.Key("NODE_Name");
  Str(w, name);
  w.Key("NODE_Builder");
  w.String(builder);
}

// The state's graph: the output playing the only clip, or a Switch on the
// int parameter "clip" over one Animation node per clip, so that every clip
// can be played (clip 0 plays until the parameter says otherwise).
void WriteGraph(JsonWriter& w, const std::vector<BakedClip>& clips) {
  w.StartArray();
  w.StartObject();
  WriteNode(w, kOutputNode, 1, 0, "Out", "OUTPUT");
  w.Key("BASE_ParentID");
  w.Uint(1);
  w.EndObject();
  const bool choose = clips.size() > 1;
  if (choose) {
    w.StartObject();
    WriteNode(w, kSwitchNode, kOutputNode, 0, "Clips", "SWITCH");
    w.Key("SWITCH_SelectParam");
    w.Uint(0);
    w.EndObject();
  }
  for (size_t i = 0; i < clips.size(); ++i) {
    w.StartObject();
    WriteNode(w, kFirstClipNode + static_cast<unsigned>(i), choose ? kSwitchNode : kOutputNode,
              static_cast<unsigned>(i), clips[i].name, "ANIMATION");
    w.Key("ANIM_ClipName");
    Str(w, "clips/" + clips[i].fileName);
    w.Key("NODE_Loop");
    w.Bool(true);
    w.EndObject();
  }
  w.EndArray();
}

void WriteBones(JsonWriter& w, const BakedSkeleton& skeleton) {
  w.StartArray();
  for (size_t b = 0; b < skeleton.names.size(); ++b) {
    const Eigen::Matrix3d r = skeleton.modelRotations[b].toRotationMatrix();
    const Vec3& p = skeleton.modelPositions[b];
    w.StartObject();
    w.Key("BONE_ID");
    w.Uint(static_cast<unsigned>(b));
    w.Key("BONE_Parent");
    w.Int(skeleton.parents[b]);
    w.Key("BONE_Name");
    Str(w, skeleton.names[b]);
    // Row-major: rows 0-2 are the bone's axes (the rotation's columns), row
    // 3 its model-space position.
    w.Key("BONE_Matrix");
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartArray();
    for (int row = 0; row < 3; ++row) {
      for (int k = 0; k < 3; ++k) Num(w, r(k, row));
      w.Int(0);
    }
    Num(w, p.x());
    Num(w, p.y());
    Num(w, p.z());
    w.Int(1);
    w.EndArray();
    w.SetFormatOptions(rapidjson::kFormatDefault);
    w.EndObject();
  }
  w.EndArray();
}

std::string DefinitionText(const BakedSkeleton& skeleton, const std::vector<BakedClip>& clips) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("HSM_Parameters");
  w.StartArray();
  if (clips.size() > 1) {
    w.StartObject();
    w.Key("PARAM_Name");
    w.String(kClipParam);
    w.Key("PARAM_Type");
    w.String("int");
    w.Key("PARAM_Default");
    w.Int(0);
    w.EndObject();
  }
  w.EndArray();
  w.Key("HSM_States");
  w.StartArray();
  w.StartObject();
  w.Key("NODE_Name");
  Str(w, clips.empty() ? std::string("Rest") : clips.size() == 1 ? clips[0].name : "Clips");
  w.Key("NODE_ID");
  w.Uint(1);
  w.Key("NODE_Builder");
  w.String("BLENDTREE");
  w.Key("BT_Children");
  WriteGraph(w, clips);
  w.EndObject();
  w.EndArray();
  w.Key("HSM_Transitions");
  w.StartArray();
  w.EndArray();
  w.Key("HSM_InitialState");
  w.Uint(1);
  // The clips of this import, in the order of the Switch's inputs; a later
  // import into the same directory removes the ones it does not write again.
  w.Key("_clips");
  w.StartArray();
  for (const BakedClip& c : clips) Str(w, "clips/" + c.fileName);
  w.EndArray();
  w.Key("SKELETON");
  w.StartObject();
  w.Key("SKEL_BoneCount");
  w.Uint(static_cast<unsigned>(skeleton.names.size()));
  w.Key("SKEL_Bones");
  WriteBones(w, skeleton);
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
}

// A marker or event: the members the annotation carries (JSON text without
// braces, already checked when it was read), then its time.
void WriteAnnotation(CompactWriter& w, const Annotation& a, double length) {
  rapidjson::Document members;
  members.Parse(("{" + a.members + "}").c_str());
  w.StartObject();
  if (!members.HasParseError() && members.IsObject()) {
    for (auto it = members.MemberBegin(); it != members.MemberEnd(); ++it) {
      w.Key(it->name.GetString(), it->name.GetStringLength());
      it->value.Accept(w);
    }
  }
  w.Key("time");
  w.Double(Time(a.time, length));
  w.EndObject();
}

std::string ClipText(const BakedSkeleton& skeleton, const BakedClip& clip) {
  const double length = static_cast<double>(clip.frames.size() - 1) / clip.rate;
  rapidjson::StringBuffer sb;
  CompactWriter w(sb);
  w.StartObject();
  w.Key("version");
  w.Int(1);
  w.Key("boneCount");
  w.Uint(static_cast<unsigned>(skeleton.names.size()));
  w.Key("sampleRate");
  w.Double(clip.rate);
  w.Key("_source");
  Str(w, clip.origin + ", " + clip.label);
  w.Key("_bones");
  w.StartArray();
  for (const std::string& name : skeleton.names) Str(w, name);
  w.EndArray();
  w.Key("syncMarkers");
  w.StartArray();
  for (const Annotation& m : clip.markers) WriteAnnotation(w, m, length);
  w.EndArray();
  w.Key("events");
  w.StartArray();
  for (const Annotation& e : clip.events) WriteAnnotation(w, e, length);
  w.EndArray();
  w.Key("frames");
  w.StartArray();
  for (const auto& frame : clip.frames) {
    w.StartArray();
    for (const BonePose& p : frame) {
      w.StartArray();
      for (double v : {p.t.x(), p.t.y(), p.t.z(), p.r.x(), p.r.y(), p.r.z(), p.r.w()}) Num(w, v);
      if (clip.withScale) Num(w, p.s);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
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
      const double v[8] = {p.t.x(), p.t.y(), p.t.z(), p.r.x(), p.r.y(), p.r.z(), p.r.w(), p.s};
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

// The clip files an earlier import listed in DIR/skeleton.json ("_clips"),
// as file names below DIR/clips/; names that would leave that directory are
// left out.
std::vector<std::string> EarlierClips(const std::filesystem::path& definition) {
  std::vector<std::string> out;
  std::ifstream in(definition, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return out;
  const auto it = doc.FindMember("_clips");
  if (it == doc.MemberEnd() || !it->value.IsArray()) return out;
  for (const auto& v : it->value.GetArray()) {
    if (!v.IsString()) continue;
    const std::string name(v.GetString(), v.GetStringLength());
    const std::string prefix = "clips/";
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string file = name.substr(prefix.size());
    if (file.empty() || file.find('/') != std::string::npos ||
        file.find('\\') != std::string::npos || file == "." || file == ".." ||
        file.find('\0') != std::string::npos) {
      continue;
    }
    out.push_back(file);
  }
  return out;
}

}  // namespace

std::string Count(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool WriteOutputs(const std::string& dir, const BakedSkeleton& skeleton,
                  const std::vector<BakedClip>& clips, bool force, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path definitionPath = fs::path(dir) / "skeleton.json";
  std::vector<std::string> stale;
  if (fs::exists(definitionPath, ec)) {
    if (!force) {
      *error = dir + " already holds an import (" + definitionPath.string() +
               "); use --force to replace it";
      return false;
    }
    stale = EarlierClips(definitionPath);
  }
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
  written.push_back(definitionPath);
  if (!WriteFile(written.back(), definition, error)) return undo();
  if (!Verify(dir, definition, skeleton, clips, error)) return undo();
  // The earlier import's clips that this one did not write again.
  for (const std::string& file : stale) {
    bool kept = false;
    for (const BakedClip& clip : clips) kept = kept || clip.fileName == file;
    if (!kept) fs::remove(fs::path(dir) / "clips" / file, ec);
  }
  return true;
}

}  // namespace animimport
