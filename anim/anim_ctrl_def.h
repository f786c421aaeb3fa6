// The immutable description of one kind of animated entity: the state
// machine plus skeleton, level-of-detail masks, anchor and clip-name cache.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "anim/bone_info.h"
#include "host/hsm.h"
#include "host/types.h"

namespace pelm {

class ANIMCTRL_EXPORT AnimCtrlDef : public HSMDef {
 public:
  AnimCtrlDef();
  ~AnimCtrlDef() override;

  // HSMDef::Init, then registers the blend-tree graph factory (builder 27).
  int Init() override;
  // A new controller bound to this definition, allocated from the
  // definition's allocator (destroy it with HSMManager::DestroyMachine), or
  // null when allocation fails or the controller cannot initialise.
  HSM* CreateInstance() override;
  // Also hands the path to the clip manager.
  void SetClientRootPath(const char* path) override;

  // Fills the machine part and the skeleton, mask names and anchor. False
  // when reading stopped early (what was read so far is kept).
  bool ReadDocument(const Value& root);
  // Builds one mask per mask name from the mask files (after SetClientRootPath).
  void BuildLODMasks();
  // Fills the clip-name cache once (thread-safe) and returns it.
  const std::vector<std::string>& GetClipNames();
  void CollectClipNames();

  std::map<int, animctrl::BoneInfo*> boneMap;  // owned records, key = bone id
  std::vector<std::string> maskNames;
  std::vector<std::vector<bool>> lodMasks;
  int anchorBone = -1;
  KVec3 anchorOffset;
  std::vector<std::string> clipNames;

 private:
  bool ReadBone(const Value& bone);
  std::vector<bool> ReadMaskFile(const std::string& name);
  std::once_flag clipNamesOnce_;
};

}  // namespace pelm
