// State-machine runtime interface: machines (HSM), their definitions
// (HSMDef), the definition registry (HSMManager), definition elements
// (BaseDef), states (SMState), actions, transitions, parameters, messages,
// events and listeners, and the host's context table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/base_lib.h"
#include "host/export.h"

namespace rapidjson {
class CrtAllocator;
template <typename BaseAllocator>
class MemoryPoolAllocator;
template <typename CharType>
struct UTF8;
template <typename Encoding, typename Allocator>
class GenericValue;
}  // namespace rapidjson

namespace Semantic {

// The host's context: nested key-value tables, integer entries and a list of
// elements carrying pointer values.
class PELM_FW_EXPORT KVTable {
 public:
  class Element {
   public:
    explicit Element(void* p) : ptr_(p) {}
    void* GetPointer() const { return ptr_; }

   private:
    void* ptr_;
  };

  KVTable();
  ~KVTable();
  KVTable(const KVTable&) = delete;
  KVTable& operator=(const KVTable&) = delete;

  // The child table `key`, or null.
  KVTable* GetChild(const char* key);
  // The child table `key`, created when missing.
  KVTable* AddChild(const char* key);
  // Sets integer entry `key`; `flags` is kept for the host's use.
  void SetInt(const char* key, int value, int flags);
  // Integer entry `key`, or `fallback` when missing.
  int GetInt(const char* key, int fallback) const;
  void AddElement(void* pointer);
  size_t GetElementCount() const;
  // Element `i`, or null when out of range.
  const Element* GetElement(size_t i) const;
  // Removes every element (the pointers are not freed here).
  void Clear(int flags);

 private:
  std::map<std::string, std::unique_ptr<KVTable>> children_;
  std::map<std::string, int> ints_;
  std::vector<Element> elements_;
};

}  // namespace Semantic

namespace pelm {

using Value = rapidjson::GenericValue<rapidjson::UTF8<char>,
                                      rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;
using DOLPBase::IHSMAlloc;
using HSMAlloc = DOLPBase::IHSMAlloc;

class HSM;
class HSMDef;
class SMState;
class BaseDef;
class HSMManager;

// Event types broadcast by the runtime and the animation library.
enum __eHSMEventType__ : uint32_t {
  HSM_EVENT_NONE = 0,
  HSM_EVENT_SM_TRANSITION = 3,  // inner state switch of a SimpleSM node
  HSM_EVENT_CLIP_START = 7,
  HSM_EVENT_CLIP_END = 8,  // clip wrapped or ended
  HSM_EVENT_CLIP_TAG = 10,
  HSM_EVENT_CLIP_RECORDS = 11,
  HSM_EVENT_CLIP_U16 = 12,
  HSM_EVENT_CLIP_U32 = 13,
  HSM_EVENT_CLIP_TEXT = 14,
  HSM_EVENT_TRANSITION_FINISHED = 20,
};

// How BroadcastEvent delivers; both modes are synchronous here.
enum ePELMEventDelivery : int {
  PELM_DELIVERY_DIRECT = 0,
  PELM_DELIVERY_BROADCAST = 1,
};

// The 2720-byte event record. Bytes from offset 32 on are the type's payload.
struct GenericEvent {
  uint32_t type;
  uint32_t sourceID;
  uint32_t reserved0;
  float time;
  uint8_t reserved1[16];
  uint8_t payload[2688];
};
static_assert(sizeof(GenericEvent) == 2720, "GenericEvent is 2720 bytes");
static_assert(offsetof(GenericEvent, time) == 12, "GenericEvent layout");
static_assert(offsetof(GenericEvent, payload) == 32, "GenericEvent layout");

// Receives broadcast events.
class PELM_FW_EXPORT IBroadcastListener {
 public:
  virtual ~IBroadcastListener();
  virtual int OnBroadcast(int eventType, const GenericEvent* event) = 0;
};

// Kinds of machine parameters.
enum class ParamType : uint8_t { Int = 0, Float = 1, Vec3 = 2, Vec4 = 3 };

// One parameter value of a machine.
struct ParameterInst {
  ParamType type = ParamType::Float;
  int32_t i = 0;
  float f[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// A parameter declared by a definition; its index is its position.
struct ParameterDef {
  std::string name;
  ParameterInst initial;
};

// One condition of a machine transition.
struct TransitionConditionDef {
  int32_t kind = 0;       // 0: parameter or message test
  int32_t paramType = 0;  // 0 int, 1 float, 2 message
  uint32_t paramIndex = 0;
  uint32_t op = 0;  // 1 ==, 2 !=, 3 >, 4 >=, 5 <, 6 <= (float ==: |x-k| < 0.01)
  int32_t intValue = 0;
  float floatValue = 0.0f;
  std::string message;
};

enum class TransitionBlend : uint8_t {
  kCrossFade = 0,  // blend from the source's pose to the target's over the duration
  kInertial = 1,   // switch at once and decay the pose difference over the duration
};

// How a transition switches, beyond its conditions and timing (read by
// ReadTransitionStyle, host/transition_style.h, at both machine levels).
struct TransitionStyle {
  TransitionBlend blend = TransitionBlend::kCrossFade;
  // True: once the conditions hold, the transition waits until the source's
  // leading clip crosses a sync marker (one of `markerIds` when that is not
  // empty), or holds at the end of a clip that does not loop.
  bool waitForMarker = false;
  std::vector<uint32_t> markerIds;  // ascending, no repeats
};

// A transition between two states of the machine.
class PELM_FW_EXPORT TransitionDef {
 public:
  uint32_t id = 0;
  uint32_t sourceID = 0;           // state left; compared with targetID: equal means a restart
  uint32_t targetID = 0;           // state entered
  float blendTime = 0.0f;          // cross-fade length, seconds
  bool altStart = false;           // start the target at an alternative position
  bool useSourcePosition = false;  // ... the source's event position
  float altStartTime = 0.0f;       // ... or this time, seconds
  int32_t priority = 5;            // smaller first; ties keep document order
  uint32_t combine = 0;            // 0: any condition, 1: all conditions
  std::vector<TransitionConditionDef> conditions;  // none: fires only on request
  TransitionStyle style;
};

// Creation function of a definition element (a state definition).
using ElementFactory = BaseDef* (*)(const Value& json, IHSMAlloc* alloc);

// Called by the machine when it switches states, after `from` was exited and
// `to` entered, before any state of the frame is updated.
using StateSwitchCallback = void (*)(HSM* machine, SMState* from, SMState* to,
                                     TransitionDef* transition);

struct UpdateResult {
  uint32_t transitions = 0;
};

// Element kinds.
constexpr int kElementTypeNone = 0;
constexpr int kElementTypeBlendTreeGraph = 12;
constexpr int kElementTypeRandom = 39;

// A definition element: a state definition of the machine.
class PELM_FW_EXPORT BaseDef {
 public:
  BaseDef();
  virtual ~BaseDef();
  // Reads the element's ID (J(1), required) and name (J(0), optional).
  // > 0 on success; 0 when `json` is not an object, `alloc` is null or the ID
  // is missing.
  virtual int Init(const Value& json, IHSMAlloc* alloc);
  virtual int Uninit();
  // A new state of this element for `owner`, or null.
  virtual SMState* CreateState(HSM* owner);
  // Destroys the element and returns its memory to its allocator.
  virtual int Release();

  // Destroys a state made by CreateState and frees it through the allocator.
  void DestroyState(SMState* state);

  uint32_t GetID() const { return id_; }
  const char* GetName() const { return name_.c_str(); }
  int GetType() const { return type_; }
  void SetType(int type) { type_ = type; }
  IHSMAlloc* GetAlloc() const { return alloc_; }
  // The allocator Release frees through; creation functions set it at once
  // so that an element whose Init fails can still be released.
  void SetAlloc(IHSMAlloc* alloc) { alloc_ = alloc; }

 protected:
  std::string name_;
  uint32_t id_ = 0;
  int type_ = kElementTypeNone;
  uint32_t flags_ = 0;
  IHSMAlloc* alloc_ = nullptr;
};

// A state of a machine.
class PELM_FW_EXPORT SMState {
 public:
  SMState();
  SMState(const SMState& other);
  SMState& operator=(const SMState& other);
  virtual ~SMState();
  // Binds the state to its element; > 0 on success (0 for a null element).
  virtual int Init(BaseDef* def);
  virtual int Uninit();
  virtual int HandleInput();
  // Non-zero for a normal update.
  virtual int Update(HSM* machine, float dt);
  virtual int Enter();
  virtual int Execute(double t);
  virtual int Exit();
  // The active child state of a composite state (null for plain states).
  virtual SMState* GetStates();
  virtual unsigned int ProcessTransitions(UpdateResult* result);

  BaseDef* GetDef() const { return def_; }
  HSM* GetHSM() const { return hsm_; }
  void SetHSM(HSM* machine) { hsm_ = machine; }
  uint32_t GetID() const { return id_; }
  void SetID(uint32_t id) { id_ = id; }
  const char* GetName() const;
  bool IsActive() const { return active_; }

 protected:
  BaseDef* def_ = nullptr;
  HSM* hsm_ = nullptr;
  uint32_t id_ = 0;
  bool active_ = false;
};

// The runtime's random state (kind 39): on entry it picks one of its child
// states uniformly with the machine's engine, enters it and updates it.
class PELM_FW_EXPORT RandomStateDef : public BaseDef {
 public:
  RandomStateDef();
  int Init(const Value& json, IHSMAlloc* alloc) override;
  SMState* CreateState(HSM* owner) override;
  int Release() override;
  const std::vector<uint32_t>& GetChildren() const { return children_; }

 private:
  std::vector<uint32_t> children_;
};

class PELM_FW_EXPORT RandomState : public SMState {
 public:
  int Update(HSM* machine, float dt) override;
  int Enter() override;
  int Exit() override;
  SMState* GetStates() override { return current_; }
  SMState* GetCurrentChild() const { return current_; }

 private:
  SMState* current_ = nullptr;
};

// An action run by a state (a cross-fade, for instance).
class PELM_FW_EXPORT Action {
 public:
  Action();
  virtual ~Action();
  virtual int Update(int phase, float dt) = 0;
  virtual void SetUserValue(uint64_t value) = 0;
  virtual int Begin();
  virtual int End();
  virtual int Reset();

 protected:
  std::string name_;
  int kind_ = 0;
  uint32_t flags_ = 0;
};

// A machine definition: parameters, states, transitions, initial state and
// the skeleton's bone count, read from a definition document.
class PELM_FW_EXPORT HSMDef {
 public:
  // Highest number of bones a skeleton may have.
  static constexpr uint32_t kMaxBones = 4096;

  HSMDef();
  virtual ~HSMDef();
  // Registers the runtime's own element factories. Returns 1.
  virtual int Init();
  // A new machine bound to this definition, or null (the base makes none).
  virtual HSM* CreateInstance();
  // Registers (or replaces) the element factory of a builder index. Returns 1,
  // or 0 for a null factory.
  virtual int RegisterNodeDef(int builder, ElementFactory factory);
  virtual void SetClientRootPath(const char* path);

  // Reads parameters, states, transitions, the initial state and the bone
  // count. False when `root` is not an object (nothing is read then).
  bool CreateFromDoc(const Value& root);
  // Creates the declared parameters on `machine` through OnCreateParameter.
  void CreateParameters(HSM* machine);
  void SetPelmFileName(const char* name);
  const std::string& GetPelmFileName() const { return fileName_; }

  uint32_t GetBoneCount() const { return boneCount_; }
  IHSMAlloc* GetAlloc() const { return alloc_; }
  void SetAlloc(IHSMAlloc* alloc) { alloc_ = alloc; }
  const std::string& GetClientRootPath() const { return clientRootPath_; }
  // Elements by ID, ascending.
  const std::map<uint32_t, BaseDef*>& GetElements() const { return elements_; }
  BaseDef* FindElement(uint32_t id) const;
  // Transitions leaving state `id`, by ascending priority (stable).
  const std::vector<const TransitionDef*>& GetTransitionsFrom(uint32_t id) const;
  const std::vector<TransitionDef>& GetTransitions() const { return transitions_; }
  uint32_t GetInitialState() const { return initialState_; }
  bool HasInitialState() const { return hasInitialState_; }
  const std::vector<ParameterDef>& GetParameterDefs() const { return parameters_; }
  // Index of the parameter named `name`, or -1.
  int FindParameter(const char* name) const;

 protected:
  uint32_t boneCount_ = 0;
  IHSMAlloc* alloc_ = nullptr;
  std::map<uint32_t, BaseDef*> elements_;
  std::string clientRootPath_;
  std::string fileName_;
  std::map<int, ElementFactory> factories_;
  std::vector<ParameterDef> parameters_;
  std::vector<TransitionDef> transitions_;
  std::map<uint32_t, std::vector<const TransitionDef*>> transitionsFrom_;
  uint32_t initialState_ = 0;
  bool hasInitialState_ = false;

 private:
  void ReadParameters(const Value& root);
  void ReadStates(const Value& root);
  void ReadTransitions(const Value& root);
  void ReadBoneCount(const Value& root);
};

// A running state machine.
class PELM_FW_EXPORT KVTableLayer4HSM {
 public:
  virtual ~KVTableLayer4HSM();
  // The host's context table, or null. Not owned.
  Semantic::KVTable* GetContextTable() const { return contextTable_; }
  void SetContextTable(Semantic::KVTable* table) { contextTable_ = table; }

 protected:
  Semantic::KVTable* contextTable_ = nullptr;
};

class PELM_FW_EXPORT IHSM {
 public:
  virtual ~IHSM();
};

class PELM_FW_EXPORT HSM : public KVTableLayer4HSM, public IHSM {
 public:
  HSM();
  ~HSM() override;

  // Creates the states of the bound definition. 1, or 0 without a definition.
  virtual int Init();
  // Leaves the current state and destroys every state. Returns 1.
  virtual int Uninit();
  virtual int Cleanup();
  // One machine update: evaluates the current state's transitions, switches
  // (calling the state-switch callback), advances the frame counter, then
  // updates the current state with `dt` (milliseconds). Posted messages are
  // consumed at the end. `full` is the full-update flag of this update.
  virtual void Update(float dt, bool full);
  // Enters the initial state (leaving the current one first).
  virtual void Start();
  virtual int PreloadClip(const char* name);
  virtual bool OnCreateParameter(const char* name, unsigned int index, ParameterInst* inst);

  bool CreateParameter(const char* name, unsigned int index, ParameterInst* inst);
  // Binds this machine to the definition `key` of the process's manager,
  // loading `buffer` under that key (with client root path `rootPath`) when
  // it is not registered yet. > 0: bound and initialised.
  int CreateFromBuffer(std::string& key, std::string& rootPath, char* buffer, int length);

  SMState* GetCurrentState() const { return current_; }
  // The state with element ID `id`, or null.
  SMState* FindState(uint32_t id) const;
  void SetStateSwitchCallback(StateSwitchCallback callback) { switchCallback_ = callback; }
  // Fires transition `id` in the next update if it leaves the current state.
  bool RequestTransition(uint32_t id);

  void Subscribe(IBroadcastListener* listener, int eventType);  // -1: every type
  void Unsubscribe(IBroadcastListener* listener);
  void BroadcastEvent(int delivery, int eventType, const GenericEvent* event);

  // Typed parameters by index. Getters leave `value` untouched and return
  // false when the machine cannot supply it. An int parameter reads as a
  // float too; a 4-float parameter reads as 3 floats.
  bool GetParameter(unsigned int index, int& value) const;
  bool GetParameter(unsigned int index, float& value) const;
  bool GetParameter(unsigned int index, float& x, float& y, float& z) const;
  bool GetParameter(unsigned int index, float& x, float& y, float& z, float& w) const;
  bool SetParameter(unsigned int index, int value);
  bool SetParameter(unsigned int index, float value);
  bool SetParameter(unsigned int index, float x, float y, float z);
  bool SetParameter(unsigned int index, float x, float y, float z, float w);
  size_t GetParameterCount() const { return params_.size(); }
  const ParameterInst* GetParameterInst(unsigned int index) const;
  // Index of the parameter named `name`, or -1.
  int FindParameter(const char* name) const;
  const char* GetParameterName(unsigned int index) const;

  // Messages posted by the host stay until the end of the next Update.
  // Returns true when the message is held. Names the definition's
  // transitions test are reserved when the machine is made, so posting them
  // is always held and allocates nothing. Beyond those, the machine holds up
  // to kMaxMessageNames other distinct names; names not held now are
  // forgotten to make room, and a further name posted while that many
  // others are held in the same update is refused (false).
  bool PostMessage(const char* name);
  // Reserves `name` as a message some condition tests (see PostMessage):
  // the embedded state machines of a definition reserve theirs when their
  // states are made.
  void ReserveMessageName(const std::string& name);
  void ClearMessages();
  // Adds the held messages (name, true) to `out`.
  void GetAllMessages(std::map<std::string, bool>& out) const;

  uint32_t GetCurrentFrame() const { return frame_; }
  bool IsFullUpdate() const { return fullUpdate_; }
  // The machine's engine. It is made, from the machine's allocator and
  // seeded with the last seed set, the first time it is asked for: a
  // machine whose states never draw does not hold its 5000 bytes. A machine
  // whose definition draws makes it when it is made (MakeRandomEngine), so
  // no update allocates it.
  std::mt19937& GetRandomEngine();
  // Reseeds the engine (the default seed is 5489).
  void SetSeed(uint32_t seed);

  HSMDef* GetDef() const { return def_; }
  void SetDef(HSMDef* def) { def_ = def; }
  IHSMAlloc* GetAlloc() const { return alloc_; }
  void SetAlloc(IHSMAlloc* alloc) { alloc_ = alloc; }

 protected:
  HSMDef* def_ = nullptr;
  IHSMAlloc* alloc_ = nullptr;
  uint32_t frame_ = 0;
  bool fullUpdate_ = true;
  bool started_ = false;
  // The engine once made (see GetRandomEngine), from `rngAlloc_` (null: the
  // global heap, when the allocator had no memory for it), and the seed it
  // takes when made.
  std::mt19937* rng_ = nullptr;
  IHSMAlloc* rngAlloc_ = nullptr;
  uint32_t seed_ = std::mt19937::default_seed;
  std::map<uint32_t, SMState*> states_;
  SMState* current_ = nullptr;
  StateSwitchCallback switchCallback_ = nullptr;
  std::vector<ParameterInst> params_;
  std::vector<std::string> paramNames_;
  // Every name ever posted (reserved names plus up to kMaxMessageNames
  // others), with whether it is held now: names are kept once seen so that
  // posting allocates nothing after.
  static constexpr size_t kMaxMessageNames = 256;
  std::map<std::string, bool, std::less<>> messages_;
  // Names the definition's transitions test (sorted), entered in messages_
  // by Init and never forgotten.
  std::vector<std::string> reservedMessages_;
  struct Subscription {
    IBroadcastListener* listener;
    int type;
  };
  std::vector<Subscription> listeners_;
  uint32_t requestedTransition_ = 0;
  bool hasRequestedTransition_ = false;

  // Called in every update with the transition whose conditions (or a
  // request) chose it, or null; returns the transition to switch with now, or
  // null to stay. The machine itself switches with `firing`; a subclass may
  // hold a transition back (and switch with it in a later update).
  virtual const TransitionDef* ChooseTransition(const TransitionDef* firing);
  // Makes the engine now (see GetRandomEngine); false when the machine's
  // allocator has no memory for it (noted, so that a creation fails).
  bool MakeRandomEngine();

 private:
  void ReleaseStates();
  void ReserveMessages();
  bool IsReservedMessage(const std::string& name) const;
  const TransitionDef* FindFiringTransition() const;
  bool ConditionHolds(const TransitionConditionDef& c) const;
  void SwitchTo(const TransitionDef* t);
};

// Loads a definition document into a manager; returns the registered key or
// "" on failure. Installed by the library that provides definitions.
using DefinitionLoader = std::string (*)(HSMManager* manager, const char* buffer, size_t length,
                                         const char* key, const std::string& rootPath);

// Registry of loaded definitions by key.
class PELM_FW_EXPORT HSMManager {
 public:
  // A null allocator selects the framework's default heap allocator.
  explicit HSMManager(IHSMAlloc* alloc = nullptr);
  // Releases every registered definition through the allocator.
  virtual ~HSMManager();
  virtual int Init();

  void SetClientRootPath(const std::string& path) { clientRootPath_ = path; }
  const std::string& GetClientRootPath() const { return clientRootPath_; }
  IHSMAlloc* GetAlloc() const { return alloc_; }
  // The definition registered under `key`, or null (takes the registry lock).
  HSMDef* FindDef(const std::string& key);
  size_t GetDefCount();
  // A new machine of definition `key` (its CreateInstance), or null.
  HSM* CreateMachine(const std::string& key);
  // Destroys a machine made by CreateMachine (through the allocator).
  static void DestroyMachine(HSM* machine);

  // The process's manager and its document loader, used by CreateFromBuffer.
  static void SetProcessManager(HSMManager* manager, DefinitionLoader loader);
  static HSMManager* GetProcessManager();
  static DefinitionLoader GetProcessLoader();

 protected:
  int32_t nameCounter_ = 0;
  std::map<std::string, HSMDef*> registry_;
  std::string clientRootPath_;
  IHSMAlloc* alloc_ = nullptr;
  std::mutex registryMutex_;
};

}  // namespace pelm
