#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// The recovery modes of the recovery mode page; the numbers are the page's.
enum class RecoveryMode : std::int32_t { None = -1, Standard = 1, Advanced = 2, Deep = 3 };

// The first three characters of a file-system text after its leading blanks
// ("NTF" for "NTFS", "fat" for "fat32", "FAT" for "FAT64").
std::string fsPrefix(const std::string& fileSystem);


} // namespace imagrex
