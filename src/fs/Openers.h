/*
 * Declares the per-kind functions that the rows in Registry.cpp point to: one reader opener per
 * kind with a reader, one Advanced-mode locator factory per kind that has that mode, and one label
 * reader per kind. Their signatures match the ViewOpener, LocatorOpener and LabelReader types, so
 * each can be stored in a FileSystemRow as it is.
 */
#pragma once

#include "fs/FileSystems.h"

#include <memory>

namespace imagrex {

// The readers' openers and the Advanced searches the registry's rows name.
std::unique_ptr<FileSystemView> openNtfs(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                         ProgressSink& progress, TreeSink* tree);
std::unique_ptr<FileSystemView> openFat32(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                          ProgressSink& progress, TreeSink* tree);
// The FAT12 and FAT16 rows both open their volumes with this one opener.
std::unique_ptr<FileSystemView> openFat16(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                          ProgressSink& progress, TreeSink* tree);
std::unique_ptr<FileSystemView> openExFat(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                          ProgressSink& progress, TreeSink* tree);
std::unique_ptr<FileSystemView> openExt(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                        ProgressSink& progress, TreeSink* tree);
// The HFS+ row marks itself deep, so this opener is also asked for Deep mode.
std::unique_ptr<FileSystemView> openHfsPlus(const Volume& volume, const ReaderOptions& options, RecoveryMode mode,
                                            ProgressSink& progress, TreeSink* tree);

// Locators take no progress sink or tree: each builds its reader on its own relay sinks, and
// reportTo later chooses where those relays forward.
std::unique_ptr<StructureLocator> ntfsLocator(const Volume& volume, const ReaderOptions& options);
std::unique_ptr<StructureLocator> fat32Locator(const Volume& volume, const ReaderOptions& options);
std::unique_ptr<StructureLocator> fat16Locator(const Volume& volume, const ReaderOptions& options);
std::unique_ptr<StructureLocator> exFatLocator(const Volume& volume, const ReaderOptions& options);

// The label readers the registry's rows name.
std::optional<std::string> ntfsLabel(const Volume& volume);
// Shared by the FAT12, FAT16 and FAT32 rows.
std::optional<std::string> fatLabel(const Volume& volume);
std::optional<std::string> exFatLabel(const Volume& volume);
std::optional<std::string> extLabel(const Volume& volume);
std::optional<std::string> hfsPlusLabel(const Volume& volume);

} // namespace imagrex
