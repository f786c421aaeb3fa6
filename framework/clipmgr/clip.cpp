// Interface defaults of clips and clip events, and the dense clip's sampling
// and event look-up.

#include "framework/clipmgr/clip.h"

#include <algorithm>
#include <cmath>

namespace pelm {

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

IClipEvent::~IClipEvent() = default;
uint8_t IClipEvent::GetFlag(int) const { return 0; }
const std::string& IClipEvent::GetName() const { return EmptyString(); }
float IClipEvent::GetValue(int) const { return 0.0f; }
size_t IClipEvent::GetRecordCountA() const { return 0; }
const uint8_t* IClipEvent::GetRecordA(size_t) const { return nullptr; }
size_t IClipEvent::GetRecordCountB() const { return 0; }
const uint8_t* IClipEvent::GetRecordB(size_t) const { return nullptr; }
uint16_t IClipEvent::GetU16() const { return 0; }
uint32_t IClipEvent::GetU32() const { return 0; }
const std::string& IClipEvent::GetText() const { return EmptyString(); }

IClip::~IClip() = default;

namespace clipmgr {

Clip::Clip(int boneCount, int frameCount, double rate, float duration, std::vector<BoneData> poses,
           std::vector<SyncMarker> markers, std::vector<std::unique_ptr<ClipEventBase>> events)
    : boneCount_(boneCount),
      frameCount_(frameCount),
      rate_(rate),
      duration_(duration),
      poses_(std::move(poses)),
      markers_(std::move(markers)),
      events_(std::move(events)) {
  // Events are kept in time order (file order among equal times) so that
  // a window is two binary searches.
  std::stable_sort(
      events_.begin(), events_.end(),
      [](const std::unique_ptr<ClipEventBase>& a, const std::unique_ptr<ClipEventBase>& b) {
        return a->GetTime() < b->GetTime();
      });
  eventMs_.reserve(events_.size());
  for (const auto& e : events_) eventMs_.push_back(e->GetTime() * 1000.0f);
}

int Clip::GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB, int* boneCount,
                      float* fraction) const {
  if (keyA == nullptr || keyB == nullptr || boneCount == nullptr || fraction == nullptr) {
    return 0;
  }
  double t = seconds;
  if (!(t > 0.0)) t = 0.0;  // negative times and NaN play the first frame
  if (t > duration_) t = duration_;
  const double framePos = t * rate_;
  const int last = frameCount_ - 1;
  int a = last;
  double frac = 0.0;
  if (framePos < static_cast<double>(last)) {
    a = static_cast<int>(std::floor(framePos));
    frac = framePos - a;
  }
  const int b = std::min(a + 1, last);
  frac = std::min(1.0, std::max(0.0, frac));
  *keyA = &poses_[static_cast<size_t>(a) * static_cast<size_t>(boneCount_)];
  *keyB = &poses_[static_cast<size_t>(b) * static_cast<size_t>(boneCount_)];
  *boneCount = boneCount_;
  *fraction = static_cast<float>(frac);
  return 1;
}

int Clip::GetEvents(float fromMs, float toMs, std::vector<const IClipEvent*>* out) const {
  if (out == nullptr) return 0;
  if (!std::isfinite(fromMs) || !std::isfinite(toMs)) return kClipEventsOk;
  const auto begin = eventMs_.begin();
  const auto end = eventMs_.end();
  const auto append = [&](std::vector<float>::const_iterator lo,
                          std::vector<float>::const_iterator hi) {
    for (auto it = lo; it < hi; ++it) {
      out->push_back(events_[static_cast<size_t>(it - begin)].get());
    }
  };
  if (toMs >= fromMs) {
    append(std::lower_bound(begin, end, fromMs), std::lower_bound(begin, end, toMs));
  } else {
    // Wrapped window: the rest of this pass, then the start of the next.
    append(std::lower_bound(begin, end, fromMs), end);
    append(begin, std::lower_bound(begin, end, toMs));
  }
  return kClipEventsOk;
}

}  // namespace clipmgr
}  // namespace pelm
