#pragma once

#include "core/Volume.h"

#include "core/Checkpoint.h"
#include "core/FileSystemView.h"
#include "raw/SignatureFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class ProgressSink;

// A file the carving found: where it starts on the volume and how long it is.
struct FoundFile {
    std::int64_t start = 0;
    std::int64_t size = 0;
    std::size_t signature = 0; // index into the engine's signature list
    std::int64_t foundAt = 0;  // where the deciding signature stood (the start, or the end signature)
    // The size the file's own size field gives when the volume ends before
    // it (only `size` bytes of it are there); 0 otherwise.
    std::int64_t claimedSize = 0;
};

// The carving engine: scans a volume sector by sector for the start and end
// signatures of its signature list and turns each hit into a found file,
// counted under the signature's category.
class myJpg {
public:
    myJpg(Volume volume, ProgressSink& progress);
    myJpg(const myJpg&) = delete;
    myJpg& operator=(const myJpg&) = delete;

    // The matching table and the stacks of open starts, from the signature
    // list; false when there is nothing to match.
    bool buildSignatureTable();
    // The whole scan of [0, volumeBytes); false when there was nothing to
    // scan with. A stop ends it with what was found so far.
    bool scanVolume();
    // The signature whose start signature stands in a 512-byte window (at
    // its offset in the sector), the first in list order. Patterns shorter
    // than two bytes never match; '*' matches any byte.
    std::optional<std::size_t> matchWindow(const std::uint8_t* window) const;

    // The categories in the order the signature list names them first, each
    // with its count; categoryOf[i] is signature i's category.
    struct Category {
        std::string name;
        std::int64_t count = 0;
        std::vector<std::size_t> files; // indexes into found
    };
    const std::vector<Category>& categories() const { return m_categories; }
    std::size_t categoryOf(std::size_t signature) const { return m_categoryOf[signature]; }
    // "Images (3)", or the bare name while nothing was found.
    std::string categoryText(std::size_t category) const;
    // "1048576 .jpg": where its signature was found, then its extension.
    std::string foundName(std::size_t index) const;
    // The found file's bytes from the volume; unreadable pieces as zeros (Damaged).
    FileWriteResult writeFound(std::size_t index, const FileSystemView::ByteWriter& write);

    std::vector<SignatureEntry> signatures;
    std::vector<FoundFile> found;
    std::int64_t volumeBytes = 0;
    std::atomic<bool> stopRequested{false};
    Checkpoint checkpoint{stopRequested};
    // Called on the scanning thread after each found file (index into found).
    std::function<void(std::size_t)> onFound;

private:
    bool readVolume(std::uint64_t offset, void* buffer, std::size_t length) const;
    // sizeIsKnown: the size comes from the file itself (its size field), so a
    // volume that ends before it cuts the file short.
    void record(std::size_t signature, std::int64_t start, std::int64_t size, std::int64_t foundAt, bool sizeIsKnown = false);
    // The size a size field gives a file starting at start, or nothing.
    std::optional<std::int64_t> sizeFromField(const SignatureEntry& s, std::int64_t start, const std::uint8_t* window,
                                              std::size_t available) const;
    std::int64_t bounded(const SignatureEntry& s, std::int64_t start, std::int64_t size) const;

    Volume m_volume;
    ProgressSink& m_progress;
    std::vector<Category> m_categories;
    std::vector<std::size_t> m_categoryOf;
    std::vector<std::vector<std::int64_t>> m_openStarts; // per signature: starts awaiting their end
    std::vector<std::size_t> m_withEnd;                  // signatures that have an end signature
};

} // namespace imagrex
