/*
 * Reads a controller definition from JSON and makes controllers from it. ReadDocument fills the
 * machine, boneMap, the mask names and the anchor in that order, since the anchor check looks its
 * bone up in boneMap. BuildLODMasks then turns the names into masks, using the client root path
 * and boneCount_. CreateInstance builds each controller in an arena of its own, and the sizes it
 * measures are kept in controllerBytes_ for later calls. Controllers point at boneMap and the
 * masks instead of copying them, so the definition must outlive them.
 */
#include "anim/anim_ctrl_def.h"

#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "anim/anim_ctrl.h"
#include "anim/controller_arena.h"
#include "anim/node_types.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/clip_mgr.h"
#include "host/json.h"
#include "nodes/animation.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBase::DiagPath;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

AnimCtrlDef::AnimCtrlDef() = default;

AnimCtrlDef::~AnimCtrlDef() {
  // The map owns its records, which ReadBone took from alloc_, so they go back to the same
  // allocator.
  for (auto& entry : boneMap) DOLPBase::DestroyAndFree(alloc_, entry.second);
  boneMap.clear();
}

int AnimCtrlDef::Init() {
  HSMDef::Init();
  RegisterBuiltinNodeTypes();
  RegisterNodeDef(K::BUILDER_BLENDTREE, &CreateBlendTreeGraphDef);
  return 1;
}

// Builds one controller in a new arena of `capacity` bytes and reports through `wanted` how much
// the creation took. On failure it returns null and leaves `wanted` untouched.
AnimCtrl* AnimCtrlDef::MakeController(size_t capacity, size_t* wanted) {
  // Clears a failure noted by earlier work, so that the check after Init speaks of this creation
  // only.
  DOLPBase::TakeAllocFailure();
  ControllerArena* arena = ControllerArena::Create(alloc_, capacity);
  if (arena == nullptr) return nullptr;
  auto* ctrl = DOLPBase::NewNoted<AnimCtrl>(arena);
  if (ctrl == nullptr) {
    // No controller exists yet to give the arena back, so it is discarded directly.
    ControllerArena::Discard(arena);
    return nullptr;
  }
  // Both must be set before Init, which reads the bone count and transitions from the definition
  // and takes the states from the arena.
  ctrl->SetDef(this);
  ctrl->SetAlloc(arena);
  // A controller missing a state for want of memory is not handed out.
  // (Destroying it gives the arena back with it.)
  if (ctrl->Init() < 1 || DOLPBase::TakeAllocFailure()) {
    DOLPBase::DestroyAndFree(arena, ctrl);
    return nullptr;
  }
  arena->Seal();
  *wanted = arena->Wanted();
  return ctrl;
}

// The first call makes a throwaway controller with capacity 0 to learn the size, then the real one
// in a block of that size. If the probe reports 40000 bytes, the real controller gets a 40000-byte
// block, and later calls skip the probe.
HSM* AnimCtrlDef::CreateInstance() {
  if (alloc_ == nullptr) return nullptr;
  // Relaxed order is enough, because the number is only a size estimate and no other data is
  // published through it. Threads that both read 0 each make a probe.
  size_t bytes = controllerBytes_.load(std::memory_order_relaxed);
  size_t wanted = 0;
  if (bytes == 0) {
    AnimCtrl* probe = MakeController(0, &bytes);
    if (probe == nullptr) return nullptr;
    DOLPBase::DestroyAndFree(probe->GetAlloc(), probe);
  }
  AnimCtrl* ctrl = MakeController(bytes, &wanted);
  if (ctrl == nullptr) return nullptr;
  // A creation that took more than the block held (its surplus came from
  // the allocator piece by piece) sizes the blocks of later ones.
  size_t known = controllerBytes_.load(std::memory_order_relaxed);
  const size_t most = wanted > bytes ? wanted : bytes;
  // Only ever raises the stored size. A failed exchange reloads `known`: with 42000 to store, if
  // another thread has just stored 45000, the loop ends and 45000 stays.
  while (known < most && !controllerBytes_.compare_exchange_weak(known, most)) {
  }
  // Done for the controller handed out, not for the probe.
  CreateParameters(ctrl);
  return ctrl;
}

void AnimCtrlDef::SetClientRootPath(const char* path) {
  HSMDef::SetClientRootPath(path);
  // Null becomes an empty string, because a std::string cannot be built from a null pointer.
  GetClipMgr()->SetRootPath(std::string(path != nullptr ? path : ""));
}

// Checks every field before allocating the record, so the early returns have nothing to free.
// False means the bone was not stored.
bool AnimCtrlDef::ReadBone(const Value& bone) {
  if (!bone.IsObject()) {
    Diag(nullptr, "bone is not an object; dropped");
    return false;
  }
  int32_t id = 0;
  int32_t parent = 0;
  std::string name;
  const Value* matrix = json::Find(bone, GetJsonName(K::JSON_BONE_MATRIX));
  if (!json::GetI32(bone, GetJsonName(K::JSON_BONE_ID), &id)) {
    Diag(GetJsonName(K::JSON_BONE_ID), "missing or not an integer; the bone is dropped");
    return false;
  }
  // Valid ids run from 0 to boneCount_ - 1: with 60 bones, 59 is kept and 60 dropped. The count
  // must be set before bones are read, since 0 refuses every id.
  if (id < 0 || static_cast<uint32_t>(id) >= boneCount_) {
    Diag(GetJsonName(K::JSON_BONE_ID), "bone id " + std::to_string(id) +
                                           " is negative or above the bone limit; dropped");
    return false;
  }
  if (!json::GetI32(bone, GetJsonName(K::JSON_BONE_PARENT), &parent)) {
    Diag(GetJsonName(K::JSON_BONE_PARENT), "missing or not an integer; the bone is dropped");
    return false;
  }
  if (!json::GetCString(bone, GetJsonName(K::JSON_BONE_NAME), &name)) {
    Diag(GetJsonName(K::JSON_BONE_NAME), "missing or not a string; the bone is dropped");
    return false;
  }
  float m[16];
  if (matrix == nullptr || !json::GetFloatArray(*matrix, m, 16)) {
    Diag(GetJsonName(K::JSON_BONE_MATRIX),
         "must be an array of exactly 16 finite numbers; the bone is dropped");
    return false;
  }
  // From the definition's allocator: a record it cannot get is noted, and the
  // load then fails as a whole instead of keeping a skeleton with a hole.
  auto* info = DOLPBase::NewNoted<animctrl::BoneInfo>(alloc_);
  if (info == nullptr) return false;
  for (int r = 0; r < 4; ++r) {
    // The file's numbers are row by row: m[7] lands in row 1, column 3.
    for (int c = 0; c < 4; ++c) info->matrix[r][c] = m[r * 4 + c];
  }
  // Scales the first three columns of rows 0 to 2 to unit length, so (0, 2, 0) becomes (0, 1, 0).
  // The fourth column and the last row stay as read. Rows with a squared length below about 0.001
  // are left alone, which also avoids dividing by zero.
  for (int r = 0; r < 3; ++r) {
    float* row = info->matrix[r];
    const float s = row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
    if (s - 0.001f >= 0.0f) {
      const float inv = 1.0f / std::sqrt(s);
      row[0] *= inv;
      row[1] *= inv;
      row[2] *= inv;
    }
  }
  // Stored unchecked, because the parent may come later in the list; ReportBoneLinks looks at the
  // links once all bones are in.
  info->parent = parent;
  info->id = id;
  // At most 254 bytes plus the terminating NUL are copied.
  if (name.size() < 255) {
    std::memcpy(info->name, name.c_str(), name.size() + 1);
  } else {
    Diag(GetJsonName(K::JSON_BONE_NAME), "is 255 bytes or longer; stored as an empty name");
  }
  auto it = boneMap.find(id);
  if (it != boneMap.end()) {
    Diag(GetJsonName(K::JSON_BONE_ID),
         "repeats bone id " + std::to_string(id) + "; this bone replaces the earlier one");
    // The earlier record is freed before its slot is overwritten, or it would leak.
    DOLPBase::DestroyAndFree(alloc_, it->second);
    it->second = info;
  } else {
    boneMap[id] = info;
  }
  return true;
}

namespace {

using BoneMap = std::map<int, animctrl::BoneInfo*>;

// Reports parent links that leave the skeleton or loop; the joint walk ends
// at them either way.
void ReportBoneLinks(const BoneMap& boneMap) {
  for (const auto& entry : boneMap) {
    const int p = entry.second->parent;
    // A bone that names itself as parent is a root and is not reported.
    if (p != entry.first && boneMap.find(p) == boneMap.end()) {
      Diag(nullptr, "bone " + std::to_string(entry.first) + " names parent " + std::to_string(p) +
                        ", which is not a bone; its chain ends there");
      continue;
    }
    int cur = entry.first;
    size_t steps = 0;
    // Without a loop, a walk takes at most as many steps as there are bones, the last one perhaps
    // onto a missing parent. Taking more proves a loop: with bones 0, 1 and 2 in a ring, the walk
    // stops at 4 steps, and 4 > 3. Bones that merely lead into a ring are reported too.
    while (steps <= boneMap.size()) {
      auto it = boneMap.find(cur);
      if (it == boneMap.end() || it->second->parent == cur) break;
      cur = it->second->parent;
      ++steps;
    }
    if (steps > boneMap.size()) {
      Diag(nullptr, "the parents of bone " + std::to_string(entry.first) +
                        " form a loop; model-space walks stop after visiting every bone");
    }
  }
}

// The mask file names of the levels of detail; without the key one level
// with the all-bones mask. False when the key is present but not a list.
bool ReadMaskNames(const Value& root, std::vector<std::string>* maskNames) {
  const char* masksKey = GetJsonName(K::JSON_LOD_MASKS);
  const Value* masks = json::Find(root, masksKey);
  if (masks == nullptr) {
    // ReadMaskFile answers an empty name with a mask that keeps all bones.
    maskNames->emplace_back();
    return true;
  }
  if (!masks->IsArray()) {
    Diag(masksKey, "is not an array: no masks and no anchor");
    return false;
  }
  for (rapidjson::SizeType i = 0; i < masks->Size(); ++i) {
    std::string name;
    if (!json::AsString((*masks)[i], &name)) {
      DiagPath mp(masksKey);
      Diag(nullptr, "element " + std::to_string(i) +
                        " is not a string; it and the names after it are ignored");
      // Stops instead of skipping, because a name's position is its level: in ["a", 5, "c"],
      // skipping 5 would turn "c" into level 1.
      break;
    }
    maskNames->push_back(name);
  }
  if (maskNames->empty()) Diag(masksKey, "names no mask: the definition has no level of detail");
  return true;
}

// The anchor point: its offset and the bone it hangs from. True without the
// key, or when the offset was read.
bool ReadAnchor(const Value& root, const BoneMap& boneMap, KVec3* anchorOffset, int* anchorBone) {
  const Value* anchor = json::Find(root, GetJsonName(K::JSON_ANCHOR));
  if (anchor == nullptr) return true;
  DiagPath ap(GetJsonName(K::JSON_ANCHOR));
  if (!anchor->IsObject()) {
    Diag(nullptr, "is not an object; no anchor");
    return false;
  }
  bool offsetRead = false;
  if (const Value* off = json::Find(*anchor, GetJsonName(K::JSON_ANCHOR_OFFSET))) {
    float v[3];
    if (json::GetFloatArray(*off, v, 3)) {
      *anchorOffset = KVec3{v[0], v[1], v[2]};
      offsetRead = true;
    }
  }
  // A bad offset makes the result false, but the anchor bone is still read below.
  if (!offsetRead) {
    Diag(GetJsonName(K::JSON_ANCHOR_OFFSET),
         "missing or not 3 finite numbers; the offset is (0, 0, 0)");
  }
  int32_t bone = -1;
  const char* boneKey = GetJsonName(K::JSON_ANCHOR_BONE);
  if (json::ReadI32(*anchor, boneKey, &bone, "no anchor bone (-1) is used")) {
    *anchorBone = bone;
    // An unknown id is stored all the same and only reported; -1 stands for no bone and is not
    // reported.
    if (bone != -1 && boneMap.find(bone) == boneMap.end()) {
      Diag(boneKey, "bone " + std::to_string(bone) +
                        " is not a bone of the skeleton; the controller has no anchor point");
    }
  }
  return offsetRead;
}

}  // namespace

// Reads the machine, then the skeleton (bones and their links), the mask
// names and the anchor; each step reports what it skips or defaults.
bool AnimCtrlDef::ReadDocument(const Value& root) {
  if (!CreateFromDoc(root)) return false;
  const Value* skel = json::Find(root, GetJsonName(K::JSON_SKELETON));
  if (skel == nullptr || !skel->IsObject()) {
    Diag(GetJsonName(K::JSON_SKELETON),
         "missing or not an object: no bones, no masks and no anchor were read");
    return false;
  }
  {
    // This path ends with the block, because the masks and the anchor are keys of the root, not of
    // the skeleton.
    DiagPath sp(GetJsonName(K::JSON_SKELETON));
    if (const Value* bones = json::Find(*skel, GetJsonName(K::JSON_BONES))) {
      DiagPath bp(GetJsonName(K::JSON_BONES));
      if (!bones->IsArray()) {
        Diag(nullptr, "is not an array: no bones, no masks and no anchor were read");
        return false;
      }
      for (rapidjson::SizeType i = 0; i < bones->Size(); ++i) {
        DiagPath at(i);
        // The result is ignored on purpose: a bad bone is reported and dropped, and the rest still
        // load.
        ReadBone((*bones)[i]);
      }
    }
    if (boneMap.empty()) {
      Diag(nullptr, "has no bones: every pose of the definition's controllers is empty");
    }
    ReportBoneLinks(boneMap);
  }
  if (!ReadMaskNames(root, &maskNames)) return false;
  return ReadAnchor(root, boneMap, &anchorOffset, &anchorBone);
}

// A name that is refused, or a file that cannot be read or parsed, gives the all-bones mask. A
// parsed file without the array gives an empty mask instead.
std::vector<bool> AnimCtrlDef::ReadMaskFile(const std::string& name) {
  const std::vector<bool> all(boneCount_, true);
  if (name.empty()) return all;
  if (!IsSafeRelativeName(name, clientRootPath_)) {
    Diag(nullptr, "mask name \"" + name + "\" is refused (\"..\", NUL or absolute); all bones kept");
    return all;
  }
  // Used in messages only; the read itself takes the root and the name separately.
  const std::string path = clientRootPath_ + name;
  char* buffer = nullptr;
  int size = 0;
  std::string why;
  if (ReadFileBeneath(clientRootPath_, name, &buffer, &size, &why) <= 0) {
    Diag(nullptr, "mask file \"" + path + "\" cannot be read (" + why + "); all bones kept");
    delete[] buffer;
    return all;
  }
  rapidjson::Document doc;
  const bool parsed = json::Parse(doc, buffer, static_cast<size_t>(size > 0 ? size : 0));
  delete[] buffer;
  if (!parsed) {
    Diag(nullptr, "mask file \"" + path + "\" is not valid JSON; all bones kept");
    return all;
  }
  std::vector<bool> mask;
  mask.reserve(boneCount_);
  const Value* data = json::FindArray(doc, "maskData");
  if (data == nullptr) {
    Diag(nullptr, "mask file \"" + path + "\" has no \"maskData\" array; the mask is empty");
    return mask;
  }
  // Only a JSON true keeps a bone: [true, 1, false] gives true, false, false.
  for (rapidjson::SizeType i = 0; i < data->Size(); ++i) mask.push_back((*data)[i].IsTrue());
  // A mask of the wrong length is kept as it is, so readers must check its size before indexing by
  // bone.
  if (mask.size() != boneCount_) {
    Diag(nullptr, "mask file \"" + path + "\" has " + std::to_string(mask.size()) +
                      " entries for " + std::to_string(boneCount_) +
                      " bones; bones past its end are not evaluated");
  }
  return mask;
}

// Adds exactly one mask per name, even when a file fails, so that a level indexes both lists
// alike. It appends, so a second call would double the levels.
void AnimCtrlDef::BuildLODMasks() {
  DiagPath mp(GetJsonName(K::JSON_LOD_MASKS));
  for (size_t i = 0; i < maskNames.size(); ++i) {
    DiagPath at(i);
    lodMasks.push_back(ReadMaskFile(maskNames[i]));
  }
}

// Lists clips in element and registry order; a clip named by two nodes appears twice.
void AnimCtrlDef::CollectClipNames() {
  for (const auto& entry : elements_) {
    if (entry.second == nullptr || entry.second->GetType() != kElementTypeBlendTreeGraph) continue;
    auto* graph = dynamic_cast<BlendTreeGraphDef*>(entry.second);
    if (graph == nullptr || graph->GetRoot() == nullptr) continue;
    for (const auto& node : graph->GetRoot()->registry) {
      if (auto* anim = dynamic_cast<AnimationDef*>(node.second)) clipNames.push_back(anim->clipName);
    }
  }
}

const std::vector<std::string>& AnimCtrlDef::GetClipNames() {
  // The list is gathered on the first call and then kept, so graphs changed afterwards do not show
  // in it. Concurrent first callers wait until it is complete.
  std::call_once(clipNamesOnce_, [this] { CollectClipNames(); });
  return clipNames;
}

}  // namespace pelm
