// Definition elements, states, actions, the random state and the host
// context table.
#include <new>

#include "host/hsm.h"
#include "host/json.h"

namespace Semantic {

KVTable::KVTable() = default;
KVTable::~KVTable() = default;

// Lookup without side effects: a null key or an unknown one gives null and creates nothing. The
// child stays owned by this table.
KVTable* KVTable::GetChild(const char* key) {
  if (key == nullptr) return nullptr;
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second.get();
}

KVTable* KVTable::AddChild(const char* key) {
  if (key == nullptr) return nullptr;
  // operator[] makes an empty slot on first use, so one lookup covers both cases. A repeated key
  // gets the existing child back, and pointers handed out earlier stay valid.
  std::unique_ptr<KVTable>& slot = children_[key];
  if (!slot) slot.reset(new KVTable());
  return slot.get();
}

void KVTable::SetInt(const char* key, int value, int /*flags*/) {
  if (key != nullptr) ints_[key] = value;
}

int KVTable::GetInt(const char* key, int fallback) const {
  if (key == nullptr) return fallback;
  auto it = ints_.find(key);
  return it == ints_.end() ? fallback : it->second;
}

void KVTable::AddElement(void* pointer) { elements_.emplace_back(pointer); }
size_t KVTable::GetElementCount() const { return elements_.size(); }

// The result points into the table's own storage, so Clear() invalidates it. An index past the end
// gives null.
const KVTable::Element* KVTable::GetElement(size_t i) const {
  return i < elements_.size() ? &elements_[i] : nullptr;
}

// Drops the element list alone; child tables and integers stay.
void KVTable::Clear(int /*flags*/) { elements_.clear(); }

}  // namespace Semantic

namespace pelm {

IBroadcastListener::~IBroadcastListener() = default;

// ---- BaseDef

BaseDef::BaseDef() = default;
BaseDef::~BaseDef() = default;

int BaseDef::Init(const Value& json, IHSMAlloc* alloc) {
  if (alloc == nullptr || !json.IsObject()) return 0;
  // Stored before the ID is checked, because a state refused for a bad ID is still released by
  // HSMDef::ReadStates(), and Release() frees through alloc_.
  alloc_ = alloc;
  uint32_t id = 0;
  if (!json::GetU32(json, DOLPBaseLib::GetJsonName(DOLPBaseLib::JSON_ID), &id)) {
    DOLPBase::Diag(DOLPBaseLib::GetJsonName(DOLPBaseLib::JSON_ID),
                   "state has no unsigned integer ID; the state is skipped");
    return 0;
  }
  id_ = id;
  std::string name;
  const char* nameKey = DOLPBaseLib::GetJsonName(DOLPBaseLib::JSON_NAME);
  // A name is optional: a missing one passes silently, one of the wrong type is reported, and
  // neither fails the state.
  if (json::GetCString(json, nameKey, &name)) {
    name_ = name;
  } else if (const Value* v = json::Find(json, nameKey)) {
    json::ReportUnusable(nameKey, *v, "a string", "the state has no name");
  }
  return 1;
}

int BaseDef::Uninit() { return 1; }

SMState* BaseDef::CreateState(HSM* /*owner*/) { return nullptr; }

// The object destroys itself here, so the caller must not touch it afterwards.
int BaseDef::Release() {
  DOLPBase::DestroyAndFree(alloc_, this);
  return 1;
}

void BaseDef::DestroyState(SMState* state) { DOLPBase::DestroyAndFree(alloc_, state); }

// ---- SMState

SMState::SMState() = default;
SMState::SMState(const SMState& other) = default;
SMState& SMState::operator=(const SMState& other) = default;
SMState::~SMState() = default;

int SMState::Init(BaseDef* def) {
  if (def == nullptr) return 0;
  def_ = def;
  id_ = def->GetID();
  return 1;
}

int SMState::Uninit() { return 1; }
int SMState::HandleInput() { return 1; }
int SMState::Update(HSM* /*machine*/, float /*dt*/) { return 1; }
int SMState::Enter() {
  active_ = true;
  return 1;
}
int SMState::Execute(double /*t*/) { return 1; }
int SMState::Exit() {
  active_ = false;
  return 1;
}
SMState* SMState::GetStates() { return nullptr; }
unsigned int SMState::ProcessTransitions(UpdateResult* /*result*/) { return 0; }
const char* SMState::GetName() const { return def_ != nullptr ? def_->GetName() : ""; }

// ---- Random state

RandomStateDef::RandomStateDef() { type_ = kElementTypeRandom; }

int RandomStateDef::Init(const Value& json, IHSMAlloc* alloc) {
  // The base goes first because it sets id_, which the child loop compares against. A bad child
  // list is reported but does not fail the state.
  if (BaseDef::Init(json, alloc) < 1) return 0;
  const Value* list = json::Find(json, "RANDOM_Children");
  if (list != nullptr && !list->IsArray()) {
    json::ReportUnusable("RANDOM_Children", *list, "an array of state IDs",
                         "the random state has no children");
  }
  if (const Value* arr = json::FindArray(json, "RANDOM_Children")) {
    for (rapidjson::SizeType i = 0; i < arr->Size(); ++i) {
      uint32_t id = 0;
      // Duplicates are kept and act as weights. In random state 7, the list [7, 3, 3, 5] becomes
      // [3, 3, 5], so state 3 is picked two times in three.
      if (json::AsU32((*arr)[i], &id) && id != id_) {
        children_.push_back(id);
      } else {
        DOLPBase::DiagPath p("RANDOM_Children");
        DOLPBase::Diag(nullptr, "child " + std::to_string(i) +
                                    " is not a state ID other than the random state's own; skipped");
      }
    }
  }
  return 1;
}

SMState* RandomStateDef::CreateState(HSM* owner) {
  auto* s = DOLPBase::NewNoted<RandomState>(alloc_);
  if (s == nullptr) return nullptr;
  // Enter() needs the machine for its random engine and to look up children.
  s->SetHSM(owner);
  s->Init(this);
  return s;
}

int RandomStateDef::Release() {
  DOLPBase::DestroyAndFree(alloc_, this);
  return 1;
}

int RandomState::Enter() {
  SMState::Enter();
  current_ = nullptr;
  auto* def = dynamic_cast<RandomStateDef*>(def_);
  if (def == nullptr || hsm_ == nullptr || def->GetChildren().empty()) return 1;
  const auto& kids = def->GetChildren();
  // Uniform pick without modulo bias, by rejection.
  const uint32_t n = static_cast<uint32_t>(kids.size());
  // The largest multiple of n that fits; draws at or above it are repeated. For n = 10, UINT32_MAX
  // % 10 is 5, so limit is 4294967290 and the six highest values are rejected, leaving each
  // remainder equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  uint32_t r = 0;
  do {
    r = static_cast<uint32_t>(hsm_->GetRandomEngine()());
  } while (r >= limit);
  // The child is the machine's own instance, borrowed and not copied. An ID with no state gives
  // null, and the random state then runs without a child.
  SMState* child = hsm_->FindState(kids[r % n]);
  // A random state never nests itself or another random state.
  if (child != nullptr && dynamic_cast<RandomState*>(child) == nullptr) {
    current_ = child;
    current_->Enter();
  }
  return 1;
}

int RandomState::Exit() {
  // The child leaves before its parent, and clearing current_ stops a later Update() from reaching
  // it.
  if (current_ != nullptr) current_->Exit();
  current_ = nullptr;
  return SMState::Exit();
}

int RandomState::Update(HSM* machine, float dt) {
  if (current_ != nullptr) return current_->Update(machine, dt);
  return 1;
}

// ---- Action

Action::Action() = default;
Action::~Action() = default;
int Action::Begin() { return 1; }
int Action::End() { return 1; }
int Action::Reset() { return 1; }

KVTableLayer4HSM::~KVTableLayer4HSM() = default;
IHSM::~IHSM() = default;

}  // namespace pelm
