// Typed views of the events a controller broadcasts.
//
// Every event reaches a subscribed pelm::IBroadcastListener as an event type
// and a 2720-byte pelm::GenericEvent record whose bytes from offset 32 on
// depend on the type. DecodeEvent reads that record into an EventView: the
// kind of event and, for that kind, its fields by name, so a listener never
// needs to know where a field sits in the record:
//
//   int OnBroadcast(int type, const pelm::GenericEvent* event) override {
//     const animctrl::EventView e = animctrl::DecodeEvent(type, event);
//     if (e.kind == animctrl::EventKind::ClipTag)
//       std::printf("%.*s\n", int(e.tag.name.size()), e.tag.name.data());
//     return 1;
//   }
//
// Lifetimes: the string views and record pointers of a view point into the
// record it was decoded from, so they are valid as long as that record is
// (a listener that keeps events copies the record, then decodes the copy).
// The one exception is ClipText: its text lives outside the record and is
// valid only while the broadcast that delivered it runs; copy it inside
// OnBroadcast. DecodeEvent itself never reads memory outside the record.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/export.h"
#include "host/hsm.h"

namespace animctrl {

enum class EventKind : uint8_t {
  Unknown = 0,             // a type the library does not raise, or no record
  StateMachineTransition,  // type 3: an embedded state machine switched state
  ClipStart,               // type 7: an Animation node started its clip
  ClipEnd,                 // type 8: the clip wrapped (loop) or ended
  ClipTag,                 // type 10: a clip's tag event
  ClipRecords,             // type 11: a clip event carrying raw records
  ClipU16,                 // type 12: a clip event carrying a 16-bit value
  ClipU32,                 // type 13: a clip event carrying a 32-bit value
  ClipText,                // type 14: a clip event carrying a text
  TransitionFinished,      // type 20: a state's cross-fade has ended
};

// ClipStart and ClipEnd.
struct ClipPlaybackView {
  std::string_view owner;  // name of the node owning the Animation node (or the graph's)
  std::string_view clip;   // the clip's name as the definition gives it
  bool loop = false;       // the node loops: a ClipEnd of a looping node is a wrap
  float clipTime = 0.0f;   // seconds into the clip of the last reported wrap or end
  float duration = 0.0f;   // clip duration in seconds; 0 without a clip
};

// ClipTag: an annotation of the clip with a name, three flags and four values.
struct ClipTagView {
  std::string_view name;                       // empty when the name was longer than 255 bytes
  uint8_t flags[3] = {0, 0, 0};                // the event's flags, first to third
  float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // the event's values, in order
};

// ClipRecords: the clip event's two record lists, byte for byte (at most
// kMaxRecords of each kind are carried).
struct ClipRecordsView {
  static constexpr uint32_t kMaxRecords = 5;
  static constexpr uint32_t kFirstRecordSize = 492;
  static constexpr uint32_t kSecondRecordSize = 44;
  uint8_t firstCount = 0;          // records at `first`, each kFirstRecordSize bytes
  uint8_t secondCount = 0;         // records at `second`, each kSecondRecordSize bytes
  const uint8_t* first = nullptr;  // into the record
  const uint8_t* second = nullptr;
};

// StateMachineTransition: the embedded state machine `node` took transition
// `transition` from state `fromState` to `toState` (IDs of the definition).
struct StateMachineTransitionView {
  uint32_t transition = 0;
  uint32_t fromState = 0;
  uint32_t toState = 0;
  uint32_t node = 0;
  std::string_view fromName;  // names of the states' nodes; empty when unnamed or too long
  std::string_view toName;
};

// TransitionFinished: the cross-fade into the state `stateName` has ended;
// the header's source is the state's ID and its time the update's elapsed
// milliseconds.
struct TransitionFinishedView {
  std::string_view stateName;
};

// One decoded event. `type`, `source` and `time` are the record's header;
// of the other members only the one belonging to `kind` is filled.
struct EventView {
  EventKind kind = EventKind::Unknown;
  int type = 0;         // the event type as delivered
  uint32_t source = 0;  // for clip events the ID of the node that raised it
  float time = 0.0f;    // for clip events the raising node's update time (ms)

  ClipPlaybackView playback;              // ClipStart, ClipEnd
  ClipTagView tag;                        // ClipTag
  ClipRecordsView records;                // ClipRecords
  uint16_t u16 = 0;                       // ClipU16
  uint32_t u32 = 0;                       // ClipU32
  const char* text = nullptr;             // ClipText: NUL-terminated, or null (see lifetimes)
  StateMachineTransitionView transition;  // StateMachineTransition
  TransitionFinishedView finished;        // TransitionFinished
};

// Decodes `event` as an event of `eventType` (the two arguments a listener's
// OnBroadcast receives). A null record, or a type the library does not
// raise, gives kind Unknown with the header filled as far as there is one.
ANIMCTRL_EXPORT EventView DecodeEvent(int eventType, const pelm::GenericEvent* event);

// Decodes a record by the type stored in its own header.
ANIMCTRL_EXPORT EventView DecodeEvent(const pelm::GenericEvent& event);

// The kind of events of type `eventType` (Unknown for a type the library
// does not raise).
ANIMCTRL_EXPORT EventKind KindOfEventType(int eventType);

// A short lower-case name of a kind ("clip_tag", "sm_transition", ...).
ANIMCTRL_EXPORT const char* EventKindName(EventKind kind);

}  // namespace animctrl
