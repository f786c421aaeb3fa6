// Clip files: the input is written as a clip file and loaded through the
// clip manager (JSON or compact, told apart by the first bytes); key poses are
// sampled over the clip's range (and outside it), events are collected over
// plain and wrapped windows and every accessor of every event is read. Small
// clips are also played by a controller whose skeleton matches them. A JSON
// clip that loads is also written in the compact format, loaded again and
// checked against itself at every bone of a few times.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "host/clip_format.h"
#include "pose/clip_sampling.h"

namespace {

void Inspect(const pelm::IClip* clip) {
  const float duration = clip->GetDuration();
  const int bones = clip->GetBoneCount();
  fuzzutil::Touch(bones);
  std::vector<float> times = {-1.0f,
                              0.0f,
                              duration,
                              duration + 1.0f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max()};
  for (int k = 1; k < 16; ++k) times.push_back(duration * static_cast<float>(k) / 16.0f);
  for (float t : times) {
    const pelm::BoneData* a = nullptr;
    const pelm::BoneData* b = nullptr;
    int count = -1;
    float fraction = -1.0f;
    if (clip->GetKeyPoses(t, &a, &b, &count, &fraction) != 1) continue;
    if (!(fraction >= 0.0f && fraction <= 1.0f)) __builtin_trap();
    if (count != bones || a == nullptr || b == nullptr) __builtin_trap();
    float s = 0.0f;
    for (int i = 0; i < count; ++i) {
      s += a[i].position.x + a[i].rotation.w + b[i].position.y + b[i].scale;
      // Rotations are normalised on load.
      const pelm::KQuaternion& q = a[i].rotation;
      const float len = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
      if (!(std::fabs(len - 1.0f) < 1e-3f)) __builtin_trap();
    }
    fuzzutil::Touch(s);
  }
  clip->GetKeyPoses(0.0f, nullptr, nullptr, nullptr, nullptr);

  std::vector<pelm::SyncMarker> markers;
  clip->GetSyncMarkers(&markers);
  for (const pelm::SyncMarker& m : markers) fuzzutil::Touch(m);

  const float ms = duration * 1000.0f;
  const float windows[][2] = {{0.0f, ms + 1.0f},
                              {ms * 0.5f, ms * 0.25f},
                              {ms * 0.25f, ms * 0.75f},
                              {0.0f, 0.0f},
                              {ms, 0.0f},
                              {-100.0f, ms * 2.0f},
                              {std::numeric_limits<float>::quiet_NaN(), ms},
                              {0.0f, std::numeric_limits<float>::infinity()}};
  std::vector<const pelm::IClipEvent*> events;
  for (const auto& w : windows) {
    events.clear();
    if (clip->GetEvents(w[0], w[1], &events) != pelm::kClipEventsOk) __builtin_trap();
    for (const pelm::IClipEvent* e : events) {
      if (e == nullptr) __builtin_trap();
      fuzzutil::Touch(e->GetType());
      fuzzutil::Touch(e->GetTime());
      for (int i = 0; i < 3; ++i) fuzzutil::Touch(e->GetFlag(i));
      for (int i = 0; i < 4; ++i) fuzzutil::Touch(e->GetValue(i));
      fuzzutil::Touch(e->GetName().size());
      fuzzutil::Touch(e->GetText().size());
      fuzzutil::Touch(e->GetU16());
      fuzzutil::Touch(e->GetU32());
      unsigned sum = 0;
      for (size_t i = 0; i < e->GetRecordCountA(); ++i) {
        if (const uint8_t* r = e->GetRecordA(i)) {
          for (size_t j = 0; j < pelm::kClipEventRecordASize; ++j) sum += r[j];
        }
      }
      for (size_t i = 0; i < e->GetRecordCountB(); ++i) {
        if (const uint8_t* r = e->GetRecordB(i)) {
          for (size_t j = 0; j < pelm::kClipEventRecordBSize; ++j) sum += r[j];
        }
      }
      fuzzutil::Touch(sum);
    }
  }
  clip->GetEvents(0.0f, 1.0f, nullptr);
}

// Plays clip "c.json" (of `bones` bones) in a looping and a one-shot node
// blended by a parameter, collecting its events.
void Play(int bones) {
  std::string skel = "\"SKELETON\": {\"SKEL_Bones\": [";
  for (int i = 0; i < bones; ++i) {
    skel += (i ? "," : "");
    skel += "{\"BONE_ID\": " + std::to_string(i) +
            ", \"BONE_Parent\": " + std::to_string(i ? i - 1 : 0) + ", \"BONE_Name\": \"b" +
            std::to_string(i) + "\", \"BONE_Matrix\": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}";
  }
  skel += "]}";
  const std::string text =
      "{\"HSM_Parameters\": [{\"PARAM_Name\": \"w\", \"PARAM_Default\": 0.5}],"
      "\"HSM_States\": [{\"NODE_Name\": \"S\", \"NODE_ID\": 1, \"NODE_Builder\": \"BLENDTREE\", "
      "\"BT_Children\": ["
      "{\"NODE_Builder\": \"OUTPUT\", \"NODE_ID\": 10, \"NODE_ParentIDs\": 1, "
      "\"BASE_ParentID\": 1, \"NODE_Name\": \"out\"},"
      "{\"NODE_Builder\": \"BLEND2\", \"NODE_ID\": 11, \"NODE_ParentIDs\": 10, "
      "\"NODE_Name\": \"b2\", \"BLEND_WeightParam\": 0, \"BLEND_Sync\": true},"
      "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 12, \"NODE_ParentIDs\": 11, "
      "\"NODE_ParentIndex\": 0, \"NODE_Name\": \"loop\", \"ANIM_ClipName\": \"c.json\", "
      "\"NODE_Loop\": true},"
      "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 13, \"NODE_ParentIDs\": 11, "
      "\"NODE_ParentIndex\": 1, \"NODE_Name\": \"once\", \"ANIM_ClipName\": \"c.json\", "
      "\"ANIM_LoopCount\": 2}]}],"
      "\"HSM_Transitions\": [], " +
      skel + "}";
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(fuzzutil::Root());
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "clip");
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  if (ctrl == nullptr) __builtin_trap();
  fuzzutil::Listener listener;
  ctrl->Subscribe(&listener, -1);
  ctrl->Start();
  const float steps[] = {16.7f, 0.0f, 250.0f, 1000.0f, 33.3f, 5000.0f, 16.7f, 16.7f};
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    ctrl->SetParameter(0u, static_cast<float>(i % 3) * 0.5f);
    ctrl->Update(steps[i], i % 3 != 2);
    fuzzutil::QueryAll(ctrl);
  }
  pelm::HSMManager::DestroyMachine(ctrl);
}

// The compact form of the JSON clip `json` must load and agree with `dense`.
void RoundTrip(const uint8_t* json, size_t size, const pelm::IClip* dense) {
  std::string compact;
  std::string error;
  if (!pelm::EncodeCompactClip(reinterpret_cast<const char*>(json), size, "c.json", {}, &compact,
                               &error, nullptr)) {
    __builtin_trap();  // the manager loaded it, so the writer must read it too
  }
  const std::string& root = fuzzutil::Root();
  if (!fuzzutil::WriteFile(root + "c.ancl", reinterpret_cast<const uint8_t*>(compact.data()),
                           compact.size())) {
    return;
  }
  pelm::IClipMgr* mgr = GetClipMgr();
  pelm::IClip* clip = nullptr;
  if (mgr->LoadClip("c.ancl", &clip, nullptr) < 1 || clip == nullptr) __builtin_trap();
  if (clip->GetBoneCount() != dense->GetBoneCount() ||
      clip->GetDuration() != dense->GetDuration()) {
    __builtin_trap();
  }
  Inspect(clip);
  const int bones = clip->GetBoneCount();
  std::vector<pelm::BoneData> a(static_cast<size_t>(bones));
  std::vector<pelm::BoneData> b(static_cast<size_t>(bones));
  // A player's key cache hands out exactly the decoded key poses.
  pelm::KeyPoseCache cache;
  if (!cache.Reserve(bones)) __builtin_trap();
  for (int k = 0; k <= 4; ++k) {
    const float t = dense->GetDuration() * static_cast<float>(k) / 4.0f;
    float fc = 0.0f;
    if (clip->CopyKeyPoses(t, 0, bones, a.data(), b.data(), &fc) != 1) __builtin_trap();
    pelm::KeySample cached;
    if (!cache.Sample(*clip, t, &cached) || cached.keys != bones || cached.fraction != fc ||
        std::memcmp(cached.keyA, a.data(), sizeof(pelm::BoneData) * a.size()) != 0 ||
        std::memcmp(cached.keyB, b.data(), sizeof(pelm::BoneData) * b.size()) != 0) {
      __builtin_trap();
    }
    const pelm::BoneData* da = nullptr;
    const pelm::BoneData* db = nullptr;
    int count = 0;
    float fd = 0.0f;
    if (dense->GetKeyPoses(t, &da, &db, &count, &fd) != 1 || fd != fc) __builtin_trap();
    for (int i = 0; i < bones; ++i) {
      const pelm::BoneData& x = da[i];
      const pelm::BoneData& y = a[static_cast<size_t>(i)];
      if (x.valid != y.valid) __builtin_trap();
      if (!x.valid) continue;
      // Positions within the default tolerance (relative for huge values,
      // which are kept as floats), rotations within a loose bound.
      const float dp = std::fabs(x.position.x - y.position.x) +
                       std::fabs(x.position.y - y.position.y) +
                       std::fabs(x.position.z - y.position.z);
      const float scale =
          1.0f + std::fabs(x.position.x) + std::fabs(x.position.y) + std::fabs(x.position.z);
      if (!(dp <= 2e-4f * scale)) __builtin_trap();
      const float dot = x.rotation.x * y.rotation.x + x.rotation.y * y.rotation.y +
                        x.rotation.z * y.rotation.z + x.rotation.w * y.rotation.w;
      if (!(std::fabs(dot) > 0.9999f)) __builtin_trap();
    }
  }
  mgr->ReleaseClip(clip);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzutil::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzzutil::Root();
  if (!fuzzutil::WriteFile(root + "c.json", data, size)) return 0;
  pelm::IClipMgr* mgr = GetClipMgr();
  mgr->SetRootPath(root);
  pelm::IClip* clip = nullptr;
  std::string key;
  if (mgr->LoadClip("c.json", &clip, &key) >= 1) {
    if (clip == nullptr) __builtin_trap();
    Inspect(clip);
    const int bones = clip->GetBoneCount();
    if (bones >= 1 && bones <= 16) Play(bones);
    mgr->SetRootPath(root);
    if (clip->HasStoredKeyPoses()) RoundTrip(data, size, clip);
    mgr->ReleaseClip(clip);
  }
  // Every reference is back (the played nodes gave theirs when their
  // controller went), so the flush drops the clip and the next input is
  // read afresh.
  mgr->Flush();
  if (mgr->GetClip(root + "c.json") != nullptr) __builtin_trap();
  if (mgr->GetClip(root + "c.ancl") != nullptr) __builtin_trap();
  return 0;
}
