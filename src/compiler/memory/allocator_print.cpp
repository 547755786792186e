/*
 * Writes memory placements, constraints and occupied intervals to a stream. Addresses print in
 * hex, and each writer switches the stream back to decimal so later output is unaffected.
 */
#include "tarn/memory.hpp"

namespace tarn {

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement) {
    // Any value other than Low prints as High.
    return out << (placement == MemoryPlacement::Low ? "Low" : "High");
}

std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint) {
    return out << "MemoryConstraint{0x" << std::hex << constraint.base << "..0x"
               << constraint.limit << std::dec << ", alignment: " << constraint.alignment
               << ", " << constraint.placement << "}";
}

std::ostream& operator<<(std::ostream& out, const OccupiedInterval& interval) {
    return out << "(0x" << std::hex << interval.start << ", 0x" << interval.end << std::dec
               << ")";
}

}  // namespace tarn
