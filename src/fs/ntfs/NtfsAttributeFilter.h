#pragma once

// Picking attributes out of an MFT record, for the units of the NTFS reader.

#include "fs/ntfs/NtfsRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imagrex {

// The attributes of a record with a type and name ("" for the unnamed one).
inline std::vector<NtfsAttribute> attributesNamed(const NtfsRecord& record, std::uint32_t type, const std::string& name) {
    std::vector<NtfsAttribute> found;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == type && (name.empty() ? a.nameLength == 0 : a.nameLength != 0 && a.name == name)) found.push_back(a);
    return found;
}

// The unnamed $DATA attributes of a record.
inline std::vector<NtfsAttribute> unnamedData(const NtfsRecord& record) {
    return attributesNamed(record, NtfsAttributeType::kData, {});
}

} // namespace imagrex
