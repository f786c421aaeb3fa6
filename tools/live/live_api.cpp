// The C interface of the WebAssembly build that the live page drives: one
// controller made from a definition text whose clip and mask files were
// written into the module's in-memory file system first. Every call works on
// that one controller; strings handed out stay valid until the next call.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/hsm.h"
#include "tools/run/events.h"
#include "tools/run/inspect.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define LIVE_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define LIVE_API extern "C"
#endif

namespace {

// Clip and mask files live below this directory of the in-memory file system.
constexpr char kRoot[] = "/live/";

struct MachineDeleter {
  void operator()(pelm::HSM* m) const { pelm::HSMManager::DestroyMachine(m); }
};

struct Live {
  std::unique_ptr<pelm::AnimCtrlManager> manager;
  std::string key;
  std::unique_ptr<pelm::HSM, MachineDeleter> machine;
  pelm::AnimCtrl* ctrl = nullptr;
  animrun::EventRecorder recorder;
  uint32_t frames = 0;  // updates since the controller was made
  std::vector<pelm::BoneData> pose;
  std::vector<float> local;  // per bone: position, rotation (x, y, z, w), scale, valid
  std::vector<float> model;  // per bone: model-space position and rotation (x, y, z, w)
  std::string text;          // the last string handed out
  std::string error;
};

Live& State() {
  static Live live;
  return live;
}

// Creates the directories of `path` below the root.
bool MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The bind pose's model-space positions, shown until the first final pose.
void BindPose(Live& l) {
  const int bones = l.ctrl->GetBoneCount();
  l.model.assign(static_cast<size_t>(bones) * 7, 0.0f);
  for (int b = 0; b < bones; ++b) {
    l.model[static_cast<size_t>(b) * 7 + 6] = 1.0f;
    const animctrl::BoneInfo* info = l.ctrl->GetBoneInfo(b);
    if (info == nullptr) continue;
    for (int k = 0; k < 3; ++k) l.model[static_cast<size_t>(b) * 7 + k] = info->matrix[3][k];
  }
  l.local.assign(static_cast<size_t>(bones) * 9, 0.0f);
  l.pose.assign(static_cast<size_t>(bones), pelm::BoneData());
}

bool MakeController(Live& l) {
  l.machine.reset();
  l.ctrl = nullptr;
  l.machine.reset(l.manager->CreateMachine(l.key));
  l.ctrl = dynamic_cast<pelm::AnimCtrl*>(l.machine.get());
  if (l.ctrl == nullptr) {
    l.error = "no controller could be created from the definition";
    l.machine.reset();
    return false;
  }
  l.ctrl->Subscribe(&l.recorder, -1);
  l.ctrl->Start();
  l.recorder.Clear();
  l.frames = 0;
  BindPose(l);
  return true;
}

}  // namespace

// Writes `size` bytes as the file `name` below the root. 1 on success.
LIVE_API int live_write_file(const char* name, const char* data, int size) {
  Live& l = State();
  if (name == nullptr || data == nullptr || size < 0) return 0;
  const std::string path = std::string(kRoot) + name;
  if (!MakeParents(path)) {
    l.error = "cannot create the directories of " + path;
    return 0;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    l.error = "cannot write " + path;
    return 0;
  }
  const size_t written = std::fwrite(data, 1, static_cast<size_t>(size), f);
  const bool ok = std::fclose(f) == 0 && written == static_cast<size_t>(size);
  if (!ok) l.error = "writing " + path + " failed";
  return ok ? 1 : 0;
}

// Loads the definition and creates and starts its controller. Returns the
// bone count, or -1 (live_error says why).
LIVE_API int live_create(const char* text, int size) {
  Live& l = State();
  l.machine.reset();
  l.ctrl = nullptr;
  if (text == nullptr || size < 0) return -1;
  l.manager = std::make_unique<pelm::AnimCtrlManager>();
  l.manager->SetClientRootPath(kRoot);
  l.key = l.manager->LoadAnimDefFromBuffer(text, static_cast<size_t>(size), "definition");
  if (l.key.empty()) {
    l.error = "the library could not load the definition";
    return -1;
  }
  return MakeController(l) ? l.ctrl->GetBoneCount() : -1;
}

LIVE_API const char* live_error() { return State().error.c_str(); }

// A new controller of the same definition: parameters, messages, level of
// detail and clocks start over.
LIVE_API int live_reset() {
  Live& l = State();
  return l.manager != nullptr && MakeController(l) ? 1 : 0;
}

LIVE_API int live_set_int(int index, int value) {
  Live& l = State();
  return l.ctrl != nullptr && index >= 0 &&
                 l.ctrl->SetParameter(static_cast<unsigned>(index), value)
             ? 1
             : 0;
}

LIVE_API int live_set_float(int index, float value) {
  Live& l = State();
  return l.ctrl != nullptr && index >= 0 &&
                 l.ctrl->SetParameter(static_cast<unsigned>(index), value)
             ? 1
             : 0;
}

// Sets a vec3 (`width` 3) or vec4 (`width` 4) parameter.
LIVE_API int live_set_vec(int index, int width, float x, float y, float z, float w) {
  Live& l = State();
  if (l.ctrl == nullptr || index < 0) return 0;
  const unsigned i = static_cast<unsigned>(index);
  const bool ok =
      width == 3 ? l.ctrl->SetParameter(i, x, y, z) : l.ctrl->SetParameter(i, x, y, z, w);
  return ok ? 1 : 0;
}

LIVE_API void live_post(const char* message) {
  Live& l = State();
  if (l.ctrl != nullptr && message != nullptr) l.ctrl->PostMessage(message);
}

LIVE_API void live_set_lod(int level) {
  Live& l = State();
  if (l.ctrl != nullptr) l.ctrl->SetLOD(level);
}

LIVE_API int live_get_lod() {
  Live& l = State();
  return l.ctrl != nullptr ? l.ctrl->GetLOD() : 0;
}

LIVE_API int live_max_lod() {
  Live& l = State();
  return l.ctrl != nullptr ? l.ctrl->GetMaxLOD() : -1;
}

// One full update of `dtMs` milliseconds. The events received are kept until
// live_frame_json hands them out; with `keepEvents` 0 those of earlier
// updates are dropped first.
LIVE_API void live_update(float dtMs, int keepEvents) {
  Live& l = State();
  if (l.ctrl == nullptr) return;
  if (keepEvents == 0) l.recorder.Clear();
  l.ctrl->Update(dtMs, true);
  ++l.frames;
}

// The frame as JSON: update count, state, level of detail, evaluated nodes,
// events since the last call, every parameter's value and the graph view's
// live values (see inspect.h). Clears the events.
LIVE_API const char* live_frame_json() {
  Live& l = State();
  l.text.clear();
  if (l.ctrl == nullptr) return "null";
  rapidjson::StringBuffer sb;
  animrun::JsonWriter w(sb);
  w.SetMaxDecimalPlaces(6);
  w.StartObject();
  w.Key("frames");
  w.Uint(l.frames);
  pelm::SMState* state = l.ctrl->GetCurrentState();
  w.Key("state");
  if (state != nullptr) {
    w.StartObject();
    w.Key("id");
    w.Uint(state->GetID());
    w.Key("name");
    const std::string name =
        animrun::CleanUtf8(state->GetName() != nullptr ? state->GetName() : "");
    w.String(name.c_str());
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("lod");
  w.Int(l.ctrl->GetLOD());
  w.Key("params");
  w.StartArray();
  for (size_t i = 0; i < l.ctrl->GetParameterCount(); ++i) {
    const pelm::ParameterInst* p = l.ctrl->GetParameterInst(static_cast<unsigned>(i));
    if (p == nullptr) {
      w.Null();
    } else if (p->type == pelm::ParamType::Int) {
      w.Int(p->i);
    } else if (p->type == pelm::ParamType::Float) {
      animrun::WriteNumber(w, p->f[0]);
    } else {
      w.StartArray();
      for (int k = 0; k < (p->type == pelm::ParamType::Vec3 ? 3 : 4); ++k) {
        animrun::WriteNumber(w, p->f[k]);
      }
      w.EndArray();
    }
  }
  w.EndArray();
  w.Key("events");
  w.StartArray();
  for (size_t i = 0; i < l.recorder.Count(); ++i)
    animrun::WriteEventJson(w, l.recorder.Events()[i]);
  w.EndArray();
  w.Key("view");
  animrun::WriteFrameInspection(w, l.ctrl);
  w.EndObject();
  l.recorder.Clear();
  l.text.assign(sb.GetString(), sb.GetSize());
  return l.text.c_str();
}

LIVE_API int live_bone_count() {
  Live& l = State();
  return l.ctrl != nullptr ? l.ctrl->GetBoneCount() : 0;
}

// Reads the final pose. Returns 1 when there was one (the buffers then hold
// it), 0 when the last update left none (the buffers keep the last pose).
LIVE_API int live_read_pose() {
  Live& l = State();
  if (l.ctrl == nullptr || l.pose.empty() || !l.ctrl->GetFinalPose(l.pose.data())) return 0;
  const int bones = l.ctrl->GetBoneCount();
  for (int b = 0; b < bones; ++b) {
    const pelm::BoneData& d = l.pose[static_cast<size_t>(b)];
    float* lo = &l.local[static_cast<size_t>(b) * 9];
    lo[0] = d.position.x;
    lo[1] = d.position.y;
    lo[2] = d.position.z;
    lo[3] = d.rotation.x;
    lo[4] = d.rotation.y;
    lo[5] = d.rotation.z;
    lo[6] = d.rotation.w;
    lo[7] = d.scale;
    lo[8] = d.valid ? 1.0f : 0.0f;
    pelm::KVec3 p;
    pelm::KQuaternion q;
    pelm::GetJointModelTransform(b, l.pose.data(), l.ctrl, &p, &q);
    float* mo = &l.model[static_cast<size_t>(b) * 7];
    mo[0] = p.x;
    mo[1] = p.y;
    mo[2] = p.z;
    mo[3] = q.x;
    mo[4] = q.y;
    mo[5] = q.z;
    mo[6] = q.w;
  }
  return 1;
}

// 9 floats per bone: local position, rotation (x, y, z, w), scale, valid (1/0).
LIVE_API const float* live_local_pose() { return State().local.data(); }

// 7 floats per bone: model-space position and rotation (x, y, z, w).
LIVE_API const float* live_model_pose() { return State().model.data(); }
