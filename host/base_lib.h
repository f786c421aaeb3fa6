// Base library interface: JSON key names, node-type builder indices, the
// allocator interface, logging and loader diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "host/export.h"

namespace DOLPBaseLib {

// Identifiers of the document keys. GetJsonName(n) gives the key string.
enum __JSONTYPES__ : int {
  JSON_NAME = 0,
  JSON_ID = 1,
  JSON_PARENT_IDS = 2,
  JSON_BUILDER = 5,
  JSON_LOOP_COUNT = 24,
  JSON_COND_KIND = 34,
  JSON_COND_PARAM_TYPE = 35,
  JSON_COND_PARAM_INDEX = 36,
  JSON_COND_THRESHOLD = 38,
  JSON_COND_OP = 40,
  JSON_COND_VALUE = 41,
  JSON_TRANS_DURATION = 65,
  JSON_TRANS_CONDITIONS = 67,
  JSON_TRANS_SOURCE = 74,
  JSON_TRANS_TARGET = 75,
  JSON_TRANS_PRIORITY = 80,
  JSON_TRANS_START_MODE = 82,
  JSON_TRANS_START_OFFSET = 83,
  JSON_TRANS_COMBINE = 84,
  JSON_SKELETON = 92,
  JSON_LOD_MASKS = 93,
  JSON_SM_INITIAL_STATE = 114,
  JSON_OWNER_ID = 116,
  JSON_ANCHOR = 139,
  JSON_ANCHOR_OFFSET = 140,
  JSON_ANCHOR_BONE = 141,
  JSON_BONES = 164,
  JSON_BONE_ID = 165,
  JSON_BONE_PARENT = 166,
  JSON_BONE_NAME = 167,
  JSON_BONE_MATRIX = 168,
  JSON_FILTER_MASK = 189,
  JSON_SWITCH_PARAM = 191,
  JSON_BLEND_WEIGHT_PARAM = 195,
  JSON_BLEND_SYNC = 196,
  JSON_ANIM_LABEL = 197,
  JSON_ANIM_CLIP = 198,
  JSON_FEATHER_VALUES = 199,
  JSON_JOINT_POSITION_PARAM = 200,
  JSON_JOINT_ROTATION_PARAM = 201,
  JSON_JOINT_SPACE = 202,
  JSON_JOINT_APPLY_MODE = 203,
  JSON_JOINT_CHANNELS = 204,
  JSON_JOINT_BONE = 205,
  JSON_TRAJ_TRANSLATION = 206,
  JSON_TRAJ_ROTATION = 207,
  JSON_IK_FLOAT_PARAM = 208,
  JSON_IK_VECTOR_PARAM = 209,
  JSON_IK_AUX = 210,
  JSON_IK_AUX2 = 211,
  JSON_MM_SCALE = 213,
  JSON_MM_VECTOR_PARAM = 214,
  JSON_MM_OPTION = 215,
  JSON_SEQ_PLAY_ORDER = 216,
  JSON_SEQ_ENTRY_PARAM = 217,
  JSON_SEQ_DONE_PARAM = 218,
  JSON_BLENDN_RANGE_MIN = 219,
  JSON_BLENDN_RANGE_MAX = 220,
  JSON_SINGLE_FRAME_VALUE = 221,
  JSON_SINGLE_FRAME_MODE = 222,
  JSON_SPEED_PARAM = 223,
  JSON_SM_CLEAR_MESSAGES = 224,
  JSON_TYPES_COUNT = 256
};

// Builder indices of the node types and state kinds.
enum __DOLP_BUILDERS__ : int {
  BUILDER_NONE = -1,
  BUILDER_BLEND2 = 11,
  BUILDER_BLENDN = 14,
  BUILDER_FEATHER_BLEND2 = 15,
  BUILDER_LOOK_AT_IK = 16,
  BUILDER_SWITCH = 19,
  BUILDER_BLENDTREE = 27,
  BUILDER_OUTPUT = 28,
  BUILDER_ANIMATION = 29,
  BUILDER_FILTER = 30,
  BUILDER_PASS_THROUGH = 31,
  BUILDER_MODIFY_JOINT_TRANSFORM = 32,
  BUILDER_ADD_TRAJECTORY = 33,
  BUILDER_SET_EFFECTOR_IK = 34,
  BUILDER_SOLVER_IK = 35,
  BUILDER_MM_NODE = 36,
  BUILDER_EXTRACT_JOINT_INFO = 37,
  BUILDER_SEQUENCER = 38,
  BUILDER_RANDOM = 39,
  BUILDER_SINGLE_FRAME = 40,
  BUILDER_MODIFY_PLAYBACK_SPEED = 42,
  BUILDER_SIMPLE_SM = 43
};

// The key string of a document key identifier. Never null; an identifier
// without a key gives "" (which no document member matches usefully).
PELM_FW_EXPORT const char* GetJsonName(int n);

// The builder index of a builder name ("BLENDTREE" is 27), or BUILDER_NONE.
// A null name gives BUILDER_NONE.
PELM_FW_EXPORT int GetBuilderIndex(const char* name);

// The builder name of an index, or null when no such builder exists.
PELM_FW_EXPORT const char* GetBuilderName(int index);

// Process-wide log level: 0 silences logging; 10 logs everything.
PELM_FW_EXPORT void SetLogLevel(int level);
PELM_FW_EXPORT int GetLogLevel();

// Log sink. The default sink writes to stderr; a host may install its own.
using LogSink = void (*)(int level, const char* message);
PELM_FW_EXPORT void SetLogSink(LogSink sink);
// Logs `message` when `level` is at or below the current log level.
PELM_FW_EXPORT void Log(int level, const char* message);

}  // namespace DOLPBaseLib

namespace DOLPBase {

// Allocator through which definitions, node definitions and node states get
// their memory. Alloc returns memory aligned for any object (16 bytes) or null.
class PELM_FW_EXPORT IHSMAlloc {
 public:
  virtual ~IHSMAlloc();
  virtual void* Alloc(size_t size) = 0;
  virtual void Free(void* p) = 0;
};

// The process-wide default heap allocator (never null, never destroyed).
PELM_FW_EXPORT IHSMAlloc* GetDefaultAlloc();

// Allocates `size` bytes through `alloc`. A failure (or a null allocator)
// returns null and is noted in the calling thread's allocation-failure flag,
// so that a load or a creation that skipped something for want of memory
// fails as a whole instead of passing a partial result off as success.
PELM_FW_EXPORT void* AllocNoted(IHSMAlloc* alloc, size_t size);
PELM_FW_EXPORT void NoteAllocFailure();

// Routing, for objects made through an allocator they cannot be handed (a
// definition's node states, made by its CreateState, while a controller is
// made): while a scope lives, AllocNoted, DestroyAndFree and FreeArray on
// the calling thread use `to` wherever they are given `from`. `to` must
// give back through `from` what it did not hand out itself. Scopes nest;
// the innermost one routing an allocator wins.
// The allocator that stands for `alloc` on the calling thread now.
PELM_FW_EXPORT IHSMAlloc* RoutedAlloc(IHSMAlloc* alloc);
// Gives `p` back to the allocator that stands for `alloc`. Nothing for a
// null pointer or allocator.
PELM_FW_EXPORT void FreeRouted(IHSMAlloc* alloc, void* p);

class PELM_FW_EXPORT AllocScope {
 public:
  AllocScope(IHSMAlloc* from, IHSMAlloc* to);
  ~AllocScope();
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;

 private:
  friend IHSMAlloc* RoutedAlloc(IHSMAlloc* alloc);
  IHSMAlloc* from_;
  IHSMAlloc* to_;
  AllocScope* outer_;
};
// Returns the calling thread's allocation-failure flag and clears it.
PELM_FW_EXPORT bool TakeAllocFailure();

// Ownership through an allocator. Every object a definition or a controller
// owns is made with NewNoted (or NewArrayNoted) from the allocator it was
// bound to and given back with DestroyAndFree (or FreeArray) to the same one.

// A T constructed from `args` in memory from `alloc`; null (noted as above)
// when the allocation fails.
template <class T, class... Args>
T* NewNoted(IHSMAlloc* alloc, Args&&... args) {
  void* mem = AllocNoted(alloc, sizeof(T));
  return mem != nullptr ? new (mem) T(std::forward<Args>(args)...) : nullptr;
}

// Destroys `object` (through its virtual destructor when it has one) and
// gives its memory back to `alloc`; the memory freed is the whole object's,
// also when `object` points at a base. Nothing for null; with a null
// allocator the object is only destroyed.
template <class T>
void DestroyAndFree(IHSMAlloc* alloc, T* object) {
  if (object == nullptr) return;
  void* mem = nullptr;
  if constexpr (std::is_polymorphic<T>::value) {
    mem = dynamic_cast<void*>(object);
  } else {
    mem = static_cast<void*>(object);
  }
  if constexpr (std::has_virtual_destructor<T>::value) {
    object->~T();
  } else {
    object->T::~T();  // T is the object's own type here (non-virtual by design)
  }
  FreeRouted(alloc, mem);
}

// `count` default-constructed records (at least one, so that a zero count
// still gives a distinct buffer) from `alloc`; null (noted) when the
// allocation fails. For records without a destructor of their own.
template <class T>
T* NewArrayNoted(IHSMAlloc* alloc, size_t count) {
  static_assert(std::is_trivially_destructible<T>::value, "records without a destructor");
  const size_t n = count > 0 ? count : 1;
  if (n > SIZE_MAX / sizeof(T)) {
    NoteAllocFailure();
    return nullptr;
  }
  void* mem = AllocNoted(alloc, sizeof(T) * n);
  if (mem == nullptr) return nullptr;
  T* records = static_cast<T*>(mem);
  for (size_t i = 0; i < n; ++i) new (records + i) T();
  return records;
}

// Gives an array made by NewArrayNoted back to `alloc`. Nothing for null.
template <class T>
void FreeArray(IHSMAlloc* alloc, T* records) {
  static_assert(std::is_trivially_destructible<T>::value, "records without a destructor");
  if (records != nullptr) FreeRouted(alloc, static_cast<void*>(records));
}

// A heap allocator that counts its calls and live bytes, and can be told to
// fail the k-th allocation (1-based) for fault-injection tests.
class PELM_FW_EXPORT CountingAlloc : public IHSMAlloc {
 public:
  CountingAlloc();
  ~CountingAlloc() override;
  void* Alloc(size_t size) override;
  void Free(void* p) override;

  // 0 disables failure injection; k > 0 makes the k-th Alloc from now fail.
  void FailAt(uint64_t k);
  uint64_t AllocCount() const { return allocs_; }
  // Alloc calls since the last FailAt, the failed one included.
  uint64_t AttemptCount() const { return attempts_; }
  uint64_t FreeCount() const { return frees_; }
  uint64_t LiveBlocks() const { return allocs_ - frees_; }
  size_t LiveBytes() const { return liveBytes_; }

 private:
  uint64_t allocs_ = 0;
  uint64_t frees_ = 0;
  uint64_t failAt_ = 0;
  uint64_t attempts_ = 0;
  size_t liveBytes_ = 0;
};

// Receives what loaders skip or default: a JSON location (for example
// "/HSM_States/0/BT_Children/3/ANIM_ClipName") and a message in plain words.
class PELM_FW_EXPORT IDiagnostics {
 public:
  virtual ~IDiagnostics();
  virtual void Report(const char* jsonPath, const char* message) = 0;
};

// Installs `sink` for loads running on the calling thread (null removes it).
// Returns the previous sink. Loaders call Diag() wherever they skip or default.
PELM_FW_EXPORT IDiagnostics* SetThreadDiagnostics(IDiagnostics* sink);
PELM_FW_EXPORT IDiagnostics* GetThreadDiagnostics();

// Reports `message` at the current JSON path (plus `key` when not null) to the
// calling thread's sink. Does nothing, and costs nothing, without a sink.
PELM_FW_EXPORT void Diag(const char* key, const std::string& message);

// Pushes one segment onto the calling thread's JSON path for its lifetime.
// Only builds strings when a sink is installed.
class PELM_FW_EXPORT DiagPath {
 public:
  explicit DiagPath(const char* key);
  explicit DiagPath(size_t index);
  ~DiagPath();
  DiagPath(const DiagPath&) = delete;
  DiagPath& operator=(const DiagPath&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace DOLPBase
