/*
 * Turns a machine's JSON object into lookup tables that running states share, reporting
 * questionable input through Diag and mostly carrying on with a fallback value. Loading goes from
 * states to transitions to sorting, since a transition is attached to a state that is already
 * declared and its priority is final only after the whole list is read. Maps keyed by ID own the
 * records, while each state holds IDs and, after sorting, pointers into the transition map. The
 * same tables then answer lookups and list the nodes the machine can reach, leaving out links that
 * were cut.
 */
#include "sm/simple_sm_def.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "host/json.h"
#include "host/transition_style.h"
#include "sm/simple_sm_state.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBase::DiagPath;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

// Start modes of a transition.
constexpr uint32_t kStartOrdinary = 0;
constexpr uint32_t kStartSync = 1;
constexpr uint32_t kStartOffset = 2;

// A new condition of class `cls` from `alloc`, or null (an allocation that
// fails is noted, so the load fails as a whole).
SimpleConditionDef* MakeCondition(ConditionClass cls, IHSMAlloc* alloc) {
  switch (cls) {
    case ConditionClass::Int:
      return DOLPBase::NewNoted<IntConditionDef>(alloc);
    case ConditionClass::Float:
      return DOLPBase::NewNoted<FloatConditionDef>(alloc);
    case ConditionClass::Message:
      return DOLPBase::NewNoted<MessageConditionDef>(alloc);
    case ConditionClass::Fraction:
      return DOLPBase::NewNoted<FractionSourceConditionDef>(alloc);
    default:
      return nullptr;
  }
}

}  // namespace

SimpleSMDef::SimpleSMDef() = default;
SimpleSMDef::~SimpleSMDef() = default;

int SimpleSMDef::Release() { return ReleaseNodeDef(this); }

BRIXBaseNodeState* SimpleSMDef::CreateState() { return NewFromAlloc<SimpleSMState>(alloc); }

BRIXBaseNodeDef* CreateSimpleSMDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SimpleSMDef>(json, alloc);
}

int SimpleSMDef::Init(const Value& json, IHSMAlloc* allocator) {
  const int base = BRIXBaseNodeDef::Init(json, allocator);
  // A result below 1 from the base is passed on before any state or transition is read.
  if (base < 1) return base;
  ReadStates(json);
  ReadTransitions(json);
  SortTransitions();

  const char* initialKey = GetJsonName(K::JSON_SM_INITIAL_STATE);
  const Value* initial = json::Find(json, initialKey);
  if (initial != nullptr && json::AsU32(*initial, &initialState)) {
    // An undeclared initial state is kept, not replaced. SimpleSMState finds no record for it, so
    // its transition search ends at once.
    if (states.find(initialState) == states.end()) {
      Diag(initialKey, "names no declared state; the machine plays that node and never leaves it");
    }
  } else {
    if (initial != nullptr) {
      Diag(initialKey, "not an unsigned 32-bit integer; the smallest state ID is used");
    }
    // The map is ordered by ID, so its first entry is the smallest: states listed as 7, 3, 9 start
    // in 3. With no states the result is 0, which names no node.
    initialState = states.empty() ? 0 : states.begin()->first;
  }

  const char* clearKey = GetJsonName(K::JSON_SM_CLEAR_MESSAGES);
  if (const Value* clear = json::Find(json, clearKey)) {
    // IsTrue holds only for a JSON true, so a number such as 1 gives false. A missing key leaves
    // the default, true.
    clearMessages = clear->IsTrue();
    if (!clear->IsBool()) Diag(clearKey, "not a boolean; taken as false (messages are kept)");
  }
  return 1;
}

void SimpleSMDef::ReadStates(const Value& json) {
  const Value* list = json::Find(json, "States");
  if (list == nullptr) {
    Diag("States", "missing; the machine has no states");
    return;
  }
  DiagPath path("States");
  if (!list->IsArray()) {
    Diag(nullptr, "not an array; the machine has no states");
    return;
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    uint32_t id = 0;
    if (!json::AsU32((*list)[i], &id)) {
      DiagPath at(i);
      Diag(nullptr, "not an unsigned 32-bit integer; skipped");
      continue;
    }
    // State 0 is still declared after this finding. SimpleSMState::Lookup gives ID 0 no node, and
    // Update replaces a current state of 0 with the initial state.
    if (id == 0) {
      DiagPath at(i);
      Diag(nullptr, "state 0 names no node; it plays no pose");
    }
    // A repeated ID reaches the same map entry, so the list 4, 4, 9 declares two states.
    SimpleStateDef& s = states[id];
    s.id = id;
    s.transitions.clear();
  }
}

void SimpleSMDef::ReadTransitions(const Value& json) {
  const Value* list = json::Find(json, "Transitions");
  if (list == nullptr) return;
  DiagPath path("Transitions");
  if (!list->IsArray()) {
    Diag(nullptr, "not an array; the machine has no transitions");
    return;
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    DiagPath at(i);
    const Value& el = (*list)[i];
    if (!el.IsObject()) {
      Diag(nullptr, "transition is not an object; skipped");
      continue;
    }
    SimpleTransitionDef t;
    ReadTransition(el, &t);
    auto src = states.find(t.source);
    if (src != states.end()) {
      // The ID is stored rather than a pointer because the record enters the map only at the end
      // of this pass, and a later element with the same ID may still replace it.
      src->second.transitions.push_back(t.id);
    } else {
      Diag(GetJsonName(K::JSON_TRANS_SOURCE),
           "names no declared state; the transition is kept but never tried");
    }
    if (states.find(t.target) == states.end()) {
      Diag(GetJsonName(K::JSON_TRANS_TARGET),
           t.target == 0 ? "names no node; firing it returns the machine to its initial state"
                         : "names no declared state; once entered the machine never leaves it");
    }
    if (transitions.find(t.id) != transitions.end()) {
      Diag(GetJsonName(K::JSON_ID), "repeats transition ID " + std::to_string(t.id) +
                                        "; this transition replaces the earlier one everywhere");
    }
    // Assignment replaces the whole record, including its conditions, which the old record
    // releases. It has to be a move because the conditions are held by unique pointers.
    transitions[t.id] = std::move(t);
  }
}

void SimpleSMDef::ReadTransition(const Value& el, SimpleTransitionDef* t) {
  const Value* v = nullptr;
  // An absent key is silent and keeps the field's initial value; only a value that is present but
  // unusable is reported. The duration below follows the same pattern.
  if ((v = json::Find(el, GetJsonName(K::JSON_TRANS_PRIORITY))) && !json::AsI32(*v, &t->priority)) {
    Diag(GetJsonName(K::JSON_TRANS_PRIORITY), "not a 32-bit integer; priority 5 is used");
  }
  if ((v = json::Find(el, GetJsonName(K::JSON_TRANS_DURATION))) &&
      !json::AsFloat(*v, &t->duration)) {
    Diag(GetJsonName(K::JSON_TRANS_DURATION), "not a finite number; the switch is immediate");
  }
  const char* modeKey = GetJsonName(K::JSON_TRANS_START_MODE);
  if ((v = json::Find(el, modeKey))) {
    uint32_t mode = 0;
    if (!json::AsU32(*v, &mode)) {
      Diag(modeKey, "not an unsigned integer; the target starts normally");
    } else if (mode == kStartOrdinary) {
      t->startTarget = false;
    } else if (mode == kStartSync) {
      t->startTarget = true;
      // With this flag set, SimpleSMState::StartArguments passes the source's current event
      // position as an absolute time and does not look at startOffset.
      t->syncTarget = true;
    } else if (mode == kStartOffset) {
      t->startTarget = true;
      t->syncTarget = false;
      t->startOffset = 0.0f;
      // The offset key is read in this mode only. It is in seconds and becomes a relative step in
      // milliseconds when the transition fires, so 0.5 advances the target by 500 ms.
      const char* offsetKey = GetJsonName(K::JSON_TRANS_START_OFFSET);
      if ((v = json::Find(el, offsetKey)) && !json::AsFloat(*v, &t->startOffset)) {
        Diag(offsetKey, "not a finite number; an offset of 0 s is used");
      }
    } else {
      Diag(modeKey, "unknown start mode " + std::to_string(mode) + "; the target starts normally");
    }
  }
  const struct {
    int key;
    uint32_t* field;
  } ids[] = {
      {K::JSON_TRANS_SOURCE, &t->source}, {K::JSON_TRANS_TARGET, &t->target}, {K::JSON_ID, &t->id}};
  // Unlike the optional settings above, an absent ID is reported too, because 0 is then used as a
  // real source, target or transition ID.
  for (const auto& f : ids) {
    const char* key = GetJsonName(f.key);
    v = json::Find(el, key);
    if (v == nullptr) {
      Diag(key, "missing; 0 is used");
    } else if (!json::AsU32(*v, f.field)) {
      Diag(key, "not an unsigned 32-bit integer; 0 is used");
    }
  }
  ReadTransitionStyle(el, &t->style);
  // One inertial transition is enough, and nothing here resets the flag. SimpleSMState::Init sizes
  // its offset and last-output buffers by it; without those buffers Fire falls back to a
  // cross-fade.
  if (t->style.blend == TransitionBlend::kInertial) hasInertial = true;
  ReadCombine(el, GetJsonName(K::JSON_TRANS_COMBINE), &t->combine);
  ReadConditions(el, t);
}

void SimpleSMDef::ReadConditions(const Value& el, SimpleTransitionDef* t) {
  const char* key = GetJsonName(K::JSON_TRANS_CONDITIONS);
  const Value* list = json::Find(el, key);
  if (list == nullptr) {
    Diag(key, "missing; the transition never fires");
    return;
  }
  DiagPath path(key);
  if (!list->IsArray()) {
    Diag(nullptr, "not an array; the transition never fires");
    return;
  }
  if (list->Empty()) Diag(nullptr, "empty; the transition never fires");
  ForEachCondition(*list, [this, t](ConditionClass cls, const Value& c) {
    SimpleConditionDef* made = MakeCondition(cls, alloc);
    // Out of memory (noted): no finding about the document.
    if (made == nullptr) return true;
    made->Init(c);
    // The deleter carries the allocator, so each condition goes back to where it was made even
    // when its transition record is moved or replaced.
    t->conditions.emplace_back(made, ConditionRelease{alloc});
    return true;
  });
}

void SimpleSMDef::SortTransitions() {
  for (auto& entry : states) {
    std::vector<uint32_t>& list = entry.second.transitions;
    // Stability keeps document order among equal priorities: transitions 10, 11, 12 with
    // priorities 5, 1, 5 are tried as 11, 10, 12.
    std::stable_sort(list.begin(), list.end(), [this](uint32_t a, uint32_t b) {
      const SimpleTransitionDef* ta = FindTransition(a);
      const SimpleTransitionDef* tb = FindTransition(b);
      return ta != nullptr && tb != nullptr && ta->priority < tb->priority;
    });
    // Records are final now (a repeated ID has replaced its earlier record).
    entry.second.records.clear();
    // Entries of a std::map stay in place when others are added, so these pointers hold until
    // their entry is erased. This list must match the ID list index by index, because
    // SearchTransitions reads both with one counter.
    for (uint32_t tid : list) entry.second.records.push_back(FindTransition(tid));
  }
}

const SimpleStateDef* SimpleSMDef::FindState(uint32_t stateId) const {
  auto it = states.find(stateId);
  return it == states.end() ? nullptr : &it->second;
}

const SimpleTransitionDef* SimpleSMDef::FindTransition(uint32_t transitionId) const {
  auto it = transitions.find(transitionId);
  return it == transitions.end() ? nullptr : &it->second;
}

bool SimpleSMDef::IsCut(uint32_t nodeId) const {
  // The binary search relies on cut_ being ascending, which CutLink maintains.
  return std::binary_search(cut_.begin(), cut_.end(), nodeId);
}

void SimpleSMDef::GetLinks(std::vector<uint32_t>* out) const {
  if (out == nullptr) return;
  out->clear();
  for (const auto& s : states) {
    out->push_back(s.first);
    for (uint32_t tid : s.second.transitions) {
      // Targets are added separately because a transition may lead to a node that is not a
      // declared state, and the machine would still play it.
      if (const SimpleTransitionDef* t = FindTransition(tid)) out->push_back(t->target);
    }
  }
  out->push_back(initialState);
  // Sorting comes first because std::unique drops only adjacent repeats. States 3 and 7, a
  // transition from 3 to 9 and initial state 3 give 3, 9, 7, 3, which becomes 3, 7, 9; if 7 is
  // cut, 3 and 9 remain.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  out->erase(std::remove_if(out->begin(), out->end(),
                            [this](uint32_t id) { return id == 0 || IsCut(id); }),
             out->end());
}

void SimpleSMDef::CutLink(uint32_t nodeId) {
  // Inserting at the lower bound keeps the order, and cutting the same node twice changes nothing:
  // 5 added to 2, 9 gives 2, 5, 9. Cuts must come before a running state looks the node up, since
  // SimpleSMState::Lookup caches its answer and would go on playing a node cut later.
  auto it = std::lower_bound(cut_.begin(), cut_.end(), nodeId);
  if (it == cut_.end() || *it != nodeId) cut_.insert(it, nodeId);
}

}  // namespace pelm
