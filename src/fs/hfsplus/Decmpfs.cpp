/*
 * Reads an HFS+ compressed file's data: the decmpfs attribute's header, the block table a
 * resource-fork file keeps, and the stored or zlib chunks that hold the bytes. A caller reads the
 * header first to learn the kind and the full size. For kind 4 it then reads the block table
 * through its own read callback and hands each block to inflateDecmpfsChunk, with the bytes still
 * owed as its limit. The inline kinds pass the attribute's payload straight to
 * inflateDecmpfsChunk.
 */
#include "fs/hfsplus/Decmpfs.h"

#include <zlib.h>

#include <algorithm>

namespace imagrex {

Decoded<DecmpfsHeader> readDecmpfsHeader(ByteView attribute) {
    // An attribute under 4 bytes reads no magic, so it is refused here rather than as cut short.
    if (attribute.le32(0) != std::optional<std::uint32_t>(Decmpfs::kMagic)) return Refusal("no fpmc magic");
    auto type = attribute.le32(Decmpfs::kType);
    auto size = attribute.le64(Decmpfs::kSize);
    if (!type || !size) return refusal("header cut short: ", attribute.size(), " of 16 bytes");
    return DecmpfsHeader{*type, *size};
}

DecmpfsInflated inflateDecmpfsChunk(ByteView chunk, std::uint64_t limit,
                                    const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    // An empty chunk counts as whole, with nothing given.
    if (chunk.size() == 0) return {0, true};
    if ((chunk.data()[0] & 0x0F) == 0x0F) {
        // Stored chunk: the rest is copied up to limit and is whole only if nothing was cut off; a
        // 10-byte chunk under limit 5 gives 5 bytes and is not whole.
        const std::uint64_t stored = std::min<std::uint64_t>(chunk.size() - 1, limit);
        sink(chunk.data() + 1, static_cast<std::size_t>(stored));
        return {stored, stored == chunk.size() - 1};
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    std::vector<std::uint8_t> piece(64 * 1024);
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    std::uint64_t given = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = piece.size() - z.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) break;
        // A piece that would pass limit is dropped entirely, not trimmed, and the result is not
        // whole; given never exceeds limit, so the subtraction cannot wrap.
        if (made > limit - given) {
            status = Z_DATA_ERROR;
            break;
        }
        if (made > 0) sink(piece.data(), made);
        given += made;
        // No input left and nothing made: the stream is cut off.
        if (status == Z_OK && made == 0 && z.avail_in == 0) status = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    return {given, status == Z_STREAM_END};
}

Decoded<std::vector<DecmpfsBlock>> readDecmpfsBlockTable(
    const std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>& read, std::uint64_t forkBytes,
    std::uint64_t fileSize) {
    std::uint8_t head[4];
    if (forkBytes < 260) return refusal("resource fork of ", forkBytes, " bytes is shorter than its 260-byte header");
    if (!read(0, head, 4)) return Refusal("the resource fork's header cannot be read");
    // Big-endian offset of the resource data; its length word comes first there, so the table
    // starts 4 bytes later.
    const std::uint64_t dataOffset = std::uint64_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    const std::uint64_t tableAt = dataOffset + 4;
    std::uint8_t countBytes[4];
    // tableAt is compared before subtracting, so the difference cannot wrap.
    if (tableAt > forkBytes || forkBytes - tableAt < 4)
        return refusal("block table at ", tableAt, " lies past the resource fork's ", forkBytes, " bytes");
    if (!read(tableAt, countBytes, 4)) return Refusal("the block count cannot be read");
    const std::uint64_t count = ByteView(countBytes, 4).le32(0).value_or(0);
    // One block per 64 KiB of the file; the table lies inside the fork.
    if (const std::uint64_t needed = (fileSize + Decmpfs::kBlockBytes - 1) / Decmpfs::kBlockBytes; count != needed)
        return refusal("block count ", count, " where a file of ", fileSize, " bytes needs ", needed);
    // Each entry takes 8 bytes after the count word; a 300-byte fork with the table at 260 has
    // room for (300 - 260 - 4) / 8 = 4 entries.
    if (count > (forkBytes - tableAt - 4) / 8)
        return refusal("a table of ", count, " blocks runs past the resource fork's ", forkBytes, " bytes");
    std::vector<std::uint8_t> table(static_cast<std::size_t>(count) * 8);
    if (!table.empty() && !read(tableAt + 4, table.data(), table.size())) return Refusal("the block table cannot be read");
    ByteView view(table.data(), table.size());
    std::vector<DecmpfsBlock> blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        // Block offsets count from the table's start: offset 12 with the table at 260 is fork byte
        // 272.
        const std::uint64_t offset = tableAt + *view.le32(8 * i);
        const std::uint32_t length = *view.le32(8 * i + 4);
        if (offset > forkBytes || length > forkBytes - offset)
            return refusal("block ", i, " of ", length, " bytes at ", offset, " runs past the resource fork's ", forkBytes,
                           " bytes");
        blocks.push_back({offset, length});
    }
    return blocks;
}

} // namespace imagrex
