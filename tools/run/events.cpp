#include "events.h"

#include <cmath>
#include <cstring>

#include "host/event_layout.h"

namespace animrun {

using pelm::ClipRecordsEvent;
using pelm::ClipTagEvent;
using pelm::ClipTextEvent;
using pelm::ClipU16Event;
using pelm::ClipU32Event;
using pelm::GenericEvent;
using pelm::GetEventField;
using pelm::PlaybackEvent;
using pelm::SMTransitionEvent;

int EventRecorder::OnBroadcast(int eventType, const GenericEvent* event) {
  if (event == nullptr) return 1;
  if (count_ == events_.size()) events_.emplace_back();
  CapturedEvent& c = events_[count_++];
  c.type = eventType;
  std::memcpy(&c.record, event, sizeof(GenericEvent));
  c.text.clear();
  if (eventType == pelm::HSM_EVENT_CLIP_TEXT) {
    const char* text = GetEventField<const char*>(event, ClipTextEvent::kText);
    // Clip texts are short; the bound only guards against a runaway pointer.
    if (text != nullptr) c.text = CleanUtf8(std::string(text, strnlen(text, 65536)));
  }
  return 1;
}

const char* EventKindName(int type) {
  switch (type) {
    case pelm::HSM_EVENT_NONE:
      return "none";
    case pelm::HSM_EVENT_SM_TRANSITION:
      return "sm_transition";
    case pelm::HSM_EVENT_CLIP_START:
      return "clip_start";
    case pelm::HSM_EVENT_CLIP_END:
      return "clip_end";
    case pelm::HSM_EVENT_CLIP_TAG:
      return "clip_tag";
    case pelm::HSM_EVENT_CLIP_RECORDS:
      return "clip_records";
    case pelm::HSM_EVENT_CLIP_U16:
      return "clip_u16";
    case pelm::HSM_EVENT_CLIP_U32:
      return "clip_u32";
    case pelm::HSM_EVENT_CLIP_TEXT:
      return "clip_text";
    case pelm::HSM_EVENT_TRANSITION_FINISHED:
      return "transition_finished";
    default:
      return "other";
  }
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
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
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
      ++i;
    }
  }
  return out;
}

std::string EventString(const GenericEvent& e, size_t offset, size_t size) {
  if (offset + size > sizeof(GenericEvent)) return std::string();
  const char* field = reinterpret_cast<const char*>(&e) + offset;
  return CleanUtf8(std::string(field, strnlen(field, size)));
}

void WriteNumber(JsonWriter& w, double v) {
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

void WriteEventJson(JsonWriter& w, const CapturedEvent& c) {
  const GenericEvent& e = c.record;
  w.StartObject();
  Key(w, "type");
  w.Int(c.type);
  Key(w, "kind");
  w.String(EventKindName(c.type));
  Key(w, "source");
  w.Uint(e.sourceID);
  Key(w, "time");
  WriteNumber(w, e.time);
  switch (c.type) {
    case pelm::HSM_EVENT_SM_TRANSITION:
      Key(w, "transition");
      w.Uint(GetEventField<uint32_t>(&e, SMTransitionEvent::kTransition));
      Key(w, "from");
      w.Uint(GetEventField<uint32_t>(&e, SMTransitionEvent::kLeft));
      Key(w, "to");
      w.Uint(GetEventField<uint32_t>(&e, SMTransitionEvent::kEntered));
      Key(w, "node");
      w.Uint(GetEventField<uint32_t>(&e, SMTransitionEvent::kNode));
      Str(w, "from_name",
          EventString(e, SMTransitionEvent::kLeftName, SMTransitionEvent::kNameSize));
      Str(w, "to_name",
          EventString(e, SMTransitionEvent::kEnteredName, SMTransitionEvent::kNameSize));
      break;
    case pelm::HSM_EVENT_CLIP_START:
    case pelm::HSM_EVENT_CLIP_END:
      Str(w, "name", EventString(e, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize));
      Str(w, "clip", EventString(e, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize));
      Key(w, "loop");
      w.Bool(GetEventField<uint8_t>(&e, PlaybackEvent::kLoop) != 0);
      Key(w, "clip_time");
      WriteNumber(w, GetEventField<float>(&e, PlaybackEvent::kClipTime));
      Key(w, "duration");
      WriteNumber(w, GetEventField<float>(&e, PlaybackEvent::kDuration));
      break;
    case pelm::HSM_EVENT_CLIP_TAG:
      Str(w, "name", EventString(e, ClipTagEvent::kName, ClipTagEvent::kNameSize));
      Key(w, "flags");
      w.StartArray();
      for (size_t i = 0; i < ClipTagEvent::kFlagCount; ++i) {
        w.Uint(GetEventField<uint8_t>(&e, ClipTagEvent::kFlags + i));
      }
      w.EndArray();
      Key(w, "values");
      w.StartArray();
      for (size_t i = 0; i < ClipTagEvent::kValueCount; ++i) {
        WriteNumber(w, GetEventField<float>(&e, ClipTagEvent::kValues + 4 * i));
      }
      w.EndArray();
      break;
    case pelm::HSM_EVENT_CLIP_RECORDS:
      Key(w, "records_a");
      w.Uint(GetEventField<uint8_t>(&e, ClipRecordsEvent::kCountA));
      Key(w, "records_b");
      w.Uint(GetEventField<uint8_t>(&e, ClipRecordsEvent::kCountB));
      break;
    case pelm::HSM_EVENT_CLIP_U16:
      Key(w, "value");
      w.Uint(GetEventField<uint16_t>(&e, ClipU16Event::kValue));
      break;
    case pelm::HSM_EVENT_CLIP_U32:
      Key(w, "value");
      w.Uint(GetEventField<uint32_t>(&e, ClipU32Event::kValue));
      break;
    case pelm::HSM_EVENT_CLIP_TEXT:
      Str(w, "text", c.text);
      break;
    case pelm::HSM_EVENT_TRANSITION_FINISHED:
      Str(w, "state_name",
          EventString(e, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize));
      break;
    default:
      break;
  }
  w.EndObject();
}

std::string EventLabel(const CapturedEvent& c) {
  const GenericEvent& e = c.record;
  switch (c.type) {
    case pelm::HSM_EVENT_SM_TRANSITION: {
      std::string from = EventString(e, SMTransitionEvent::kLeftName, SMTransitionEvent::kNameSize);
      std::string to =
          EventString(e, SMTransitionEvent::kEnteredName, SMTransitionEvent::kNameSize);
      if (from.empty())
        from = std::to_string(GetEventField<uint32_t>(&e, SMTransitionEvent::kLeft));
      if (to.empty()) to = std::to_string(GetEventField<uint32_t>(&e, SMTransitionEvent::kEntered));
      return "node " + std::to_string(GetEventField<uint32_t>(&e, SMTransitionEvent::kNode)) +
             ": " + from + " \u2192 " + to;
    }
    case pelm::HSM_EVENT_CLIP_START:
      return "start " + EventString(e, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize);
    case pelm::HSM_EVENT_CLIP_END:
      return (GetEventField<uint8_t>(&e, PlaybackEvent::kLoop) != 0 ? "wrap " : "end ") +
             EventString(e, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize);
    case pelm::HSM_EVENT_CLIP_TAG:
      return EventString(e, ClipTagEvent::kName, ClipTagEvent::kNameSize);
    case pelm::HSM_EVENT_CLIP_RECORDS:
      return std::to_string(GetEventField<uint8_t>(&e, ClipRecordsEvent::kCountA)) + "+" +
             std::to_string(GetEventField<uint8_t>(&e, ClipRecordsEvent::kCountB)) + " records";
    case pelm::HSM_EVENT_CLIP_U16:
      return "u16 " + std::to_string(GetEventField<uint16_t>(&e, ClipU16Event::kValue));
    case pelm::HSM_EVENT_CLIP_U32:
      return "u32 " + std::to_string(GetEventField<uint32_t>(&e, ClipU32Event::kValue));
    case pelm::HSM_EVENT_CLIP_TEXT:
      return c.text;
    case pelm::HSM_EVENT_TRANSITION_FINISHED:
      return "cross-fade into " +
             EventString(e, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize) + " done";
    default:
      return std::string(EventKindName(c.type)) + " " + std::to_string(c.type);
  }
}

}  // namespace animrun
