/*
 * Turns JSON text into AnimCtrlDef objects and keeps them in a registry keyed by name. A load
 * parses the buffer, settles on a key, builds the definition and registers it only when the build
 * met no allocation failure. The build runs outside the registry lock, which is held just for the
 * lookup and insert. Callers get the key back and pass it to FindAnimDef to reach the object.
 */
#include "anim/anim_ctrl_manager.h"

#include <mutex>
#include <new>

#include "anim/anim_ctrl_def.h"
#include "host/json.h"

namespace pelm {

AnimCtrlManager::AnimCtrlManager() : HSMManager(nullptr) {}
AnimCtrlManager::AnimCtrlManager(DOLPBase::IHSMAlloc* alloc) : HSMManager(alloc) {}
AnimCtrlManager::~AnimCtrlManager() = default;

int AnimCtrlManager::LoadAnimDefFromFile(const char* /*path*/, size_t /*length*/,
                                         const char* /*name*/) {
  return -1;
}

std::string AnimCtrlManager::LoadAnimDefFromBuffer(const char* buffer, size_t length,
                                                   const char* name) {
  rapidjson::Document doc;
  // A null buffer is not refused: parsing is skipped and the definition is built from a document
  // that is still JSON null.
  if (buffer != nullptr) {
    if (!json::Parse(doc, buffer, length)) {
      // A failed parse without a parse error means the depth limit stopped it, so the two cases
      // need different messages.
      if (doc.HasParseError()) {
        DOLPBase::Diag(nullptr, "not valid JSON (error " + std::to_string(doc.GetParseError()) +
                                    " at byte " + std::to_string(doc.GetErrorOffset()) + ")");
      } else {
        DOLPBase::Diag(nullptr, "nested deeper than " + std::to_string(json::kMaxDepth) +
                                    " levels; refused");
      }
      return std::string();
    }
  }
  std::string key;
  if (name != nullptr) {
    key = name;
  } else {
    // Unsigned arithmetic: the counter wraps instead of overflowing.
    const int32_t value = nameCounter_;
    // The number is used up even if the load fails later: a counter of 7 gives "AnimationDef7" and
    // leaves 8 for the next unnamed load.
    nameCounter_ = static_cast<int32_t>(static_cast<uint32_t>(nameCounter_) + 1u);
    key = "AnimationDef" + std::to_string(value);
  }
  return LoadAnimDefFromDoc(doc, key.c_str());
}

AnimCtrlDef* AnimCtrlManager::FindAnimDef(const std::string& key) {
  // The cast also turns a definition of another type under this key into null.
  return dynamic_cast<AnimCtrlDef*>(FindDef(key));
}

std::string AnimCtrlManager::LoadAnimDefFromDoc(const Value& root, const char* name) {
  // Drops any allocation failure noted earlier, so that the check after the build answers for this
  // build alone.
  DOLPBase::TakeAllocFailure();
  auto* def = DOLPBase::NewNoted<AnimCtrlDef>(alloc_);
  if (def == nullptr) return std::string();
  def->Init();
  def->SetAlloc(alloc_);
  def->SetPelmFileName(name);
  def->ReadDocument(root);
  def->SetClientRootPath(clientRootPath_.c_str());
  def->BuildLODMasks();
  if (DOLPBase::TakeAllocFailure()) {
    // Something was left out for want of memory: no partial definition.
    DOLPBase::Diag(nullptr, "out of memory while building the definition; nothing registered");
    DOLPBase::DestroyAndFree(alloc_, def);
    return std::string();
  }
  const std::string key = name != nullptr ? name : "";
  {
    // Lookup and insert share one lock, so two loads of the same key cannot both insert. The first
    // one stays; the later definition is destroyed after the lock is released, and its caller
    // still gets the key, which then leads to the earlier definition.
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(key);
    if (it == registry_.end()) {
      registry_[key] = def;
      return key;
    }
  }
  DOLPBase::Diag(nullptr, "the key \"" + key + "\" is already registered; this document is discarded");
  DOLPBase::DestroyAndFree(alloc_, def);
  return key;
}

}  // namespace pelm
