#include "sm/conditions.h"

#include <cmath>

#include "host/json.h"
#include "sm/simple_sm_state.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

// Reads member `key` with `read` when present; reports a present member of
// the wrong type (the field then keeps its initial value).
template <class T, class Reader>
void ReadOptional(const Value& json, const char* key, T* out, Reader read, const char* what) {
  const Value* v = json::Find(json, key);
  if (v == nullptr) return;
  if (!read(*v, out)) Diag(key, std::string("not ") + what + "; the initial value is kept");
}

void CheckOp(uint32_t op) {
  if (op < kCondEqual || op > kCondLessEqual) {
    Diag(GetJsonName(K::JSON_COND_OP),
         "is not a comparison code 1 to 6; the condition never holds");
  }
}

}  // namespace

bool CompareConditionInt(uint32_t op, int32_t x, int32_t k) {
  switch (op) {
    case kCondEqual:
      return x == k;
    case kCondNotEqual:
      return x != k;
    case kCondGreater:
      return x > k;
    case kCondGreaterEqual:
      return x >= k;
    case kCondLess:
      return x < k;
    case kCondLessEqual:
      return x <= k;
    default:
      return false;
  }
}

bool CompareConditionFloat(uint32_t op, float x, float k) {
  const bool nan = std::isnan(x) || std::isnan(k);
  switch (op) {
    case kCondEqual:
      return !nan && std::fabs(x - k) < kCondFloatTolerance;
    case kCondNotEqual:
      return nan || !(std::fabs(x - k) < kCondFloatTolerance);
    // The built-in comparisons are already false for NaN operands.
    case kCondGreater:
      return x > k;
    case kCondGreaterEqual:
      return x >= k;
    case kCondLess:
      return x < k;
    case kCondLessEqual:
      return x <= k;
    default:
      return false;
  }
}

// ---- Base

SimpleConditionDef::~SimpleConditionDef() = default;

int SimpleConditionDef::Init(const Value& /*json*/) { return 1; }

bool SimpleConditionDef::Evaluate(SimpleSMState* /*state*/) const { return false; }

// ---- Int

int IntConditionDef::Init(const Value& json) {
  ReadOptional(json, GetJsonName(K::JSON_COND_PARAM_INDEX), &paramIndex, json::AsU32,
               "an unsigned 32-bit integer");
  ReadOptional(json, GetJsonName(K::JSON_COND_VALUE), &value, json::AsI32, "a 32-bit integer");
  ReadOptional(json, GetJsonName(K::JSON_COND_OP), &op, json::AsU32, "an unsigned 32-bit integer");
  CheckOp(op);
  return 1;
}

bool IntConditionDef::Evaluate(SimpleSMState* state) const {
  int x = 0;
  const HSM* machine = state != nullptr ? state->Machine() : nullptr;
  if (machine != nullptr) machine->GetParameter(paramIndex, x);
  return CompareConditionInt(op, x, value);
}

// ---- Float

int FloatConditionDef::Init(const Value& json) {
  ReadOptional(json, GetJsonName(K::JSON_COND_PARAM_INDEX), &paramIndex, json::AsU32,
               "an unsigned 32-bit integer");
  ReadOptional(json, GetJsonName(K::JSON_COND_VALUE), &value, json::AsFloat, "a finite number");
  ReadOptional(json, GetJsonName(K::JSON_COND_OP), &op, json::AsU32, "an unsigned 32-bit integer");
  CheckOp(op);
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
  const char* key = GetJsonName(K::JSON_COND_VALUE);
  if (!json::GetCString(json, key, &message)) {
    Diag(key, "missing or not a string; the condition waits for a message with an empty name");
  }
  return 1;
}

bool MessageConditionDef::Evaluate(SimpleSMState* state) const {
  return state != nullptr && state->HasMessage(message);
}

// ---- Fraction of a node

int FractionSourceConditionDef::Init(const Value& json) {
  ReadOptional(json, GetJsonName(K::JSON_COND_THRESHOLD), &threshold, json::AsFloat,
               "a finite number");
  ReadOptional(json, "COND_SourceID", &sourceID, json::AsU32, "an unsigned 32-bit integer");
  if (sourceID == 0) Diag("COND_SourceID", "names no node; the condition never holds");
  return 1;
}

bool FractionSourceConditionDef::Evaluate(SimpleSMState* state) const {
  if (state == nullptr || state->root == nullptr) return false;
  BRIXBaseNodeState* node = state->FindNode(sourceID);
  if (node == nullptr) return false;
  // A NaN fraction compares false.
  return node->GetFraction() >= threshold;
}

}  // namespace pelm
