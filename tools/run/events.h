// Capturing the events a controller broadcasts and decoding them by type.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/hsm.h"

namespace animrun {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// One received event: the record as broadcast, plus the text of a type-14
// event (its pointer is valid only during the broadcast).
struct CapturedEvent {
  int type = 0;
  pelm::GenericEvent record;
  std::string text;
};

// Subscribed to every event type of a machine; keeps what arrives until
// Clear(). Records are copied so that decoding happens outside the update.
class EventRecorder : public pelm::IBroadcastListener {
 public:
  int OnBroadcast(int eventType, const pelm::GenericEvent* event) override;
  const std::vector<CapturedEvent>& Events() const { return events_; }
  size_t Count() const { return count_; }
  void Clear() { count_ = 0; }

 private:
  std::vector<CapturedEvent> events_;  // grows once, reused every frame
  size_t count_ = 0;
};

// A short name for an event type ("clip_start", "sm_transition", ...).
const char* EventKindName(int type);

// Writes one decoded event as a JSON object.
void WriteEventJson(JsonWriter& w, const CapturedEvent& e);

// One line of text for the page's timeline and the frame panel.
std::string EventLabel(const CapturedEvent& e);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD and control
// characters other than tab and newline dropped.
std::string CleanUtf8(const std::string& s);

// Writes a float, or null when it is not finite (JSON has no NaN).
void WriteNumber(JsonWriter& w, double v);

}  // namespace animrun
