// The library's two time units and the one place they are converted.
//
// Node clocks, the elapsed time passed to node and graph updates, and the
// machine's update time are float milliseconds. Clip durations and sample
// times, sync-marker and event times, cross-fade and transition durations
// and start offsets (as documents give them) are float seconds. Each
// interface converts where it meets the other unit, through these two
// functions only: the Animation node where its clock meets the clip, the
// embedded state machine and the graph-state cross-fade where a transition's
// seconds meet the update's milliseconds, SingleFrame where its held moment
// becomes a clock.
#pragma once

namespace pelm {

constexpr float kMillisecondsPerSecond = 1000.0f;

// Seconds to milliseconds (exactly `seconds * 1000`).
constexpr float SecondsToMs(float seconds) { return seconds * kMillisecondsPerSecond; }

// Milliseconds to seconds (exactly `ms / 1000`: a division, not a
// multiplication by 0.001, so results stay bit-identical).
constexpr float MsToSeconds(float ms) { return ms / kMillisecondsPerSecond; }

}  // namespace pelm
