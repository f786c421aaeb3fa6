// The library's plain entry points and its process-attach hook.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"

namespace pelm {
namespace {

std::mutex gBufferLoadMutex;

// Loads a document for HSM::CreateFromBuffer under the given root path. The
// manager has one root path, so such loads are serialised.
std::string LoadForRuntime(HSMManager* manager, const char* buffer, size_t length,
                           const char* key, const std::string& rootPath) {
  auto* mgr = dynamic_cast<AnimCtrlManager*>(manager);
  if (mgr == nullptr) return std::string();
  std::lock_guard<std::mutex> lock(gBufferLoadMutex);
  const std::string saved = mgr->GetClientRootPath();
  mgr->SetClientRootPath(rootPath);
  std::string registered = mgr->LoadAnimDefFromBuffer(buffer, length, key);
  mgr->SetClientRootPath(saved);
  return registered;
}

}  // namespace

AnimCtrlManager* AnimCtrlManager::GetProcessAnimManager() {
  // Never destroyed: controllers may outlive static destruction order.
  static AnimCtrlManager* manager = [] {
    auto* m = new AnimCtrlManager();
    HSMManager::SetProcessManager(m, &LoadForRuntime);
    return m;
  }();
  return manager;
}

namespace {
__attribute__((constructor)) void OnProcessAttach() {
  // Seeding the C generator at load is part of the library's documented
  // process-attach behaviour; nothing in the library draws from it (random
  // choices use each machine's own engine).
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  AnimCtrlManager::GetProcessAnimManager();
}
}  // namespace

}  // namespace pelm

extern "C" {

pelm::AnimCtrl* CreateAnimCtrl() { return new (std::nothrow) pelm::AnimCtrl(); }

int CreateAnimCtrlFromBuffer(const char* first, const char* second, char* buffer, int length,
                             pelm::AnimCtrl** out) {
  // Null strings or a null out would be undefined behaviour further in.
  if (buffer == nullptr || length <= 0 || first == nullptr || second == nullptr ||
      out == nullptr) {
    return 0;
  }
  pelm::AnimCtrlManager::GetProcessAnimManager();
  pelm::AnimCtrl* ctrl = CreateAnimCtrl();
  if (ctrl == nullptr) return 0;
  std::string key(first);
  std::string root(second);
  const int r = ctrl->CreateFromBuffer(key, root, buffer, length);
  if (r > 0) {
    *out = ctrl;
    return r;
  }
  delete ctrl;
  return r;
}

bool DestroyAnimCtrl(pelm::AnimCtrl* ctrl) {
  delete ctrl;
  return true;
}

}  // extern "C"
