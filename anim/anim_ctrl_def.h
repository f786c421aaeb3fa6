// The immutable description of one kind of animated entity: the state
// machine plus skeleton, level-of-detail masks, anchor and clip-name cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "anim/bone_info.h"
#include "host/hsm.h"
#include "host/types.h"

namespace pelm {

class AnimCtrl;

class ANIMCTRL_EXPORT AnimCtrlDef : public HSMDef {
 public:
  AnimCtrlDef();
  ~AnimCtrlDef() override;

  // HSMDef::Init, then registers the blend-tree graph factory (builder 27).
  int Init() override;
  // A new controller bound to this definition (destroy it with
  // HSMManager::DestroyMachine), or null when allocation fails or the
  // controller cannot initialise. The controller, its graph and node states
  // and its pose pool lie in one block from the definition's allocator
  // (ControllerArena): the definition's first creation makes a controller
  // once with every piece taken separately to learn the block's size, gives
  // it back and makes it again in one block of that size.
  HSM* CreateInstance() override;
  // The block size a controller of this definition takes (0 until the
  // first one is made).
  size_t GetControllerBytes() const { return controllerBytes_.load(std::memory_order_relaxed); }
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
  // A controller made in an arena of `capacity` bytes (0: measuring), or
  // null; `wanted`: the bytes its creation took.
  AnimCtrl* MakeController(size_t capacity, size_t* wanted);
  std::atomic<size_t> controllerBytes_{0};
};

}  // namespace pelm
