// Base library stand-in: key names, builder names, logging, allocators and
// the per-thread diagnostics sink of the loaders.
#include "host/base_lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace DOLPBaseLib {
namespace {

// GetJsonName scans these rows from the top and stops at the first id that matches, so a second
// row with the same id would never be reached.
struct KeyName {
  int id;
  const char* name;
};

// The document key of every identifier the library reads.
constexpr KeyName kKeyNames[] = {
    {JSON_NAME, "NODE_Name"},
    {JSON_ID, "NODE_ID"},
    {JSON_PARENT_IDS, "NODE_ParentIDs"},
    {JSON_BUILDER, "NODE_Builder"},
    {JSON_LOOP_COUNT, "ANIM_LoopCount"},
    {JSON_COND_KIND, "COND_Kind"},
    {JSON_COND_PARAM_TYPE, "COND_ParamType"},
    {JSON_COND_PARAM_INDEX, "COND_ParamIndex"},
    {JSON_COND_THRESHOLD, "COND_Threshold"},
    {JSON_COND_OP, "COND_Op"},
    {JSON_COND_VALUE, "COND_Value"},
    {JSON_TRANS_DURATION, "TRANS_Duration"},
    {JSON_TRANS_CONDITIONS, "TRANS_Conditions"},
    {JSON_TRANS_SOURCE, "TRANS_Source"},
    {JSON_TRANS_TARGET, "TRANS_Target"},
    {JSON_TRANS_PRIORITY, "TRANS_Priority"},
    {JSON_TRANS_START_MODE, "TRANS_StartMode"},
    {JSON_TRANS_START_OFFSET, "TRANS_StartOffset"},
    {JSON_TRANS_COMBINE, "TRANS_Combine"},
    {JSON_SKELETON, "SKELETON"},
    {JSON_LOD_MASKS, "LOD_MaskFiles"},
    {JSON_SM_INITIAL_STATE, "SM_InitialState"},
    {JSON_OWNER_ID, "NODE_OwnerID"},
    {JSON_ANCHOR, "ANCHOR"},
    {JSON_ANCHOR_OFFSET, "ANCHOR_Offset"},
    {JSON_ANCHOR_BONE, "ANCHOR_Bone"},
    {JSON_BONES, "SKEL_Bones"},
    {JSON_BONE_ID, "BONE_ID"},
    {JSON_BONE_PARENT, "BONE_Parent"},
    {JSON_BONE_NAME, "BONE_Name"},
    {JSON_BONE_MATRIX, "BONE_Matrix"},
    {JSON_FILTER_MASK, "FILTER_BoneMask"},
    {JSON_SWITCH_PARAM, "SWITCH_SelectParam"},
    {JSON_BLEND_WEIGHT_PARAM, "BLEND_WeightParam"},
    {JSON_BLEND_SYNC, "BLEND_Sync"},
    {JSON_ANIM_LABEL, "ANIM_Label"},
    {JSON_ANIM_CLIP, "ANIM_ClipName"},
    {JSON_FEATHER_VALUES, "FEATHER_Values"},
    {JSON_JOINT_POSITION_PARAM, "JOINT_PositionParam"},
    {JSON_JOINT_ROTATION_PARAM, "JOINT_RotationParam"},
    {JSON_JOINT_SPACE, "JOINT_Space"},
    {JSON_JOINT_APPLY_MODE, "JOINT_ApplyMode"},
    {JSON_JOINT_CHANNELS, "JOINT_Channels"},
    {JSON_JOINT_BONE, "JOINT_Bone"},
    {JSON_TRAJ_TRANSLATION, "TRAJ_Translation"},
    {JSON_TRAJ_ROTATION, "TRAJ_Rotation"},
    {JSON_IK_FLOAT_PARAM, "IK_FloatParam"},
    {JSON_IK_VECTOR_PARAM, "IK_VectorParam"},
    {JSON_IK_AUX, "IK_AuxValue"},
    {JSON_IK_AUX2, "IK_AuxValue2"},
    {JSON_MM_SCALE, "MM_Scale"},
    {JSON_MM_VECTOR_PARAM, "MM_VectorParam"},
    {JSON_MM_OPTION, "MM_Option"},
    {JSON_SEQ_PLAY_ORDER, "SEQ_PlayOrder"},
    {JSON_SEQ_ENTRY_PARAM, "SEQ_EntryParam"},
    {JSON_SEQ_DONE_PARAM, "SEQ_DoneParam"},
    {JSON_BLENDN_RANGE_MIN, "BLENDN_RangeMin"},
    {JSON_BLENDN_RANGE_MAX, "BLENDN_RangeMax"},
    {JSON_SINGLE_FRAME_VALUE, "SINGLEFRAME_Value"},
    {JSON_SINGLE_FRAME_MODE, "SINGLEFRAME_Mode"},
    {JSON_SPEED_PARAM, "SPEED_Param"},
    {JSON_SM_CLEAR_MESSAGES, "SM_ClearMessages"},
};

// One table serves both directions: GetBuilderIndex searches by name and GetBuilderName by index.
// The two stay inverses as long as neither column repeats a value.
struct BuilderName {
  int index;
  const char* name;
};

constexpr BuilderName kBuilderNames[] = {
    {BUILDER_BLEND2, "BLEND2"},
    {BUILDER_BLENDN, "BLENDN"},
    {BUILDER_FEATHER_BLEND2, "FEATHERBLEND2"},
    {BUILDER_LOOK_AT_IK, "LOOKATIK"},
    {BUILDER_SWITCH, "SWITCH"},
    {BUILDER_BLENDTREE, "BLENDTREE"},
    {BUILDER_OUTPUT, "OUTPUT"},
    {BUILDER_ANIMATION, "ANIMATION"},
    {BUILDER_FILTER, "FILTER"},
    {BUILDER_PASS_THROUGH, "PASSTHROUGH"},
    {BUILDER_MODIFY_JOINT_TRANSFORM, "MODIFYJOINTTRANSFORM"},
    {BUILDER_ADD_TRAJECTORY, "ADDTRAJECTORY"},
    {BUILDER_SET_EFFECTOR_IK, "SETEFFECTORIK"},
    {BUILDER_SOLVER_IK, "SOLVERIK"},
    {BUILDER_MM_NODE, "MMNODE"},
    {BUILDER_EXTRACT_JOINT_INFO, "EXTRACTJOINTINFO"},
    {BUILDER_SEQUENCER, "SEQUENCER"},
    {BUILDER_RANDOM, "RANDOM"},
    {BUILDER_SINGLE_FRAME, "SINGLEFRAME"},
    {BUILDER_MODIFY_PLAYBACK_SPEED, "MODIFYPLAYBACKSPEED"},
    {BUILDER_SIMPLE_SM, "SIMPLESM"},
};

// Starts at 0, which Log treats as silence, so nothing is printed or passed to the sink until
// SetLogLevel sets a positive level.
std::atomic<int> gLogLevel{0};
std::atomic<LogSink> gLogSink{nullptr};

}  // namespace

// An id without a row falls through to the literal at the end, so callers get a usable C string
// and never null.
const char* GetJsonName(int n) {
  for (const KeyName& k : kKeyNames) {
    if (k.id == n) return k.name;
  }
  return "";
}

// The match is exact and case-sensitive. Null and unknown names both give BUILDER_NONE, so a
// caller cannot tell the two apart.
int GetBuilderIndex(const char* name) {
  if (name == nullptr) return BUILDER_NONE;
  for (const BuilderName& b : kBuilderNames) {
    if (std::strcmp(b.name, name) == 0) return b.index;
  }
  return BUILDER_NONE;
}

// Unlike GetJsonName, an index without a row gives null, which the caller must test before using
// the result as a string.
const char* GetBuilderName(int index) {
  for (const BuilderName& b : kBuilderNames) {
    if (b.index == index) return b.name;
  }
  return nullptr;
}

void SetLogLevel(int level) { gLogLevel.store(level, std::memory_order_relaxed); }
int GetLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }
void SetLogSink(LogSink sink) { gLogSink.store(sink); }

void Log(int level, const char* message) {
  // A message passes when its level is at most the current one: at level 2, messages of level 1
  // and 2 go out and 3 is dropped. The last test keeps a level of 0 or below silent even for
  // messages whose own level is 0 or negative.
  if (message == nullptr || level > GetLogLevel() || GetLogLevel() <= 0) return;
  // Loaded once into a local, so that a SetLogSink on another thread between the test and the call
  // cannot turn the pointer null.
  LogSink sink = gLogSink.load();
  if (sink != nullptr) {
    sink(level, message);
  } else {
    std::fprintf(stderr, "[animctrl] %s\n", message);
  }
}

}  // namespace DOLPBaseLib

namespace DOLPBase {
namespace {

// Every block carries a 16-byte header holding its size so that the counting
// allocator can track live bytes; the payload stays 16-byte aligned.
constexpr size_t kHeader = 16;

class HeapAlloc final : public IHSMAlloc {
 public:
  // malloc(0) may return null, which AllocNoted would record as a failure, so an empty request
  // asks for one byte instead.
  void* Alloc(size_t size) override { return std::malloc(size == 0 ? 1 : size); }
  void Free(void* p) override { std::free(p); }
};

// Kept per thread: the sink that receives reports and the path segments of the DiagPath objects
// now alive. Segments are pushed only while a sink is set, so a thread without one does no string
// work.
struct DiagState {
  IDiagnostics* sink = nullptr;
  std::vector<std::string> path;
};

DiagState& ThreadDiag() {
  thread_local DiagState state;
  return state;
}

}  // namespace

IHSMAlloc::~IHSMAlloc() = default;

namespace {
// Sticky for the thread: AllocNoted and NoteAllocFailure raise it, and it stays raised through
// later successes until TakeAllocFailure reads it.
bool& AllocFailureFlag() {
  thread_local bool failed = false;
  return failed;
}
}  // namespace

namespace {
// Head of a linked list through outer_, innermost scope first. It returns a reference to the
// pointer so that scopes can replace the head.
AllocScope*& InnermostScope() {
  thread_local AllocScope* scope = nullptr;
  return scope;
}
}  // namespace

AllocScope::AllocScope(IHSMAlloc* from, IHSMAlloc* to)
    : from_(from), to_(to), outer_(InnermostScope()) {
  InnermostScope() = this;
}

// Puts back the head saved at construction, so scopes must end in reverse order of creation and on
// the thread that created them.
AllocScope::~AllocScope() { InnermostScope() = outer_; }

// The innermost scope whose from_ matches wins, and its to_ is returned without a further look-up.
// With an outer scope B to C and an inner one A to B, a request for A gives B, not C.
IHSMAlloc* RoutedAlloc(IHSMAlloc* alloc) {
  for (AllocScope* s = InnermostScope(); s != nullptr; s = s->outer_) {
    if (s->from_ == alloc) return s->to_;
  }
  return alloc;
}

// The allocator is looked up again at the time of the free, so the routing in force must lead to
// the same allocator as when the block was obtained.
void FreeRouted(IHSMAlloc* alloc, void* p) {
  if (p == nullptr) return;
  IHSMAlloc* a = RoutedAlloc(alloc);
  if (a != nullptr) a->Free(p);
}

// A null allocator, whether passed in or reached by routing, counts as a failed allocation and
// raises the thread's flag too.
void* AllocNoted(IHSMAlloc* alloc, size_t size) {
  alloc = RoutedAlloc(alloc);
  void* p = alloc != nullptr ? alloc->Alloc(size) : nullptr;
  if (p == nullptr) AllocFailureFlag() = true;
  return p;
}

void NoteAllocFailure() { AllocFailureFlag() = true; }

// Reading also clears, so each failure is reported to one caller, and several failures since the
// last call collapse into a single true.
bool TakeAllocFailure() {
  const bool failed = AllocFailureFlag();
  AllocFailureFlag() = false;
  return failed;
}

IHSMAlloc* GetDefaultAlloc() {
  static HeapAlloc* heap = new HeapAlloc();  // never destroyed: used until exit
  return heap;
}

CountingAlloc::CountingAlloc() = default;
CountingAlloc::~CountingAlloc() = default;

// The count restarts here, and k is 1-based: after FailAt(3) two calls go through, the third
// returns null and the fourth goes through again. With k = 0 no call is made to fail.
void CountingAlloc::FailAt(uint64_t k) {
  failAt_ = k;
  attempts_ = 0;
}

void* CountingAlloc::Alloc(size_t size) {
  ++attempts_;
  if (failAt_ != 0 && attempts_ == failAt_) return nullptr;
  // Without this test size + kHeader could wrap to a small number and malloc would return a block
  // far too short.
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  // The size is stored at the start of the header, where Free finds it again. For 100 bytes, 116
  // are requested and the caller gets base + 16; liveBytes_ grows by 100, as the header is not
  // counted.
  std::memcpy(base, &size, sizeof(size));
  ++allocs_;
  liveBytes_ += size;
  return base + kHeader;
}

void CountingAlloc::Free(void* p) {
  if (p == nullptr) return;
  // Steps back over the header, so p must be a pointer that Alloc of this class returned.
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  size_t size = 0;
  std::memcpy(&size, base, sizeof(size));
  ++frees_;
  liveBytes_ -= size;
  std::free(base);
}

IDiagnostics::~IDiagnostics() = default;

// The old sink is returned so that the caller can restore it. The path is emptied as well, and
// restoring the old sink does not bring its segments back.
IDiagnostics* SetThreadDiagnostics(IDiagnostics* sink) {
  DiagState& d = ThreadDiag();
  IDiagnostics* old = d.sink;
  d.sink = sink;
  d.path.clear();
  return old;
}

IDiagnostics* GetThreadDiagnostics() { return ThreadDiag().sink; }

// Joins the live segments and the optional key with slashes: segments "a" and "2" with key "k"
// report "/a/2/k". With neither segments nor key the path is "/". The strings handed to Report are
// locals, so a sink must copy what it keeps.
void Diag(const char* key, const std::string& message) {
  DiagState& d = ThreadDiag();
  if (d.sink == nullptr) return;
  std::string path;
  for (const std::string& seg : d.path) {
    path += '/';
    path += seg;
  }
  if (key != nullptr) {
    path += '/';
    path += key;
  }
  if (path.empty()) path = "/";
  d.sink->Report(path.c_str(), message.c_str());
}

DiagPath::DiagPath(const char* key) {
  DiagState& d = ThreadDiag();
  if (d.sink == nullptr) return;
  d.path.emplace_back(key != nullptr ? key : "");
  // Remembers that this object added a segment, so the destructor does not pop another's if the
  // sink was set after construction.
  pushed_ = true;
}

DiagPath::DiagPath(size_t index) {
  DiagState& d = ThreadDiag();
  if (d.sink == nullptr) return;
  d.path.emplace_back(std::to_string(index));
  pushed_ = true;
}

DiagPath::~DiagPath() {
  if (!pushed_) return;
  DiagState& d = ThreadDiag();
  // SetThreadDiagnostics may have emptied the path while this object was alive, and pop_back on an
  // empty vector is undefined.
  if (!d.path.empty()) d.path.pop_back();
}

}  // namespace DOLPBase
