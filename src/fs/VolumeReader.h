#pragma once

#include "core/Checkpoint.h"
#include "core/ProgressSink.h"
#include "core/ReaderOptions.h"
#include "core/TreeSink.h"
#include "core/Volume.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace imagrex {

// What every file-system reader holds: the volume it reads, the user's
// options, where it reports, its stop flag and checkpoint, and the tree's
// root item. Every read is a positioned read of the volume; the image
// reader's cursor is never moved.
class VolumeReader {
public:
    VolumeReader(Volume volume, ReaderOptions options, ProgressSink& progress, TreeSink* tree)
        : m_volume(std::move(volume)), m_options(std::move(options)), m_progress(progress), m_tree(tree) {
        checkpoint.setProgress(&m_progress);
    }
    virtual ~VolumeReader() = default;
    VolumeReader(const VolumeReader&) = delete;
    VolumeReader& operator=(const VolumeReader&) = delete;

    const Volume& volume() const { return m_volume; }
    const ReaderOptions& options() const { return m_options; }

    std::atomic<bool> stopRequested{false};
    mutable Checkpoint checkpoint{stopRequested};
    TreeItemId rootItem = 0;

protected:
    bool readVolume(std::uint64_t offset, void* buffer, std::size_t length) const {
        return m_volume.readAt(offset, buffer, length);
    }
    void status(const std::string& text) { m_progress.setStatus(text); }
    // Inserts the tree's root item (labelled with the root name, carrying
    // entry) and opens it when expand; without a tree it stays 0.
    TreeItemId addRootItem(std::int64_t entry, bool expand) {
        if (m_tree) {
            rootItem = m_tree->insertItem(0, m_options.rootName, true, entry, false);
            if (expand) m_tree->expandItem(rootItem);
        }
        return rootItem;
    }

    Volume m_volume;
    ReaderOptions m_options;
    ProgressSink& m_progress;
    TreeSink* m_tree;
};

} // namespace imagrex
