// animctrl-run crowd: many controllers of one definition updated on several
// threads, for the throughput and memory a host would see. Each thread owns
// a contiguous share of the controllers and updates it frame after frame;
// the threads belong to the runner, the library starts none.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "tools/run/runner.h"

namespace animrun {

namespace {

// Heap bytes in use (glibc's count of allocated chunks).
size_t HeapInUse() { return mallinfo2().uordblks; }

// Updates `ctrls` `frames` times, one frame after another.
void UpdateShare(const std::vector<pelm::AnimCtrl*>& ctrls, size_t begin, size_t end, int frames,
                 float dt) {
  for (int f = 0; f < frames; ++f) {
    for (size_t i = begin; i < end; ++i) ctrls[i]->Update(dt, true);
  }
}

}  // namespace

int RunCrowd(const CrowdOptions& options) {
  LoadedDefinition loaded;
  std::string error;
  if (!LoadDefinition(options.definition, options.root, &loaded, &error)) {
    std::fprintf(stderr, "animctrl-run: %s\n", error.c_str());
    return kExitBadInput;
  }
  if (loaded.key.empty()) {
    std::fprintf(stderr, "animctrl-run: %s: the library does not load the definition\n",
                 options.definition.c_str());
    return kExitBadInput;
  }
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(options.threads == 0 ? hw : options.threads, options.controllers);
  const float dt = static_cast<float>(options.dt);

  // A first controller loads the clips, so that the figure per controller is
  // what each further one adds.
  pelm::HSM* first = loaded.manager->CreateMachine(loaded.key);
  std::vector<pelm::AnimCtrl*> ctrls;
  const size_t before = HeapInUse();
  for (int i = 0; i < options.controllers; ++i) {
    auto* c = dynamic_cast<pelm::AnimCtrl*>(loaded.manager->CreateMachine(loaded.key));
    if (c == nullptr) break;
    c->Start();
    ctrls.push_back(c);
  }
  const size_t after = HeapInUse();
  int rc = kExitOk;
  if (static_cast<int>(ctrls.size()) != options.controllers) {
    std::fprintf(stderr, "animctrl-run: %s: could make only %zu of %d controllers\n",
                 options.definition.c_str(), ctrls.size(), options.controllers);
    rc = kExitBadInput;
  } else {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    const size_t n = ctrls.size();
    for (int t = 0; t < threads; ++t) {
      const size_t begin = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
      const size_t end = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
      pool.emplace_back(UpdateShare, std::cref(ctrls), begin, end, options.frames, dt);
    }
    for (std::thread& th : pool) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double updates = static_cast<double>(n) * options.frames;
    const double perSecond = seconds > 0.0 ? updates / seconds : 0.0;
    const double bytes = after > before ? static_cast<double>(after - before) / n : 0.0;
    std::printf("%s: %zu controllers, %d thread%s, %d frames of %g ms\n",
                options.definition.c_str(), n, threads, threads == 1 ? "" : "s", options.frames,
                options.dt);
    std::printf("updates per second: %.0f\n", perSecond);
    std::printf("time per update: %.3f us (wall time / updates); %.3f us of one thread\n",
                1e6 * seconds / updates, 1e6 * seconds * threads / updates);
    std::printf("memory per controller: %.1f KB\n", bytes / 1024.0);
  }
  for (pelm::AnimCtrl* c : ctrls) pelm::HSMManager::DestroyMachine(c);
  if (first != nullptr) pelm::HSMManager::DestroyMachine(first);
  return rc;
}

}  // namespace animrun
