/*
 * Plays one input at a time and moves on once the current one reports that it is finished. Update
 * picks an entry through ChooseNext, runs it, takes over its pose index and notes in entryFinished
 * that the following Update must choose again. For shuffled play, order holds the round and cursor
 * the next position in it; a cursor at the end means the round is used up. EventInput and
 * GetFraction answer from the current entry.
 */
#include "nodes/sequencer.h"

#include <string>
#include <utility>

#include "host/json.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

// Reads an optional unsigned member; a value of another type keeps the
// default and is reported.
void ReadOptionalU32(const Value& json, int key, uint32_t* out, const char* consequence) {
  const char* name = GetJsonName(key);
  const Value* v = json::Find(json, name);
  if (v == nullptr) return;
  if (!json::AsU32(*v, out)) {
    Diag(name, std::string("not an unsigned 32-bit integer; ") + consequence);
  }
}

bool KnownPlayOrder(uint32_t playOrder) {
  return playOrder == kSequencerInOrder || playOrder == kSequencerRandom ||
         playOrder == kSequencerShuffled;
}

}  // namespace

uint32_t SequencerDrawBelow(std::mt19937& engine, uint32_t n) {
  if (n == 0) return 0;
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  // Unless n divides 2^32, limit is the number of complete groups of n among the possible draws,
  // and draws beyond them are repeated to keep the remainders equally likely. For n = 6 it is
  // 715827882, so draws from 4294967292 up are rejected; otherwise remainders 0 to 3 would come up
  // slightly more often.
  const uint32_t limit = kMax / n;
  // When 2^32 is a multiple of n every draw maps evenly and none is rejected.
  const bool even = kMax % n == n - 1;
  uint32_t r = static_cast<uint32_t>(engine());
  while (!even && r / n >= limit) r = static_cast<uint32_t>(engine());
  return r % n;
}

void SequencerShuffle(std::mt19937& engine, std::vector<uint32_t>* order) {
  if (order == nullptr) return;
  std::vector<uint32_t>& o = *order;
  for (size_t i = 1; i < o.size(); ++i) {
    // Slot i swaps with a slot from 0 to i, itself included. Leaving i out would make some orders
    // impossible; with it, three entries have 2 * 3 = 6 equally likely orders.
    const size_t j = SequencerDrawBelow(engine, static_cast<uint32_t>(i + 1));
    if (j != i) std::swap(o[i], o[j]);
  }
}

int SequencerDef::Release() { return ReleaseNodeDef(this); }

int SequencerDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  ReadOptionalU32(json, K::JSON_SEQ_PLAY_ORDER, &playOrder, "the inputs play in order");
  if (!KnownPlayOrder(playOrder)) {
    Diag(GetJsonName(K::JSON_SEQ_PLAY_ORDER),
         "unknown play order (use 0 in order, 1 random or 2 shuffled); the node plays no input");
  }
  ReadOptionalU32(json, K::JSON_SEQ_ENTRY_PARAM, &entryParam, "no entry parameter is written");
  ReadOptionalU32(json, K::JSON_SEQ_DONE_PARAM, &doneParam, "no done parameter is written");
  return 1;
}

BRIXBaseNodeState* SequencerDef::CreateState() { return NewFromAlloc<SequencerState>(alloc); }

BRIXBaseNodeDef* CreateSequencerDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SequencerDef>(json, alloc);
}

SequencerState::~SequencerState() = default;

BRIXBaseNodeState* SequencerState::CurrentEntry() const {
  if (current < 0) return nullptr;
  return GetInput(static_cast<size_t>(current));
}

void SequencerState::ChooseNext(size_t n) {
  std::mt19937* random = context != nullptr ? context->random : nullptr;
  switch (seqDef->playOrder) {
    case kSequencerInOrder:
      // Starting from -1 with three inputs this gives 0, 1, 2 and then 0 again.
      current = static_cast<int32_t>((static_cast<size_t>(current + 1)) % n);
      break;
    case kSequencerRandom:
      if (n == 1) {
        current = 0;
      } else if (random != nullptr) {
        current = static_cast<int32_t>(SequencerDrawBelow(*random, static_cast<uint32_t>(n)));
      } else {
        current = 0;
      }
      break;
    case kSequencerShuffled:
      if (cursor >= order.size()) {
        // Without a random engine the order stays as it is, which means ascending slots if it was
        // never shuffled.
        if (random != nullptr) SequencerShuffle(*random, &order);
        cursor = 0;
      }
      current = static_cast<int32_t>(order[cursor]);
      ++cursor;
      break;
    default:
      break;
  }
}

void SequencerState::Update(float time, bool isDelta) {
  if (!BeginFrame()) return;
  PushActive();

  if (IsRestart()) {
    // Not updated in the previous frame: a new run starts from scratch.
    current = -1;
    // A cursor at the end makes the next shuffled choice start a new round instead of finishing
    // the old one.
    cursor = order.size();
  }

  auto* sdef = seqDef != nullptr ? seqDef : DefAs<SequencerDef>();
  const size_t n = sdef != nullptr ? sdef->inputs.size() : 0;
  // Without inputs or with an unknown play order no entry can ever be chosen:
  // nothing starts, no parameter is written and the node has no pose.
  const bool canChoose = n > 0 && KnownPlayOrder(sdef->playOrder);

  if (canChoose && (current < 0 || entryFinished)) {
    if (!orderReady) {
      // ChooseNext reads seqDef without a null test, so it must be set before that call.
      seqDef = sdef;
      if (seqDef->playOrder == kSequencerShuffled) {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
      }
      cursor = order.size();
      orderReady = true;
    }
    entryFinished = false;
    ChooseNext(n);
    if (context != nullptr) {
      // Index 0 stands for no parameter, so the machine's parameter 0 cannot serve as either
      // output.
      if (seqDef->entryParam != 0) context->SetParameter(seqDef->entryParam, current);
      if (seqDef->doneParam != 0) context->SetParameter(seqDef->doneParam, 0);
    }
  }

  BRIXBaseNodeState* entry = canChoose ? CurrentEntry() : nullptr;
  if (entry != nullptr) {
    entry->Update(time, isDelta);
    poseIndex = entry->poseIndex;
  } else {
    poseIndex = -1;
  }

  // An unwired slot has nothing to play and counts as finished at once, so
  // the sequence moves past it instead of stalling there.
  if (current >= 0 && (entry == nullptr || entry->IsFinished())) {
    entryFinished = true;
    bool complete = false;
    // Random order has no end, so it never sets the done parameter to 1. The other orders do so
    // when the last input of a round finishes, and the next choice resets it to 0.
    if (seqDef->playOrder == kSequencerInOrder) {
      complete = static_cast<size_t>(current) == n - 1;
    } else if (seqDef->playOrder == kSequencerShuffled) {
      complete = cursor >= order.size();
    }
    if (complete && seqDef->doneParam != 0 && context != nullptr) {
      context->SetParameter(seqDef->doneParam, 1);
    }
  }
}

BRIXBaseNodeState* SequencerState::EventInput() { return CurrentEntry(); }

float SequencerState::GetFraction() {
  BRIXBaseNodeState* entry = CurrentEntry();
  return entry != nullptr ? entry->GetFraction() : 0.0f;
}

bool SequencerState::IsFinished() {
  if (!orderReady || seqDef == nullptr || current < 0) return false;
  switch (seqDef->playOrder) {
    case kSequencerInOrder:
      // True from the moment the last input is chosen, even while it is still playing; the
      // shuffled case works the same way.
      return static_cast<size_t>(current) + 1 == seqDef->inputs.size();
    case kSequencerRandom: {
      BRIXBaseNodeState* entry = CurrentEntry();
      return entry == nullptr || entry->IsFinished();
    }
    case kSequencerShuffled:
      return cursor >= order.size();
    default:
      return false;
  }
}

}  // namespace pelm
