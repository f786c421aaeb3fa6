// The animation controller: one per animated entity. It runs the state
// machine whose states are blend-tree graphs, owns the pose pool, and answers
// the host's pose, skeleton and transform queries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anim/bone_info.h"
#include "anim/ianim_ctrl.h"
#include "graph/frame_context.h"
#include "host/hsm.h"
#include "host/types.h"
#include "pose/bone_data.h"
#include "pose/pose_pool.h"

namespace pelm {

class AnimCtrlDef;
class BlendTreeGraphState;
class IClip;
class IClipEvent;
class TranstionBlendAction;

// The controller is also the owner of its graphs' frame context: the graph
// states and their nodes reach the pool, the parameters and the rest of the
// frame's data through it (graph/frame_context.h), never through this class.
class ANIMCTRL_EXPORT AnimCtrl : public HSM,
                                 public IBroadcastListener,
                                 public IAnimCtrl,
                                 public IFrameContextOwner {
 public:
  AnimCtrl();
  ~AnimCtrl() override;

  int Init() override;
  // Gives the final-pose buffer back and destroys the states. Contract with
  // the host's context table: when the machine has one with an "EntityRig"
  // child, its "EntityNumBones" entry is set to 0 and every non-null pointer
  // of its "EntityBones" list is deleted as an animctrl::BoneInfo (with
  // delete: whoever fills that list must allocate the records with new),
  // then the list is cleared. The controller's own records (the skeleton)
  // are its definition's and are never in that list.
  int Uninit() override;
  int Cleanup() override;
  void Update(float dt, bool full) override;
  void Start() override;
  int PreloadClip(const char* name) override;
  bool OnCreateParameter(const char* name, unsigned int index, ParameterInst* inst) override;

  // IAnimCtrl
  const std::vector<std::string>& GetClipNames() override;
  void SetLOD(int level) override;
  int GetLOD() const override;
  int GetMaxLOD() const override;
  int AcquireClip(const std::string& name, IClip** out) override;
  IClip* FindClip(const std::string& key) override;
  void ReleaseClip(IClip* clip) override;
  int FlushClips() override;
  void EnableLog(bool on) override;

  // IFrameContextOwner: the context bound to this controller's pool,
  // parameters, skeleton, mask and placement.
  FrameContext* GetFrameContext() override { return &frameContext_; }

  // IBroadcastListener: accepts every event.
  int OnBroadcast(int eventType, const GenericEvent* event) override;
  // The controller's listener base, for subscribing it to a machine (part of
  // the exported interface even though the library itself never calls it).
  IBroadcastListener* GetBroadcastListener() const;

  // Queries. Each returns false (or null / -1) for a null output pointer
  // without touching anything.
  bool GetFinalPose(BoneData* out);
  bool GetFinalPose(animctrl::BonePoseDef* out);
  // Root motion of the last update: position scaled by `scale`, rotation
  // normalised (negated for a negative scale). Identity when none.
  bool GetTrajectoryDelta(float scale, KVec3* outPos, KQuaternion* outRot);
  int GetBoneCount() const;
  const char* GetBoneName(int bone) const;
  int GetParentBoneIndex(int bone) const;
  animctrl::BoneInfo* GetBoneInfo(int bone) const;
  const std::map<int, animctrl::BoneInfo*>& GetBoneMap();
  bool GetPoseByNodeID(unsigned int id, BoneData* out, int count);
  int GetActiveNodeCount() const;
  bool GetActiveNodeList(unsigned int* out) const;
  void SetWorldTransform(const KVec3& position, const KQuaternion& rotation);
  bool GetWorldTransform(KVec3* outPos, KQuaternion* outRot);
  // Model-space anchor point: the anchor bone's position plus the offset.
  bool GetAnchorPoint(KVec3* out);
  void SetDefaultHeading(KVec3 heading);
  const KVec3 GetDefaultHeading();
  std::string MakeClipKey(const char* name);
  // The same for a string (exported form kept for hosts; it reads `name`
  // only).
  std::string MakeClipKey(std::string& name);

  // Used by the graph and the nodes.
  PosePool& GetPosePool() { return posePool; }
  const PosePool& GetPosePool() const { return posePool; }
  AnimCtrlDef* GetAnimDef() const;
  std::vector<PendingClipEvent>& GetPendingClipEvents() { return pendingClipEvents; }
  const BoneData* GetFinalPoseBuffer() const { return finalPose; }
  // The current state as a graph state, or null.
  BlendTreeGraphState* GetCurrentGraphState() const;
  // Broadcasts the collected clip events (called at the end of Update).
  void DispatchClipEvents();

  // A transition of the machine whose conditions held and that waits for a
  // sync marker of the current state's leading clip, or null.
  const TransitionDef* GetWaitingTransition() const { return waiting_; }
  // Starts an inertial switch from the controller's recent output into
  // `action` (blend time `duration` seconds). False when the definition has
  // no inertial transition (no buffers were made).
  bool StartInertial(TranstionBlendAction* action, float duration);

 protected:
  const TransitionDef* ChooseTransition(const TransitionDef* firing) override;

 private:
  BlendTreeGraphState* GraphForPose() const;
  // Points the context at the definition's skeleton, bone count and the
  // current level's mask (the rest is bound at construction).
  void BindFrameContext();
  const std::vector<bool>* SelectLODMask() const;

  // Hands the context's clip requests to AcquireClip.
  class ClipSource final : public IClipSource {
   public:
    explicit ClipSource(AnimCtrl* ctrl) : ctrl_(ctrl) {}
    int AcquireClip(const std::string& name, IClip** out) override {
      return ctrl_->AcquireClip(name, out);
    }

   private:
    AnimCtrl* ctrl_;
  };
  // Whether `t` may fire now, judged on the current state's last update;
  // `waitedBefore`: `t` was already waiting during that update.
  bool MarkerGateOpen(const TransitionDef& t, bool waitedBefore) const;
  // Whether `a` comes before `b` in the current state's transition order.
  bool Precedes(const TransitionDef* a, const TransitionDef* b) const;
  void KeepOutputHistory(float dt, bool copied);
  // Sizes the pose pool from the states' frame bounds and makes the
  // cross-fade of every state a transition fades into (Init).
  void ReserveStores(uint32_t bones);
  // Whether a node of the definition's graphs draws from the machine's
  // engine in its updates (a sequencer).
  bool DrawsFromEngine() const;
  // The allocator the controller's graph and node states come from while
  // it makes or destroys them: its own (the definition's when it has none).
  DOLPBase::IHSMAlloc* StateAlloc() const;
  // Writes the pose `g` produced in this update into finalPose; false when it
  // produced none.
  bool CopyGraphPose(const BlendTreeGraphState& g);

  // Checked casts of the definition and of the current state, kept for the
  // pointers they were made from (the per-frame path asks for them often).
  mutable const HSMDef* castDefFor_ = nullptr;
  mutable AnimCtrlDef* castDef_ = nullptr;
  mutable const SMState* castStateFor_ = nullptr;
  mutable BlendTreeGraphState* castState_ = nullptr;

  PosePool posePool;
  // Pose buffers handed out by the last full update; updates without poses
  // hand out indices after them.
  uint32_t fullUpdatePoseCount = 0;
  int lodLevel = 0;
  BoneData* finalPose = nullptr;
  KVec3 worldPosition;
  KQuaternion worldRotation;
  KVec3 defaultHeading{1.0f, 0.0f, 0.0f};
  std::vector<PendingClipEvent> pendingClipEvents;
  std::vector<const IClipEvent*> eventScratch_;  // the context's event scratch
  ClipSource clipSource_{this};
  FrameContext frameContext_;

  const TransitionDef* waiting_ = nullptr;  // see GetWaitingTransition
  const SMState* waitingIn_ = nullptr;      // the state it waits in

  // Buffers of inertial switches (anim_ctrl.cpp), made in Init only when
  // the definition has an inertial transition.
  struct InertialBuffers;
  std::unique_ptr<InertialBuffers> inertial_;
};

// The machine's state-switch callback: prepares the cross-fade into `to`.
ANIMCTRL_EXPORT void OnStateSwitch(HSM* machine, SMState* from, SMState* to,
                                   TransitionDef* transition);

// Model-space transform of `bone` of `pose`, using the controller's skeleton.
ANIMCTRL_EXPORT void GetJointModelTransform(int bone, const BoneData* pose, AnimCtrl* ctrl,
                                            KVec3* outPos, KQuaternion* outRot);

}  // namespace pelm

// Exported plain entry points.
extern "C" {
ANIMCTRL_EXPORT pelm::AnimCtrl* CreateAnimCtrl();
ANIMCTRL_EXPORT int CreateAnimCtrlFromBuffer(const char* first, const char* second, char* buffer,
                                             int length, pelm::AnimCtrl** out);
ANIMCTRL_EXPORT bool DestroyAnimCtrl(pelm::AnimCtrl* ctrl);
}
