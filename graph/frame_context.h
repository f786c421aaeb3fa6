// The frame context: everything a node state reads or writes while its graph
// is evaluated, in one small object. Nodes reach the pose pool, the frame
// number, the full-update flag, the machine's parameters, the level-of-detail
// mask, the bone count, the clip-event sink, the random engine, the skeleton
// and the entity's world placement through it, never through the controller,
// so a node can run over a context and a pose pool alone.
//
// The controller owns one context and binds its fields once (Init); the
// graph state stamps the frame number and the full-update flag into it as
// each of its updates begins. Every pointer may be null: a node then behaves
// as without a controller (no pool: no pose; no machine: parameters keep
// their defaults and nothing is broadcast).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/hsm.h"
#include "host/types.h"
#include "pose/bone_data.h"
#include "pose/bone_info.h"

namespace pelm {

class IClip;
class IClipEvent;
class PosePool;

// A clip annotation event collected by an Animation node during an update.
struct PendingClipEvent {
  uint32_t nodeID;
  float time;  // the collecting node's update time argument (milliseconds)
  const IClipEvent* event;
};

// Where node states get their clips when they are bound (not per frame).
class ANIMCTRL_EXPORT IClipSource {
 public:
  // > 0 with `*out` set when clip `name` exists and fits the skeleton; the
  // reference taken is given back through the clip manager's ReleaseClip.
  virtual int AcquireClip(const std::string& name, IClip** out) = 0;

 protected:
  ~IClipSource() = default;
};

class ANIMCTRL_EXPORT FrameContext {
 public:
  // ---- Per frame, stamped by the graph state as its update begins.
  uint32_t frame = 0;       // the machine's update counter
  bool fullUpdate = false;  // poses are produced in this update

  // ---- Per controller, bound once. None is owned.
  PosePool* pool = nullptr;
  int boneCount = 0;                           // bones of the skeleton
  const std::vector<bool>* lodMask = nullptr;  // null: no mask (empty)
  HSM* machine = nullptr;                      // parameters and events
  std::mt19937* random = nullptr;              // the machine's engine
  std::vector<PendingClipEvent>* clipEvents = nullptr;
  // Where a node gathers a clip's events before queueing them; null: a
  // list of the calling thread's.
  std::vector<const IClipEvent*>* eventScratch = nullptr;
  const std::map<int, animctrl::BoneInfo*>* skeleton = nullptr;  // bone id to record
  const KVec3* worldPosition = nullptr;                          // null: the origin
  const KQuaternion* worldRotation = nullptr;                    // null: the identity
  IClipSource* clips = nullptr;

  // The current level-of-detail mask; an empty mask when there is none.
  const std::vector<bool>& LODMask() const {
    static const std::vector<bool> kEmpty;
    return lodMask != nullptr ? *lodMask : kEmpty;
  }
  // The skeleton; an empty map when there is none.
  const std::map<int, animctrl::BoneInfo*>& Skeleton() const {
    static const std::map<int, animctrl::BoneInfo*> kNone;
    return skeleton != nullptr ? *skeleton : kNone;
  }
  // Model-space transform of `bone` of `pose` (boneCount local-space
  // records) up the skeleton's parent chain; see GetJointModelTransform.
  void ModelTransform(int bone, const BoneData* pose, KVec3* position, KQuaternion* rotation) const;
  void GetWorldTransform(KVec3* position, KQuaternion* rotation) const {
    *position = worldPosition != nullptr ? *worldPosition : KVec3{};
    *rotation = worldRotation != nullptr ? *worldRotation : KQuaternion{};
  }

  // Typed parameter reads and writes by index, as the machine's own
  // (int, float, three or four floats). A read leaves the values untouched
  // and a write does nothing when there is no machine or it cannot comply.
  template <class... V>
  bool GetParameter(unsigned int index, V&... values) const {
    return machine != nullptr && machine->GetParameter(index, values...);
  }
  template <class... V>
  bool SetParameter(unsigned int index, V... values) const {
    return machine != nullptr && machine->SetParameter(index, values...);
  }

  void Broadcast(int delivery, int eventType, const GenericEvent* event) const {
    if (machine != nullptr) machine->BroadcastEvent(delivery, eventType, event);
  }
  // Queues a clip annotation event; the controller hands the queue out after
  // its update.
  void AddClipEvent(const PendingClipEvent& e) const {
    if (clipEvents != nullptr) clipEvents->push_back(e);
  }
  // Makes room for one more node that queues up to `count` clip events in
  // an update, beside every other node's, so that queueing and gathering
  // them never grows a list during an update.
  void ReserveClipEvents(size_t count) const {
    if (clipEvents != nullptr) clipEvents->reserve(clipEvents->capacity() + count);
    if (eventScratch != nullptr && eventScratch->capacity() < count) eventScratch->reserve(count);
  }
};

// Implemented by the machine that owns graph states (the controller): the
// graph state asks it for the context when it initialises.
class ANIMCTRL_EXPORT IFrameContextOwner {
 public:
  virtual FrameContext* GetFrameContext() = 0;

 protected:
  ~IFrameContextOwner() = default;
};

}  // namespace pelm
