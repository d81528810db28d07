/*
 * Carves files out of a raw volume by testing every 512-byte sector for a start signature, reading
 * the volume in 1 MiB chunks plus a 16-byte overlap. scanVolume first calls buildSignatureTable,
 * which indexes categories and empties the per-signature stacks of open starts. A start hit is
 * settled in one of three ways: its starts wait on a stack for an end signature, its size is read
 * from a size field, or approxSize is used. Every hit goes through record, which caps the size,
 * counts the file under its category and calls onFound. writeFound later copies a found file out
 * chunk by chunk.
 */
#include "raw/myJpg.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"

#include <algorithm>
#include <cstring>

namespace imagrex {

namespace {

// kChunk is a power of two, so position & (kChunk - 1) tests whether a position falls on a 1 MiB
// boundary.
constexpr std::int64_t kStep = 512;
constexpr std::int64_t kChunk = 1 << 20;
// Bytes read past a chunk's end, so that a signature reaching over it is seen.
constexpr std::int64_t kOverlap = 16;
constexpr std::uint8_t kAnyByte = 0x2A; // '*'
constexpr std::int64_t kProgressRange = 1000;

// at must have pattern.size() readable bytes; the callers ensure this through the sector bound or
// the buffer end.
bool matchesAt(const std::vector<std::uint8_t>& pattern, const std::uint8_t* at) {
    for (std::size_t k = 0; k < pattern.size(); ++k)
        if (pattern[k] != kAnyByte && pattern[k] != at[k]) return false;
    return true;
}

} // namespace

myJpg::myJpg(Volume volume, ProgressSink& progress) : m_volume(std::move(volume)), m_progress(progress) {}

bool myJpg::readVolume(std::uint64_t offset, void* buffer, std::size_t length) const {
    return m_volume.readAt(offset, buffer, length);
}

// Categories are deduplicated by exact name in the order they first appear, so signature i's
// category index is stable for a given list. Only signatures whose end signature has at least two
// bytes wait for one. Clearing found here means each scan starts with an empty result.
bool myJpg::buildSignatureTable() {
    m_categories.clear();
    m_categoryOf.assign(signatures.size(), 0);
    m_openStarts.assign(signatures.size(), {});
    m_withEnd.clear();
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const std::string& name = signatures[i].category;
        auto known = std::find_if(m_categories.begin(), m_categories.end(), [&](const Category& c) { return c.name == name; });
        if (known == m_categories.end()) {
            m_categories.push_back({name, 0, {}});
            known = m_categories.end() - 1;
        }
        m_categoryOf[i] = std::size_t(known - m_categories.begin());
        if (signatures[i].end.size() >= 2) m_withEnd.push_back(i);
    }
    found.clear();
    return !signatures.empty();
}

std::optional<std::size_t> myJpg::matchWindow(const std::uint8_t* window) const {
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const SignatureEntry& s = signatures[i];
        // A pattern must lie wholly inside the sector: a startOffset of 508 with a 5-byte start
        // gives 513 > 512, so that signature is skipped.
        if (s.start.size() < 2 || s.startOffset + s.start.size() > std::size_t(kStep)) continue;
        if (matchesAt(s.start, window + s.startOffset)) return i;
    }
    return std::nullopt;
}

std::string myJpg::categoryText(std::size_t category) const {
    const Category& c = m_categories.at(category);
    return c.count > 0 ? c.name + " (" + integerText(c.count) + ")" : c.name;
}

std::string myJpg::foundName(std::size_t index) const {
    const FoundFile& f = found.at(index);
    return integerText(f.foundAt) + " ." + signatures.at(f.signature).extension;
}

// With approxSize 1000, a size of 5000 and 300 bytes left on the volume, the result is min(5000,
// 1000) = 1000, then min(1000, 300) = 300. A start at or past the end gives 0.
std::int64_t myJpg::bounded(const SignatureEntry& s, std::int64_t start, std::int64_t size) const {
    if (s.approxSize > 0) size = std::min(size, s.approxSize);
    // No found file runs past the volume's end.
    return std::max<std::int64_t>(0, std::min(size, volumeBytes - start));
}

// Because sizeFromField already rejects sizes above approxSize, a known size is cut only by the
// volume end, and the uncut size is then kept as claimedSize. A bounded size of zero or less drops
// the hit without counting it or calling onFound.
void myJpg::record(std::size_t signature, std::int64_t start, std::int64_t size, std::int64_t foundAt, bool sizeIsKnown) {
    const std::int64_t claimed = size;
    size = bounded(signatures[signature], start, size);
    if (size <= 0) return;
    found.push_back({start, size, signature, foundAt, sizeIsKnown && size < claimed ? claimed : 0});
    Category& c = m_categories[m_categoryOf[signature]];
    ++c.count;
    c.files.push_back(found.size() - 1);
    if (onFound) onFound(found.size() - 1);
}

std::optional<std::int64_t> myJpg::sizeFromField(const SignatureEntry& s, std::int64_t start, const std::uint8_t* window,
                                                 std::size_t available) const {
    if (!s.sizeFieldOffset || s.sizeFieldLength < 1 || s.sizeFieldLength > 8) return std::nullopt;
    const std::size_t at = *s.sizeFieldOffset, length = std::size_t(s.sizeFieldLength);
    std::uint8_t bytes[8] = {};
    // The field is read from the buffer when it lies within available, which includes the overlap;
    // otherwise it is read straight from the volume.
    if (at + length <= available) std::memcpy(bytes, window + at, length);
    else if (!readVolume(std::uint64_t(start) + at, bytes, length)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = length; i-- > 0;) value = value << 8 | bytes[i];
    // Zero is refused, and the cap of INT64_MAX / 2 keeps the addition of an int32 header size
    // from overflowing. A value of 1000 with headerSize 20, not included, gives 1020.
    if (value == 0 || value > std::uint64_t(INT64_MAX / 2)) return std::nullopt;
    std::int64_t size = std::int64_t(value) + (s.sizeIncludesHeader ? 0 : s.headerSize);
    if (s.approxSize > 0 && size > s.approxSize) return std::nullopt;
    return size;
}

bool myJpg::scanVolume() {
    if (!buildSignatureTable() || volumeBytes <= 0) return false;
    m_progress.setRange(0, kProgressRange);
    // The extra 16 bytes let a start or end pattern that begins near the chunk's end be compared
    // without a second read.
    std::vector<std::uint8_t> buffer(std::size_t(kChunk + kOverlap), 0);
    std::int64_t bufferStart = -1, bufferEnd = -1; // the bytes buffer holds: [bufferStart, bufferEnd)
    std::vector<std::size_t> active;               // signatures with starts awaiting their end
    auto refreshActive = [&] {
        active.clear();
        for (std::size_t i : m_withEnd)
            if (!m_openStarts[i].empty()) active.push_back(i);
    };
    // The earliest end signature of an awaited file in [from, to) of the
    // buffer (a pattern may reach past to, into the overlap).
    auto findEnd = [&](std::int64_t from, std::int64_t to, std::size_t& signature) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> best;
        for (std::size_t i : active) {
            const std::vector<std::uint8_t>& end = signatures[i].end;
            // The last start is set so the whole pattern fits before bufferEnd. The loop stops
            // once at reaches the best hit so far, since only the earliest end counts; on a tie,
            // the signature earlier in active keeps it.
            const std::int64_t last = std::min<std::int64_t>(to, bufferEnd - std::int64_t(end.size()) + 1);
            for (std::int64_t at = from; at < last && (!best || at < *best); ++at) {
                const std::uint8_t* p = buffer.data() + (at - bufferStart);
                if (end[0] != kAnyByte) {
                    const void* hit = std::memchr(p, end[0], std::size_t(last - at));
                    if (!hit) break;
                    at += static_cast<const std::uint8_t*>(hit) - p;
                    p = static_cast<const std::uint8_t*>(hit);
                    if (at >= last || (best && at >= *best)) break;
                }
                if (matchesAt(end, p)) {
                    best = at, signature = i;
                    break;
                }
            }
        }
        return best;
    };

    std::int64_t position = 0;
    while (position < volumeBytes) {
        // Reloads whenever the next 512-byte window is not wholly in the buffer. Positions always
        // move by whole sectors, so with sector-aligned reloads this happens once per 1 MiB chunk.
        // Progress is 0..1000: 250 MiB into 1000 MiB shows 250.
        if (position + kStep > bufferEnd || position < bufferStart) {
            m_progress.setPos(std::int64_t(double(position) / double(volumeBytes) * kProgressRange));
            if (!checkpoint.proceed()) break;
            bufferStart = position;
            const std::int64_t length = std::min(kChunk + kOverlap, volumeBytes - position);
            // Zeroing first means that near the volume's end, the part of a 512-byte window past
            // the read bytes matches as zeros rather than as the previous chunk's data.
            std::fill(buffer.begin(), buffer.end(), 0);
            // An unreadable chunk is passed over: it holds no signatures.
            if (!readVolume(std::uint64_t(position), buffer.data(), std::size_t(length))) {
                position += kChunk;
                bufferStart = bufferEnd = -1;
                continue;
            }
            bufferEnd = position + length;
        } else if ((position & (kChunk - 1)) == 0 && !checkpoint.proceed()) {
            break;
        }
        const std::uint8_t* window = buffer.data() + (position - bufferStart);
        // End signatures are only looked for as starting in this sector, though a match may run on
        // into the overlap.
        const std::int64_t windowEnd = std::min(position + kStep, volumeBytes);
        if (auto s = matchWindow(window)) {
            const SignatureEntry& sig = signatures[*s];
            if (sig.end.size() >= 2) {
                m_openStarts[*s].push_back(position);
                refreshActive();
                // A file smaller than a sector ends in its own first one.
                std::size_t ended = 0;
                const std::int64_t after = position + sig.startOffset + std::int64_t(sig.start.size());
                // Narrowing active to this signature searches for an end only in the rest of its
                // own sector, after the start pattern. The refresh afterwards restores every
                // signature that still has open starts.
                active = {*s};
                if (auto end = findEnd(after, windowEnd, ended)) {
                    // The size runs through the end signature and its trailer: a start at 0 with a
                    // 2-byte end at 4000 and no trailer gives 4002.
                    record(*s, position, *end + std::int64_t(sig.end.size() + sig.trailerBytes) - position, *end);
                    m_openStarts[*s].pop_back();
                }
                refreshActive();
                position += kStep;
                continue;
            }
            const std::size_t available = std::size_t(bufferEnd - position);
            if (sig.sizeFieldOffset && sig.sizeFieldLength >= 1) {
                if (auto size = sizeFromField(sig, position, window, available)) {
                    record(*s, position, *size, position, true);
                    // The file's body holds no other file: the scan goes on after it.
                    position += (*size / kStep + 1) * kStep;
                    continue;
                }
                if (sig.approxSize <= 0) {
                    position += kStep;
                    continue;
                }
            }
            // The file is taken as approxSize bytes from here; an approxSize of 0 or less is
            // dropped by record.
            record(*s, position, sig.approxSize, position);
            // skipSize is rounded down to whole sectors, so 5000 moves by 4608; anything up to 512
            // moves by one sector.
            position += sig.skipSize > kStep ? sig.skipSize / kStep * kStep : kStep;
            continue;
        }
        std::size_t ended = 0;
        if (!active.empty()) {
            if (auto end = findEnd(position, windowEnd, ended)) {
                // The end pairs with the most recent open start of that signature, so nested
                // starts are closed last-in, first-out.
                const std::int64_t start = m_openStarts[ended].back();
                m_openStarts[ended].pop_back();
                const SignatureEntry& sig = signatures[ended];
                record(ended, start, *end + std::int64_t(sig.end.size() + sig.trailerBytes) - start, *end);
                refreshActive();
            }
        }
        position += kStep;
    }
    // Set to full even when a stop ended the loop, and true is returned either way.
    m_progress.setPos(kProgressRange);
    return true;
}

FileWriteResult myJpg::writeFound(std::size_t index, const FileSystemView::ByteWriter& write) {
    FileWriteResult result;
    if (index >= found.size()) {
        result.reason = "no such found file";
        return result;
    }
    const FoundFile& f = found[index];
    std::vector<std::uint8_t> piece;
    bool damaged = false;
    std::int64_t done = 0;
    while (done < f.size) {
        if (!checkpoint.proceed()) break;
        const std::int64_t length = std::min<std::int64_t>(kChunk, f.size - done);
        piece.assign(std::size_t(length), 0);
        const bool readable = readVolume(std::uint64_t(f.start + done), piece.data(), piece.size());
        damaged = damaged || !readable;
        // For an unreadable piece, the writer is given nullptr and the length, so the output keeps
        // the file's full length.
        if (!(readable ? write(piece.data(), std::uint64_t(length)) : write(nullptr, std::uint64_t(length)))) {
            result.reason = "the file could not be written";
            return result;
        }
        done += length;
        result.bytes += std::uint64_t(length);
    }
    if (done < f.size) {
        // A stop came part-way: what was written stays, and says so.
        result.outcome = FileOutcome::Damaged;
        result.reason = kStoppedBeforeTheEnd;
        return result;
    }
    result.outcome = damaged ? FileOutcome::Damaged : FileOutcome::Ok;
    if (damaged) result.reason = "a part of the volume could not be read and was written as zeros";
    if (f.claimedSize > f.size) {
        // Written as far as the volume goes; the rest of the file is not there.
        result.outcome = FileOutcome::Damaged;
        if (!result.reason.empty()) result.reason += "; ";
        result.reason += "the volume ends before the file does: its size field gives " + integerText(f.claimedSize) +
                         " bytes, " + integerText(f.size) + " were on the volume";
    }
    return result;
}

} // namespace imagrex
