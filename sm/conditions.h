// Conditions of the embedded state machine's transitions: an integer or float
// machine parameter compared with a constant, the presence of a machine
// message, and the playback fraction of a node of the same graph. Each is
// read once from its JSON object and then shared read-only by every
// controller of the definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/condition_core.h"
#include "host/hsm.h"

namespace pelm {

class SimpleSMState;

class SimpleConditionDef;

// Destroys a condition and gives it back to the allocator it was made from
// (the definition's).
struct ConditionRelease {
  IHSMAlloc* alloc = nullptr;
  void operator()(SimpleConditionDef* condition) const;
};
using OwnedCondition = std::unique_ptr<SimpleConditionDef, ConditionRelease>;

class ANIMCTRL_EXPORT SimpleConditionDef {
 public:
  SimpleConditionDef() = default;
  SimpleConditionDef(const SimpleConditionDef&) = delete;
  SimpleConditionDef& operator=(const SimpleConditionDef&) = delete;
  virtual ~SimpleConditionDef();

  // Reads the condition's own keys; a missing key keeps the initial value.
  // Returns 1.
  virtual int Init(const Value& json);
  // Whether the condition holds now for `state`. Has no side effects.
  virtual bool Evaluate(SimpleSMState* state) const;
};

// An int parameter of the machine compared with `value`. A parameter the
// machine cannot supply (no machine, no such index, not an int) reads as 0.
class ANIMCTRL_EXPORT IntConditionDef : public SimpleConditionDef {
 public:
  int Init(const Value& json) override;
  bool Evaluate(SimpleSMState* state) const override;

  uint32_t paramIndex = 0;
  int32_t value = 0;
  uint32_t op = 0;
};

// A float parameter of the machine compared with `value`; an int parameter
// reads as its float value, one the machine cannot supply as 0.
class ANIMCTRL_EXPORT FloatConditionDef : public SimpleConditionDef {
 public:
  int Init(const Value& json) override;
  bool Evaluate(SimpleSMState* state) const override;

  uint32_t paramIndex = 0;
  float value = 0.0f;
  uint32_t op = 0;
};

// Holds while the SimpleSM state has gathered a message of exactly this name
// (case-sensitive).
class ANIMCTRL_EXPORT MessageConditionDef : public SimpleConditionDef {
 public:
  int Init(const Value& json) override;
  bool Evaluate(SimpleSMState* state) const override;

  std::string message;
};

// Holds when node `sourceID` of the same graph reports a playback fraction of
// at least `threshold`. A node that is not registered makes it false.
class ANIMCTRL_EXPORT FractionSourceConditionDef : public SimpleConditionDef {
 public:
  int Init(const Value& json) override;
  bool Evaluate(SimpleSMState* state) const override;

  uint32_t sourceID = 0;
  float threshold = 0.0f;
};

}  // namespace pelm
