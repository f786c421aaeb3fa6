// Run-time state of one blend-tree state of a controller: creates the node
// states, evaluates the tree once per machine update, holds the cross-fade
// that blends this state in, and answers the controller's pose queries.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/frame_bound.h"
#include "host/hsm.h"
#include "pose/bone_data.h"

namespace pelm {

class BlendTreeGraphDef;
class BlendTreeState;
class BRIXBaseNodeState;
class FrameContext;
class PosePool;
class TranstionBlendAction;

class ANIMCTRL_EXPORT BlendTreeGraphState : public SMState {
 public:
  BlendTreeGraphState();
  // Copies share (never own) the root and the action of the original.
  BlendTreeGraphState(const BlendTreeGraphState& other);
  BlendTreeGraphState& operator=(const BlendTreeGraphState& other);
  ~BlendTreeGraphState() override;

  // A state with `id` from `alloc` (null when that fails).
  static SMState* Create(unsigned int id, HSMAlloc* alloc);

  int Init(BaseDef* def) override;
  int Uninit() override;
  int Update(HSM* machine, float dt) override;
  int Enter() override;
  int Exit() override;

  // Copies the final pose (count records when 0 < count < bone count, else
  // the whole skeleton). False unless the last update is done and the root
  // names an existing pose.
  bool GetFinalPose(BoneData* out, int count) const;
  bool GetFinalPose(animctrl::BonePoseDef* out, int count) const;
  int GetFinalIndex() const;
  // Pose of node `id` if it was updated in the last update.
  bool GetPoseByNodeID(unsigned int id, BoneData* out, int count) const;
  int GetCurrentFrame() const;
  int GetActiveNodeCount() const;
  bool GetActiveNodeList(unsigned int* out) const;
  BRIXBaseNodeState* FindNode(unsigned int id) const;
  int GetBoneCount() const;
  float GetCurrentEvent() const;
  // The controller's level-of-detail mask (mask 0 when out of range; an
  // empty mask when the definition has none).
  const std::vector<bool>& GetCurrentLODMask() const;

  // Clips that (re)start in the next update begin at `value` (seconds when
  // absolute, else an event position).
  void SetAltStart(float value, bool isAbsoluteTime);
  float GetAltStart();
  bool IsAltStartAbosoluteTime();
  bool UseAltStart();
  bool IsFullUpdate();
  bool IsUpdateDone();
  // Takes ownership of `action`; a different action held before is deleted.
  void SetActiveTranstionBlend(TranstionBlendAction* action);
  TranstionBlendAction* GetActiveTranstionBlend() const { return activeTransitionBlend_; }
  // A finished action kept for reuse (the caller owns it), or null.
  TranstionBlendAction* TakeSpareTranstionBlend();
  // The spare action when the state keeps one, else a new one from the
  // machine's allocator; null when that allocation fails (noted).
  TranstionBlendAction* TakeOrCreateTranstionBlend();
  // Keeps `action` (owned from now on) as the spare when there is none,
  // else deletes it.
  void OfferSpareTranstionBlend(TranstionBlendAction* action);
  BlendTreeState* GetBT();
  // Makes every node of the graph start over in the next update, as if it
  // had not run in the frame before (clip and sequencing nodes restart).
  void MarkForRestart();
  const BlendTreeState* GetBT() const { return root_; }
  // The frame context of the owning machine (its pool, parameters, ...),
  // set by Init; null before.
  FrameContext* GetFrameContext() const { return context_; }
  // Root-motion key of the tree (see BlendTreeState::rootMotionKey).
  int GetRootMotionKey() const;
  // The most one update of this state takes from the controller's stores,
  // from its node states' own figures (set by Init).
  const FrameBound& GetFrameBound() const { return bound_; }

 protected:
  int InitBlendTreeState();
  int UninitBlendTreeState();

 private:
  void BroadcastTransitionFinished(float dt);
  void DeleteAction();
  void Retire(TranstionBlendAction* action);
  PosePool* PoolOrNull() const;

  BlendTreeGraphDef* graphDef_ = nullptr;
  BlendTreeState* root_ = nullptr;
  TranstionBlendAction* activeTransitionBlend_ = nullptr;
  TranstionBlendAction* spareTransitionBlend_ = nullptr;  // owned; never copied
  bool updateDone_ = false;
  float altStart_ = 0.0f;
  bool altStartIsAbsoluteTime_ = true;
  uint32_t altStartFrame_ = 0;
  bool useAltStart_ = false;
  FrameContext* context_ = nullptr;
  FrameBound bound_;
  bool fullUpdate_ = false;
  bool owning_ = true;  // false in copies
};

}  // namespace pelm
