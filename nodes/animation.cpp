#include "nodes/animation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "host/clip_mgr.h"
#include "host/event_layout.h"
#include "host/json.h"
#include "host/time_units.h"
#include "pose/blend.h"
#include "pose/clip_sampling.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {
// Scratch list for GetEvents; one per thread so that evaluation allocates
// nothing once it has grown.
std::vector<const IClipEvent*>& EventScratch(const FrameContext& context) {
  if (context.eventScratch != nullptr) return *context.eventScratch;
  thread_local std::vector<const IClipEvent*> list;
  return list;
}
}  // namespace

AnimationDef::~AnimationDef() = default;

int AnimationDef::Release() { return ReleaseNodeDef(this); }

int AnimationDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  json::ReadBool(json, "NODE_Loop", &loop, "the clip plays once");
  json::ReadI32(json, GetJsonName(K::JSON_LOOP_COUNT), &loopCount,
                "the default loop count is used");
  if (!json::GetString(json, GetJsonName(K::JSON_ANIM_CLIP), &clipName)) {
    DOLPBase::Diag(GetJsonName(K::JSON_ANIM_CLIP),
                   "missing or not a string; the node plays no clip");
  }
  json::ReadString(json, GetJsonName(K::JSON_ANIM_LABEL), &label, "the node has no label");
  return 1;
}

BRIXBaseNodeState* AnimationDef::CreateState() { return NewFromAlloc<AnimationState>(alloc); }

BRIXBaseNodeDef* CreateAnimationDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<AnimationDef>(json, alloc);
}

AnimationState::AnimationState() { ClearEvent(&event); }

AnimationState::~AnimationState() {
  // The reference taken when the clip was acquired.
  if (clip != nullptr) GetClipMgr()->ReleaseClip(clip);
  clip = nullptr;
}

float AnimationState::GetDuration() const { return clip != nullptr ? clip->GetDuration() : 0.0f; }

void AnimationState::Init(BRIXBaseNodeDef* d, SMState* owner) {
  BRIXBaseNodeState::Init(d, owner);
  auto* adef = DefAs<AnimationDef>();
  if (context == nullptr || adef == nullptr) return;
  if (context->clips != nullptr) context->clips->AcquireClip(adef->clipName, &clip);
  markers.clear();
  keyCache_.Clear();
  if (clip != nullptr) {
    // Made here, from the controller's allocator (the definition's stands
    // for it while the controller makes its states), so that no update
    // allocates it and it lies in the controller's block.
    if (!clip->HasStoredKeyPoses() && keyCache_.Capacity() < clip->GetBoneCount()) {
      keyCache_.Reserve(clip->GetBoneCount(), DOLPBase::RoutedAlloc(adef->alloc));
    }
    clip->GetSyncMarkers(&markers);
    markers.erase(std::remove_if(markers.begin(), markers.end(),
                                 [](const SyncMarker& m) { return !std::isfinite(m.time); }),
                  markers.end());
    auto insert = [this](float t) {
      if (!std::isfinite(t)) return;
      if (syncTimes.empty() || t > syncTimes.back()) {
        syncTimes.push_back(t);
      } else if (t != syncTimes.back()) {
        syncTimes.insert(std::upper_bound(syncTimes.begin(), syncTimes.end(), t), t);
      }
    };
    for (const SyncMarker& m : markers) insert(m.time);
    insert(0.0f);
    insert(clip->GetDuration());
    // An update gathers each event at most twice: once in its window and
    // once more where the clip holds at its end.
    std::vector<const IClipEvent*>& all = EventScratch(*context);
    all.clear();
    clip->GetEvents(-FLT_MAX, FLT_MAX, &all);
    context->ReserveClipEvents(2 * all.size());
    all.clear();
  }
  ClearEvent(&event);
  event.type = HSM_EVENT_NONE;
  event.sourceID = (graph != nullptr && graph->GetDef() != nullptr) ? graph->GetDef()->GetID() : 0;
  PutEventName(&event, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize, adef->clipName);
  PutEventField<uint8_t>(&event, PlaybackEvent::kLoop, adef->loop ? 1 : 0);
  PutEventField<float>(&event, PlaybackEvent::kClipTime, 0.0f);
  PutEventField<float>(&event, PlaybackEvent::kDuration, GetDuration());
  if (root != nullptr) {
    if (auto* rootDef = dynamic_cast<BlendTreeDef*>(root->def)) {
      auto it = rootDef->registry.find(adef->ownerID);
      const std::string& name =
          (adef->ownerID != 0 && it != rootDef->registry.end()) ? it->second->name : rootDef->name;
      PutEventName(&event, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize, name);
    }
  }
  endReported = 0;
  loopsLeft = adef->loopCount;
}

void AnimationState::Broadcast(uint32_t type) {
  if (context == nullptr) return;
  event.type = type;
  context->Broadcast(PELM_DELIVERY_BROADCAST, static_cast<int>(type), &event);
}

float AnimationState::EventToTime(float p) const {
  const size_t n = syncTimes.size();
  if (n == 0) return 0.0f;
  if (!std::isfinite(p)) p = 0.0f;
  const float fn = static_cast<float>(n);
  // Floor modulo into [0, n) before converting to an integer index.
  p = p - fn * std::floor(p / fn);
  if (!(p >= 0.0f) || p >= fn) p = 0.0f;
  const float fi = std::floor(p);
  const float f = p - fi;
  const size_t i = static_cast<size_t>(fi) % n;
  const size_t j = static_cast<size_t>(std::ceil(p)) % n;
  return SecondsToMs(f * syncTimes[j] + (1.0f - f) * syncTimes[i]);
}

void AnimationState::Update(float time, bool isDelta) {
  AnimationDef* adef = DefAs<AnimationDef>();
  if (context == nullptr || context->pool == nullptr || adef == nullptr) return;
  if (!BeginFrame()) return;
  PushActive();
  PosePool& pool = *context->pool;
  if (IsRestart()) StartOver(*adef);
  const float playedFrom = clock;
  AdvanceClock(time, isDelta);
  if (clip == nullptr) {
    poseIndex = pool.AcquirePose();
    // Nothing to sample: a full update still hands out a defined pose.
    if (IsFullUpdate()) SetRestPose(pool.GetPose(poseIndex), BoneCount(), false);
    prevClock = clock;
    return;
  }

  bool wrapped = false;
  const float s = WrapAtClipEnd(*adef, &wrapped);
  NoteStep(*adef, time, isDelta, playedFrom, wrapped);
  if (IsFullUpdate()) SampleAndCollect(*adef, s, time, isDelta);
  prevClock = clock;
}

void AnimationState::StartOver(const AnimationDef& def) {
  // Not updated in the previous frame: start over.
  endReported = 0;
  loopsLeft = def.loopCount;
  Broadcast(HSM_EVENT_CLIP_START);
  float start = 0.0f;
  if (graph != nullptr && graph->UseAltStart()) {
    start = graph->IsAltStartAbosoluteTime() ? SecondsToMs(graph->GetAltStart())
                                             : EventToTime(graph->GetAltStart());
  }
  if (!std::isfinite(start) || start < 0.0f) start = 0.0f;
  clock = start;
  prevClock = start;
}

inline void AnimationState::AdvanceClock(float time, bool isDelta) {
  if (isDelta) {
    clock += time;
  } else {
    clock = EventToTime(time);
  }
  if (!std::isfinite(clock) || clock < 0.0f) clock = 0.0f;
}

inline float AnimationState::WrapAtClipEnd(const AnimationDef& def, bool* wrapped) {
  const float d = clip->GetDuration();
  float s = MsToSeconds(clock);
  if (s > d) {
    if (def.loop && !(d > 0.0f)) {
      // A looping clip without length has nothing to wrap: hold at 0.
      s = 0.0f;
    } else if (def.loop && def.loopCount != -1) {
      if (loopsLeft > 0) loopsLeft -= 1;
      s = std::fmod(s, d);
      if (loopsLeft > 0) {
        *wrapped = true;
        PutEventField<float>(&event, PlaybackEvent::kClipTime, s);
        Broadcast(HSM_EVENT_CLIP_END);
      } else if (endReported == 0) {
        PutEventField<float>(&event, PlaybackEvent::kClipTime, s);
        Broadcast(HSM_EVENT_CLIP_END);
        endReported = 1;
      }
      if (endReported == 1) s = d;
    } else if (def.loop) {
      s = std::fmod(s, d);
      *wrapped = true;
      PutEventField<float>(&event, PlaybackEvent::kClipTime, s);
      Broadcast(HSM_EVENT_CLIP_END);
    } else {
      s = d;
      if (endReported == 0) {
        PutEventField<float>(&event, PlaybackEvent::kClipTime, d);
        Broadcast(HSM_EVENT_CLIP_END);
        endReported = 1;
      }
    }
    clock = SecondsToMs(s);
  }
  return s;
}

inline void AnimationState::NoteStep(const AnimationDef& def, float time, bool isDelta,
                                     float playedFrom, bool wrapped) {
  const uint32_t frame = CurrentFrame();
  if (isDelta && time < 0.0f) {
    NotePlayed(frame, clock, clock, false);  // rewinding passes no marker
  } else if (!isDelta && clock < playedFrom) {
    // A synchronising parent moved the clock back: round the end of a
    // looping clip (the event timeline wraps), else nowhere.
    NotePlayed(frame, playedFrom, clock, def.loop);
  } else {
    NotePlayed(frame, playedFrom, clock, wrapped);
  }
}

inline void AnimationState::SampleAndCollect(const AnimationDef& def, float s, float time,
                                             bool isDelta) {
  PosePool& pool = *context->pool;
  poseIndex = pool.AcquirePose();
  AskClip();
  // The pool writes the sample when the pose is read; a blend of two clips
  // reads the key poses itself and never needs the sample written. Key
  // poses are the clip's own, or those of the cache for a clip that decodes
  // them (they stay as they are until this node's next full update).
  const float at = std::max(0.0f, s);
  if (clipHasKeys_) {
    pool.DeferClipSample(poseIndex, *clip, at, context->LODMask(), BoneCount());
  } else {
    DeferredPose sample;
    sample.kind = DeferredPose::Kind::kSample;
    sample.bones = BoneCount();
    sample.mask = &context->LODMask();
    if (keyCache_.Capacity() > 0 && keyCache_.Sample(*clip, at, &sample.a)) {
      pool.Defer(poseIndex, sample);
    } else {
      SampleClip(*clip, at, context->LODMask(), BoneCount(), pool.GetPose(poseIndex));
    }
  }
  if (clipHasEvents_) CollectClipEvents(def, time, isDelta);
}

void AnimationState::CollectClipEvents(const AnimationDef& def, float time, bool isDelta) {
  std::vector<const IClipEvent*>& list = EventScratch(*context);
  list.clear();
  // A negative step rewinds the clock: the clip reads a window that ends
  // before it starts as a wrap, which would report events that were not
  // passed, so a rewinding step collects none.
  const bool rewound = isDelta && time < 0.0f;
  if (!rewound && clip->GetEvents(prevClock, clock, &list) == kClipEventsOk) {
    // The window leaves out its end; a clip that holds at its end includes
    // the end point in the update that reaches it (and never again).
    const bool holdsEnd = !def.loop || endReported != 0;
    if (holdsEnd && prevClock < clock && clock >= SecondsToMs(clip->GetDuration())) {
      clip->GetEvents(clock, std::nextafter(clock, INFINITY), &list);
    }
    for (const IClipEvent* e : list) context->AddClipEvent(PendingClipEvent{def.id, time, e});
  }
}

inline void AnimationState::AskClip() {
  if (clip == askedClip_) return;
  askedClip_ = clip;
  clipHasEvents_ = clip != nullptr && clip->HasEvents();
  clipHasKeys_ = clip != nullptr && clip->HasStoredKeyPoses();
}

inline void AnimationState::NotePlayed(uint32_t frame, float from, float to, bool wrappedRound) {
  playedFrame_ = frame;
  playedFrom_ = from;
  playedTo_ = to;
  playedWrapped_ = wrappedRound;
}

bool AnimationState::Played(float markerSeconds) const {
  const float ms = SecondsToMs(markerSeconds);
  if (playedWrapped_) return ms > playedFrom_ || ms <= playedTo_;
  return ms > playedFrom_ && ms <= playedTo_;
}

bool AnimationState::MarkerGateOpen(const std::vector<uint32_t>& ids, uint32_t frame) {
  // Nothing to wait for without a clip, and nothing more to come once a clip
  // holds at its end.
  if (clip == nullptr || endReported != 0) return true;
  bool any = false;
  for (const SyncMarker& m : markers) {
    if (!ids.empty() && !std::binary_search(ids.begin(), ids.end(), m.id)) continue;
    any = true;
    if (playedFrame_ == frame && Played(m.time)) return true;
  }
  // A clip without any marker the transition waits for would hold it for good.
  return !any;
}

float AnimationState::GetCurrentEvent() {
  const float t = MsToSeconds(clock);
  auto it = std::upper_bound(syncTimes.begin(), syncTimes.end(), t);
  if (it == syncTimes.end() || it == syncTimes.begin()) return 0.0f;
  const size_t k = static_cast<size_t>(it - syncTimes.begin());
  return static_cast<float>(k - 1) + (t - syncTimes[k - 1]) / (syncTimes[k] - syncTimes[k - 1]);
}

bool AnimationState::IsFinished() {
  if (clip == nullptr) return true;
  return clip->GetDuration() - MsToSeconds(clock) <= 0.01f;
}

float AnimationState::GetFraction() {
  if (clip == nullptr) return 0.0f;
  const float d = clip->GetDuration();
  if (!(d > 0.0f)) return 0.0f;
  // A clip that has reported its end and still holds it is exactly at 1 (the
  // held clock, d x 1000 ms, need not divide back to d). Once a synchronising
  // parent has moved the clock back, the fraction follows the clock again.
  if (endReported != 0 && clock >= SecondsToMs(d)) return 1.0f;
  return MsToSeconds(clock) / d;
}

}  // namespace pelm
