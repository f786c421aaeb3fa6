// The controller's host-facing interface: level of detail, the clip facade
// through which nodes and the host obtain clips, logging and the listener.
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "host/clip_mgr.h"

namespace pelm {

const std::vector<std::string>& AnimCtrl::GetClipNames() {
  static const std::vector<std::string> kNone;
  AnimCtrlDef* def = GetAnimDef();
  return def != nullptr ? def->GetClipNames() : kNone;
}

void AnimCtrl::SetLOD(int level) {
  if (level >= 0 && level <= GetMaxLOD()) {
    lodLevel = level;
    frameContext_.lodMask = SelectLODMask();
  }
}

int AnimCtrl::GetLOD() const { return lodLevel; }

int AnimCtrl::GetMaxLOD() const {
  AnimCtrlDef* def = GetAnimDef();
  return def != nullptr ? static_cast<int>(def->lodMasks.size()) - 1 : -1;
}

int AnimCtrl::AcquireClip(const std::string& name, IClip** out) {
  IClip* clip = nullptr;
  std::string key;
  // Clip names resolve against this controller's own definition's root, not
  // whichever root the process-wide clip manager was given last.
  IClipMgr* mgr = GetClipMgr();
  const int r = def_ != nullptr
                    ? mgr->LoadClipFrom(def_->GetClientRootPath(), name.c_str(), &clip, &key)
                    : mgr->LoadClip(name.c_str(), &clip, &key);
  if (r < 1) return r;
  if (clip == nullptr || def_ == nullptr ||
      clip->GetBoneCount() != static_cast<int>(def_->GetBoneCount())) {
    // Refused: give the reference back rather than keep it forever.
    mgr->ReleaseClip(clip);
    return 0;
  }
  if (out != nullptr) *out = clip;
  return r;
}

IClip* AnimCtrl::FindClip(const std::string& key) {
  IClip* clip = GetClipMgr()->GetClip(key);
  if (clip == nullptr || def_ == nullptr) return nullptr;
  return clip->GetBoneCount() == static_cast<int>(def_->GetBoneCount()) ? clip : nullptr;
}

void AnimCtrl::ReleaseClip(IClip* clip) { GetClipMgr()->ReleaseClip(clip); }

int AnimCtrl::FlushClips() {
  GetClipMgr()->Flush();
  return 1;
}

void AnimCtrl::EnableLog(bool on) { DOLPBaseLib::SetLogLevel(on ? 10 : 0); }

int AnimCtrl::OnBroadcast(int /*eventType*/, const GenericEvent* /*event*/) { return 1; }

IBroadcastListener* AnimCtrl::GetBroadcastListener() const { return const_cast<AnimCtrl*>(this); }

}  // namespace pelm
