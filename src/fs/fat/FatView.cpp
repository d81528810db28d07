#include "fs/fat/FatView.h"
#include "fs/Openers.h"

#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatTexts.h"

namespace imagrex {

bool FatView::isFolder(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r && r->isFolder();
}

bool FatView::hasChildren(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r && r->isFolder() && m_reader->hasChildren(entry);
}

bool FatView::isMarkedDeleted(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r && r->deleted != 0;
}

std::string FatView::name(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r ? r->name : std::string();
}

void FatView::rename(Entry entry, const std::string& name) {
    if (m_reader->validIndex(entry)) m_reader->records[std::size_t(entry)].name = name;
}

// Labels and long-name slots never become records: every record that is no folder is a file.
bool FatView::isWrittenFile(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r && !r->isFolder();
}

std::int64_t FatView::size(Entry entry) const {
    const FatEntryRecord* r = record(entry);
    return r && !r->isFolder() ? r->size : 0;
}

EntryListTexts FatView::texts(Entry entry) {
    EntryListTexts t;
    const FatEntryRecord* r = record(entry);
    if (!r) return t;
    EntryTimes times = m_reader->formatEntryTexts(*r);
    t.created = times.created;
    t.accessed = times.accessed;
    t.modified = times.modified;
    t.attributes = times.attributes;
    t.size = m_reader->formatSizeText(entry);
    // The instants are the DOS times taken as this machine's local time, as the saved files get them.
    t.createdUtc = unixIsoText(dosInstant(r->createDate, r->createTime, r->createTenths));
    t.accessedUtc = unixIsoText(dosInstant(r->accessDate, 0));
    t.modifiedUtc = unixIsoText(dosInstant(r->writeDate, r->writeTime));
    return t;
}

std::unique_ptr<FileSystemView> openFat32(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<FatView>(std::make_unique<Fat32Class>(volume, options, progress, tree));
}

// FAT12 and FAT16 volumes alike: the reader tells them apart by their cluster counts.
std::unique_ptr<FileSystemView> openFat16(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<FatView>(std::make_unique<Fat16Class>(volume, options, progress, tree));
}

} // namespace imagrex
