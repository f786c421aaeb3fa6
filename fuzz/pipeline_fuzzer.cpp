// Whole pipeline: a definition document is loaded by a manager, a controller
// is made from its key and driven for a few dozen updates with parameters,
// messages, LOD changes, seeds and transition requests taken from the input,
// and every query is made after each update.
//
// Input: the definition text, optionally followed by "\n#OPS\n" and the
// operation bytes. The first of these, when not 0, makes the manager's
// allocator fail that allocation (1 to 255: during the load or the
// controllers' creation); the rest drive the controller (see
// fuzzutil::Drive). Without the separator the whole input is the definition
// and the controller gets a default run. Whatever failed, everything taken
// from the allocator must be back once the manager is gone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr char kSeparator[] = "\n#OPS\n";
constexpr size_t kSeparatorLength = sizeof(kSeparator) - 1;

// Position of the last separator, or `size` when there is none.
size_t FindSeparator(const uint8_t* data, size_t size) {
  if (size < kSeparatorLength) return size;
  for (size_t i = size - kSeparatorLength + 1; i-- > 0;) {
    if (std::memcmp(data + i, kSeparator, kSeparatorLength) == 0) return i;
  }
  return size;
}

// Loads the definition, drives a controller of it and queries everything.
void Run(DOLPBase::IHSMAlloc* alloc, const uint8_t* data, size_t size, fuzzutil::Bytes& ops) {
  pelm::AnimCtrlManager mgr(alloc);
  mgr.SetClientRootPath(fuzzutil::Root());
  const std::string key =
      mgr.LoadAnimDefFromBuffer(reinterpret_cast<const char*>(data), size, "fuzz");
  if (key.empty()) return;
  pelm::AnimCtrlDef* def = mgr.FindAnimDef(key);
  if (def == nullptr) __builtin_trap();  // a returned key names a definition
  fuzzutil::Touch(def->GetClipNames().size());

  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  if (ctrl == nullptr) return;
  fuzzutil::Listener listener;
  ctrl->Subscribe(&listener, -1);
  // Queries before the first update must be as safe as after it.
  fuzzutil::QueryAll(ctrl);
  ctrl->Start();
  fuzzutil::Drive(ctrl, ops, 48);
  // A second controller of the same definition shares it read-only.
  auto* other = dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
  if (other != nullptr) {
    other->Update(16.7f, true);
    fuzzutil::QueryAll(other);
    pelm::HSMManager::DestroyMachine(other);
  }
  ctrl->Unsubscribe(&listener);
  pelm::HSMManager::DestroyMachine(ctrl);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzutil::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t split = FindSeparator(data, size);
  const size_t opsStart = split < size ? split + kSeparatorLength : size;
  fuzzutil::Bytes ops(data + opsStart, size - opsStart);
  DOLPBase::CountingAlloc alloc;
  alloc.FailAt(ops.U8());
  Run(&alloc, data, split, ops);
  if (alloc.LiveBlocks() != 0 || alloc.LiveBytes() != 0) __builtin_trap();
  return 0;
}
