// Whole-file reading and replacing writes, for the documents the system
// saves (INI files, CSV workbooks).
//
// SaveWholeFile never leaves a half-written file behind: a regular file (or a
// new one) is written under a short unique name in the same directory and
// renamed over the target only once every byte reached the disk, so a failed
// save answers false and the earlier file stays as it was. A symbolic link is
// followed (the link itself stays); a target that is no regular file (a
// device, a pipe) is written in place. An existing file's permission bits
// carry over.
#ifndef QM_COMMON_FILESAVE_H
#define QM_COMMON_FILESAVE_H

#include <cstddef>
#include <functional>
#include <string>

// Replaces the contents of path with bytes; false when any step fails.
bool SaveWholeFile(const std::string& path, const std::string& bytes);

// The same, with the contents written by produce onto the descriptor as it
// makes them (a document too large to build in memory first); produce
// answers false when it could not write everything.
bool SaveStreamedFile(const std::string& path, const std::function<bool(int fd)>& produce);

// Reads the whole of path into bytes; false when it cannot be opened, is a
// directory, or cannot be read completely (or held in memory).
bool ReadWholeFile(const std::string& path, std::string& bytes);

// Writes all size bytes of data to fd, resuming after short writes and
// signals; false once the descriptor refuses. Only write(2) is called, so a
// forked child may use it.
bool WriteAllToFd(int fd, const char* data, size_t size);

#endif  // QM_COMMON_FILESAVE_H
