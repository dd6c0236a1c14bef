#pragma once
// Lists the regular files below a directory that a directory scan reads,
// with depth, size, extension and name filters. Entries directly below the
// root are spread over a pool of TARNWELL_WALK_THREADS threads of the walk's
// own; the order of the result never depends on the thread count.
// Directories already on the current descent (by device and inode) are not
// entered again, so links that loop end.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/env.hpp"

namespace tarnwell::file_parsers {

struct WalkOptions {
  std::vector<std::string> include_extensions;   // empty: any
  std::vector<std::string> excluded_extensions;  // tested first
  std::vector<std::string> exclude_patterns;     // entry names to leave out
  std::uint64_t max_depth = 0;                   // deepest listed level, root 0; 0: no limit
  std::uint64_t max_file_size = 0;               // bytes; 0: no limit
  bool follow_symlinks = false;
};

struct WalkedFile {
  std::string path;
  std::string relative_path;
  std::uint64_t size_bytes = 0;
};

struct WalkResult {
  std::vector<WalkedFile> files;
  // (directory, "{strerror} (os error N)") for each directory that could not be listed.
  std::vector<std::pair<std::string, std::string>> errors;
  // Regular files refused by the size or extension filters.
  std::uint64_t skipped = 0;
};

// Walks `root` completely; never fails.
WalkResult walk_directory(const std::string& root, const WalkOptions& options);

// One directory at `depth` and everything below it, depth first, on the
// calling thread, appended to `result`.
void walk_directory_sequential(const std::string& dir, const std::string& root, const WalkOptions& options,
                               std::uint64_t depth, WalkResult& result);

// The file filters: appends the file to `result` or counts it as skipped.
void accept_walked_file(const std::string& path, const std::string& root, const WalkOptions& options,
                        std::uint64_t size, WalkResult& result);

// `path` without the `root` prefix (whole components), or all of it when it
// is not below the root; invalid UTF-8 replaced by U+FFFD.
std::string relative_walk_path(const std::string& path, const std::string& root);

// The walk's thread count from TARNWELL_WALK_THREADS (below 2: no pool).
std::size_t walk_thread_count(const util::EnvSource& env = util::default_env());

}  // namespace tarnwell::file_parsers
