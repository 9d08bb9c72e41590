#pragma once
// What a link layer offers when it can tell the fate of each frame it sent:
// the 104 link layer tags every I frame, reports the tag of the one it sent
// in a step, and later tells whether the peer confirmed it or the frame was
// dropped with its connection. The 101/104 application layer then
// acknowledges the events of a frame to the core only when the peer has
// confirmed it, and hands them back to the event buffer when it was lost.
// The unbalanced 101 secondary offers it too; link layers without it (the
// other serial ones) confirm at once.
#include <cstdint>
#include <functional>

namespace Iec {

class FrameTagSource {
public:
    using Outcome = std::function<void(uint64_t tag, bool confirmed)>;

    virtual ~FrameTagSource() = default;
    // The tag of the frame whose sending the last step reported.
    virtual uint64_t SentFrameTag() const = 0;
    // Where each tagged frame's fate is told (once per frame).
    virtual void SetFrameOutcome(Outcome outcome) = 0;
};

} // namespace Iec
