// Loading definitions, the registry and its keys, the exported entry points,
// and definitions built from malformed documents.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "anim/anim_ctrl_manager.h"
#include "host/json.h"
#include "support/sm_util.h"
#include "support/test_util.h"

using pelm::AnimCtrl;
using pelm::AnimCtrlDef;
using pelm::AnimCtrlManager;

namespace {

// One graph state with ID 1 on a four-bone skeleton. The tests that load this text expect
// GetBoneCount() to be 4, so the last argument and those checks change together.
const std::string kOneState = testutil::Definition(
    "[]", "[" + testutil::GraphState(1, "Idle", testutil::Output(10, 1)) + "]", "[]", 4);

// Exposes the protected document loader.
class TestManager : public AnimCtrlManager {
 public:
  using AnimCtrlManager::AnimCtrlManager;
  using AnimCtrlManager::LoadAnimDefFromDoc;
  // Writes the protected counter directly, so a test can reach the end of the int32_t range
  // without two billion loads.
  void SetCounter(int32_t v) { nameCounter_ = v; }
};

// An unnamed load takes the counter's present value as its suffix and then advances it. From
// INT32_MAX the first key ends in 2147483647 and the next in -2147483648. Signed overflow is
// undefined in C++, so the step between the two has to be made without a plain signed increment.
TEST(ManagerRegistry, NameCounterWrapsWithoutOverflow) {
  TestManager mgr;
  mgr.SetCounter(INT32_MAX);
  const std::string doc = "{}";
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(doc.data(), doc.size(), nullptr), "AnimationDef2147483647");
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(doc.data(), doc.size(), nullptr), "AnimationDef-2147483648");
}

// Registering a name twice is not an error: the second load returns the same key, but the lookup
// still gives the first definition. The bone counts 3 and 7 tell the two apart.
TEST(ManagerRegistry, SameNameKeepsFirstDefinitionAndFreesSecond) {
  DOLPBase::CountingAlloc alloc;
  {
    // The inner scope destroys the manager before the last check, so the final count of zero
    // covers the registered definition as well as the discarded one. The allocator is declared
    // outside because the manager uses it until its destructor ends.
    AnimCtrlManager mgr(&alloc);
    const std::string a = testutil::Definition("[]", "[]", "[]", 3);
    const std::string b = testutil::Definition("[]", "[]", "[]", 7);
    EXPECT_EQ(mgr.LoadAnimDefFromBuffer(a.data(), a.size(), "hero"), "hero");
    // Taken once the first definition is registered, so the comparison after the second load shows
    // only what that load left behind.
    const uint64_t liveAfterFirst = alloc.LiveBlocks();
    EXPECT_EQ(mgr.LoadAnimDefFromBuffer(b.data(), b.size(), "hero"), "hero");
    EXPECT_EQ(alloc.LiveBlocks(), liveAfterFirst) << "the discarded definition must be freed";
    ASSERT_NE(mgr.FindAnimDef("hero"), nullptr);
    EXPECT_EQ(mgr.FindAnimDef("hero")->GetBoneCount(), 3u);
    EXPECT_EQ(mgr.GetDefCount(), 1u);
  }
  EXPECT_EQ(alloc.LiveBlocks(), 0u);
}

TEST(ManagerRegistry, UnnamedKeysCountAndFailedParsesUseNoNumber) {
  AnimCtrlManager mgr;
  const std::string doc = "{}";
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(doc.data(), doc.size(), nullptr), "AnimationDef0");
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(doc.data(), doc.size(), nullptr), "AnimationDef1");
  // Cut off after the colon, so parsing fails and the key is empty. The next good load gets suffix
  // 2, not 3, which shows that a number is consumed only when a definition is registered.
  const std::string bad = "{\"a\": ";
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(bad.data(), bad.size(), nullptr), "");
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(doc.data(), doc.size(), nullptr), "AnimationDef2");
}

// A null buffer of length zero counts as an empty document, not as a failure, and still takes the
// given name.
TEST(ManagerRegistry, NullBufferRegistersEmptyDefinition) {
  AnimCtrlManager mgr;
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(nullptr, 0, "empty"), "empty");
  AnimCtrlDef* def = mgr.FindAnimDef("empty");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->GetBoneCount(), 0u);
  // A definition that merely lacks LOD_MaskFiles gets one default mask, as the "absent" case of
  // MaskFilesAndDefaults shows. Finding none here tells the two paths apart.
  EXPECT_TRUE(def->lodMasks.empty()) << "reading stopped before the mask names";
  EXPECT_EQ(mgr.LoadAnimDefFromFile("x", 1, "y"), -1);
}

// Passing null must act as if the default heap had been named. The load afterwards shows that the
// manager works with it.
TEST(ManagerRegistry, NullAllocatorUsesDefaultHeap) {
  AnimCtrlManager mgr(nullptr);
  EXPECT_EQ(mgr.GetAlloc(), DOLPBase::GetDefaultAlloc());
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(kOneState.data(), kOneState.size(), "k"), "k");
}

TEST(ManagerRegistry, FailedAllocationGivesEmptyKey) {
  DOLPBase::CountingAlloc alloc;
  // The failure is armed before the manager is built. The document is handed over already parsed,
  // so no text parsing takes part; the load must report the failure as an empty key and leave the
  // registry with no entry.
  alloc.FailAt(1);
  TestManager mgr(&alloc);
  rapidjson::Document doc;
  doc.SetObject();
  EXPECT_EQ(mgr.LoadAnimDefFromDoc(doc, "x"), "");
  EXPECT_EQ(mgr.GetDefCount(), 0u);
}

// Comparing the pointers, not the contents, shows that controllers made from one key refer to a
// single definition instead of each holding a copy.
TEST(ManagerRegistry, ControllersFromKeyShareTheDefinition) {
  testutil::Rig rig(kOneState);
  AnimCtrl* a = rig.Make();
  AnimCtrl* b = rig.Make();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GetDef(), b->GetDef());
  EXPECT_EQ(a->GetBoneCount(), 4);
}

TEST(Exports, CreateFromBufferBindsAndValidatesArguments) {
  std::string text = kOneState;
  // A pointer value that is never dereferenced while it is still the marker. Were `out` to start
  // as nullptr, a failed call that cleared it would look the same as one that left it alone.
  AnimCtrl* sentinel = reinterpret_cast<AnimCtrl*>(0x1);
  AnimCtrl* out = sentinel;
  const int len = static_cast<int>(text.size());
  // Each of these six calls spoils one argument: zero length, null text, null key, null second
  // string, negative length, null output pointer. All must return 0, and the check after them
  // shows that the caller's pointer was not written.
  EXPECT_EQ(CreateAnimCtrlFromBuffer("k", "", &text[0], 0, &out), 0);
  EXPECT_EQ(CreateAnimCtrlFromBuffer("k", "", nullptr, len, &out), 0);
  EXPECT_EQ(CreateAnimCtrlFromBuffer(nullptr, "", &text[0], len, &out), 0);
  EXPECT_EQ(CreateAnimCtrlFromBuffer("k", nullptr, &text[0], len, &out), 0);
  EXPECT_EQ(CreateAnimCtrlFromBuffer("k", "", &text[0], -5, &out), 0);
  EXPECT_EQ(CreateAnimCtrlFromBuffer("k", "", &text[0], len, nullptr), 0);
  EXPECT_EQ(out, sentinel);

  // Here the arguments are fine but the text does not parse, so any result up to 0 is accepted.
  // The key is used nowhere else in this test, because a key already registered would find its
  // earlier definition.
  std::string bad = "not json";
  EXPECT_LE(CreateAnimCtrlFromBuffer("exports_bad_key", "", &bad[0], static_cast<int>(bad.size()),
                                     &out),
            0);
  EXPECT_EQ(out, sentinel);

  // This has to be ASSERT: after a failure `out` would still hold the marker, and the next lines
  // call through it.
  ASSERT_GT(CreateAnimCtrlFromBuffer("exports_key", "", &text[0], len, &out), 0);
  ASSERT_NE(out, sentinel);
  EXPECT_EQ(out->GetBoneCount(), 4);
  // A second controller of the same key finds the registered definition.
  AnimCtrl* second = nullptr;
  ASSERT_GT(CreateAnimCtrlFromBuffer("exports_key", "", &text[0], len, &second), 0);
  EXPECT_EQ(second->GetDef(), out->GetDef());
  out->Start();
  out->Update(16.0f, true);
  // Both controllers are destroyed separately although they share a definition. Destroying null
  // also reports success.
  EXPECT_TRUE(DestroyAnimCtrl(out));
  EXPECT_TRUE(DestroyAnimCtrl(second));
  EXPECT_TRUE(DestroyAnimCtrl(nullptr));
}

// A controller made without a definition must answer queries with defaults instead of failing:
// level 0, a transform at the origin with no rotation, and no pose.
TEST(Exports, FreshControllerDefaults) {
  AnimCtrl* c = CreateAnimCtrl();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetLOD(), 0);
  // Filled with nines so that the zero and the one checked below can only have been written by
  // GetWorldTransform.
  pelm::KVec3 p{9, 9, 9};
  pelm::KQuaternion q{9, 9, 9, 9};
  ASSERT_TRUE(c->GetWorldTransform(&p, &q));
  EXPECT_EQ(p.x, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(c->GetDefaultHeading().x, 1.0f);
  EXPECT_EQ(c->GetFinalPoseBuffer(), nullptr);
  EXPECT_EQ(c->Cleanup(), 1);
  EXPECT_EQ(c->PreloadClip("whatever"), -2);
  pelm::BoneData pose[1];
  EXPECT_FALSE(c->GetFinalPose(pose));
  EXPECT_TRUE(DestroyAnimCtrl(c));
}

// ---- Skeleton, masks, anchor

std::string Bone(int id, int parent, const std::string& name, const std::string& matrix) {
  // The name and matrix are pasted in as they are. The name must need no JSON escaping, and the
  // matrix is raw JSON text, which lets callers pass one with 15 elements or with a string in it.
  return "{\"BONE_ID\": " + std::to_string(id) + ", \"BONE_Parent\": " + std::to_string(parent) +
         ", \"BONE_Name\": \"" + name + "\", \"BONE_Matrix\": " + matrix + "}";
}

const char* kIdentity = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]";

TEST(DefinitionSkeleton, BonesMatricesNamesAndDuplicates) {
  // These lengths sit on either side of the limit: 254 characters are kept whole, while 255 are
  // stored as an empty name and not cut short.
  const std::string longName(255, 'x');
  const std::string keptName(254, 'y');
  const std::string doc =
      "{\"HSM_States\": [], \"SKELETON\": {\"SKEL_Bones\": [" +
      Bone(0, 0, "root", "[2,0,0,5, 0,3,0,6, 0,0,0.01,7, 1,2,3,1]") + "," +
      Bone(1, 0, keptName, kIdentity) + "," + Bone(2, 1, longName, kIdentity) + "," +
      Bone(3, 2, "short", "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]") + "," +
      Bone(4, 2, "bad", "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,\"x\"]") + "," +
      Bone(5, 0, "first", kIdentity) + "," + Bone(5, 1, "second", kIdentity) + "," +
      "{\"BONE_ID\": 6, \"BONE_Parent\": 0, \"BONE_Name\": 7, \"BONE_Matrix\": " + kIdentity +
      "}, 42, {\"BONE_ID\": 1e30, \"BONE_Parent\": 0, \"BONE_Name\": \"huge\", \"BONE_Matrix\": " +
      kIdentity + "}]}}";
  testutil::Rig rig(doc);
  AnimCtrlDef* def = rig.def();
  ASSERT_NE(def, nullptr);
  // The count is the largest usable ID plus one, here 6 + 1 = 7, and not the number of bones kept.
  // Bone 6 is dropped for its name, yet its ID still counts; the ID 1e30 fits no int and does not.
  EXPECT_EQ(def->GetBoneCount(), 7u);
  EXPECT_EQ(def->boneMap.count(3), 0u) << "15-element matrix";
  EXPECT_EQ(def->boneMap.count(4), 0u) << "string in matrix";
  EXPECT_EQ(def->boneMap.count(6), 0u) << "name of the wrong type";
  ASSERT_EQ(def->boneMap.count(0), 1u);
  const auto* b0 = def->boneMap.at(0);
  // The input diagonal was 2, 3, 0.01. The first two come back as 1, while the tiny third is left
  // as it was. The offsets 5, 6, 7 in the last column and the whole last row pass through
  // unchanged.
  const float expected[4][4] = {{1, 0, 0, 5}, {0, 1, 0, 6}, {0, 0, 0.01f, 7}, {1, 2, 3, 1}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(b0->matrix[r][c], expected[r][c]) << r << "," << c;
  EXPECT_EQ(std::string(def->boneMap.at(1)->name), keptName);
  EXPECT_EQ(std::string(def->boneMap.at(2)->name), "") << "255 bytes are stored empty";
  // Bone 5 appears twice in the document. The later entry wins for both name and parent, the
  // opposite of the registry, where the first definition of a name stays.
  EXPECT_EQ(std::string(def->boneMap.at(5)->name), "second");
  EXPECT_EQ(def->boneMap.at(5)->parent, 1);
  AnimCtrl* c = rig.Make();
  EXPECT_STREQ(c->GetBoneName(5), "second");
  EXPECT_EQ(c->GetBoneName(99), nullptr);
  EXPECT_EQ(c->GetParentBoneIndex(99), -1);
  EXPECT_EQ(c->GetParentBoneIndex(2), 1);
  EXPECT_EQ(c->GetBoneInfo(99), nullptr);
}

struct MaskCase {
  const char* name;
  std::string masks;      // the LOD_MaskFiles member text, or "" for absent
  size_t expectedMasks;
  // Only the masks listed here have their size checked, so this needs as many entries as
  // expectedMasks for full coverage.
  std::vector<size_t> expectedSizes;  // per mask
};

TEST(DefinitionMasks, MaskFilesAndDefaults) {
  testutil::TempDir dir;
  dir.Write("m3.json", "{\"maskData\": [true, false, true]}");
  dir.Write("nodata.json", "{\"other\": 1}");
  dir.Write("broken.json", "{\"maskData\": [tru");
  dir.Write("sub/ok.json", "{\"maskData\": [true, 1, \"true\", false]}");
  // With five bones, size 5 marks a default mask and 3 or 4 one read from a file. A missing,
  // broken or refused file still fills its slot with a default, so later levels keep their index.
  // A readable file without maskData gives an empty mask. An entry that is not a string ends the
  // list: ["m3.json", 5, "m3.json"] leaves one mask.
  const MaskCase cases[] = {
      {"absent", "", 1, {5}},
      {"empty array", "[]", 0, {}},
      {"empty name then file", "[\"\", \"m3.json\"]", 2, {5, 3}},
      {"missing file", "[\"nope.json\"]", 1, {5}},
      {"no maskData", "[\"nodata.json\"]", 1, {0}},
      {"invalid json", "[\"broken.json\"]", 1, {5}},
      {"non-string ends list", "[\"m3.json\", 5, \"m3.json\"]", 1, {3}},
      {"not an array", "\"m3.json\"", 0, {}},
      {"dot-dot refused", "[\"../m3.json\"]", 1, {5}},
      {"subdirectory", "[\"sub/ok.json\"]", 1, {4}},
  };
  for (const MaskCase& mc : cases) {
    SCOPED_TRACE(mc.name);
    const std::string extra = mc.masks.empty() ? "" : "\"LOD_MaskFiles\": " + mc.masks;
    testutil::Rig rig(testutil::Definition("[]", "[]", "[]", 5, extra), dir.path());
    AnimCtrlDef* def = rig.def();
    ASSERT_NE(def, nullptr);
    // ASSERT, because the loop below indexes lodMasks by the expected count.
    ASSERT_EQ(def->lodMasks.size(), mc.expectedMasks);
    for (size_t i = 0; i < mc.expectedSizes.size(); ++i) {
      EXPECT_EQ(def->lodMasks[i].size(), mc.expectedSizes[i]) << "mask " << i;
    }
  }
  testutil::Rig rig(testutil::Definition("[]", "[]", "[]", 5, "\"LOD_MaskFiles\": [\"\", \"m3.json\", \"sub/ok.json\"]"),
                    dir.path());
  const auto& m = rig.def()->lodMasks;
  EXPECT_EQ(m[1], (std::vector<bool>{true, false, true}));
  EXPECT_EQ(m[2], (std::vector<bool>{true, false, false, false})) << "only the literal true counts";
  AnimCtrl* c = rig.Make();
  EXPECT_EQ(c->GetMaxLOD(), 2);
  // Three masks make 2 the highest level. Levels outside 0 to 2 end at that highest level, and
  // this includes negative ones: 3 gives 2 and -1 also gives 2, not 0.
  const int levels[] = {2, 3, -1, 0, 1};
  const int expect[] = {2, 2, 2, 0, 1};
  for (int i = 0; i < 5; ++i) {
    c->SetLOD(levels[i]);
    EXPECT_EQ(c->GetLOD(), expect[i]) << levels[i];
  }
}

// The root path is a plain string prefix: a root ending in "prefix_" joined to "m.json" opens
// prefix_m.json. A caller who means a directory must therefore end the root with a slash.
TEST(DefinitionMasks, RootPathJoinsWithoutSeparator) {
  testutil::TempDir dir;
  dir.Write("prefix_m.json", "{\"maskData\": [false]}");
  testutil::Rig rig(testutil::Definition("[]", "[]", "[]", 2, "\"LOD_MaskFiles\": [\"m.json\"]"),
                    dir.path() + "prefix_");
  ASSERT_EQ(rig.def()->lodMasks.size(), 1u);
  // The mask keeps the length of its file, one entry, and is not padded to the two bones of the
  // skeleton.
  EXPECT_EQ(rig.def()->lodMasks[0], std::vector<bool>{false});
}

TEST(DefinitionAnchor, OffsetAndBone) {
  struct Case {
    const char* anchor;
    float x;
    // Offset and bone are read independently. An offset with two numbers, a string, or 1e39, which
    // exceeds the float range, leaves x at 0, yet bone 4 beside the short offset is still taken. A
    // bone given as a string leaves -1.
    int bone;
  } cases[] = {
      {"{\"ANCHOR_Offset\": [1, 2, 3], \"ANCHOR_Bone\": 2}", 1, 2},
      {"{\"ANCHOR_Offset\": [1, 2], \"ANCHOR_Bone\": 4}", 0, 4},
      {"{\"ANCHOR_Offset\": [1, 2, \"x\"], \"ANCHOR_Bone\": 1}", 0, 1},
      {"{\"ANCHOR_Offset\": [1e39, 2, 3]}", 0, -1},
      {"{\"ANCHOR_Bone\": \"2\"}", 0, -1},
      {"7", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    testutil::Rig rig(testutil::Definition("[]", "[]", "[]", 5, std::string("\"ANCHOR\": ") + c.anchor));
    EXPECT_EQ(rig.def()->anchorOffset.x, c.x);
    EXPECT_EQ(rig.def()->anchorBone, c.bone);
  }
}

// ---- Malformed input never crashes, asserts or hangs.

TEST(ManagerBadInput, TableOfMalformedDocuments) {
  // Each document either fails to parse (nothing registered) or loads with
  // the broken parts skipped, each skip reported at its JSON location. A
  // definition that loads always gives a controller that can be started and
  // updated; without a node that makes a pose it has no final pose.
  struct Row {
    std::string doc;
    bool loads;
    // Compared only for rows that load; the loop moves on before this check when the key is empty.
    int bones;
    // A required minimum: diagnostics at other locations do not fail the row.
    std::vector<std::string> reported;  // JSON locations named by diagnostics
  };
  // The loop below picks out rows 8 and 9 by index, so a row inserted before them shifts those
  // numbers. New rows are best added at the end.
  const std::vector<Row> rows = {
      {"", true, 0, {"/"}},  // no buffer: an empty document
      {"{", false, 0, {"/"}},
      {"[1,2", false, 0, {"/"}},
      {"\"just a string\"", true, 0, {"/"}},
      {"{\"HSM_States\": 5}", true, 0, {"/HSM_States", "/SKELETON"}},
      {"{\"HSM_States\": [1, \"x\", null, {}]}",
       true,
       0,
       {"/HSM_States/0", "/HSM_States/1", "/HSM_States/2", "/HSM_States/3/NODE_Builder"}},
      {"{\"HSM_States\": [{\"NODE_Builder\": \"BLENDTREE\", \"NODE_ID\": -4}]}",
       true,
       0,
       {"/HSM_States/0/NODE_ID"}},
      {"{\"HSM_States\": [{\"NODE_Builder\": 27, \"NODE_ID\": 1}]}",
       true,
       0,
       {"/HSM_States/0/NODE_Builder"}},
      {"{\"HSM_States\": [{\"NODE_Builder\": \"BLENDTREE\", \"NODE_ID\": 1, \"BT_Children\": 3}]}",
       true,
       0,
       {"/HSM_States/0/BT_Children", "/HSM_States/0"}},
      {"{\"HSM_States\": [{\"NODE_Builder\": \"BLENDTREE\", \"NODE_ID\": 1, \"BT_Children\": [1, "
       "[], "
       "{\"NODE_Builder\": \"NOPE\"}, {\"NODE_Builder\": \"OUTPUT\", \"NODE_ID\": 1e40}]}]}",
       true,
       0,
       {"/HSM_States/0/BT_Children/0", "/HSM_States/0/BT_Children/1",
        "/HSM_States/0/BT_Children/2/NODE_Builder", "/HSM_States/0/BT_Children/3/NODE_ID"}},
      {"{\"SKELETON\": []}", true, 0, {"/SKELETON"}},
      {"{\"SKELETON\": {\"SKEL_Bones\": {}}}", true, 0, {"/SKELETON/SKEL_Bones"}},
      {"{\"SKELETON\": {\"SKEL_Bones\": [{\"BONE_ID\": 99999999999}]}, \"LOD_MaskFiles\": [1]}",
       true,
       0,
       {"/SKELETON/SKEL_Bones/0/BONE_ID", "/LOD_MaskFiles"}},
      // The largest bone ID sizes the skeleton; a bone naming itself as its
      // parent is kept.
      {"{\"SKELETON\": {\"SKEL_Bones\": [{\"BONE_ID\": 4095, \"BONE_Parent\": 4095, \"BONE_Name\": "
       "\"last\", \"BONE_Matrix\": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}]}}",
       true,
       4096,
       {"/HSM_States"}},
      {"{\"HSM_Parameters\": [1, {\"PARAM_Name\": 5}, {\"PARAM_Type\": \"vec9\"}, "
       "{\"PARAM_Type\": \"vec3\", \"PARAM_Default\": [1, \"a\"]}]}",
       true,
       0,
       {"/HSM_Parameters/0", "/HSM_Parameters/1/PARAM_Name", "/HSM_Parameters/2/PARAM_Type",
        "/HSM_Parameters/3/PARAM_Default"}},
      {"{\"HSM_Transitions\": [{}, 1, {\"TRANS_Source\": 1, \"TRANS_Target\": 2, "
       "\"TRANS_Conditions\": [1, {\"COND_ParamType\": 9}]}]}",
       true,
       0,
       {"/HSM_Transitions/0", "/HSM_Transitions/1", "/HSM_Transitions/2",
        "/HSM_Transitions/2/TRANS_Conditions/1"}},
      {"{\"HSM_InitialState\": \"one\", \"LOD_MaskFiles\": {}, \"ANCHOR\": []}",
       true,
       0,
       {"/HSM_States"}},
      {"{\"a\": 1e999999}", false, 0, {"/"}},
      {"{\"a\": -1e400, \"b\": 123456789012345678901234567890}", false, 0, {"/"}},
      {"  {}  ", true, 0, {"/HSM_States", "/SKELETON"}},
      {"{} trailing", false, 0, {"/"}},
      {"{\"k\": \"\\u0000x\"}", true, 0, {"/HSM_States"}},
      {std::string(100000, '[') + std::string(100000, ']'), false, 0, {"/"}},
      {"{\"x\": " + std::string(300, '[') + std::string(300, ']') + "}", false, 0, {"/"}},
      {"{\"LOD_MaskFiles\": [\"" + std::string(256, 'n') + "\"]}", true, 0, {"/SKELETON"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.doc.substr(0, 80));
    // A new manager for each row, since every row loads under the key "bad" and a shared registry
    // would keep returning the first definition. The collector is also new and is created before
    // the load, so that it receives this row's diagnostics only.
    AnimCtrlManager mgr;
    smutil::DiagCollector diag;
    // Copy into an exactly-sized buffer with no NUL after it.
    std::vector<char> buf(row.doc.begin(), row.doc.end());
    const std::string key = mgr.LoadAnimDefFromBuffer(buf.data(), buf.size(), "bad");
    for (const std::string& where : row.reported) {
      // The ": " closes the location, so a report at /HSM_States/0 does not satisfy a row that
      // expects /HSM_States.
      EXPECT_TRUE(diag.Mentions(where + ": ")) << "nothing reported at " << where;
    }
    EXPECT_EQ(key, row.loads ? "bad" : "");
    if (key.empty()) continue;
    pelm::HSM* m = mgr.CreateMachine(key);
    // CreateMachine returns the base type. The cast gives null both for a null machine and for one
    // of another type, so the single ASSERT covers the two.
    auto* c = dynamic_cast<AnimCtrl*>(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetBoneCount(), row.bones);
    c->Start();
    for (int f = 0; f < 3; ++f) c->Update(16.0f, true);
    // Only the two documents with an (empty) graph state enter a state.
    EXPECT_EQ(c->GetCurrentGraphState() != nullptr, i == 8 || i == 9);
    // The extra element gives the many rows with no bones a real buffer to pass, since data() of
    // an empty vector may be null.
    std::vector<pelm::BoneData> pose = testutil::Poisoned(static_cast<size_t>(row.bones) + 1);
    EXPECT_FALSE(c->GetFinalPose(pose.data()));
    // Destroyed inside the loop body, while the manager that holds its definition is still alive.
    pelm::HSMManager::DestroyMachine(m);
  }
}

TEST(ManagerBadInput, DeepNestingAndTruncationAreParseErrors) {
  AnimCtrlManager mgr;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(deep.data(), deep.size(), "deep"), "");
  // 200 nested arrays load, while the 300 inside an object in the table above do not, so the
  // accepted depth ends between the two.
  const std::string within = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(within.data(), within.size(), "ok"), "ok");
  // The length is honoured: a valid document followed by garbage past the length.
  const std::string padded = std::string("{}") + "garbage";
  // With length 2 only "{}" is read and the load succeeds. With the full nine characters the
  // trailing text makes the same buffer a parse error.
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(padded.data(), 2, "short"), "short");
  EXPECT_EQ(mgr.LoadAnimDefFromBuffer(padded.data(), padded.size(), "long"), "");
}

}  // namespace
