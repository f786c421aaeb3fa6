// After each update the controller hands the clip events its Animation
// nodes collected to the machine's listeners, one GenericEvent record each,
// laid out as host/event_layout.h describes.
#include <algorithm>
#include <cstring>

#include "anim/anim_ctrl.h"
#include "host/clip_mgr.h"
#include "host/event_layout.h"

namespace pelm {

// The copies below take their length from the layout while the source records come from the clip
// event. If the sizes drifted apart, a copy would cut records short or read past their end.
static_assert(ClipRecordsEvent::kRecordASize == kClipEventRecordASize &&
                  ClipRecordsEvent::kRecordBSize == kClipEventRecordBSize,
              "clip event records travel whole");

// Fills one stack record per pending event and broadcasts it before the next is built, in the
// order the events were collected. The record is reused, so its contents last only for that
// broadcast. The pending list is not emptied here.
void AnimCtrl::DispatchClipEvents() {
  GenericEvent ev;
  for (const PendingClipEvent& p : pendingClipEvents) {
    if (p.event == nullptr) continue;
    const int type = p.event->GetType();
    // Needed on each pass: a 16-bit event following a tag event would otherwise go out with the
    // tag's name and values still in the record.
    ClearEvent(&ev);
    ev.type = static_cast<uint32_t>(type);
    ev.sourceID = p.nodeID;
    ev.reserved0 = 0;
    ev.time = p.time;
    switch (type) {
      case HSM_EVENT_CLIP_TAG:
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 0, p.event->GetFlag(0));
        // Flag 2 goes before flag 1. DecodePayload undoes this swap, so the two must change
        // together.
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 1, p.event->GetFlag(2));
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 2, p.event->GetFlag(1));
        PutEventField<uint16_t>(&ev, ClipTagEvent::kOne, 1);
        PutEventName(&ev, ClipTagEvent::kName, ClipTagEvent::kNameSize, p.event->GetName());
        for (size_t i = 0; i < ClipTagEvent::kValueCount; ++i) {
          // Floats are packed four bytes apart, so value 2 lands at kValues + 8.
          PutEventField<float>(&ev, ClipTagEvent::kValues + 4 * i,
                               p.event->GetValue(static_cast<int>(i)));
        }
        break;
      case HSM_EVENT_CLIP_RECORDS: {
        // One record carries at most five entries of each kind.
        const size_t na =
            std::min<size_t>(p.event->GetRecordCountA(), ClipRecordsEvent::kMaxRecords);
        const size_t nb =
            std::min<size_t>(p.event->GetRecordCountB(), ClipRecordsEvent::kMaxRecords);
        // The limited counts are stored, so a reader is never told of more entries than there are
        // slots: a clip event with 7 entries travels with count 5, and the last two are dropped.
        PutEventField<uint8_t>(&ev, ClipRecordsEvent::kCountA, static_cast<uint8_t>(na));
        PutEventField<uint8_t>(&ev, ClipRecordsEvent::kCountB, static_cast<uint8_t>(nb));
        for (size_t i = 0; i < na; ++i) {
          // A null entry is still counted and leaves its slot all zero, which keeps later entries
          // at their own index.
          if (const uint8_t* rec = p.event->GetRecordA(i)) {
            std::memcpy(
                EventBytes(&ev) + ClipRecordsEvent::kRecordsA + i * ClipRecordsEvent::kRecordASize,
                rec, ClipRecordsEvent::kRecordASize);
          }
        }
        for (size_t i = 0; i < nb; ++i) {
          if (const uint8_t* rec = p.event->GetRecordB(i)) {
            std::memcpy(
                EventBytes(&ev) + ClipRecordsEvent::kRecordsB + i * ClipRecordsEvent::kRecordBSize,
                rec, ClipRecordsEvent::kRecordBSize);
          }
        }
        break;
      }
      case HSM_EVENT_CLIP_U16:
        PutEventField<uint16_t>(&ev, ClipU16Event::kValue, p.event->GetU16());
        break;
      case HSM_EVENT_CLIP_U32:
        PutEventField<uint32_t>(&ev, ClipU32Event::kValue, p.event->GetU32());
        break;
      case HSM_EVENT_CLIP_TEXT:
        // Points into the clip's own event object: valid while the broadcast
        // runs, which is all the record promises.
        PutEventField<const char*>(&ev, ClipTextEvent::kText, p.event->GetText().c_str());
        break;
      // Other types still go out, carrying the header fields and a zero payload.
      default:
        break;
    }
    BroadcastEvent(PELM_DELIVERY_BROADCAST, type, &ev);
  }
}

}  // namespace pelm
