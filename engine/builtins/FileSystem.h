// The built-ins' file-system helpers: the one loop that creates the
// directories along a path, shared by File.mkdir, os::mkdir and the
// extraction of zip archives, and the recursive removal of os::rmdir.
//
// Both '/' and '\' separate components (a '\' is taken as '/' in the
// directories made). Every separator ends a directory to be made, except one
// at the very start (the root of an absolute path); empty and "." components
// are passed over. A directory that exists already is left alone; one that
// cannot be made is passed over and the scan goes on, so the caller learns
// the outcome from the file system, not from the loop. Paths are taken as
// given: no root prefix, no conversion.
#ifndef QM_ENGINE_BUILTINS_FILESYSTEM_H
#define QM_ENGINE_BUILTINS_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Paths this long or longer are refused whole and create nothing.
inline constexpr size_t kDirPathLimit = 2046;

// Creates the missing directories of path that stand before a separator;
// what follows the last separator (a file name) is not created. False, with
// nothing created, when path is kDirPathLimit bytes or longer; true
// otherwise, whether or not each directory could be made.
bool CreateDirectoriesBefore(std::string_view path);

// Creates every missing directory along the first length bytes of path, the
// last component included. True when path names a directory afterwards;
// false for a null or empty path, one holding a NUL byte, one of kDirPathLimit bytes or more
// (nothing created), or a path that could not be made in full.
bool MakeDir(const char* path, int32_t length);

// Removes the directory at path with everything the platform lists in it
// (subdirectories, recursively, and regular files); anything else inside,
// such as a symbolic link, stays and makes the last step fail (a link is
// never followed out of the tree). The platform's answer for path itself.
bool QMRmDir(const char* path);

#endif  // QM_ENGINE_BUILTINS_FILESYSTEM_H
