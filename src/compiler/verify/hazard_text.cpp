/*
 * Turns a verifier Hazard into one line of text. to_string gives the phase (when set) and the
 * tile, then the short kind label from hazard_kind_name, then a sentence from description built
 * from the hazard's own fields. The stream operators forward to these same formatters, so printed
 * hazards, kinds and byte ranges read exactly as to_string and range_text give them. Ranges print
 * as half-open hexadecimal intervals.
 */
#include <fmt/format.h>

#include "tarn/exchange/error.hpp"
#include "tarn/verify.hpp"

namespace tarn {

namespace {

// Half-open and hexadecimal: begin 0x100 and end 0x180 print as "[0x100, 0x180)", so end is the
// first byte not covered.
std::string range_text(const ByteRange& range) {
    return fmt::format("[{:#x}, {:#x})", range.begin, range.end);
}

// Names the tensor by its number, then its bytes, e.g. "tensor 7 [0x100, 0x180)".
std::string subject_text(const HazardSubject& subject) {
    return fmt::format("tensor {} {}", subject.tensor.value, range_text(subject.bytes));
}

// Returns what happened, without the phase and tile prefix.
std::string description(const Hazard& h) {
    const std::size_t tensor = h.subject.tensor.value;
    // With no peer tile the hazard's own tile stands in, so an InvalidTransfer without a peer
    // reads as targeting its own tile.
    const std::uint16_t peer = h.peer_tile.value_or(h.tile);
    // An absent second subject becomes a value-initialised one, so the kinds that print it format
    // without a check.
    const HazardSubject other = h.other.value_or(HazardSubject{});
    switch (h.kind) {
        case HazardKind::TileOutOfRange:
            // For this kind, detail carries the schedule's tile count.
            return fmt::format("tensor {} names tile {}, beyond tile count {}", tensor, h.tile,
                               h.detail);
        case HazardKind::OutsideSram:
            return fmt::format("{} ends past SRAM limit {:#x}", subject_text(h.subject), h.detail);
        case HazardKind::StagingOutsideWindow:
            return fmt::format("staging of {} lies outside the exchange window",
                               subject_text(h.subject));
        case HazardKind::StagingPhaseInvalid:
            return fmt::format("staging of {} names phase {}, which is not an exchange phase",
                               subject_text(h.subject), h.detail);
        case HazardKind::InvalidTransfer:
            // InvalidTransfer covers both a transfer to its own tile and one of zero bytes;
            // whether the peer equals the tile picks the sentence.
            return peer == h.tile
                       ? fmt::format("transfer of tensor {} targets its own tile", tensor)
                       : fmt::format("transfer of tensor {} to tile {} moves no bytes", tensor,
                                     peer);
        case HazardKind::DuplicateSend:
            return fmt::format("tensor {} is sent to this tile twice (again from tile {})", tensor,
                               peer);
        case HazardKind::TransferTooLarge:
            return fmt::format("transfer of tensor {} to tile {} moves {} bytes, more than {}",
                               tensor, peer, h.detail, exchange::MAX_TRANSFER_WORDS * 4);
        case HazardKind::MissingSource:
            return fmt::format("no copy of tensor {} to send to tile {}", tensor, peer);
        case HazardKind::SourceTooSmall:
            // The second subject's range is the sending tile's copy that the read overruns.
            return fmt::format("sending {} to tile {} reads past its copy {}",
                               subject_text(h.subject), peer, range_text(other.bytes));
        case HazardKind::MissingStaging:
            return fmt::format("no staging of tensor {} for this phase receives it from tile {}",
                               tensor, peer);
        case HazardKind::StagingTooSmall:
            return fmt::format("receiving {} from tile {} writes past its staging {}",
                               subject_text(h.subject), peer, range_text(other.bytes));
        case HazardKind::MissingInput:
            // Here the second subject names the command's output tensor, not a byte range.
            return fmt::format("no copy of input tensor {} for the command writing tensor {}",
                               tensor, other.tensor.value);
        case HazardKind::MissingOutput:
            return fmt::format("no Home allocation for output tensor {}", tensor);
        case HazardKind::DeadRead:
            return fmt::format("reads {}, which holds no data in this phase",
                               subject_text(h.subject));
        case HazardKind::DeadWrite:
            return fmt::format("writes {} outside its lifetime", subject_text(h.subject));
        case HazardKind::Clobber:
            return fmt::format("writing {} overwrites {}, still live", subject_text(h.subject),
                               subject_text(other));
        case HazardKind::WriteConflict:
            return fmt::format("{} and {} are both written", subject_text(h.subject),
                               subject_text(other));
    }
    // Reached only for a kind value outside the listed cases; the description is then empty.
    return {};
}

}  // namespace

// Returns string literals, so the views stay valid for the program's lifetime and the call cannot
// throw.
std::string_view hazard_kind_name(HazardKind kind) noexcept {
    switch (kind) {
        case HazardKind::TileOutOfRange:
            return "tile out of range";
        case HazardKind::OutsideSram:
            return "outside SRAM";
        case HazardKind::StagingOutsideWindow:
            return "staging outside exchange window";
        case HazardKind::StagingPhaseInvalid:
            return "invalid staging phase";
        case HazardKind::InvalidTransfer:
            return "invalid transfer";
        case HazardKind::DuplicateSend:
            return "duplicate send";
        case HazardKind::TransferTooLarge:
            return "transfer too large";
        case HazardKind::MissingSource:
            return "missing source";
        case HazardKind::SourceTooSmall:
            return "source too small";
        case HazardKind::MissingStaging:
            return "missing staging";
        case HazardKind::StagingTooSmall:
            return "staging too small";
        case HazardKind::MissingInput:
            return "missing input";
        case HazardKind::MissingOutput:
            return "missing output";
        case HazardKind::DeadRead:
            return "dead read";
        case HazardKind::DeadWrite:
            return "dead write";
        case HazardKind::Clobber:
            return "clobber";
        case HazardKind::WriteConflict:
            return "write conflict";
    }
    // Fallback label for a kind value outside the listed cases.
    return "unknown hazard";
}

std::string to_string(const Hazard& hazard) {
    // E.g. phase 3, tile 5, a DeadRead of tensor 7 gives "phase 3, tile 5: dead read: reads tensor
    // 7 [0x100, 0x180), which holds no data in this phase".
    if (hazard.phase) {
        return fmt::format("phase {}, tile {}: {}: {}", *hazard.phase, hazard.tile,
                           hazard_kind_name(hazard.kind), description(hazard));
    }
    // Without a phase the line starts at the tile, e.g. "tile 5: missing output: no Home
    // allocation for output tensor 7".
    return fmt::format("tile {}: {}: {}", hazard.tile, hazard_kind_name(hazard.kind),
                       description(hazard));
}

std::ostream& operator<<(std::ostream& out, HazardKind kind) {
    return out << hazard_kind_name(kind);
}

std::ostream& operator<<(std::ostream& out, const ByteRange& range) {
    return out << range_text(range);
}

std::ostream& operator<<(std::ostream& out, const Hazard& hazard) {
    return out << to_string(hazard);
}

}  // namespace tarn
