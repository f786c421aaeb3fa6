// Typed Python events: each captured record goes through the library's
// event decoder and becomes an object of the class of its kind.
#include "anim/event_view.h"
#include "bindings.h"

namespace animpy {
namespace {

// Turns captured library events into instances of frozen Python dataclasses. BindEvents() defines
// the classes from Python source and stores them in the object returned by Classes(), so it has to
// run before the first MakeEvent(). While a broadcast runs, CopyEventText() saves the characters
// of a text event; later, when Python asks for the events, MakeEvent() decodes the saved record
// and calls the class for its kind.
struct EventClasses {
  py::object base, playback, tag, records, value, text, transition, finished;
};

EventClasses& Classes() {
  // Never deleted, so its Python references are not dropped by a static destructor after the
  // interpreter has ended. Its members are null until BindEvents() fills them.
  static EventClasses* classes = new EventClasses();
  return *classes;
}

// Library strings are bytes; invalid UTF-8 shows as U+FFFD.
py::str Text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  // The decoder returned a new reference, so it is taken over; borrowing would add a second one
  // and leak the string.
  return py::reinterpret_steal<py::str>(o);
}

// Cuts a block of back-to-back records into one bytes object each. With a size of 44, record 2
// covers bytes 88 to 131. The bytes objects are copies, and a count of 0 gives an empty list
// without reading data.
py::list Records(const uint8_t* data, uint32_t count, uint32_t size) {
  py::list out;
  for (uint32_t i = 0; i < count; ++i) {
    out.append(py::bytes(reinterpret_cast<const char*>(data) + i * size, size));
  }
  return out;
}

}  // namespace

void BindEvents(py::module_& m) {
  // A dataclass takes inherited fields first, so each constructor starts with type, kind, source
  // and time, followed by the class's own fields as listed. MakeEvent() passes them by position:
  // reordering or adding a field here means changing the matching call there.
  py::dict scope = DefineInModule(m, R"(
import dataclasses
from typing import List, Tuple

@dataclasses.dataclass(frozen=True)
class Event:
    """An event broadcast during an update. `kind` names it ("clip_start",
    "clip_tag", "sm_transition", ...); `source` is, for clip events, the ID
    of the node that raised it and `time` that node's update time (ms)."""
    type: int
    kind: str
    source: int
    time: float

@dataclasses.dataclass(frozen=True)
class ClipPlaybackEvent(Event):
    """clip_start or clip_end (a wrap when `loop` is true)."""
    owner: str
    clip: str
    loop: bool
    clip_time: float
    duration: float

@dataclasses.dataclass(frozen=True)
class ClipTagEvent(Event):
    """A clip's tag: a name, three flags and four values."""
    name: str
    flags: Tuple[int, int, int]
    values: Tuple[float, float, float, float]

@dataclasses.dataclass(frozen=True)
class ClipRecordsEvent(Event):
    """A clip event carrying raw records (492 and 44 bytes each)."""
    first: List[bytes]
    second: List[bytes]

@dataclasses.dataclass(frozen=True)
class ClipValueEvent(Event):
    """A clip event carrying a 16-bit (clip_u16) or 32-bit (clip_u32) value."""
    value: int

@dataclasses.dataclass(frozen=True)
class ClipTextEvent(Event):
    """A clip event carrying a text."""
    text: str

@dataclasses.dataclass(frozen=True)
class StateMachineTransitionEvent(Event):
    """Embedded state machine `node` took `transition` between two states."""
    transition: int
    from_state: int
    to_state: int
    node: int
    from_name: str
    to_name: str

@dataclasses.dataclass(frozen=True)
class TransitionFinishedEvent(Event):
    """The cross-fade into state `state_name` has ended."""
    state_name: str
)");
  EventClasses& c = Classes();
  // The keys must match the class names in the source above; a missing one raises KeyError when
  // the module is imported, not at the first event.
  c.base = scope["Event"];
  c.playback = scope["ClipPlaybackEvent"];
  c.tag = scope["ClipTagEvent"];
  c.records = scope["ClipRecordsEvent"];
  c.value = scope["ClipValueEvent"];
  c.text = scope["ClipTextEvent"];
  c.transition = scope["StateMachineTransitionEvent"];
  c.finished = scope["TransitionFinishedEvent"];
}

py::object MakeEvent(const ControllerBox::Captured& captured) {
  const animctrl::EventView e = animctrl::DecodeEvent(captured.type, &captured.record);
  const EventClasses& c = Classes();
  // The four leading arguments shared by every class, in the field order of Event.
  const py::int_ type(e.type);
  const py::str kind(animctrl::EventKindName(e.kind));
  const py::int_ source(e.source);
  const py::float_ time(e.time);
  switch (e.kind) {
    case animctrl::EventKind::ClipStart:
    // Starts and ends carry the same data and share a class; the kind string is what tells them
    // apart in Python.
    case animctrl::EventKind::ClipEnd:
      return c.playback(type, kind, source, time, Text(e.playback.owner), Text(e.playback.clip),
                        e.playback.loop, e.playback.clipTime, e.playback.duration);
    case animctrl::EventKind::ClipTag:
      return c.tag(
          type, kind, source, time, Text(e.tag.name),
          py::make_tuple(e.tag.flags[0], e.tag.flags[1], e.tag.flags[2]),
          py::make_tuple(e.tag.values[0], e.tag.values[1], e.tag.values[2], e.tag.values[3]));
    case animctrl::EventKind::ClipRecords:
      return c.records(
          type, kind, source, time,
          Records(e.records.first, e.records.firstCount, e.records.kFirstRecordSize),
          Records(e.records.second, e.records.secondCount, e.records.kSecondRecordSize));
    case animctrl::EventKind::ClipU16:
      return c.value(type, kind, source, time, e.u16);
    case animctrl::EventKind::ClipU32:
      return c.value(type, kind, source, time, e.u32);
    case animctrl::EventKind::ClipText:
      // The record's pointer died with the broadcast; the text was copied then.
      return c.text(type, kind, source, time, Text(captured.text));
    case animctrl::EventKind::StateMachineTransition:
      return c.transition(type, kind, source, time, e.transition.transition, e.transition.fromState,
                          e.transition.toState, e.transition.node, Text(e.transition.fromName),
                          Text(e.transition.toName));
    case animctrl::EventKind::TransitionFinished:
      return c.finished(type, kind, source, time, Text(e.finished.stateName));
    default:
      // Kinds without a class of their own still reach Python as a plain Event, so nothing
      // broadcast is dropped from the list.
      return c.base(type, kind, source, time);
  }
}

std::string CopyEventText(int eventType, const pelm::GenericEvent* event) {
  // Runs for each broadcast, so the kind is checked first and other events return an empty string
  // without being decoded.
  if (animctrl::KindOfEventType(eventType) != animctrl::EventKind::ClipText) return std::string();
  // Must be read during the broadcast. A null pointer gives an empty string, and a text longer
  // than 65536 bytes is cut at that length.
  const char* text = animctrl::DecodeEvent(eventType, event).text;
  // Clip texts are short; the bound only guards against a runaway pointer.
  return text != nullptr ? std::string(text, strnlen(text, 65536)) : std::string();
}

}  // namespace animpy
