#pragma once
// What every road shows of an input's quality, said once: an object is good
// only where its field is good. The masters mark a fault on the object
// (ObjectRefresh, removal from polling): a value the device refuses or
// cannot give is invalid (IV), one whose read keeps failing, whose device
// is silent or removed from polling, or that was never read, is not topical
// (NT). A road shows both where its protocol has both flags; where it has
// only one (an IEC 60870-5 integrated total's sequence octet has IV and no
// NT), that one carries either fault, so no fault shows as good.
namespace Gateway::Quality {

// The one bad flag of a road that has no not-topical flag.
constexpr bool InvalidOnly(bool invalid, bool notTopical) { return invalid || notTopical; }

} // namespace Gateway::Quality
