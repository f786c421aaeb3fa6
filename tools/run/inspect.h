// What the graph view shows of a controller after an update: the current
// state, its running cross-fade, the nodes evaluated and each evaluated
// node's live values (clip time, fraction, event position, the weights it
// gave its inputs, an embedded state machine's inner state). Shared by the
// run page (recorded per frame) and the live page (read from the
// WebAssembly build after every update).
#pragma once

#include "anim/anim_ctrl.h"
#include "events.h"

namespace animrun {

// Writes one object:
//   "s": current state ID (0: none),
//   "x": [elapsed s, duration s] of the cross-fade into it, or null,
//   "xi": true when that transition is inertial (absent otherwise),
//   "wt": ID of a transition waiting for a sync marker (absent: none),
//   "a": IDs of the nodes evaluated, in evaluation order,
//   "n": {node ID: values} for every evaluated node, values being
//        "f" fraction, "e" event position, and by type
//        "t"/"d" clip time and duration (s), "w" weight per input slot,
//        "c"/"p"/"x" an embedded machine's current and fading-out states
//        and its cross-fade [elapsed s, duration s], "i" true when that
//        transition is inertial, "wt" the ID of its transition waiting for
//        a sync marker (both absent otherwise).
void WriteFrameInspection(JsonWriter& w, pelm::AnimCtrl* ctrl);

}  // namespace animrun
