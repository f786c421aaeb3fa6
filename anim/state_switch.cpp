// The machine's state-switch callback: the alternative start of the entered
// graph state, the restart of a state entered from itself, and the
// cross-fade (or inertial switch) from the state left.
#include <algorithm>
#include <cstring>

#include "anim/anim_ctrl.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/transition_blend_action.h"

namespace pelm {

void OnStateSwitch(HSM* machine, SMState* from, SMState* to, TransitionDef* transition) {
  (void)machine;
  if (from == nullptr || to == nullptr || transition == nullptr) return;
  auto* src = dynamic_cast<BlendTreeGraphState*>(from);
  auto* dst = dynamic_cast<BlendTreeGraphState*>(to);
  if (src == nullptr || dst == nullptr) return;
  // The alternative start applies whenever both states are graph states; only
  // the cross-fade below needs the source pose.
  if (transition->altStart) {
    if (transition->useSourcePosition) {
      dst->SetAltStart(src->GetCurrentEvent(), false);
    } else {
      dst->SetAltStart(transition->altStartTime, true);
    }
  }
  if (transition->sourceID == transition->targetID) {
    // A state entered from itself restarts at time 0. Its nodes ran in the
    // previous frame and would simply carry on, so mark them for restart:
    // clip and sequencing nodes then start over in this update.
    dst->SetAltStart(0.0f, true);
    dst->MarkForRestart();
  }

  AnimCtrl* ctrl = dynamic_cast<AnimCtrl*>(src->GetHSM());
  if (ctrl == nullptr || src->GetBT() == nullptr) return;
  if (transition->style.blend == TransitionBlend::kInertial && dst->GetBT() != nullptr &&
      dynamic_cast<AnimCtrl*>(dst->GetHSM()) == ctrl) {
    // Inertial: the target plays alone from now on; the action decays the
    // difference from the controller's last output.
    TranstionBlendAction* action = dst->TakeOrCreateTranstionBlend();
    if (action == nullptr) return;
    if (!ctrl->StartInertial(action, transition->blendTime)) {
      TranstionBlendAction::Destroy(action);
      return;
    }
    action->target = dst->GetBT();
    dst->SetActiveTranstionBlend(action);
    return;
  }
  const int p = src->GetBT()->poseIndex;
  const BoneData* sourcePose = p >= 0 ? ctrl->GetPosePool().GetPose(p) : nullptr;
  if (sourcePose == nullptr) return;
  AnimCtrl* dstCtrl = dynamic_cast<AnimCtrl*>(dst->GetHSM());
  const unsigned int bones =
      dstCtrl != nullptr ? static_cast<unsigned>(dstCtrl->GetBoneCount()) : 0;
  TranstionBlendAction* action = dst->TakeOrCreateTranstionBlend();
  if (action == nullptr) return;
  if (!action->Setup(bones, transition->blendTime)) {
    TranstionBlendAction::Destroy(action);
    return;
  }
  action->target = dst->GetBT();
  if (action->target == nullptr) {
    TranstionBlendAction::Destroy(action);
    return;
  }
  const uint32_t n = std::min<uint32_t>(bones, ctrl->GetPosePool().GetBoneCount());
  std::memcpy(action->sourcePose, sourcePose, sizeof(BoneData) * n);
  dst->SetActiveTranstionBlend(action);
}

}  // namespace pelm
