/*
 * Reads transition conditions from JSON and evaluates them against a running state machine. Init
 * fills a condition's fields once; Evaluate is const and takes what changes, such as parameters,
 * messages and node fractions, from the state passed in. A null state is accepted by each Evaluate
 * here.
 */
#include "sm/conditions.h"

#include <cmath>

#include "host/json.h"
#include "sm/simple_sm_state.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

void ConditionRelease::operator()(SimpleConditionDef* condition) const {
  DOLPBase::DestroyAndFree(alloc, condition);
}

// ---- Base

SimpleConditionDef::~SimpleConditionDef() = default;

int SimpleConditionDef::Init(const Value& /*json*/) { return 1; }

// A condition class that does not override this never holds.
bool SimpleConditionDef::Evaluate(SimpleSMState* /*state*/) const { return false; }

// ---- Int

int IntConditionDef::Init(const Value& json) {
  ReadIntCondition(json, &paramIndex, &value, &op);
  return 1;
}

bool IntConditionDef::Evaluate(SimpleSMState* state) const {
  // Stays 0 when there is no machine, and the comparison still runs: a `value` of 0 is then
  // compared with 0.
  int x = 0;
  const HSM* machine = state != nullptr ? state->Machine() : nullptr;
  if (machine != nullptr) machine->GetParameter(paramIndex, x);
  return CompareConditionInt(op, x, value);
}

// ---- Float

int FloatConditionDef::Init(const Value& json) {
  ReadFloatCondition(json, &paramIndex, &value, &op);
  return 1;
}

bool FloatConditionDef::Evaluate(SimpleSMState* state) const {
  float x = 0.0f;
  const HSM* machine = state != nullptr ? state->Machine() : nullptr;
  if (machine != nullptr) machine->GetParameter(paramIndex, x);
  return CompareConditionFloat(op, x, value);
}

// ---- Message

int MessageConditionDef::Init(const Value& json) {
  ReadMessageCondition(json, &message);
  return 1;
}

bool MessageConditionDef::Evaluate(SimpleSMState* state) const {
  return state != nullptr && state->HasMessage(message);
}

// ---- Fraction of a node

int FractionSourceConditionDef::Init(const Value& json) {
  condition_detail::ReadOptional(json, GetJsonName(K::JSON_COND_THRESHOLD), &threshold,
                                 json::AsFloat, "a finite number");
  condition_detail::ReadOptional(json, "COND_SourceID", &sourceID, json::AsU32,
                                 "an unsigned 32-bit integer");
  // Also reached when the key is missing, since sourceID starts at 0.
  if (sourceID == 0) Diag("COND_SourceID", "names no node; the condition never holds");
  return 1;
}

bool FractionSourceConditionDef::Evaluate(SimpleSMState* state) const {
  if (state == nullptr || state->root == nullptr) return false;
  BRIXBaseNodeState* node = state->FindNode(sourceID);
  // An unknown node is false even with a threshold of 0, whereas a known node at fraction 0 meets
  // that threshold.
  if (node == nullptr) return false;
  // A NaN fraction compares false.
  return node->GetFraction() >= threshold;
}

}  // namespace pelm
