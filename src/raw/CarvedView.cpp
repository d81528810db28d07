/*
 * Shows a carving engine's results as a two-level tree whose entries share one numbering: indexes
 * below the category count are folders, and the rest map to found files once that count is
 * subtracted. file() turns an entry back into a found file and checks both ends of the range.
 * name, fileName, size and writeData all go through it to tell a folder from a file.
 */
#include "raw/CarvedView.h"

#include "core/NumberText.h"
#include "core/TextFormat.h"

namespace imagrex {

std::vector<FileSystemView::Entry> CarvedView::topLevel() const {
    std::vector<Entry> list;
    for (std::size_t i = 0; i < folders(); ++i) list.push_back(Entry(i));
    return list;
}

std::vector<FileSystemView::Entry> CarvedView::children(Entry entry) const {
    std::vector<Entry> list;
    if (!isFolder(entry)) return list;
    // Found file indexes are shifted by the folder count: with 3 categories, found file 0 is entry
    // 3.
    for (std::size_t index : m_engine->categories()[std::size_t(entry)].files) list.push_back(entryOfFile(index));
    return list;
}

std::optional<std::size_t> CarvedView::file(Entry entry) const {
    // Negative entries, folders and entries past the last found file all give nothing.
    if (entry < 0 || std::size_t(entry) < folders()) return std::nullopt;
    const std::size_t index = std::size_t(entry) - folders();
    if (index >= m_engine->found.size()) return std::nullopt;
    return index;
}

std::string CarvedView::name(Entry entry) const {
    if (isFolder(entry)) return m_engine->categoryText(std::size_t(entry));
    if (auto index = file(entry)) return m_engine->foundName(*index);
    return {};
}

std::string CarvedView::fileName(Entry entry) const {
    auto index = file(entry);
    if (!index) return name(entry);
    const FoundFile& found = m_engine->found[*index];
    // The start byte is divided by 512: a file starting at byte 1048576 is named "2048.jpg"; at()
    // throws for a signature the engine does not hold.
    return integerText(found.start / 512) + "." + m_engine->signatures.at(found.signature).extension;
}

std::int64_t CarvedView::size(Entry entry) const {
    auto index = file(entry);
    return index ? m_engine->found[*index].size : 0;
}

EntryListTexts CarvedView::texts(Entry entry) {
    EntryListTexts texts;
    // Only the size column is filled.
    texts.size = formatSizeText(size(entry));
    return texts;
}

FileWriteResult CarvedView::writeData(Entry entry, const ByteWriter& write) {
    auto index = file(entry);
    // A folder is refused with a reason rather than written.
    if (!index) {
        FileWriteResult refused;
        refused.reason = "a category folder holds no data";
        return refused;
    }
    return m_engine->writeFound(*index, write);
}

} // namespace imagrex
