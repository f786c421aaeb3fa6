// Byte layouts of the event records the animation library broadcasts, and
// the accessors that read and write them.
//
// Every event travels as one 2720-byte GenericEvent. The first 32 bytes are
// the common header (type, source ID, a zero word, time, 16 zero bytes); the
// rest is the payload of the event type. Each payload is described here once,
// as a layout struct of the whole record whose member offsets are checked at
// compile time, and as named offsets taken from that struct. Writers fill a
// zeroed record through PutEventField/PutEventName at the named offsets;
// readers either read single fields with GetEventField or copy the whole
// record into its layout struct with ReadEventAs. Bytes not named by a layout
// are zero.
//
// Lifetime of the type-14 text pointer: the pointer at ClipTextEvent::kText
// points into the clip manager's annotation event object, which belongs to
// the clip. It is valid only while the broadcast that carries it runs (inside
// the listener's OnBroadcast); a listener that needs the text later must copy
// the characters there. A record copied out of the broadcast keeps a pointer
// that may dangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "host/hsm.h"

namespace pelm {

// ---- The common header (every type)

struct EventHeaderLayout {
  uint32_t type;      // __eHSMEventType__
  uint32_t sourceID;  // the sender's node or state ID
  uint32_t reserved0;
  float time;  // the sender's update time (milliseconds for node updates)
  uint8_t reserved1[16];
};
static_assert(sizeof(EventHeaderLayout) == 32, "event header is 32 bytes");
static_assert(offsetof(EventHeaderLayout, time) == offsetof(GenericEvent, time), "header layout");

// ---- Type 3: inner state switch of an embedded state machine

struct SMTransitionEventLayout {
  EventHeaderLayout header;
  uint32_t transition;  // ID of the transition that fired
  uint32_t left;        // ID of the state left
  uint32_t entered;     // ID of the state entered
  uint32_t reserved;    // 0
  uint32_t node;        // ID of the state machine node
  uint8_t unused0[268];
  char leftName[128];     // node name of the state left; all zero when absent or too long
  char enteredName[128];  // node name of the state entered; likewise
  uint8_t unused1[2144];
};

struct SMTransitionEvent {
  static constexpr size_t kTransition = offsetof(SMTransitionEventLayout, transition);
  static constexpr size_t kLeft = offsetof(SMTransitionEventLayout, left);
  static constexpr size_t kEntered = offsetof(SMTransitionEventLayout, entered);
  static constexpr size_t kReserved = offsetof(SMTransitionEventLayout, reserved);
  static constexpr size_t kNode = offsetof(SMTransitionEventLayout, node);
  static constexpr size_t kLeftName = offsetof(SMTransitionEventLayout, leftName);
  static constexpr size_t kEnteredName = offsetof(SMTransitionEventLayout, enteredName);
  static constexpr size_t kNameSize = sizeof(SMTransitionEventLayout::leftName);
};
static_assert(SMTransitionEvent::kTransition == 32 && SMTransitionEvent::kLeft == 36 &&
                  SMTransitionEvent::kEntered == 40 && SMTransitionEvent::kReserved == 44 &&
                  SMTransitionEvent::kNode == 48,
              "type-3 identifiers");
static_assert(SMTransitionEvent::kLeftName == 320 && SMTransitionEvent::kEnteredName == 448 &&
                  SMTransitionEvent::kNameSize == 128,
              "type-3 names");

// ---- Types 0, 7, 8 (clip playback) and 20 (cross-fade finished)
//
// Clip events carry the name of the node's owner (a graph or a nested tree),
// the clip name, the loop flag, the clip time and the clip duration (seconds).
// The cross-fade-finished event puts the entered state's name in both name
// fields and leaves the rest zero.

struct PlaybackEventLayout {
  EventHeaderLayout header;
  char ownerName[128];
  char clipName[255];
  uint8_t loop;    // 1 for a looping clip
  float clipTime;  // seconds
  float duration;  // seconds
  uint8_t unused[2296];
};

struct PlaybackEvent {
  static constexpr size_t kOwnerName = offsetof(PlaybackEventLayout, ownerName);
  static constexpr size_t kOwnerNameSize = sizeof(PlaybackEventLayout::ownerName);
  static constexpr size_t kClipName = offsetof(PlaybackEventLayout, clipName);
  static constexpr size_t kClipNameSize = sizeof(PlaybackEventLayout::clipName);
  static constexpr size_t kLoop = offsetof(PlaybackEventLayout, loop);
  static constexpr size_t kClipTime = offsetof(PlaybackEventLayout, clipTime);
  static constexpr size_t kDuration = offsetof(PlaybackEventLayout, duration);
};
static_assert(PlaybackEvent::kOwnerName == 32 && PlaybackEvent::kOwnerNameSize == 128 &&
                  PlaybackEvent::kClipName == 160 && PlaybackEvent::kClipNameSize == 255,
              "playback names");
static_assert(PlaybackEvent::kLoop == 415 && PlaybackEvent::kClipTime == 416 &&
                  PlaybackEvent::kDuration == 420,
              "playback fields");

// ---- Type 10: clip tag (flags, a name and four values)

struct ClipTagEventLayout {
  EventHeaderLayout header;
  uint8_t flags[3];  // the event object's flags in the order first, third, second
  uint8_t unused0;
  uint16_t one;  // always 1
  uint8_t unused1[2];
  char name[255];  // all zero when the name is longer than the field
  uint8_t unused2;
  float values[4];
  uint8_t unused3[2408];
};

struct ClipTagEvent {
  static constexpr size_t kFlags = offsetof(ClipTagEventLayout, flags);
  static constexpr size_t kFlagCount = sizeof(ClipTagEventLayout::flags);
  static constexpr size_t kOne = offsetof(ClipTagEventLayout, one);
  static constexpr size_t kName = offsetof(ClipTagEventLayout, name);
  static constexpr size_t kNameSize = sizeof(ClipTagEventLayout::name);
  static constexpr size_t kValues = offsetof(ClipTagEventLayout, values);
  static constexpr size_t kValueCount = 4;
};
static_assert(ClipTagEvent::kFlags == 32 && ClipTagEvent::kOne == 36 && ClipTagEvent::kName == 40 &&
                  ClipTagEvent::kNameSize == 255 && ClipTagEvent::kValues == 296,
              "type-10 layout");

// ---- Type 11: clip records (two lists of fixed-size records, five each)

struct ClipRecordsEventLayout {
  static constexpr size_t kMaxRecords = 5;
  static constexpr size_t kRecordASize = 492;
  static constexpr size_t kRecordBSize = 44;
  EventHeaderLayout header;
  uint8_t countA;  // records of the first list carried (at most five)
  uint8_t countB;  // records of the second list carried (at most five)
  uint8_t unused0[2];
  uint8_t recordsA[kMaxRecords][kRecordASize];  // copied byte for byte
  uint8_t recordsB[kMaxRecords][kRecordBSize];
  uint8_t unused1[4];
};

struct ClipRecordsEvent {
  static constexpr size_t kMaxRecords = ClipRecordsEventLayout::kMaxRecords;
  static constexpr size_t kCountA = offsetof(ClipRecordsEventLayout, countA);
  static constexpr size_t kCountB = offsetof(ClipRecordsEventLayout, countB);
  static constexpr size_t kRecordsA = offsetof(ClipRecordsEventLayout, recordsA);
  static constexpr size_t kRecordASize = ClipRecordsEventLayout::kRecordASize;
  static constexpr size_t kRecordsB = offsetof(ClipRecordsEventLayout, recordsB);
  static constexpr size_t kRecordBSize = ClipRecordsEventLayout::kRecordBSize;
};
static_assert(ClipRecordsEvent::kCountA == 32 && ClipRecordsEvent::kCountB == 33 &&
                  ClipRecordsEvent::kRecordsA == 36 && ClipRecordsEvent::kRecordsB == 2496,
              "type-11 layout");

// ---- Types 12 and 13: one 16-bit or 32-bit value

struct ClipU16EventLayout {
  EventHeaderLayout header;
  uint16_t value;
  uint8_t unused[2686];
};

struct ClipU32EventLayout {
  EventHeaderLayout header;
  uint32_t value;
  uint8_t unused[2684];
};

struct ClipU16Event {
  static constexpr size_t kValue = offsetof(ClipU16EventLayout, value);
};
struct ClipU32Event {
  static constexpr size_t kValue = offsetof(ClipU32EventLayout, value);
};
static_assert(ClipU16Event::kValue == 32 && ClipU32Event::kValue == 32, "types 12 and 13");

// ---- Type 14: clip text, by pointer (see the lifetime note at the top)

struct ClipTextEventLayout {
  EventHeaderLayout header;
  uint8_t unused0[8];
  const char* text;  // NUL-terminated; valid only during the broadcast
  uint8_t unused1[2720 - 40 - sizeof(const char*)];
};

struct ClipTextEvent {
  static constexpr size_t kText = offsetof(ClipTextEventLayout, text);
};
static_assert(ClipTextEvent::kText == 40, "type-14 layout");

// Every layout is an image of the whole record.
#define PELM_EVENT_LAYOUT_CHECK(L)                                                         \
  static_assert(sizeof(L) == sizeof(GenericEvent), #L " covers the whole record");         \
  static_assert(std::is_standard_layout<L>::value && std::is_trivially_copyable<L>::value, \
                #L " is a plain record")
PELM_EVENT_LAYOUT_CHECK(SMTransitionEventLayout);
PELM_EVENT_LAYOUT_CHECK(PlaybackEventLayout);
PELM_EVENT_LAYOUT_CHECK(ClipTagEventLayout);
PELM_EVENT_LAYOUT_CHECK(ClipRecordsEventLayout);
PELM_EVENT_LAYOUT_CHECK(ClipU16EventLayout);
PELM_EVENT_LAYOUT_CHECK(ClipU32EventLayout);
PELM_EVENT_LAYOUT_CHECK(ClipTextEventLayout);
#undef PELM_EVENT_LAYOUT_CHECK

// ---- Accessors

inline uint8_t* EventBytes(GenericEvent* e) { return reinterpret_cast<uint8_t*>(e); }
inline const uint8_t* EventBytes(const GenericEvent* e) {
  return reinterpret_cast<const uint8_t*>(e);
}

// Writes `value` at `offset`; a field that would pass the record's end is
// not written.
template <class T>
inline void PutEventField(GenericEvent* e, size_t offset, T value) {
  static_assert(sizeof(T) <= sizeof(GenericEvent), "field size");
  if (offset + sizeof(T) <= sizeof(GenericEvent)) {
    std::memcpy(EventBytes(e) + offset, &value, sizeof(T));
  }
}

// The field at `offset`; a value-initialised T when it would pass the end.
template <class T>
inline T GetEventField(const GenericEvent* e, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= sizeof(GenericEvent)) {
    std::memcpy(&value, EventBytes(e) + offset, sizeof(T));
  }
  return value;
}

// Bounded copy of a name into a field of `fieldSize` bytes: a name of at most
// fieldSize bytes is copied byte for byte and the rest of the field zeroed; a
// longer name leaves the field all zero.
inline void PutEventName(GenericEvent* e, size_t offset, size_t fieldSize, const char* name,
                         size_t length) {
  if (offset + fieldSize > sizeof(GenericEvent)) return;
  uint8_t* field = EventBytes(e) + offset;
  std::memset(field, 0, fieldSize);
  if (name != nullptr && length <= fieldSize) std::memcpy(field, name, length);
}

inline void PutEventName(GenericEvent* e, size_t offset, size_t fieldSize, const std::string& s) {
  PutEventName(e, offset, fieldSize, s.data(), s.size());
}

inline void ClearEvent(GenericEvent* e) { std::memset(e, 0, sizeof(GenericEvent)); }

// The whole record viewed through layout `L` (a copy; no aliasing).
template <class L>
inline L ReadEventAs(const GenericEvent& e) {
  static_assert(sizeof(L) == sizeof(GenericEvent), "a layout of the whole record");
  L out;
  std::memcpy(&out, &e, sizeof(L));
  return out;
}

}  // namespace pelm
