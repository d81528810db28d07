#pragma once

#include <sys/stat.h>

#include <string>

namespace imagrex {

// What a path names, followed through symbolic links. Only a file (and, for
// a disk image, a block device) can be read at random positions; a pipe
// would also make a plain open wait for a writer, forever.
enum class InputNode { Missing, File, BlockDevice, Folder, Pipe, Socket, CharacterDevice, Other };

// The kind of node a file mode describes.
InputNode inputNodeOf(mode_t mode);
// The kind of node path names, found with stat (which never opens it).
// Missing when stat fails; errorNumber then holds errno (else 0).
InputNode inputNodeOf(const std::string& path, int* errorNumber = nullptr);

// What an input is meant to be: a disk image (or a file of one: a parent,
// an extent), which may also be a block device, or some other file the
// program reads (signature definitions), which may not.
enum class InputRole { DiskImage, OtherFile };

// Why a node of that kind cannot be read for the role, as the end of a
// sentence whose subject is the file ("is a folder, not a file"); "" when it
// can be read, and for Missing (the open then says why).
std::string notAFileReason(InputNode node, InputRole role);
// The same for the node path names now.
std::string notAFileReason(const std::string& path, InputRole role);

// Opens path read-only for the role without ever waiting: the open does not
// block on a pipe, and anything that is not a file (or a block device, for
// a disk image) is closed again at once and refused with errno EISDIR (a
// folder) or EINVAL. Returns the descriptor, with the node's stat in st when
// given, or -1 with errno set.
int openInputFile(const std::string& path, InputRole role, struct stat* st = nullptr);

} // namespace imagrex
