// Transition conditions shared by the machine runtime and the embedded state
// machine: the comparison codes and their rules, how the conditions of one
// transition combine, which condition class a condition object asks for, and
// the readers of a condition's own keys. Both machines read and test
// conditions through these, so a document means the same at either level.
//
// Header-only and internal (it reads JSON through host/json.h): it is not
// installed with the public headers.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "host/base_lib.h"
#include "host/json.h"

namespace pelm {

// ---- Comparisons

// Comparison codes of the parameter conditions.
enum SimpleConditionOp : uint32_t {
  kCondEqual = 1,     // float: |x - k| < 0.01
  kCondNotEqual = 2,  // float: |x - k| >= 0.01, or either is NaN
  kCondGreater = 3,
  kCondGreaterEqual = 4,
  kCondLess = 5,
  kCondLessEqual = 6,
};

// Tolerance of the float equality tests (strict: a difference of exactly this
// value counts as a difference).
constexpr float kCondFloatTolerance = 0.01f;

namespace condition_detail {
// The ordering comparisons `x op k` (false for NaN operands, as the built-in
// comparisons are); any other code gives false.
template <class T>
inline bool CompareOrdering(uint32_t op, T x, T k) {
  switch (op) {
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
}  // namespace condition_detail

// Signed comparison `x op k`; an unknown code gives false.
inline bool CompareConditionInt(uint32_t op, int32_t x, int32_t k) {
  switch (op) {
    case kCondEqual:
      return x == k;
    case kCondNotEqual:
      return x != k;
    default:
      return condition_detail::CompareOrdering(op, x, k);
  }
}

// Float comparison `x op k` with the tolerance above; ordering tests are false
// when either operand is NaN; an unknown code gives false.
inline bool CompareConditionFloat(uint32_t op, float x, float k) {
  const bool nan = std::isnan(x) || std::isnan(k);
  switch (op) {
    case kCondEqual:
      return !nan && std::fabs(x - k) < kCondFloatTolerance;
    case kCondNotEqual:
      return nan || !(std::fabs(x - k) < kCondFloatTolerance);
    default:
      return condition_detail::CompareOrdering(op, x, k);
  }
}

// ---- Combining the conditions of one transition

// Combine values read from the document.
constexpr uint32_t kCombineOr = 0;
constexpr uint32_t kCombineAnd = 1;
constexpr const char* kCombineOrText = "PELM_CONDITION_BOOLEAN_LOGICAL_OR";
constexpr const char* kCombineAndText = "PELM_CONDITION_BOOLEAN_LOGICAL_AND";

// Whether a transition whose conditions are [begin, end) fires, `holds`
// testing one condition. Or: the first that holds fires it (the rest are not
// tested); and: the first that fails rejects it; any other combine value
// (never read from a document; only set in code): every condition is tested
// and the last decides. A transition without conditions never fires.
template <class It, class Holds>
inline bool ConditionsFire(uint32_t combine, It begin, It end, Holds holds) {
  if (begin == end) return false;
  if (combine == kCombineOr) {
    for (It it = begin; it != end; ++it) {
      if (holds(*it)) return true;
    }
    return false;
  }
  if (combine == kCombineAnd) {
    for (It it = begin; it != end; ++it) {
      if (!holds(*it)) return false;
    }
    return true;
  }
  bool last = false;
  for (It it = begin; it != end; ++it) last = holds(*it);
  return last;
}

// Reads the combine key `key` of a transition object into `*combine`: the
// exact or/and texts give 0/1; absent keeps `*combine`; a value that is not a
// string or an unknown text keeps it too and is reported.
inline void ReadCombine(const Value& transition, const char* key, uint32_t* combine) {
  const Value* v = json::Find(transition, key);
  if (v == nullptr) return;
  std::string text;
  if (!json::AsString(*v, &text)) {
    DOLPBase::Diag(key, "not a string; the conditions are combined by logical or");
  } else if (text == kCombineOrText) {
    *combine = kCombineOr;
  } else if (text == kCombineAndText) {
    *combine = kCombineAnd;
  } else {
    DOLPBase::Diag(key,
                   "unknown combine \"" + text + "\"; the conditions are combined by logical or");
  }
}

// ---- Condition objects

// The condition class a condition object asks for with its kind and
// parameter-type keys.
enum class ConditionClass { None, Int, Float, Message, Fraction };

// Kind and parameter-type values that choose the class.
constexpr int32_t kCondKindParameter = 0;
constexpr int32_t kCondKindFraction = 1;
constexpr int32_t kCondParamInt = 0;
constexpr int32_t kCondParamFloat = 1;
constexpr int32_t kCondParamMessage = 2;

namespace condition_detail {

// An optional integer member that chooses the class; absent or mistyped
// counts as 0 (a mistyped one is reported).
inline int32_t ReadSelector(const Value& json, const char* key) {
  int32_t v = 0;
  const Value* m = json::Find(json, key);
  if (m != nullptr && !json::AsI32(*m, &v)) DOLPBase::Diag(key, "not a 32-bit integer; taken as 0");
  return v;
}

// Reads member `key` with `read` when present; reports a present member of
// the wrong type (the field then keeps its value).
template <class T, class Reader>
inline void ReadOptional(const Value& json, const char* key, T* out, Reader read,
                         const char* what) {
  const Value* v = json::Find(json, key);
  if (v == nullptr) return;
  if (!read(*v, out))
    DOLPBase::Diag(key, std::string("not ") + what + "; the initial value is kept");
}

inline void CheckOp(uint32_t op) {
  if (op < kCondEqual || op > kCondLessEqual) {
    DOLPBase::Diag(DOLPBaseLib::GetJsonName(DOLPBaseLib::JSON_COND_OP),
                   "is not a comparison code 1 to 6; the condition never holds");
  }
}

}  // namespace condition_detail

// The class chosen by the object's kind and parameter type (the parameter
// type is read only for parameter conditions); None for any other pair. Set
// `*kind` and `*paramType` to the values read when they are not null.
inline ConditionClass ReadConditionClass(const Value& json, int32_t* kind = nullptr,
                                         int32_t* paramType = nullptr) {
  using DOLPBaseLib::GetJsonName;
  const int32_t k = condition_detail::ReadSelector(json, GetJsonName(DOLPBaseLib::JSON_COND_KIND));
  const int32_t p =
      k == kCondKindFraction
          ? 0
          : condition_detail::ReadSelector(json, GetJsonName(DOLPBaseLib::JSON_COND_PARAM_TYPE));
  if (kind != nullptr) *kind = k;
  if (paramType != nullptr) *paramType = p;
  if (k == kCondKindFraction) return ConditionClass::Fraction;
  if (k != kCondKindParameter) return ConditionClass::None;
  switch (p) {
    case kCondParamInt:
      return ConditionClass::Int;
    case kCondParamFloat:
      return ConditionClass::Float;
    case kCondParamMessage:
      return ConditionClass::Message;
    default:
      return ConditionClass::None;
  }
}

// Reports a condition object that makes no condition (it is skipped).
inline void ReportNoCondition(int32_t kind, int32_t paramType) {
  DOLPBase::Diag(nullptr, "kind " + std::to_string(kind) + " with parameter type " +
                              std::to_string(paramType) + " is not a condition; skipped");
}

namespace condition_detail {
// The keys of a parameter condition: its parameter index, the value it is
// compared with (read by `asValue`, described as `valueKind` in reports) and
// the comparison operator. Absent keys keep the values.
template <class T, class AsValue>
inline void ReadParameterCondition(const Value& json, uint32_t* paramIndex, T* value, uint32_t* op,
                                   AsValue asValue, const char* valueKind) {
  using DOLPBaseLib::GetJsonName;
  namespace K = DOLPBaseLib;
  ReadOptional(json, GetJsonName(K::JSON_COND_PARAM_INDEX), paramIndex, json::AsU32,
               "an unsigned 32-bit integer");
  ReadOptional(json, GetJsonName(K::JSON_COND_VALUE), value, asValue, valueKind);
  ReadOptional(json, GetJsonName(K::JSON_COND_OP), op, json::AsU32, "an unsigned 32-bit integer");
  CheckOp(*op);
}
}  // namespace condition_detail

// Reads the keys of an int parameter condition; absent keys keep the values.
inline void ReadIntCondition(const Value& json, uint32_t* paramIndex, int32_t* value,
                             uint32_t* op) {
  condition_detail::ReadParameterCondition(json, paramIndex, value, op, json::AsI32,
                                           "a 32-bit integer");
}

// Reads the keys of a float parameter condition; absent keys keep the values.
inline void ReadFloatCondition(const Value& json, uint32_t* paramIndex, float* value,
                               uint32_t* op) {
  condition_detail::ReadParameterCondition(json, paramIndex, value, op, json::AsFloat,
                                           "a finite number");
}

// Reads the message name of a message condition (up to its first NUL); a
// missing or mistyped name is reported and leaves `*message` as it was.
inline void ReadMessageCondition(const Value& json, std::string* message) {
  const char* key = DOLPBaseLib::GetJsonName(DOLPBaseLib::JSON_COND_VALUE);
  if (!json::GetCString(json, key, message)) {
    DOLPBase::Diag(key,
                   "missing or not a string; the condition waits for a message with an empty name");
  }
}

// Reads each element of the condition array `list` in order, under its index
// in the JSON path: an element that is not an object, or that asks for no
// condition class, is reported and skipped; for the others `make(class,
// element)` builds the condition. `make` returns false for a class it cannot
// build, which is then reported and skipped like an unknown one.
template <class Make>
inline void ForEachCondition(const Value& list, Make make) {
  if (!list.IsArray()) return;
  for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
    DOLPBase::DiagPath at(i);
    const Value& c = list[i];
    if (!c.IsObject()) {
      DOLPBase::Diag(nullptr, "condition is not an object; skipped");
      continue;
    }
    int32_t kind = 0;
    int32_t paramType = 0;
    const ConditionClass cls = ReadConditionClass(c, &kind, &paramType);
    if (cls == ConditionClass::None || !make(cls, c)) ReportNoCondition(kind, paramType);
  }
}

}  // namespace pelm
