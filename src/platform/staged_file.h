// Publishing a new file without ever exposing a half-written one and without
// replacing anything: the content goes to a uniquely named staging file in the
// target's own folder, is flushed to disk, and is then renamed to its final name
// only if that name is still free. Every call works relative to a held folder
// descriptor, so a folder swapped behind our back cannot redirect it.
//
// Plain functions on descriptors the caller owns; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/unique_fd.h"

namespace tarvolin::remote {

// Opens a folder for use as the `folder` descriptor below (read-only,
// close-on-exec, directory only). An invalid descriptor on failure, with errno set.
UniqueFd openFolder(const char* path) noexcept;

// Creates a new file `prefix` + random hexadecimal + ".tmp" in `folder` with
// `mode`, exclusively (never an existing file, never through a link), and
// returns its descriptor open for writing; `name` receives the name. An invalid
// descriptor when no name could be allocated.
UniqueFd createStagingFile(int folder, std::string_view prefix, mode_t mode, std::string& name);

// Writes all of `content` and flushes it to disk; false on any failure.
bool writeAllAndSync(int fd, std::span<const std::uint8_t> content) noexcept;

// Renames `from` to `to` in `folder` only if `to` does not exist, then flushes
// the folder. 0 on success, else the errno of the failed rename (EEXIST when
// `to` exists). File systems without an atomic no-replace rename get a hard
// link followed by removal of `from`, which refuses an existing target too.
int renameNoReplace(int folder, const std::string& from, const std::string& to) noexcept;

}  // namespace tarvolin::remote
