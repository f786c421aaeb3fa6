// The Animation node: plays one clip with its own millisecond clock, loops
// or holds at the end, reports start, wrap and end events, samples the clip
// under the level-of-detail mask, and collects the clip's annotation events.
#pragma once

#include <string>
#include <vector>

#include "graph/base_node.h"
#include "host/clip_mgr.h"
#include "host/hsm.h"
#include "pose/clip_sampling.h"

namespace pelm {

class IClip;

class ANIMCTRL_EXPORT AnimationDef : public BRIXBaseNodeDef {
 public:
  // A node without its clip takes a buffer on every update.
  uint32_t PosesPerUpdate(bool) const override { return 1; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
  virtual ~AnimationDef();

  std::string clipName;
  std::string label;
  bool loop = false;
  int32_t loopCount = -1;  // passes when looping; -1 unlimited; below 2: one pass
};

class ANIMCTRL_EXPORT AnimationState : public BRIXBaseNodeState {
 public:
  AnimationState();
  ~AnimationState() override;
  void Update(float time, bool isDelta) override;
  void Init(BRIXBaseNodeDef* def, SMState* owner) override;
  float GetCurrentEvent() override;
  bool IsFinished() override;
  float GetFraction() override;
  bool MarkerGateOpen(const std::vector<uint32_t>& ids, uint32_t frame) override;
  // With its clip the node samples on full updates only.
  uint32_t PosesPerUpdate(bool fullUpdate) const override {
    return fullUpdate || clip == nullptr ? 1 : 0;
  }

  // Clock in milliseconds of event position `p` on the sync timeline.
  float EventToTime(float p) const;
  float GetDuration() const;

  IClip* clip = nullptr;   // not owned
  float clock = 0.0f;      // milliseconds since the clip's start
  float prevClock = 0.0f;  // clock at the end of the previous update (ms)
  int32_t loopsLeft = -1;
  GenericEvent event;
  std::vector<float> syncTimes;  // event timeline, seconds, ascending
  uint32_t endReported = 0;
  // The clip's sync markers (ID and time in seconds), read once in Init.
  std::vector<SyncMarker> markers;

 private:
  void Broadcast(uint32_t type);
  // Notes the stretch of the clip that the update in `frame` played, from
  // `from` to `to` (ms); `wrapped`: through the clip's end and on from 0.
  void NotePlayed(uint32_t frame, float from, float to, bool wrapped);
  // The steps of Update. Not updated in the previous frame: rewind, report
  // the start and place the clock at the alternative start, if any.
  void StartOver(const AnimationDef& def);
  // Moves the clock by `time` ms, or to event position `time`.
  void AdvanceClock(float time, bool isDelta);
  // Past the clip's end: wraps, holds or ends it (reporting the wrap or the
  // end) and brings the clock back inside. Returns the clip time, seconds.
  float WrapAtClipEnd(const AnimationDef& def, bool* wrapped);
  // Records the window of clip time this update played, for marker gates.
  void NoteStep(const AnimationDef& def, float time, bool isDelta, float playedFrom, bool wrapped);
  // Full updates: samples the clip at `s` seconds into a new pose and
  // collects the annotation events of the window played.
  void SampleAndCollect(const AnimationDef& def, float s, float time, bool isDelta);
  // The events part of SampleAndCollect, for a clip that has events; kept
  // apart so that the sampling of a clip without any stays a short call.
  void CollectClipEvents(const AnimationDef& def, float time, bool isDelta);
  bool Played(float markerSeconds) const;

  // The stretch of the last update: (playedFrom_, playedTo_] in ms, or, when
  // it wrapped, (playedFrom_, end] and [0, playedTo_].
  uint32_t playedFrame_ = 0xFFFFFFFFu;
  float playedFrom_ = 0.0f;
  float playedTo_ = 0.0f;
  bool playedWrapped_ = false;
  // Asks `clip` once per clip pointer what it offers: annotation events to
  // collect (a clip without any is never scanned) and stored key poses (a
  // dense clip's sample is deferred to whoever reads the pose).
  void AskClip();
  const IClip* askedClip_ = nullptr;
  bool clipHasEvents_ = false;
  bool clipHasKeys_ = false;
  // The key poses last decoded from a clip without stored ones (made in
  // Init for such a clip): its sample is deferred like a dense clip's, and
  // only key frames not held are decoded.
  KeyPoseCache keyCache_;
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateAnimationDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
