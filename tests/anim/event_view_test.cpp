// The typed event decoder: the events a controller raises decode to the
// values of the clip file, and records written byte by byte at the layout's
// offsets decode to their fields, names bounded by their fields.
#include "anim/event_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "support/test_util.h"

using animctrl::DecodeEvent;
using animctrl::EventKind;
using animctrl::EventView;
using pelm::GenericEvent;
using testutil::Node;
using testutil::Output;

namespace {

// Decodes every event inside the broadcast, keeping the text of type 14
// (valid only then) and a copy of each record for the views to point into.
struct Decoder : pelm::IBroadcastListener {
  int OnBroadcast(int type, const GenericEvent* e) override {
    const EventView v = DecodeEvent(type, e);
    kinds.push_back(v.kind);
    if (v.kind == EventKind::ClipText && v.text != nullptr) texts.push_back(v.text);
    records.push_back(*e);
    types.push_back(type);
    return 1;
  }
  // The decoded view of the first event of `kind` after `from`, from its copy.
  EventView Find(EventKind kind, size_t from = 0) const {
    for (size_t i = from; i < kinds.size(); ++i)
      if (kinds[i] == kind) return DecodeEvent(types[i], &records[i]);
    ADD_FAILURE() << "no event of kind " << animctrl::EventKindName(kind);
    return EventView();
  }
  std::vector<EventKind> kinds;
  std::vector<int> types;
  std::vector<GenericEvent> records;
  std::vector<std::string> texts;
};

TEST(EventView, ControllerEventsDecodeToTheClipFilesValues) {
  const std::string events = testutil::EveryClipEventKind();
  testutil::TempDir dir;
  // 31 frames at 30 Hz: one second.
  dir.Write("c.json", testutil::RampClip(2, 31, 30.0f, events));
  const std::string def = testutil::Definition(
      "[]",
      "[" +
          testutil::GraphState(
              1, "G",
              Output(5, 1) + "," +
                  Node("ANIMATION", 9, "5", "\"ANIM_ClipName\": \"c.json\", \"NODE_Loop\": true")) +
          "]",
      "[]", 2);
  testutil::Rig rig(def, dir.path());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  Decoder rec;
  c->Subscribe(&rec, -1);
  c->Update(100.0f, true);

  const EventView start = rec.Find(EventKind::ClipStart);
  EXPECT_EQ(start.type, pelm::HSM_EVENT_CLIP_START);
  EXPECT_EQ(start.playback.clip, "c.json");
  EXPECT_TRUE(start.playback.loop);
  EXPECT_NEAR(start.playback.duration, 1.0f, 1e-5f);

  const EventView tag = rec.Find(EventKind::ClipTag);
  EXPECT_EQ(tag.source, 9u);
  EXPECT_EQ(tag.time, 100.0f);
  EXPECT_EQ(tag.tag.name, "step");
  EXPECT_EQ((std::vector<int>{tag.tag.flags[0], tag.tag.flags[1], tag.tag.flags[2]}),
            (std::vector<int>{1, 2, 3}))
      << "flags in the clip file's order, whatever order the record stores them in";
  EXPECT_EQ((std::vector<float>(tag.tag.values, tag.tag.values + 4)),
            (std::vector<float>{1.5f, 2.0f, 3.0f, 4.0f}));
  size_t second = 0;
  while (second < rec.kinds.size() && rec.kinds[second] != EventKind::ClipTag) ++second;
  const EventView longTag = rec.Find(EventKind::ClipTag, second + 1);
  EXPECT_TRUE(longTag.tag.name.empty()) << "a name longer than its field does not travel";
  EXPECT_EQ(longTag.tag.flags[0], 4);

  const EventView recs = rec.Find(EventKind::ClipRecords);
  EXPECT_EQ(recs.records.firstCount, 5) << "at most five records travel";
  EXPECT_EQ(recs.records.secondCount, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(recs.records.first +
                                             4 * animctrl::ClipRecordsView::kFirstRecordSize),
               "rec4");
  EXPECT_EQ(recs.records.second[3], 255);

  EXPECT_EQ(rec.Find(EventKind::ClipU16).u16, 65535);
  EXPECT_EQ(rec.Find(EventKind::ClipU32).u32, 4000000000u);
  EXPECT_EQ(rec.texts, std::vector<std::string>{"hello"});
}

// A record of `type` with `bytes` written at their offsets.
struct Poke {
  size_t offset;
  std::string bytes;
};

GenericEvent Record(uint32_t type, uint32_t source, float time, const std::vector<Poke>& pokes) {
  GenericEvent e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  e.sourceID = source;
  e.time = time;
  for (const Poke& p : pokes)
    std::memcpy(reinterpret_cast<char*>(&e) + p.offset, p.bytes.data(), p.bytes.size());
  return e;
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(EventView, HandWrittenRecordsDecodeFieldByField) {
  const std::string full128(128, 'f');  // fills its field: no terminating zero
  {
    // An inner state switch: IDs, then the two names; a name that fills its
    // field stops at the field's end, not in the next field.
    const GenericEvent e = Record(
        3, 0, 0.0f,
        {{32, U32(70)}, {36, U32(2)}, {40, U32(3)}, {48, U32(44)}, {320, full128}, {448, "walk"}});
    const EventView v = DecodeEvent(3, &e);
    EXPECT_EQ(v.kind, EventKind::StateMachineTransition);
    EXPECT_EQ(v.transition.transition, 70u);
    EXPECT_EQ(v.transition.fromState, 2u);
    EXPECT_EQ(v.transition.toState, 3u);
    EXPECT_EQ(v.transition.node, 44u);
    EXPECT_EQ(v.transition.fromName, full128);
    EXPECT_EQ(v.transition.toName, "walk");
  }
  {
    const GenericEvent e = Record(20, 12, 16.5f, {{32, "Run"}, {160, "Run"}});
    const EventView v = DecodeEvent(e);
    EXPECT_EQ(v.kind, EventKind::TransitionFinished);
    EXPECT_EQ(v.source, 12u);
    EXPECT_EQ(v.time, 16.5f);
    EXPECT_EQ(v.finished.stateName, "Run");
  }
  {
    // A clip end of a non-looping node: owner and clip names, the loop byte
    // and the two times.
    float t = 0.75f, d = 2.0f;
    const GenericEvent e = Record(8, 4, 0.0f,
                                  {{32, "Locomotion"},
                                   {160, "clips/walk.json"},
                                   {415, std::string("\0", 1)},
                                   {416, std::string(reinterpret_cast<char*>(&t), 4)},
                                   {420, std::string(reinterpret_cast<char*>(&d), 4)}});
    const EventView v = DecodeEvent(e);
    EXPECT_EQ(v.kind, EventKind::ClipEnd);
    EXPECT_EQ(v.playback.owner, "Locomotion");
    EXPECT_EQ(v.playback.clip, "clips/walk.json");
    EXPECT_FALSE(v.playback.loop);
    EXPECT_EQ(v.playback.clipTime, 0.75f);
    EXPECT_EQ(v.playback.duration, 2.0f);
  }
  {
    // Counts beyond what a record holds are clamped, so a reader walking the
    // records never leaves the record.
    const GenericEvent e = Record(11, 0, 0.0f, {{32, "\xff\x09"}});
    const EventView v = DecodeEvent(e);
    EXPECT_EQ(v.records.firstCount, 5);
    EXPECT_EQ(v.records.secondCount, 5);
  }
}

TEST(EventView, UnknownTypesAndMissingRecordsGiveOnlyTheHeader) {
  const GenericEvent e = Record(99, 7, 3.0f, {{32, "ignored"}});
  const struct {
    int type;
    const GenericEvent* record;
    uint32_t source;
  } cases[] = {{99, &e, 7}, {0, &e, 7}, {10, nullptr, 0}, {-1, &e, 7}};
  for (const auto& c : cases) {
    const EventView v = DecodeEvent(c.type, c.record);
    EXPECT_EQ(v.kind, EventKind::Unknown) << c.type;
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.source, c.source) << c.type;
    EXPECT_TRUE(v.tag.name.empty());
    EXPECT_EQ(v.text, nullptr);
  }
  EXPECT_STREQ(animctrl::EventKindName(EventKind::Unknown), "unknown");
  EXPECT_STREQ(animctrl::EventKindName(animctrl::KindOfEventType(3)), "sm_transition");
}

}  // namespace
