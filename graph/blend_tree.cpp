/*
 * Passes Update, Enter and Exit through to input 0 and hands up that input's pose index and motion
 * key. Definition and state each own the nodes in their registry and free them on destruction.
 */
#include "graph/blend_tree.h"


namespace pelm {

int BlendTreeDef::Release() {
  for (auto& entry : registry) {
    if (entry.second != nullptr) entry.second->Release();
  }
  registry.clear();
  return ReleaseNodeDef(this);
}

BRIXBaseNodeState* BlendTreeDef::CreateState() { return NewFromAlloc<BlendTreeState>(alloc); }

int BlendTreeDef::Validate() {
  for (auto& entry : registry) {
    if (entry.second != nullptr && entry.second->Validate() == 0) return 0;
  }
  return 1;
}

BlendTreeState::~BlendTreeState() {
  // Each state is freed through its own definition, so definitions must outlive this.
  for (auto& entry : registry) {
    BRIXBaseNodeState* s = entry.second;
    if (s != nullptr && s->def != nullptr) s->def->DestroyState(s);
  }
  registry.clear();
  activeNodes.clear();
}

void BlendTreeState::Update(float time, bool isDelta) {
  // Without an input these zeros stand, not -1.
  poseIndex = 0;
  rootMotionKey = 0;
  motionKey = kSameAsPose;
  activeNodes.clear();
  if (def == nullptr) return;
  if (def->id != 0 && root != nullptr) root->PushActive(def->id);
  if (def->inputs.empty()) return;
  BRIXBaseNodeState* in = GetInput(0);
  if (in == nullptr) return;
  in->Update(time, isDelta);
  poseIndex = in->poseIndex;
  // An input with pose -1 and carried key 5 gives poseIndex -1, rootMotionKey 5.
  rootMotionKey = in->MotionKey();
  motionKey = rootMotionKey;
}

void BlendTreeState::Enter() {
  if (def == nullptr || def->inputs.empty()) return;
  if (BRIXBaseNodeState* in = GetInput(0)) in->Enter();
}

void BlendTreeState::Exit() {
  if (def == nullptr || def->inputs.empty()) return;
  if (BRIXBaseNodeState* in = GetInput(0)) in->Exit();
}

BRIXBaseNodeDef* CreateBlendTreeDef(const Value& json, IHSMAlloc* alloc) {
  if (json.IsNull()) {
    BlendTreeDef* d = NewFromAlloc<BlendTreeDef>(alloc);
    // Init is skipped, so CreateState and Release need `alloc` set here; `id` stays 0, so Update
    // never lists this node as active.
    if (d != nullptr) d->alloc = alloc;
    return d;
  }
  return MakeNodeDef<BlendTreeDef>(json, alloc);
}

}  // namespace pelm
