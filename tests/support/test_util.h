// Shared fixtures for the tests: temporary directories, clip and definition
// writers, controllers from JSON text, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/event_layout.h"
#include "host/hsm.h"
#include "pose/bone_data.h"

namespace testutil {

// A directory under /tmp removed (with its files) when the object dies.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/animctrl_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d != nullptr ? std::string(d) + "/" : std::string("/tmp/");
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Root path ending with '/'.
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    const std::string full = path_ + name;
    const size_t slash = full.rfind('/');
    if (slash != std::string::npos) {
      const std::string mk = "mkdir -p '" + full.substr(0, slash) + "'";
      if (std::system(mk.c_str()) != 0) {
      }
    }
    std::ofstream f(full, std::ios::binary);
    f << text;
  }

 private:
  std::string path_;
};

// One bone key: position, rotation (x, y, z, w), scale; invalid when !valid.
struct Key {
  float p[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 1};
  float s = 1.0f;
  bool valid = true;
};

// Writes a clip: frames[f][b] keys, at `rate` Hz. `extra` is spliced into
// the top-level object (for example "\"syncMarkers\": [...], ").
inline std::string ClipJson(const std::vector<std::vector<Key>>& frames, float rate,
                            const std::string& extra = "") {
  std::ostringstream o;
  o.precision(9);
  const size_t bones = frames.empty() ? 0 : frames[0].size();
  o << "{" << extra << "\"boneCount\": " << bones << ", \"sampleRate\": " << rate
    << ", \"frames\": [";
  for (size_t f = 0; f < frames.size(); ++f) {
    o << (f ? "," : "") << "[";
    for (size_t b = 0; b < frames[f].size(); ++b) {
      const Key& k = frames[f][b];
      o << (b ? "," : "");
      if (!k.valid) {
        o << "null";
        continue;
      }
      o << "[" << k.p[0] << "," << k.p[1] << "," << k.p[2] << "," << k.q[0] << "," << k.q[1] << ","
        << k.q[2] << "," << k.q[3] << "," << k.s << "]";
    }
    o << "]";
  }
  o << "]}";
  return o.str();
}

// A clip of `bones` bones and `frameCount` frames at `rate` Hz in which bone
// b of frame f sits at position (f, b, 0) with identity rotation.
inline std::string RampClip(int bones, int frameCount, float rate, const std::string& extra = "") {
  std::vector<std::vector<Key>> frames(frameCount, std::vector<Key>(bones));
  for (int f = 0; f < frameCount; ++f) {
    for (int b = 0; b < bones; ++b) {
      frames[f][b].p[0] = static_cast<float>(f);
      frames[f][b].p[1] = static_cast<float>(b);
    }
  }
  return ClipJson(frames, rate, extra);
}

// The "events" member (with its trailing comma) of a clip holding one event
// of every kind 10-14: a tag with flags and values, a tag whose 300-byte name
// is too long for its field, a record list of seven names (more than the five
// a record holds) and one of bytes, a u16, a u32 and a text.
inline std::string EveryClipEventKind() {
  const std::string longName(300, 'n');
  std::string recordsA = "[";
  for (int i = 0; i < 7; ++i)
    recordsA += std::string(i ? "," : "") + "\"rec" + std::to_string(i) + "\"";
  recordsA += "]";
  return "\"events\": ["
         "{\"type\": 10, \"time\": 0.0, \"name\": \"step\", \"flags\": [1, 2, 3], \"values\": "
         "[1.5, "
         "2, 3, 4]},"
         "{\"type\": 10, \"time\": 0.01, \"name\": \"" +
         longName +
         "\", \"flags\": [4, 5, 6]},"
         "{\"type\": 11, \"time\": 0.02, \"recordsA\": " +
         recordsA +
         ", \"recordsB\": [[1, 2, 3, 255]]},"
         "{\"type\": 12, \"time\": 0.03, \"value\": 65535},"
         "{\"type\": 13, \"time\": 0.04, \"value\": 4000000000},"
         "{\"type\": 14, \"time\": 0.05, \"text\": \"hello\"}], ";
}

// The skeleton section of a chain of `bones` bones (bone 0 its own parent,
// bone i's parent i-1), with identity matrices.
inline std::string ChainSkeleton(int bones) {
  std::ostringstream o;
  o << "\"SKELETON\": {\"SKEL_Bones\": [";
  for (int i = 0; i < bones; ++i) {
    o << (i ? "," : "") << "{\"BONE_ID\": " << i << ", \"BONE_Parent\": " << (i ? i - 1 : 0)
      << ", \"BONE_Name\": \"b" << i
      << "\", \"BONE_Matrix\": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}";
  }
  o << "]}";
  return o.str();
}

// A whole definition: parameters (a JSON array text), states (array text),
// transitions (array text), a chain skeleton and optional extra root members.
inline std::string Definition(const std::string& params, const std::string& states,
                              const std::string& transitions, int bones,
                              const std::string& extra = "") {
  return "{\"HSM_Parameters\": " + params + ", \"HSM_States\": " + states +
         ", \"HSM_Transitions\": " + transitions + ", " + ChainSkeleton(bones) +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// A blend-tree state `id` named `name` whose nodes are `children` (the
// comma-separated node objects).
inline std::string GraphState(uint32_t id, const std::string& name, const std::string& children) {
  return "{\"NODE_Name\": \"" + name + "\", \"NODE_ID\": " + std::to_string(id) +
         ", \"NODE_Builder\": \"BLENDTREE\", \"BT_Children\": [" + children + "]}";
}

// A node object: builder, id, parent id(s) and extra members.
inline std::string Node(const std::string& builder, uint32_t id, const std::string& parents,
                        const std::string& extra = "") {
  return "{\"NODE_Builder\": \"" + builder + "\", \"NODE_ID\": " + std::to_string(id) +
         ", \"NODE_ParentIDs\": " + parents + ", \"NODE_Name\": \"n" + std::to_string(id) + "\"" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The output node of graph state `stateId` (top of the tree).
inline std::string Output(uint32_t id, uint32_t stateId) {
  return Node("OUTPUT", id, std::to_string(stateId),
              "\"BASE_ParentID\": " + std::to_string(stateId));
}

// A manager, a definition loaded from text and controllers made from it.
class Rig {
 public:
  explicit Rig(const std::string& json, const std::string& root = "", const char* key = "rig") {
    mgr.SetClientRootPath(root);
    key_ = mgr.LoadAnimDefFromBuffer(json.data(), json.size(), key);
  }
  ~Rig() {
    for (pelm::HSM* c : made_) pelm::HSMManager::DestroyMachine(c);
  }
  pelm::AnimCtrlDef* def() { return mgr.FindAnimDef(key_); }
  // A started controller (owned by the rig).
  pelm::AnimCtrl* Make() {
    pelm::HSM* m = mgr.CreateMachine(key_);
    auto* c = dynamic_cast<pelm::AnimCtrl*>(m);
    if (c != nullptr) {
      made_.push_back(c);
      c->Start();
    }
    return c;
  }
  const std::string& key() const { return key_; }
  pelm::AnimCtrlManager mgr;

 private:
  std::string key_;
  std::vector<pelm::HSM*> made_;
};

// Records every event it receives (type and a copy of the record).
class Recorder : public pelm::IBroadcastListener {
 public:
  int OnBroadcast(int type, const pelm::GenericEvent* e) override {
    types.push_back(type);
    events.push_back(*e);
    return 1;
  }
  std::vector<int> OfType(int t) const {
    std::vector<int> idx;
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == t) idx.push_back(static_cast<int>(i));
    return idx;
  }
  void Clear() {
    types.clear();
    events.clear();
  }
  std::vector<int> types;
  std::vector<pelm::GenericEvent> events;
};

// A pose buffer filled with 0xde bytes so unwritten bones show.
inline std::vector<pelm::BoneData> Poisoned(size_t n) {
  std::vector<pelm::BoneData> v(n);
  std::memset(static_cast<void*>(v.data()), 0xde, n * sizeof(pelm::BoneData));
  return v;
}

}  // namespace testutil
