// Mask files: the input is written as a mask file that a fixed definition
// names as its level-of-detail masks; the controller is played at every
// level with full and partial updates and every query is made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// A definition of `bones` chained bones whose masks are "" (all bones), the
// fuzzed file, the fuzzed file again under a sub-directory name and a missing
// file. Its graph blends two clips by a parameter through a feathered blend
// and a filter, so masked-out bones flow through every pose path.
std::string MaskDefinition(int bones) {
  std::string skel = "\"SKELETON\": {\"SKEL_Bones\": [";
  for (int i = 0; i < bones; ++i) {
    skel += (i ? "," : "");
    skel += "{\"BONE_ID\": " + std::to_string(i) +
            ", \"BONE_Parent\": " + std::to_string(i ? i - 1 : 0) + ", \"BONE_Name\": \"b" +
            std::to_string(i) + "\", \"BONE_Matrix\": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0," +
            std::to_string(i) + ",0,1]}";
  }
  skel += "]}";
  const std::string clip = "clips/s" + std::to_string(bones) + ".json";
  return "{\"HSM_Parameters\": [{\"PARAM_Name\": \"w\", \"PARAM_Type\": \"float\", "
         "\"PARAM_Default\": 0.5}],"
         "\"HSM_States\": [{\"NODE_Name\": \"S\", \"NODE_ID\": 1, \"NODE_Builder\": "
         "\"BLENDTREE\", \"BT_Children\": ["
         "{\"NODE_Builder\": \"OUTPUT\", \"NODE_ID\": 10, \"NODE_ParentIDs\": 1, "
         "\"BASE_ParentID\": 1, \"NODE_Name\": \"out\"},"
         "{\"NODE_Builder\": \"FEATHERBLEND2\", \"NODE_ID\": 11, \"NODE_ParentIDs\": 10, "
         "\"NODE_Name\": \"fb\", \"BLEND_WeightParam\": 0, \"FEATHER_Values\": [0, 0.5, 1]},"
         "{\"NODE_Builder\": \"BLEND2\", \"NODE_ID\": 12, \"NODE_ParentIDs\": 11, "
         "\"NODE_ParentIndex\": 0, \"NODE_Name\": \"b2\", \"BLEND_WeightParam\": 0},"
         "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 13, \"NODE_ParentIDs\": 12, "
         "\"NODE_ParentIndex\": 0, \"NODE_Name\": \"a\", \"ANIM_ClipName\": \"" +
         clip +
         "\", \"NODE_Loop\": true},"
         "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 14, \"NODE_ParentIDs\": 12, "
         "\"NODE_ParentIndex\": 1, \"NODE_Name\": \"b\", \"ANIM_ClipName\": \"" +
         clip +
         "\"},"
         "{\"NODE_Builder\": \"FILTER\", \"NODE_ID\": 15, \"NODE_ParentIDs\": 11, "
         "\"NODE_ParentIndex\": 1, \"NODE_Name\": \"f\", \"FILTER_BoneMask\": [true, false]},"
         "{\"NODE_Builder\": \"ANIMATION\", \"NODE_ID\": 16, \"NODE_ParentIDs\": 15, "
         "\"NODE_Name\": \"c\", \"ANIM_ClipName\": \"" +
         clip +
         "\", \"NODE_Loop\": true}]}],"
         "\"HSM_Transitions\": [], " +
         skel +
         ", \"LOD_MaskFiles\": [\"\", \"m.json\", \"sub/m.json\", \"missing.json\"],"
         "\"ANCHOR\": {\"ANCHOR_Offset\": [0, 1, 0], \"ANCHOR_Bone\": " +
         std::to_string(bones - 1) + "}}";
}

void Play(const std::string& text) {
  pelm::AnimCtrlManager mgr;
  mgr.SetClientRootPath(fuzzutil::Root());
  const std::string key = mgr.LoadAnimDefFromBuffer(text.data(), text.size(), "mask");
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  if (ctrl == nullptr) __builtin_trap();  // the fixed definition always loads
  ctrl->Start();
  for (int level = -1; level <= ctrl->GetMaxLOD() + 1; ++level) {
    ctrl->SetLOD(level);
    for (int f = 0; f < 3; ++f) {
      ctrl->Update(40.0f, f != 1);
      std::vector<pelm::BoneData> pose(static_cast<size_t>(ctrl->GetBoneCount()));
      if (ctrl->GetFinalPose(pose.data())) fuzzutil::TouchPose(pose);
    }
    fuzzutil::QueryAll(ctrl);
  }
  pelm::HSMManager::DestroyMachine(ctrl);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzutil::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzzutil::Root();
  if (!fuzzutil::WriteFile(root + "m.json", data, size)) return 0;
  if (!fuzzutil::WriteFile(root + "sub/m.json", data, size)) return 0;
  static const std::string kSmall = MaskDefinition(3);
  static const std::string kLarge = MaskDefinition(16);
  Play(kSmall);
  Play(kLarge);
  return 0;
}
