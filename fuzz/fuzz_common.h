// Shared pieces of the fuzz targets: a per-process scratch root holding small
// clips and copies of the bundled example assets, a reader that turns fuzz
// bytes into values, and a pass over every query a host can make of a
// controller.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "host/clip_mgr.h"
#include "host/hsm.h"
#include "pose/bone_data.h"

#ifndef ANIMCTRL_EXAMPLES_DIR
#define ANIMCTRL_EXAMPLES_DIR "examples/"
#endif

namespace fuzzutil {

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir;
    for (size_t i = 0; i <= slash; ++i) {
      dir += path[i];
      if (path[i] == '/') mkdir(dir.c_str(), 0755);
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  return WriteFile(path, text.data(), text.size());
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A clip of `bones` bones and `frames` frames at 10 Hz with a marker and one
// event of every type, so that an Animation node playing it raises events.
inline std::string SmallClip(int bones, int frames) {
  std::ostringstream o;
  o << "{\"version\": 1, \"boneCount\": " << bones << ", \"sampleRate\": 10, "
    << "\"syncMarkers\": [{\"id\": 1, \"time\": 0.05}], \"events\": ["
    << "{\"type\": 10, \"time\": 0.0, \"name\": \"step\", \"flags\": [1, 2, 3], "
       "\"values\": [1, 2, 3, 4]},"
    << "{\"type\": 11, \"time\": 0.05, \"recordsA\": [\"a\"], \"recordsB\": [[1, 2]]},"
    << "{\"type\": 12, \"time\": 0.1, \"value\": 7},"
    << "{\"type\": 13, \"time\": 0.1, \"value\": 70000},"
    << "{\"type\": 14, \"time\": 0.15, \"text\": \"t\"}], \"frames\": [";
  for (int f = 0; f < frames; ++f) {
    o << (f ? "," : "") << "[";
    for (int b = 0; b < bones; ++b) {
      o << (b ? "," : "") << "[" << f * 0.1 << "," << b << ",0, 0,0," << 0.1 * f << ",1]";
    }
    o << "]";
  }
  o << "]}";
  return o.str();
}

// The scratch root of this process (ends with '/'): copies of the example
// clips and masks under clips/ and masks/, plus clips/s<N>.json, small
// clips of N bones for N in 1..8, 16 and 61.
inline const std::string& Root() {
  static const std::string root = [] {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/animctrl_fuzz_XXXXXX";
    const char* d = mkdtemp(&tmpl[0]);
    std::string r = d != nullptr ? std::string(d) + "/" : std::string("/tmp/");
    const std::string ex = ANIMCTRL_EXAMPLES_DIR;
    for (const char* name :
         {"clips/idle.json", "clips/walk.json", "clips/run.json", "clips/crouch.json",
          "clips/wave.json", "masks/lod1.json", "masks/lod2.json"}) {
      const std::string text = ReadFile(ex + name);
      if (!text.empty()) WriteFile(r + name, text);
    }
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 16, 61}) {
      WriteFile(r + "clips/s" + std::to_string(n) + ".json", SmallClip(n, 4));
    }
    return r;
  }();
  return root;
}

// Turns fuzz bytes into values; past the end every read gives zeros.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
    return v;
  }
  float RawFloat() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Small values most of the time, the awkward ones some of the time.
  float Float() {
    static const float kTable[] = {0.0f,
                                   0.5f,
                                   1.0f,
                                   -1.0f,
                                   0.25f,
                                   2.0f,
                                   -0.5f,
                                   1e-30f,
                                   1e30f,
                                   -1e30f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::denorm_min(),
                                   100.0f,
                                   0.999f};
    const uint8_t k = U8();
    if (k < 0xc0) return kTable[k % (sizeof kTable / sizeof kTable[0])];
    return RawFloat();
  }
  // A frame time in milliseconds.
  float Dt() {
    static const float kTable[] = {16.7f, 33.3f, 0.0f, 8.0f, 100.0f, 1000.0f, -16.7f, 5000.0f};
    const uint8_t k = U8();
    if (k < 0xe0) return kTable[k % (sizeof kTable / sizeof kTable[0])];
    return Float();
  }
  std::string Text(size_t max) {
    const size_t len = U8() % (max + 1);
    std::string s;
    for (size_t i = 0; i < len && n_ > 0; ++i) s += static_cast<char>(U8());
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Keeps what events carry, reading every byte of each record.
class Listener : public pelm::IBroadcastListener {
 public:
  int OnBroadcast(int type, const pelm::GenericEvent* e) override {
    if (e == nullptr) return 0;
    unsigned sum = static_cast<unsigned>(type);
    const auto* bytes = reinterpret_cast<const uint8_t*>(e);
    for (size_t i = 0; i < sizeof(pelm::GenericEvent); ++i) sum += bytes[i];
    checksum += sum;
    ++count;
    return 1;
  }
  unsigned checksum = 0;
  unsigned count = 0;
};

// Reads a value so the compiler cannot drop the read.
template <class T>
inline void Touch(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

inline void TouchPose(const std::vector<pelm::BoneData>& pose) {
  float s = 0.0f;
  for (const pelm::BoneData& b : pose) {
    s += b.position.x + b.position.y + b.position.z + b.rotation.x + b.rotation.y + b.rotation.z +
         b.rotation.w + b.scale + (b.valid ? 1.0f : 0.0f);
  }
  Touch(s);
}

// Every query a host can make of a controller, with valid and invalid
// arguments.
inline void QueryAll(pelm::AnimCtrl* c) {
  const int bones = c->GetBoneCount();
  const size_t n = static_cast<size_t>(bones > 0 ? bones : 0);
  std::vector<pelm::BoneData> pose(n + 1);
  if (c->GetFinalPose(pose.data())) TouchPose(pose);
  std::vector<animctrl::BonePoseDef> hostPose(n + 1);
  c->GetFinalPose(hostPose.data());
  c->GetFinalPose(static_cast<pelm::BoneData*>(nullptr));
  pelm::KVec3 p;
  pelm::KQuaternion q;
  c->GetTrajectoryDelta(1.0f, &p, &q);
  c->GetTrajectoryDelta(-2.0f, &p, &q);
  c->GetTrajectoryDelta(0.0f, &p, &q);
  c->GetTrajectoryDelta(1.0f, nullptr, &q);
  Touch(p);
  Touch(q);
  c->GetAnchorPoint(&p);
  c->GetAnchorPoint(nullptr);
  c->GetWorldTransform(&p, &q);
  Touch(c->GetDefaultHeading());
  for (int b = -1; b <= bones; ++b) {
    const char* name = c->GetBoneName(b);
    if (name != nullptr) Touch(std::strlen(name));
    Touch(c->GetParentBoneIndex(b));
    if (animctrl::BoneInfo* info = c->GetBoneInfo(b)) Touch(*info);
    if (b >= 0 && b < bones && !pose.empty()) {
      pelm::GetJointModelTransform(b, pose.data(), c, &p, &q);
    }
  }
  Touch(c->GetBoneMap().size());
  const int active = c->GetActiveNodeCount();
  std::vector<unsigned int> ids(static_cast<size_t>(active > 0 ? active : 0) + 1);
  c->GetActiveNodeList(ids.data());
  for (int i = 0; i < active; ++i) {
    c->GetPoseByNodeID(ids[static_cast<size_t>(i)], pose.data(), bones);
  }
  c->GetPoseByNodeID(0, pose.data(), bones);
  c->GetPoseByNodeID(0xFFFFFFFFu, pose.data(), bones);
  if (bones > 0) c->GetPoseByNodeID(ids[0], pose.data(), 1);
  for (const std::string& clip : c->GetClipNames()) Touch(clip.size());
  Touch(c->GetLOD());
  Touch(c->GetMaxLOD());
  const unsigned params = static_cast<unsigned>(c->GetParameterCount());
  for (unsigned i = 0; i <= params; ++i) {
    int iv = 0;
    float x = 0, y = 0, z = 0, w = 0;
    c->GetParameter(i, iv);
    c->GetParameter(i, x);
    c->GetParameter(i, x, y, z);
    c->GetParameter(i, x, y, z, w);
    Touch(iv);
    Touch(x + y + z + w);
    const char* name = c->GetParameterName(i);
    if (name != nullptr) Touch(std::strlen(name));
  }
  std::map<std::string, bool> messages;
  c->GetAllMessages(messages);
  Touch(c->GetCurrentFrame());
}

// Drives a started controller with the operations in `in`: up to `steps`
// steps, each one operation followed by an update and every query.
inline void Drive(pelm::AnimCtrl* c, Bytes& in, int steps) {
  for (int step = 0; step < steps; ++step) {
    const unsigned params = static_cast<unsigned>(c->GetParameterCount());
    const uint8_t op = in.U8();
    const unsigned index = params > 0 ? in.U8() % (params + 1) : in.U8() % 2;
    switch (op % 12) {
      case 0:
        c->SetParameter(index, in.Float());
        break;
      case 1:
        c->SetParameter(index, static_cast<int>(static_cast<int8_t>(in.U8())));
        break;
      case 2:
        c->SetParameter(index, in.Float(), in.Float(), in.Float());
        break;
      case 3:
        c->SetParameter(index, in.Float(), in.Float(), in.Float(), in.Float());
        break;
      case 4:
        c->PostMessage(in.Text(12).c_str());
        break;
      case 5:
        c->SetLOD(static_cast<int8_t>(in.U8()));
        break;
      case 6:
        c->SetSeed(in.U32());
        break;
      case 7:
        c->RequestTransition(in.U8() % 8);
        break;
      case 8:
        c->SetWorldTransform(pelm::KVec3{in.Float(), in.Float(), in.Float()},
                             pelm::KQuaternion{in.Float(), in.Float(), in.Float(), in.Float()});
        break;
      case 9:
        if (in.U8() % 4 == 0) c->Start();
        break;
      default:
        break;
    }
    c->Update(in.Dt(), (in.U8() & 3) != 3);
    QueryAll(c);
    if (in.Empty() && step >= 8) break;
  }
}

}  // namespace fuzzutil
