/*
 * Copies broadcast events into reusable slots and later turns each copy into a JSON object or a
 * one-line label. Capture does little work: the recorder stores the raw record and decodes only
 * text events, whose text must be fetched before the broadcast returns. Both output functions
 * decode the stored record again and branch on the decoded kind, but take text from the captured
 * string. Strings found in events pass through the UTF-8 cleaner and floats through a finite
 * check, which keeps the JSON well formed.
 */
#include "events.h"

#include <cmath>
#include <cstring>

#include "anim/event_view.h"

namespace animrun {

using animctrl::EventKind;
using pelm::GenericEvent;

int EventRecorder::OnBroadcast(int eventType, const GenericEvent* event) {
  if (event == nullptr) return 1;
  // count_ is the number of live slots, not the vector's size, because Clear() resets only the
  // count. After five events, a Clear() and two more, the vector still has five entries and the
  // last three are stale, so readers must stop at Count().
  if (count_ == events_.size()) events_.emplace_back();
  CapturedEvent& c = events_[count_++];
  c.type = eventType;
  std::memcpy(&c.record, event, sizeof(GenericEvent));
  // A reused slot may still hold the text of an earlier event.
  c.text.clear();
  if (eventType == pelm::HSM_EVENT_CLIP_TEXT) {
    // The text lives outside the record and only while the broadcast runs.
    const char* text = animctrl::DecodeEvent(eventType, event).text;
    // Clip texts are short; the bound only guards against a runaway pointer.
    if (text != nullptr) c.text = CleanUtf8(std::string(text, strnlen(text, 65536)));
  }
  return 1;
}

const char* EventKindName(int type) {
  if (type == pelm::HSM_EVENT_NONE) return "none";
  const EventKind kind = animctrl::KindOfEventType(type);
  return kind == EventKind::Unknown ? "other" : animctrl::EventKindName(kind);
}

std::string CleanUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n') out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte or an impossible lead byte leaves len at 0, and a sequence cut off
    // by the end of the string fails the length test. Both are rejected before the loop could read
    // past the end.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Each continuation byte adds six bits: E2 86 92 goes from 0x2 to 0x86 to 0x2192.
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping one byte, not len, lets the bytes after a broken lead be judged on their own: C3
      // 41 gives a replacement character and then A, and the overlong C0 80 gives two replacement
      // characters.
      ++i;
    }
  }
  return out;
}

void WriteNumber(JsonWriter& w, double v) {
  // By default rapidjson's Double() writes no value for NaN or infinity, which would leave a key
  // without one.
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}

namespace {

void Key(JsonWriter& w, const char* k) { w.Key(k); }

void Str(JsonWriter& w, const char* k, const std::string& v) {
  w.Key(k);
  w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

}  // namespace

namespace {

std::string Clean(std::string_view s) { return CleanUtf8(std::string(s)); }

}  // namespace

void WriteEventJson(JsonWriter& w, const CapturedEvent& c) {
  const animctrl::EventView e = animctrl::DecodeEvent(c.type, &c.record);
  w.StartObject();
  Key(w, "type");
  w.Int(c.type);
  Key(w, "kind");
  w.String(EventKindName(c.type));
  Key(w, "source");
  w.Uint(e.source);
  Key(w, "time");
  WriteNumber(w, e.time);
  switch (e.kind) {
    case EventKind::StateMachineTransition:
      Key(w, "transition");
      w.Uint(e.transition.transition);
      Key(w, "from");
      w.Uint(e.transition.fromState);
      Key(w, "to");
      w.Uint(e.transition.toState);
      Key(w, "node");
      w.Uint(e.transition.node);
      Str(w, "from_name", Clean(e.transition.fromName));
      Str(w, "to_name", Clean(e.transition.toName));
      break;
    case EventKind::ClipStart:
    case EventKind::ClipEnd:
      Str(w, "name", Clean(e.playback.owner));
      Str(w, "clip", Clean(e.playback.clip));
      Key(w, "loop");
      w.Bool(e.playback.loop);
      Key(w, "clip_time");
      WriteNumber(w, e.playback.clipTime);
      Key(w, "duration");
      WriteNumber(w, e.playback.duration);
      break;
    case EventKind::ClipTag:
      Str(w, "name", Clean(e.tag.name));
      Key(w, "flags");
      w.StartArray();
      for (uint8_t f : e.tag.flags) w.Uint(f);
      w.EndArray();
      Key(w, "values");
      w.StartArray();
      for (float v : e.tag.values) WriteNumber(w, v);
      w.EndArray();
      break;
    case EventKind::ClipRecords:
      Key(w, "records_a");
      w.Uint(e.records.firstCount);
      Key(w, "records_b");
      w.Uint(e.records.secondCount);
      break;
    case EventKind::ClipU16:
      Key(w, "value");
      w.Uint(e.u16);
      break;
    case EventKind::ClipU32:
      Key(w, "value");
      w.Uint(e.u32);
      break;
    case EventKind::ClipText:
      // The pointer inside the record is stale by now, so the copy made during the broadcast is
      // used.
      Str(w, "text", c.text);
      break;
    case EventKind::TransitionFinished:
      Str(w, "state_name", Clean(e.finished.stateName));
      break;
    case EventKind::Unknown:
      break;
  }
  w.EndObject();
}

std::string EventLabel(const CapturedEvent& c) {
  const animctrl::EventView e = animctrl::DecodeEvent(c.type, &c.record);
  switch (e.kind) {
    case EventKind::StateMachineTransition: {
      std::string from = Clean(e.transition.fromName);
      std::string to = Clean(e.transition.toName);
      // A state without a name is shown by its ID, as in "node 4: Idle → 7".
      if (from.empty()) from = std::to_string(e.transition.fromState);
      if (to.empty()) to = std::to_string(e.transition.toState);
      return "node " + std::to_string(e.transition.node) + ": " + from + " \u2192 " + to;
    }
    case EventKind::ClipStart:
      return "start " + Clean(e.playback.clip);
    case EventKind::ClipEnd:
      // The end of a looping clip is labelled as a wrap, since playback goes round again.
      return (e.playback.loop ? "wrap " : "end ") + Clean(e.playback.clip);
    case EventKind::ClipTag:
      return Clean(e.tag.name);
    case EventKind::ClipRecords:
      return std::to_string(e.records.firstCount) + "+" + std::to_string(e.records.secondCount) +
             " records";
    case EventKind::ClipU16:
      return "u16 " + std::to_string(e.u16);
    case EventKind::ClipU32:
      return "u32 " + std::to_string(e.u32);
    case EventKind::ClipText:
      return c.text;
    case EventKind::TransitionFinished:
      return "cross-fade into " + Clean(e.finished.stateName) + " done";
    case EventKind::Unknown:
      break;
  }
  return std::string(EventKindName(c.type)) + " " + std::to_string(c.type);
}

}  // namespace animrun
