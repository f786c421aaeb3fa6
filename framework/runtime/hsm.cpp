// Machine definitions, machines and the definition registry.
#include "host/hsm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "host/condition_core.h"
#include "host/json.h"
#include "host/transition_style.h"

namespace pelm {
namespace {

using DOLPBase::Diag;
using DOLPBase::DiagPath;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

// Shared by ReadParameters and HSM::CreateParameter, so each index a definition hands out (0 to
// 4095) is one a machine accepts.
constexpr size_t kMaxParameters = 4096;

// Returns false just for a string that matches none of the four names, and then leaves *out alone
// so that ReadParameters can report it and pick Float. When ReadString gives no string, the type
// is Float and the call succeeds.
bool ReadParamType(const Value& obj, ParamType* out) {
  std::string t;
  if (!json::ReadString(obj, "PARAM_Type", &t, "taken as float")) {
    *out = ParamType::Float;
    return true;
  }
  if (t == "int") {
    *out = ParamType::Int;
  } else if (t == "float") {
    *out = ParamType::Float;
  } else if (t == "vec3") {
    *out = ParamType::Vec3;
  } else if (t == "vec4") {
    *out = ParamType::Vec4;
  } else {
    return false;
  }
  return true;
}

// Process-wide pair used by HSM::CreateFromBuffer. Both stay null until SetProcessManager; the
// manager is not owned here, and its destructor clears the pointer.
std::atomic<HSMManager*> gProcessManager{nullptr};
std::atomic<DefinitionLoader> gProcessLoader{nullptr};

}  // namespace

// ---- HSMDef

HSMDef::HSMDef() = default;

// Each element in the map holds a reference taken over in ReadStates. Uninit comes before Release
// because the element may be gone once its reference is dropped.
HSMDef::~HSMDef() {
  for (auto& entry : elements_) {
    if (entry.second != nullptr) {
      entry.second->Uninit();
      entry.second->Release();
    }
  }
  elements_.clear();
}

namespace {
// Only makes the object and records its allocator; ReadStates calls Init on the result afterwards.
// Null means that there was no allocator, the JSON was not an object or the allocation failed.
BaseDef* CreateRandomStateDef(const Value& json, IHSMAlloc* alloc) {
  if (alloc == nullptr || !json.IsObject()) return nullptr;
  auto* d = DOLPBase::NewNoted<RandomStateDef>(alloc);
  if (d == nullptr) return nullptr;
  d->SetAlloc(alloc);
  return d;
}
}  // namespace

// Has to run before CreateFromDoc: ReadStates looks builders up in factories_, and a random state
// without an entry there is skipped. It also replaces a factory registered earlier for
// BUILDER_RANDOM.
int HSMDef::Init() {
  factories_[K::BUILDER_RANDOM] = &CreateRandomStateDef;
  return 1;
}

// The base definition makes no machine, so HSMManager::CreateMachine returns null for it.
HSM* HSMDef::CreateInstance() { return nullptr; }

// The last factory registered for a builder wins. Register before CreateFromDoc, since the table
// is consulted only while states are read.
int HSMDef::RegisterNodeDef(int builder, ElementFactory factory) {
  if (factory == nullptr) return 0;
  factories_[builder] = factory;
  return 1;
}

void HSMDef::SetClientRootPath(const char* path) { clientRootPath_ = path != nullptr ? path : ""; }

void HSMDef::SetPelmFileName(const char* name) { fileName_ = name != nullptr ? name : ""; }

BaseDef* HSMDef::FindElement(uint32_t id) const {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second;
}

// A state with no outgoing transitions gets a shared empty list, so callers can loop over the
// result without a null check. The pointers refer to entries of transitions_ and are in firing
// order.
const std::vector<const TransitionDef*>& HSMDef::GetTransitionsFrom(uint32_t id) const {
  static const std::vector<const TransitionDef*> kNone;
  auto it = transitionsFrom_.find(id);
  return it == transitionsFrom_.end() ? kNone : it->second;
}

int HSMDef::FindParameter(const char* name) const {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < parameters_.size(); ++i) {
    if (parameters_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Fails only when the root is not an object; problems further down are reported and the rest is
// still loaded. States must be read before transitions, which check their ends against elements_,
// and before the initial state is resolved.
bool HSMDef::CreateFromDoc(const Value& root) {
  if (!root.IsObject()) {
    Diag(nullptr, "the document is not a JSON object; nothing was read");
    return false;
  }
  ReadParameters(root);
  ReadStates(root);
  ReadTransitions(root);
  ReadBoneCount(root);
  uint32_t initial = 0;
  if (json::ReadU32(root, "HSM_InitialState", &initial,
                    "the machine starts in its lowest state ID")) {
    // An ID that names no state is still stored. HSM::Start then fails to find it and falls back
    // to the lowest state ID.
    initialState_ = initial;
    hasInitialState_ = true;
    if (elements_.find(initial) == elements_.end()) {
      Diag("HSM_InitialState", "names no state; the machine starts in its lowest state ID");
    }
  } else if (!elements_.empty()) {
    initialState_ = elements_.begin()->first;
  }
  return true;
}

// A parameter's index is its position in the array, and conditions refer to parameters by index.
// An unreadable entry therefore still takes its slot: if entry 1 of three is a bare number, entry
// 2 keeps index 2 instead of sliding to 1. Reading stops at kMaxParameters entries.
void HSMDef::ReadParameters(const Value& root) {
  const Value* arr = json::Find(root, "HSM_Parameters");
  if (arr == nullptr) return;
  DiagPath path("HSM_Parameters");
  if (!arr->IsArray()) {
    Diag(nullptr, "is not an array; the machine has no parameters");
    return;
  }
  for (rapidjson::SizeType i = 0; i < arr->Size() && parameters_.size() < kMaxParameters; ++i) {
    DiagPath at(i);
    const Value& p = (*arr)[i];
    ParameterDef def;  // an unreadable entry keeps its index as an unnamed float 0
    if (!p.IsObject()) {
      Diag(nullptr, "parameter is not an object; kept as an unnamed float 0");
      parameters_.push_back(def);
      continue;
    }
    if (!json::GetCString(p, "PARAM_Name", &def.name)) {
      Diag("PARAM_Name", "missing or not a string; the parameter has no name");
    }
    if (!ReadParamType(p, &def.initial.type)) {
      Diag("PARAM_Type", "unknown type (use int, float, vec3 or vec4); taken as float");
      def.initial.type = ParamType::Float;
    }
    // The type must be settled before this point, because it selects which member of the initial
    // value is filled and how many numbers are expected.
    if (const Value* d = json::Find(p, "PARAM_Default")) {
      bool ok = true;
      switch (def.initial.type) {
        case ParamType::Int:
          ok = json::AsI32(*d, &def.initial.i);
          break;
        case ParamType::Float:
          ok = json::AsFloat(*d, &def.initial.f[0]);
          break;
        case ParamType::Vec3:
          ok = json::GetFloatArray(*d, def.initial.f, 3);
          break;
        case ParamType::Vec4:
          ok = json::GetFloatArray(*d, def.initial.f, 4);
          break;
      }
      if (!ok) Diag("PARAM_Default", "does not fit the parameter's type; the default is 0");
    }
    parameters_.push_back(def);
  }
}

// Loads each state in three steps: the factory creates it, Init reads its JSON, and the map takes
// it over. Until it is in the map this method owns it, so each later failure must call Uninit and
// Release. A bad state is skipped without stopping the others.
void HSMDef::ReadStates(const Value& root) {
  const Value* arr = json::Find(root, "HSM_States");
  if (arr == nullptr) {
    Diag("HSM_States", "missing; the machine has no states");
    return;
  }
  DiagPath path("HSM_States");
  if (!arr->IsArray()) {
    Diag(nullptr, "is not an array; the machine has no states");
    return;
  }
  for (rapidjson::SizeType i = 0; i < arr->Size(); ++i) {
    DiagPath at(i);
    const Value& s = (*arr)[i];
    if (!s.IsObject()) {
      Diag(nullptr, "state is not an object; skipped");
      continue;
    }
    std::string builder;
    if (!json::GetCString(s, GetJsonName(K::JSON_BUILDER), &builder)) {
      Diag(GetJsonName(K::JSON_BUILDER), "missing or not a string; the state is skipped");
      continue;
    }
    // The name is turned into a builder index, and only an index with a registered factory is
    // accepted.
    auto f = factories_.find(K::GetBuilderIndex(builder.c_str()));
    if (f == factories_.end()) {
      Diag(GetJsonName(K::JSON_BUILDER), "\"" + builder + "\" is not a state builder; skipped");
      continue;
    }
    BaseDef* el = f->second(s, alloc_);
    if (el == nullptr) {
      Diag(nullptr, "the state could not be created; skipped");
      continue;
    }
    if (el->Init(s, alloc_) < 1) {
      Diag(nullptr, "the state failed to load; skipped");
      el->Uninit();
      el->Release();
      continue;
    }
    // Tested after Init, since the random state factory itself reads no ID. The first state keeps
    // the ID: if two states use 7, the second is released and transitions to 7 reach the first.
    if (elements_.count(el->GetID()) != 0) {
      Diag(GetJsonName(K::JSON_ID), "repeats the ID of an earlier state; skipped");
      el->Uninit();
      el->Release();
      continue;
    }
    elements_[el->GetID()] = el;
  }
}

// Reads the transitions into transitions_, then builds the per-source lists that
// GetTransitionsFrom returns. A transition without two readable end IDs is dropped, while other
// unreadable fields fall back to defaults.
void HSMDef::ReadTransitions(const Value& root) {
  const Value* arr = json::Find(root, "HSM_Transitions");
  if (arr == nullptr) return;
  DiagPath path("HSM_Transitions");
  if (!arr->IsArray()) {
    Diag(nullptr, "is not an array; the machine has no transitions");
    return;
  }
  for (rapidjson::SizeType i = 0; i < arr->Size(); ++i) {
    DiagPath at(i);
    const Value& t = (*arr)[i];
    if (!t.IsObject()) {
      Diag(nullptr, "transition is not an object; skipped");
      continue;
    }
    TransitionDef def;
    json::ReadU32(t, GetJsonName(K::JSON_ID), &def.id, "ID 0 is used");
    // The finding names the end that is missing or unusable.
    const char* unusable = nullptr;
    if (!json::GetU32(t, GetJsonName(K::JSON_TRANS_SOURCE), &def.sourceID)) {
      unusable = GetJsonName(K::JSON_TRANS_SOURCE);
    } else if (!json::GetU32(t, GetJsonName(K::JSON_TRANS_TARGET), &def.targetID)) {
      unusable = GetJsonName(K::JSON_TRANS_TARGET);
    }
    if (unusable != nullptr) {
      // A key that is present but unreadable is named in the finding; a missing one leaves the
      // finding on the transition itself, as there is no value to point at.
      Diag(json::Find(t, unusable) != nullptr ? unusable : nullptr,
           "transition needs unsigned integer source and target state IDs; skipped");
      continue;
    }
    if (elements_.count(def.sourceID) == 0 || elements_.count(def.targetID) == 0) {
      Diag(nullptr, "source or target is not a declared state; the transition never fires");
    }
    // Read into a local so that def.blendTime keeps its default unless a duration was really read.
    float blend = 0.0f;
    if (json::ReadFloat(t, GetJsonName(K::JSON_TRANS_DURATION), &blend,
                        "the default cross-fade time is used")) {
      def.blendTime = blend;
    }
    json::ReadBool(t, "TRANS_AltStart", &def.altStart, "taken as false");
    json::ReadBool(t, "TRANS_UseSourcePosition", &def.useSourcePosition, "taken as false");
    json::ReadFloat(t, "TRANS_AltStartTime", &def.altStartTime, "the default start time is used");
    json::ReadI32(t, GetJsonName(K::JSON_TRANS_PRIORITY), &def.priority,
                  "the default priority is used");
    ReadTransitionStyle(t, &def.style);
    ReadCombine(t, GetJsonName(K::JSON_TRANS_COMBINE), &def.combine);
    const char* condsKey = GetJsonName(K::JSON_TRANS_CONDITIONS);
    // Separates a key that is present with the wrong type, which is reported, from an absent key,
    // which is a normal way to write a transition without conditions.
    if (json::Find(t, condsKey) != nullptr && json::FindArray(t, condsKey) == nullptr) {
      Diag(condsKey, "not an array; the transition has no conditions and fires only on request");
    }
    if (const Value* conds = json::FindArray(t, condsKey)) {
      DiagPath cp(GetJsonName(K::JSON_TRANS_CONDITIONS));
      // Each condition class fills just the fields its paramType uses, and ConditionHolds later
      // picks the comparison from that paramType. A condition of another class is left out of the
      // list.
      ForEachCondition(*conds, [&def](ConditionClass cls, const Value& cv) {
        TransitionConditionDef cd;
        switch (cls) {
          case ConditionClass::Int:
            cd.paramType = kCondParamInt;
            ReadIntCondition(cv, &cd.paramIndex, &cd.intValue, &cd.op);
            break;
          case ConditionClass::Float:
            cd.paramType = kCondParamFloat;
            ReadFloatCondition(cv, &cd.paramIndex, &cd.floatValue, &cd.op);
            break;
          case ConditionClass::Message:
            cd.paramType = kCondParamMessage;
            ReadMessageCondition(cv, &cd.message);
            break;
          default:
            // A playback fraction belongs to a node of a graph; the machine
            // has none to test.
            Diag(nullptr, "a fraction condition is tested only inside a graph; skipped");
            return true;
        }
        def.conditions.push_back(cd);
        return true;
      });
    }
    transitions_.push_back(def);
  }
  // The pointers are taken only after the loop, because push_back can move the vector's elements.
  // For the same reason transitions_ must not grow or be reordered once these lists exist.
  for (const TransitionDef& t : transitions_) transitionsFrom_[t.sourceID].push_back(&t);
  for (auto& entry : transitionsFrom_) {
    // A lower number is tried first, and the stable sort keeps document order among equals.
    // Priorities 2, 0, 2 give the second transition, then the first, then the third.
    std::stable_sort(
        entry.second.begin(), entry.second.end(),
        [](const TransitionDef* a, const TransitionDef* b) { return a->priority < b->priority; });
  }
}

// The count is the larger of the declared number, capped at kMaxBones, and the highest usable bone
// ID plus one. A declared 10 with bone IDs 0 and 12 gives 13, provided the limit allows it.
// Negative IDs and IDs at or above the limit are ignored. Without a skeleton object boneCount_ is
// left as it was.
void HSMDef::ReadBoneCount(const Value& root) {
  const Value* skel = json::FindObject(root, GetJsonName(K::JSON_SKELETON));
  if (skel == nullptr) return;
  uint32_t count = 0;
  uint32_t declared = 0;
  DiagPath sp(GetJsonName(K::JSON_SKELETON));
  if (json::ReadU32(*skel, "SKEL_BoneCount", &declared, "the bones listed set the count")) {
    if (declared > kMaxBones) {
      Diag("SKEL_BoneCount", std::to_string(declared) + " is above the limit of " +
                                 std::to_string(kMaxBones) + " bones; " +
                                 std::to_string(kMaxBones) + " are used");
    }
    count = std::min(declared, kMaxBones);
  }
  if (const Value* bones = json::FindArray(*skel, GetJsonName(K::JSON_BONES))) {
    for (rapidjson::SizeType i = 0; i < bones->Size(); ++i) {
      int32_t id = -1;
      if (json::GetI32((*bones)[i], GetJsonName(K::JSON_BONE_ID), &id) && id >= 0 &&
          static_cast<uint32_t>(id) < kMaxBones) {
        count = std::max(count, static_cast<uint32_t>(id) + 1u);
      }
    }
  }
  boneCount_ = count;
}

// Hands the machine a copy of each initial value, so whatever it does through the pointer leaves
// the definition, which several machines can share, unchanged.
void HSMDef::CreateParameters(HSM* machine) {
  if (machine == nullptr) return;
  for (size_t i = 0; i < parameters_.size(); ++i) {
    ParameterInst inst = parameters_[i].initial;
    machine->OnCreateParameter(parameters_[i].name.c_str(), static_cast<unsigned>(i), &inst);
  }
}

// ---- HSM

HSM::HSM() = default;

// States are released through their definitions, so the definition must still be alive here.
HSM::~HSM() {
  ReleaseStates();
  if (rng_ != nullptr) {
    // A null rngAlloc_ marks an engine that GetRandomEngine took from the global heap; it must go
    // back through delete and not through an allocator.
    if (rngAlloc_ != nullptr) {
      DOLPBase::DestroyAndFree(rngAlloc_, rng_);
    } else {
      delete rng_;
    }
    rng_ = nullptr;
  }
}

// Does nothing when an engine exists. rngAlloc_ records the allocator actually used, because
// alloc_ may be null or change later and the destructor must free from the same place.
bool HSM::MakeRandomEngine() {
  if (rng_ != nullptr) return true;
  IHSMAlloc* alloc = alloc_ != nullptr ? alloc_ : DOLPBase::GetDefaultAlloc();
  rng_ = DOLPBase::NewNoted<std::mt19937>(alloc, seed_);
  if (rng_ == nullptr) return false;
  rngAlloc_ = alloc;
  return true;
}

std::mt19937& HSM::GetRandomEngine() {
  if (rng_ == nullptr && !MakeRandomEngine()) {
    // Asked for outside creation with the allocator out of memory: the
    // global heap, which throws when it has none either.
    rng_ = new std::mt19937(seed_);
    rngAlloc_ = nullptr;
  }
  return *rng_;
}

// The seed is kept for an engine made later, and an existing engine restarts its sequence from it.
// Setting the same seed again therefore repeats the same draws.
void HSM::SetSeed(uint32_t seed) {
  seed_ = seed;
  if (rng_ != nullptr) rng_->seed(seed);
}

// Builds one state per definition element, stored under the element's ID. Old states are released
// first, so it can run again on the same machine. An element whose CreateState gives null has no
// entry, and transitions to it do nothing in SwitchTo.
int HSM::Init() {
  if (def_ == nullptr) return 0;
  ReleaseStates();
  for (const auto& entry : def_->GetElements()) {
    // A random state draws when it is entered, in an update: the engine is
    // made with the machine.
    if (entry.second != nullptr && entry.second->GetType() == kElementTypeRandom) {
      // The result is not checked here; CreateFromBuffer asks TakeAllocFailure after Init instead.
      MakeRandomEngine();
    }
  }
  for (const auto& entry : def_->GetElements()) {
    if (entry.second == nullptr) continue;
    SMState* s = entry.second->CreateState(this);
    if (s != nullptr) states_[entry.first] = s;
  }
  ReserveMessages();
  return 1;
}

int HSM::Uninit() {
  ReleaseStates();
  return 1;
}

int HSM::Cleanup() { return 1; }

// The current state gets its Exit while all states still exist; then each is uninitialised and
// returned to the definition that created it. Clearing started_ makes the next Update call Start
// again. Calling it with no states is harmless, and Init, Uninit and the destructor rely on that.
void HSM::ReleaseStates() {
  if (current_ != nullptr) current_->Exit();
  current_ = nullptr;
  started_ = false;
  for (auto& entry : states_) {
    SMState* s = entry.second;
    if (s == nullptr) continue;
    s->Uninit();
    if (s->GetDef() != nullptr) s->GetDef()->DestroyState(s);
  }
  states_.clear();
}

SMState* HSM::FindState(uint32_t id) const {
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : it->second;
}

// Enters the initial state, or the lowest state ID if that one is absent. Called on a running
// machine, it exits the current state first and so acts as a restart, without the switch callback.
void HSM::Start() {
  if (current_ != nullptr) current_->Exit();
  current_ = nullptr;
  // Set even if there is nothing to enter, so that Update does not call Start again every frame on
  // a machine without states.
  started_ = true;
  if (def_ == nullptr || states_.empty()) return;
  SMState* s = FindState(def_->GetInitialState());
  if (s == nullptr) s = states_.begin()->second;
  current_ = s;
  current_->Enter();
}

int HSM::PreloadClip(const char* /*name*/) { return 0; }

bool HSM::OnCreateParameter(const char* name, unsigned int index, ParameterInst* inst) {
  return CreateParameter(name, index, inst);
}

// Copies the value into the slot at index, growing both tables together so that params_ and
// paramNames_ always have the same length. Creating index 5 in an empty machine makes six slots,
// with 0 to 4 left at their defaults. An existing slot is overwritten, type included.
bool HSM::CreateParameter(const char* name, unsigned int index, ParameterInst* inst) {
  if (inst == nullptr || index >= kMaxParameters) return false;
  if (params_.size() <= index) {
    params_.resize(index + 1);
    paramNames_.resize(index + 1);
  }
  params_[index] = *inst;
  paramNames_[index] = name != nullptr ? name : "";
  return true;
}

// x starts at 0 and GetParameter leaves it alone on failure, so a missing index or unsuitable type
// is compared as 0. An int condition on a float parameter holding 3.5 tests 0, whereas a float
// condition on an int parameter holding 3 tests 3.0.
bool HSM::ConditionHolds(const TransitionConditionDef& c) const {
  if (c.kind != kCondKindParameter) return false;
  switch (c.paramType) {
    case kCondParamInt: {
      int x = 0;
      GetParameter(c.paramIndex, x);
      return CompareConditionInt(c.op, x, c.intValue);
    }
    case kCondParamFloat: {
      float x = 0.0f;
      GetParameter(c.paramIndex, x);
      return CompareConditionFloat(c.op, x, c.floatValue);
    }
    case kCondParamMessage: {
      auto it = messages_.find(c.message);
      return it != messages_.end() && it->second;
    }
    default:
      return false;
  }
}

// Makes two passes over the current state's list. A requested transition wins over every priority
// and skips its conditions, but it must leave the current state to be found. Otherwise the first
// transition whose conditions fire is taken, which is the one with the lowest priority number.
const TransitionDef* HSM::FindFiringTransition() const {
  if (def_ == nullptr || current_ == nullptr) return nullptr;
  const auto& list = def_->GetTransitionsFrom(current_->GetID());
  for (const TransitionDef* t : list) {
    if (hasRequestedTransition_ && t->id == requestedTransition_) return t;
  }
  for (const TransitionDef* t : list) {
    if (ConditionsFire(t->combine, t->conditions.begin(), t->conditions.end(),
                       [this](const TransitionConditionDef& c) { return ConditionHolds(c); })) {
      return t;
    }
  }
  return nullptr;
}

// Update passes each search result through here before switching, null included; a null return
// means no switch. This version accepts the result as it is.
const TransitionDef* HSM::ChooseTransition(const TransitionDef* firing) { return firing; }

// Holds one request, so a second call before the next Update replaces the first. The ID is not
// checked here; true means only that it was stored.
bool HSM::RequestTransition(uint32_t id) {
  requestedTransition_ = id;
  hasRequestedTransition_ = true;
  return true;
}

// The target is looked up before anything changes, so an absent one leaves the current state
// running with no Exit. current_ already points to the new state when its Enter runs. The callback
// comes after both calls. A transition from a state to itself exits and enters it again.
void HSM::SwitchTo(const TransitionDef* t) {
  SMState* to = FindState(t->targetID);
  if (to == nullptr) return;
  SMState* from = current_;
  if (from != nullptr) from->Exit();
  current_ = to;
  to->Enter();
  if (switchCallback_ != nullptr && from != nullptr) {
    // The callback only reads the transition.
    switchCallback_(this, from, to, const_cast<TransitionDef*>(t));
  }
}

// The order matters: start if needed, take at most one transition, then update the state that is
// now current. A machine can thus leave its initial state in its very first update.
void HSM::Update(float dt, bool full) {
  fullUpdate_ = full;
  if (!started_) Start();
  if (const TransitionDef* t = ChooseTransition(FindFiringTransition())) SwitchTo(t);
  // A request lasts for one update, whether or not it was used, so it cannot fire later from a
  // different state.
  hasRequestedTransition_ = false;
  ++frame_;
  if (current_ != nullptr) current_->Update(this, dt);
  // Messages are cleared last, so one posted between two updates is visible to the transition test
  // and to the state's own update, and is gone by the following one.
  ClearMessages();
}

// Binds the machine to a definition: 1 on success, 0 when none could be found, loaded or
// initialised, -1 if already bound, -2 without a process manager. A key that is already registered
// reuses that definition and the buffer is not read; otherwise the loader registers one and
// returns the key to look it up by.
int HSM::CreateFromBuffer(std::string& key, std::string& rootPath, char* buffer, int length) {
  if (def_ != nullptr) return -1;  // already bound
  HSMManager* mgr = HSMManager::GetProcessManager();
  DefinitionLoader loader = HSMManager::GetProcessLoader();
  if (mgr == nullptr) return -2;
  HSMDef* def = key.empty() ? nullptr : mgr->FindDef(key);
  if (def == nullptr) {
    if (buffer == nullptr || length <= 0 || loader == nullptr) return 0;
    std::string registered = loader(mgr, buffer, static_cast<size_t>(length),
                                    key.empty() ? nullptr : key.c_str(), rootPath);
    if (registered.empty()) return 0;
    def = mgr->FindDef(registered);
    if (def == nullptr) return 0;
  }
  def_ = def;
  alloc_ = def->GetAlloc();
  // The result is dropped on purpose: it takes away a failure left from earlier work, so the check
  // after Init sees only failures from this machine's creation.
  DOLPBase::TakeAllocFailure();
  if (Init() < 1 || DOLPBase::TakeAllocFailure()) {
    // Undoes the partial creation and unbinds, so a later call is not refused as already bound.
    ReleaseStates();
    def_ = nullptr;
    return 0;
  }
  // Runs after Init, so states being created cannot yet count on finding their parameters in a new
  // machine.
  def->CreateParameters(this);
  return 1;
}

// A listener may be added several times, for instance once per event type, and is called once for
// each matching entry. The pointer is not owned, so the listener must unsubscribe before it is
// destroyed.
void HSM::Subscribe(IBroadcastListener* listener, int eventType) {
  if (listener == nullptr) return;
  listeners_.push_back({listener, eventType});
}

void HSM::Unsubscribe(IBroadcastListener* listener) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const Subscription& s) { return s.listener == listener; }),
                   listeners_.end());
}

// An entry with type -1 receives every event type.
void HSM::BroadcastEvent(int /*delivery*/, int eventType, const GenericEvent* event) {
  if (event == nullptr) return;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    // Copied, and reached by index, because a listener may call Subscribe from OnBroadcast and so
    // move the vector's storage. The size is read again each round, so an entry added that way is
    // also considered for this event.
    const Subscription s = listeners_[i];
    if (s.type == -1 || s.type == eventType) s.listener->OnBroadcast(eventType, event);
  }
}

// The pointer goes into params_ and stops being valid when CreateParameter grows the table.
const ParameterInst* HSM::GetParameterInst(unsigned int index) const {
  return index < params_.size() ? &params_[index] : nullptr;
}

// Only an Int parameter can be read as int; a Float is refused, not truncated. As in the other
// overloads, a false return leaves the output untouched, which ConditionHolds relies on.
bool HSM::GetParameter(unsigned int index, int& value) const {
  const ParameterInst* p = GetParameterInst(index);
  if (p == nullptr || p->type != ParamType::Int) return false;
  value = p->i;
  return true;
}

// Accepts an Int as well and converts it, unlike the int overload, which takes no Float.
bool HSM::GetParameter(unsigned int index, float& value) const {
  // The parameter read straight from the table (as GetParameterInst reads
  // it): blend nodes ask for their weights every update.
  if (index >= params_.size()) return false;
  const ParameterInst* p = &params_[index];
  if (p->type == ParamType::Float) {
    value = p->f[0];
    return true;
  }
  if (p->type == ParamType::Int) {
    value = static_cast<float>(p->i);
    return true;
  }
  return false;
}

// A Vec4 can be read here too, without its w.
bool HSM::GetParameter(unsigned int index, float& x, float& y, float& z) const {
  const ParameterInst* p = GetParameterInst(index);
  if (p == nullptr || (p->type != ParamType::Vec3 && p->type != ParamType::Vec4)) return false;
  x = p->f[0];
  y = p->f[1];
  z = p->f[2];
  return true;
}

bool HSM::GetParameter(unsigned int index, float& x, float& y, float& z, float& w) const {
  const ParameterInst* p = GetParameterInst(index);
  if (p == nullptr || p->type != ParamType::Vec4) return false;
  x = p->f[0];
  y = p->f[1];
  z = p->f[2];
  w = p->f[3];
  return true;
}

// An int may be stored in a Float parameter, where 2 becomes 2.0f. The parameter's type itself
// never changes in a setter.
bool HSM::SetParameter(unsigned int index, int value) {
  if (index >= params_.size()) return false;
  ParameterInst& p = params_[index];
  if (p.type == ParamType::Int) {
    p.i = value;
  } else if (p.type == ParamType::Float) {
    p.f[0] = static_cast<float>(value);
  } else {
    return false;
  }
  return true;
}

// An Int parameter refuses a float, so 2.7f is rejected instead of being cut to 2.
bool HSM::SetParameter(unsigned int index, float value) {
  if (index >= params_.size() || params_[index].type != ParamType::Float) return false;
  params_[index].f[0] = value;
  return true;
}

// On a Vec4 this changes x, y and z and keeps the old w.
bool HSM::SetParameter(unsigned int index, float x, float y, float z) {
  if (index >= params_.size()) return false;
  ParameterInst& p = params_[index];
  if (p.type != ParamType::Vec3 && p.type != ParamType::Vec4) return false;
  p.f[0] = x;
  p.f[1] = y;
  p.f[2] = z;
  return true;
}

bool HSM::SetParameter(unsigned int index, float x, float y, float z, float w) {
  if (index >= params_.size() || params_[index].type != ParamType::Vec4) return false;
  ParameterInst& p = params_[index];
  p.f[0] = x;
  p.f[1] = y;
  p.f[2] = z;
  p.f[3] = w;
  return true;
}

// Compares names in index order, so with duplicate names the lowest index is returned.
int HSM::FindParameter(const char* name) const {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < paramNames_.size(); ++i) {
    if (paramNames_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const char* HSM::GetParameterName(unsigned int index) const {
  return index < paramNames_.size() ? paramNames_[index].c_str() : nullptr;
}

// Marks a message as held until the end of the next Update. The limit applies only to names that
// no transition tests, so a reserved name is found in the map at once and cannot be refused. False
// means a null name or a table full of other names that are all held.
bool HSM::PostMessage(const char* name) {
  if (name == nullptr) return false;
  auto it = messages_.find(name);
  if (it != messages_.end()) {
    it->second = true;
    return true;
  }
  // Every reserved name also has an entry in messages_, so this subtraction cannot go below zero.
  // Five entries with three reserved leave two that count towards the limit.
  const auto others = [this] { return messages_.size() - reservedMessages_.size(); };
  if (others() >= kMaxMessageNames) {
    // Too many distinct names: forget those not held now (reserved names
    // stay), then keep this one if that made room.
    for (auto m = messages_.begin(); m != messages_.end();) {
      m = (m->second || IsReservedMessage(m->first)) ? std::next(m) : messages_.erase(m);
    }
    if (others() >= kMaxMessageNames) return false;
  }
  messages_.emplace(name, true);
  return true;
}

// Reserves each message name that the definition's transitions test, so that posting one always
// succeeds however many other names are in use.
void HSM::ReserveMessages() {
  if (def_ == nullptr) return;
  for (const TransitionDef& t : def_->GetTransitions()) {
    for (const TransitionConditionDef& c : t.conditions) {
      if (c.kind == kCondKindParameter && c.paramType == kCondParamMessage) {
        ReserveMessageName(c.message);
      }
    }
  }
}

// Keeps reservedMessages_ sorted and without duplicates, which the binary search in
// IsReservedMessage needs. emplace does not overwrite, so a message already posted under this name
// stays held.
void HSM::ReserveMessageName(const std::string& name) {
  auto at = std::lower_bound(reservedMessages_.begin(), reservedMessages_.end(), name);
  if (at != reservedMessages_.end() && *at == name) return;
  reservedMessages_.insert(at, name);
  messages_.emplace(name, false);
}

bool HSM::IsReservedMessage(const std::string& name) const {
  return std::binary_search(reservedMessages_.begin(), reservedMessages_.end(), name);
}

// Resets the flags but keeps the names, so posting the same message again needs no new map entry.
void HSM::ClearMessages() {
  for (auto& m : messages_) m.second = false;
}

// Only adds held messages to out; what the caller already had there is never removed or set to
// false, so results from several machines can be merged.
void HSM::GetAllMessages(std::map<std::string, bool>& out) const {
  for (const auto& m : messages_) {
    if (!m.second) continue;
    auto it = out.find(m.first);
    if (it != out.end()) {
      it->second = true;
    } else {
      out.emplace(m.first, true);
    }
  }
}

// ---- HSMManager

HSMManager::HSMManager(IHSMAlloc* alloc)
    : alloc_(alloc != nullptr ? alloc : DOLPBase::GetDefaultAlloc()) {}

// Definitions are destroyed here while machines hold plain pointers to them, so all machines must
// be destroyed first.
HSMManager::~HSMManager() {
  HSMManager* self = this;
  // Clears the process pointer only if it still names this manager, leaving a newer one in place.
  // A local copy is passed because the call overwrites its first argument when the comparison
  // fails.
  gProcessManager.compare_exchange_strong(self, nullptr);
  for (auto& entry : registry_) {
    HSMDef* def = entry.second;
    if (def == nullptr) continue;
    DOLPBase::DestroyAndFree(alloc_, def);
  }
  registry_.clear();
}

int HSMManager::Init() { return 1; }

// The lock covers the lookup, not later use of the returned pointer, which stays owned by the
// registry.
HSMDef* HSMManager::FindDef(const std::string& key) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = registry_.find(key);
  return it == registry_.end() ? nullptr : it->second;
}

size_t HSMManager::GetDefCount() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return registry_.size();
}

HSM* HSMManager::CreateMachine(const std::string& key) {
  HSMDef* def = FindDef(key);
  return def != nullptr ? def->CreateInstance() : nullptr;
}

// The memory goes back to the machine's own allocator, which need not be the manager's.
void HSMManager::DestroyMachine(HSM* machine) {
  if (machine == nullptr) return;
  DOLPBase::DestroyAndFree(machine->GetAlloc(), machine);
}

// These are two separate stores, not one step, so install the pair before other threads start
// creating machines. Passing null for the manager makes CreateFromBuffer return -2.
void HSMManager::SetProcessManager(HSMManager* manager, DefinitionLoader loader) {
  gProcessManager.store(manager);
  gProcessLoader.store(loader);
}

HSMManager* HSMManager::GetProcessManager() { return gProcessManager.load(); }
DefinitionLoader HSMManager::GetProcessLoader() { return gProcessLoader.load(); }

}  // namespace pelm
