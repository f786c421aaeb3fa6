// Writers for the byte layout of GenericEvent records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/hsm.h"

namespace pelm {

inline uint8_t* EventBytes(GenericEvent* e) { return reinterpret_cast<uint8_t*>(e); }
inline const uint8_t* EventBytes(const GenericEvent* e) {
  return reinterpret_cast<const uint8_t*>(e);
}

template <class T>
inline void PutEventField(GenericEvent* e, size_t offset, T value) {
  static_assert(sizeof(T) <= sizeof(GenericEvent), "field size");
  if (offset + sizeof(T) <= sizeof(GenericEvent)) std::memcpy(EventBytes(e) + offset, &value, sizeof(T));
}

template <class T>
inline T GetEventField(const GenericEvent* e, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= sizeof(GenericEvent)) std::memcpy(&value, EventBytes(e) + offset, sizeof(T));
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

}  // namespace pelm
