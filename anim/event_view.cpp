/*
 * Turns the raw bytes of a GenericEvent into an EventView with named fields. DecodeEvent settles
 * the kind from the event type, copies the header and lets DecodePayload fill the one member that
 * belongs to that kind. Offsets come from the layout header the dispatch code also uses, so writer
 * and reader agree on them. Numbers are copied out, while names and record lists remain pointers
 * into the record.
 */
#include "anim/event_view.h"

#include <cstring>

#include "host/event_layout.h"

namespace animctrl {

using pelm::GenericEvent;
using pelm::GetEventField;

namespace {

// A bounded name field: shorter names end at a zero byte, a name filling its
// field has none.
std::string_view Name(const GenericEvent& e, size_t offset, size_t size) {
  const char* field = reinterpret_cast<const char*>(pelm::EventBytes(&e)) + offset;
  // strnlen stops at the field's end, so a name without a terminator is not read past its field. A
  // name that was too long when written left the field zeroed and reads as empty.
  return std::string_view(field, strnlen(field, size));
}

// The public header spells these numbers out itself; this check stops the build if they and the
// layout part ways.
static_assert(ClipRecordsView::kMaxRecords == pelm::ClipRecordsEvent::kMaxRecords &&
                  ClipRecordsView::kFirstRecordSize == pelm::ClipRecordsEvent::kRecordASize &&
                  ClipRecordsView::kSecondRecordSize == pelm::ClipRecordsEvent::kRecordBSize,
              "the view's record sizes are the layout's");

// Limits a stored count to the slots that exist, so a loop over it stays inside the record: a byte
// of 9 gives 5, a byte of 3 stays 3.
uint8_t Count(const GenericEvent& e, size_t offset) {
  constexpr uint8_t kMax = static_cast<uint8_t>(ClipRecordsView::kMaxRecords);
  const uint8_t n = GetEventField<uint8_t>(&e, offset);
  // A record never carries more than it has room for, whatever the byte says.
  return n < kMax ? n : kMax;
}

// Relies on v.kind being set already, and leaves the members of other kinds at their defaults.
void DecodePayload(const GenericEvent& e, EventView& v) {
  using pelm::ClipRecordsEvent;
  using pelm::ClipTagEvent;
  using pelm::PlaybackEvent;
  using pelm::SMTransitionEvent;
  switch (v.kind) {
    case EventKind::StateMachineTransition:
      v.transition.transition = GetEventField<uint32_t>(&e, SMTransitionEvent::kTransition);
      v.transition.fromState = GetEventField<uint32_t>(&e, SMTransitionEvent::kLeft);
      v.transition.toState = GetEventField<uint32_t>(&e, SMTransitionEvent::kEntered);
      v.transition.node = GetEventField<uint32_t>(&e, SMTransitionEvent::kNode);
      v.transition.fromName = Name(e, SMTransitionEvent::kLeftName, SMTransitionEvent::kNameSize);
      v.transition.toName = Name(e, SMTransitionEvent::kEnteredName, SMTransitionEvent::kNameSize);
      break;
    case EventKind::ClipStart:
    // Start and end events share one layout; only the kind tells them apart.
    case EventKind::ClipEnd:
      v.playback.owner = Name(e, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize);
      v.playback.clip = Name(e, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize);
      v.playback.loop = GetEventField<uint8_t>(&e, PlaybackEvent::kLoop) != 0;
      v.playback.clipTime = GetEventField<float>(&e, PlaybackEvent::kClipTime);
      v.playback.duration = GetEventField<float>(&e, PlaybackEvent::kDuration);
      break;
    case EventKind::ClipTag:
      v.tag.name = Name(e, ClipTagEvent::kName, ClipTagEvent::kNameSize);
      // The record stores the flags in the order first, third, second.
      v.tag.flags[0] = GetEventField<uint8_t>(&e, ClipTagEvent::kFlags);
      // Flags 1, 2, 3 lie in the record as 1, 3, 2, so the second is read from offset 2 and the
      // third from offset 1.
      v.tag.flags[1] = GetEventField<uint8_t>(&e, ClipTagEvent::kFlags + 2);
      v.tag.flags[2] = GetEventField<uint8_t>(&e, ClipTagEvent::kFlags + 1);
      for (size_t i = 0; i < ClipTagEvent::kValueCount; ++i) {
        v.tag.values[i] = GetEventField<float>(&e, ClipTagEvent::kValues + 4 * i);
      }
      break;
    case EventKind::ClipRecords:
      v.records.firstCount = Count(e, ClipRecordsEvent::kCountA);
      v.records.secondCount = Count(e, ClipRecordsEvent::kCountB);
      // Both pointers are set even when a count is zero, so the counts, not a null test, tell
      // whether there are records.
      v.records.first = pelm::EventBytes(&e) + ClipRecordsEvent::kRecordsA;
      v.records.second = pelm::EventBytes(&e) + ClipRecordsEvent::kRecordsB;
      break;
    case EventKind::ClipU16:
      v.u16 = GetEventField<uint16_t>(&e, pelm::ClipU16Event::kValue);
      break;
    case EventKind::ClipU32:
      v.u32 = GetEventField<uint32_t>(&e, pelm::ClipU32Event::kValue);
      break;
    case EventKind::ClipText:
      // Only the pointer stored in the record is copied, not the characters behind it.
      v.text = GetEventField<const char*>(&e, pelm::ClipTextEvent::kText);
      break;
    case EventKind::TransitionFinished:
      // This event carries its state name in the playback layout's owner field.
      v.finished.stateName = Name(e, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize);
      break;
    // Listed by name instead of through a default case, so that a compiler that checks enum
    // switches can point out a kind added later without a decoder.
    case EventKind::Unknown:
      break;
  }
}

}  // namespace

// The one place where event type numbers become kinds. A new type needs a case here, or it decodes
// as Unknown with no payload; its kind also needs a case in DecodePayload and in EventKindName.
EventKind KindOfEventType(int eventType) {
  switch (eventType) {
    case pelm::HSM_EVENT_SM_TRANSITION:
      return EventKind::StateMachineTransition;
    case pelm::HSM_EVENT_CLIP_START:
      return EventKind::ClipStart;
    case pelm::HSM_EVENT_CLIP_END:
      return EventKind::ClipEnd;
    case pelm::HSM_EVENT_CLIP_TAG:
      return EventKind::ClipTag;
    case pelm::HSM_EVENT_CLIP_RECORDS:
      return EventKind::ClipRecords;
    case pelm::HSM_EVENT_CLIP_U16:
      return EventKind::ClipU16;
    case pelm::HSM_EVENT_CLIP_U32:
      return EventKind::ClipU32;
    case pelm::HSM_EVENT_CLIP_TEXT:
      return EventKind::ClipText;
    case pelm::HSM_EVENT_TRANSITION_FINISHED:
      return EventKind::TransitionFinished;
    default:
      return EventKind::Unknown;
  }
}

EventView DecodeEvent(int eventType, const GenericEvent* event) {
  EventView v;
  v.type = eventType;
  // Without a record only the type is known; the kind stays Unknown even for a type that has one,
  // and source and time stay zero.
  if (event == nullptr) return v;
  // Has to come before DecodePayload, which chooses the fields by kind.
  v.kind = KindOfEventType(eventType);
  v.source = event->sourceID;
  v.time = event->time;
  DecodePayload(*event, v);
  return v;
}

EventView DecodeEvent(const GenericEvent& event) {
  // Trusts the type in the header instead of one passed separately. For clip events both forms
  // agree, because DispatchClipEvents writes the same type into the record that it broadcasts.
  return DecodeEvent(static_cast<int>(event.type), &event);
}

// The names are string literals, so the result stays valid and must not be freed.
const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::StateMachineTransition:
      return "sm_transition";
    case EventKind::ClipStart:
      return "clip_start";
    case EventKind::ClipEnd:
      return "clip_end";
    case EventKind::ClipTag:
      return "clip_tag";
    case EventKind::ClipRecords:
      return "clip_records";
    case EventKind::ClipU16:
      return "clip_u16";
    case EventKind::ClipU32:
      return "clip_u32";
    case EventKind::ClipText:
      return "clip_text";
    case EventKind::TransitionFinished:
      return "transition_finished";
    case EventKind::Unknown:
      // Leaves the switch to share the last return with values outside the enum.
      break;
  }
  return "unknown";
}

}  // namespace animctrl
