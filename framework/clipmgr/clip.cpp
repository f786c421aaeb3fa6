// Interface defaults of clips and clip events, and the dense clip's sampling
// and event look-up.

#include "framework/clipmgr/clip.h"

#include <algorithm>
#include <cmath>

namespace pelm {

namespace {
// The defaults below return references, so they need a string that outlives the call.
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
bool IClip::HasStoredKeyPoses() const { return true; }
bool IClip::HasEvents() const { return true; }

// Default built on GetKeyPoses: it fetches pointers to both whole poses and copies out bones
// [first, first + count). On failure it returns 0 and leaves all three outputs untouched.
int IClip::CopyKeyPoses(float seconds, int first, int count, BoneData* keyA, BoneData* keyB,
                        float* fraction) const {
  const BoneData* a = nullptr;
  const BoneData* b = nullptr;
  int bones = 0;
  float frac = 0.0f;
  // The order matters: GetKeyPoses runs only once the arguments have passed, and it fills `bones`
  // before the last test reads it. Comparing count with bones - first avoids the overflow first +
  // count could have: with 50 bones and first 45, a count of 6 is refused because only 5 remain.
  if (keyA == nullptr || keyB == nullptr || fraction == nullptr || first < 0 || count < 0 ||
      GetKeyPoses(seconds, &a, &b, &bones, &frac) != 1 || a == nullptr || b == nullptr ||
      count > bones - first) {
    return 0;
  }
  std::copy(a + first, a + first + count, keyA);
  std::copy(b + first, b + first + count, keyB);
  *fraction = frac;
  return 1;
}

// Clips without addressable key frames keep these two defaults, and a result of 0 tells the caller
// so.
int IClip::GetKeyFrames(float, int*, int*, float*) const { return 0; }
int IClip::CopyKeyFrame(int, int, int, BoneData*) const { return 0; }

namespace clipmgr {

ClipBase::ClipBase(int boneCount, int frameCount, double rate, float duration,
                   std::vector<SyncMarker> markers,
                   std::vector<std::unique_ptr<ClipEventBase>> events)
    : boneCount_(boneCount),
      frameCount_(frameCount),
      rate_(rate),
      duration_(duration),
      markers_(std::move(markers)),
      events_(std::move(events)) {
  // Events are kept in time order (file order among equal times) so that
  // a window is two binary searches.
  std::stable_sort(
      events_.begin(), events_.end(),
      [](const std::unique_ptr<ClipEventBase>& a, const std::unique_ptr<ClipEventBase>& b) {
        return a->GetTime() < b->GetTime();
      });
  // Filled after the sort, so eventMs_[i] is the time of events_[i]. GetEvents relies on the
  // shared index, and neither vector may be reordered alone.
  eventMs_.reserve(events_.size());
  for (const auto& e : events_) eventMs_.push_back(e->GetTime() * 1000.0f);
}

// At 30 frames per second with 31 frames and a duration of 1 s, 0.55 s gives position 16.5, hence
// keys 16 and 17 with fraction 0.5. At 1 s both keys are frame 30 and the fraction is 0.
void ClipBase::FindKeys(float seconds, int* a, int* b, float* fraction) const {
  double t = seconds;
  if (!(t > 0.0)) t = 0.0;  // negative times and NaN play the first frame
  if (t > duration_) t = duration_;
  const double framePos = t * rate_;
  const int last = frameCount_ - 1;
  int ka = last;
  double frac = 0.0;
  // Positions at or past the last frame keep both keys on it. This also covers a one-frame clip,
  // and it bounds the value before the cast to int.
  if (framePos < static_cast<double>(last)) {
    // Truncation is the floor of a position at or past 0, the only kind a
    // positive rate gives; it spares the library call std::floor is at -O2.
    ka = framePos >= 0.0 ? static_cast<int>(framePos) : static_cast<int>(std::floor(framePos));
    frac = framePos - ka;
  }
  *a = ka;
  *b = std::min(ka + 1, last);
  *fraction = static_cast<float>(std::min(1.0, std::max(0.0, frac)));
}

int ClipBase::GetKeyFrames(float seconds, int* frameA, int* frameB, float* fraction) const {
  if (frameA == nullptr || frameB == nullptr || fraction == nullptr) return 0;
  FindKeys(seconds, frameA, frameB, fraction);
  return 1;
}

// An empty range is accepted, even with first equal to the bone count. The subtraction cannot
// overflow because first is already known not to be negative.
bool ClipBase::IsFrameRange(int frame, int first, int count) const {
  return frame >= 0 && frame < frameCount_ && first >= 0 && count >= 0 &&
         count <= boneCount_ - first;
}

int Clip::CopyKeyFrame(int frame, int first, int count, BoneData* out) const {
  if (out == nullptr || !IsFrameRange(frame, first, count)) return 0;
  std::copy(Frame(frame) + first, Frame(frame) + first + count, out);
  return 1;
}

// Hands out pointers into the clip's own pose table without copying, so they stay valid as long as
// the clip does.
int Clip::GetKeyPoses(float seconds, const BoneData** keyA, const BoneData** keyB, int* boneCount,
                      float* fraction) const {
  if (keyA == nullptr || keyB == nullptr || boneCount == nullptr || fraction == nullptr) {
    return 0;
  }
  int a = 0;
  int b = 0;
  FindKeys(seconds, &a, &b, fraction);
  *keyA = Frame(a);
  *keyB = Frame(b);
  *boneCount = GetBoneCount();
  return 1;
}

// Appends the events of the half-open window [fromMs, toMs) without clearing `out`; the clip keeps
// ownership. With events at 0, 500 and 900 ms, the window 400 to 900 gives 500. The next one, 900
// to 100, wraps and gives 900, then 0, so adjoining windows deliver each event once. Equal ends
// give nothing.
int ClipBase::GetEvents(float fromMs, float toMs, std::vector<const IClipEvent*>* out) const {
  if (out == nullptr) return 0;
  // NaN has no place in the ordering the binary searches need; such a window counts as a
  // successful query without events.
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
