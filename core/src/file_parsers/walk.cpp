#include "file_parsers/walk.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "file_parsers/file_parser.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {
namespace {

constexpr std::size_t kMaxWalkThreads = 64;

struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};
// The directories on the current descent, root first.
using Descent = std::vector<DirId>;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool excluded_name(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (util::ascii_iequals(name, p) || name.find(p) != std::string_view::npos) return true;
  return false;
}

// The entry names of `dir` in listing order, or the system's error text.
Result<std::vector<std::string>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Err{util::os_error_text(errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

void walk_dir(const std::string& dir, const std::string& root, const WalkOptions& o, std::uint64_t depth,
              Descent& descent, WalkResult& result);

// One entry of a directory at `depth`.
void walk_entry(const std::string& dir, const std::string& name, const std::string& root,
                const WalkOptions& o, std::uint64_t depth, Descent& descent, WalkResult& result) {
  if (excluded_name(util::utf8_lossy(name), o.exclude_patterns)) return;
  auto path = join(dir, name.c_str());
  struct stat st {};
  int rc = o.follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return;
  if (S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    DirId id{st.st_dev, st.st_ino};
    if (std::find(descent.begin(), descent.end(), id) != descent.end()) return;
    walk_dir(path, root, o, depth + 1, descent, result);
  } else if (S_ISREG(st.st_mode)) {
    accept_walked_file(path, root, o, static_cast<std::uint64_t>(st.st_size), result);
  }
}

void walk_dir(const std::string& dir, const std::string& root, const WalkOptions& o, std::uint64_t depth,
              Descent& descent, WalkResult& result) {
  if (o.max_depth != 0 && depth > o.max_depth) return;
  auto names = list_directory(dir);
  if (!names.ok()) {
    result.errors.emplace_back(dir, names.error());
    return;
  }
  struct stat st {};
  bool pushed = ::stat(dir.c_str(), &st) == 0;
  if (pushed) descent.push_back(DirId{st.st_dev, st.st_ino});
  for (const auto& name : *names) walk_entry(dir, name, root, o, depth, descent, result);
  if (pushed) descent.pop_back();
}

std::size_t cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t walk_thread_count(const util::EnvSource& env) {
  if (auto n = util::env_unsigned("TARNWELL_WALK_THREADS", env))
    return *n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxWalkThreads));
  auto cpus = cpus_available();
  if (cpus == 0) return 4;
  return std::clamp<std::size_t>(cpus, 2, 16);
}

std::string relative_walk_path(const std::string& path, const std::string& root) {
  std::string_view p = path, r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (p.size() >= r.size() && p.compare(0, r.size(), r) == 0) {
    auto rest = p.substr(r.size());
    if (rest.empty()) return "";
    if (r == "/" || rest.front() == '/') {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return util::utf8_lossy(rest);
    }
  }
  return util::utf8_lossy(p);
}

void accept_walked_file(const std::string& path, const std::string& root, const WalkOptions& o,
                        std::uint64_t size, WalkResult& result) {
  if (o.max_file_size != 0 && size > o.max_file_size) {
    ++result.skipped;
    return;
  }
  auto ext = path_extension(path);
  if (ext && !ext->empty()) {
    auto matches = [&](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::string& e) { return util::ascii_iequals(*ext, e); });
    };
    if (matches(o.excluded_extensions) || (!o.include_extensions.empty() && !matches(o.include_extensions))) {
      ++result.skipped;
      return;
    }
  }
  result.files.push_back(WalkedFile{path, relative_walk_path(path, root), size});
}

void walk_directory_sequential(const std::string& dir, const std::string& root, const WalkOptions& options,
                               std::uint64_t depth, WalkResult& result) {
  Descent descent;
  walk_dir(dir, root, options, depth, descent, result);
}

WalkResult walk_directory(const std::string& root, const WalkOptions& options) {
  WalkResult result;
  auto count = walk_thread_count();
  if (count < 2) {
    walk_directory_sequential(root, root, options, 0, result);
    return result;
  }
  auto names = list_directory(root);
  if (!names.ok()) {
    result.errors.emplace_back(root, names.error());
    return result;
  }
  DirId root_id{};
  struct stat st {};
  bool have_root_id = ::stat(root.c_str(), &st) == 0;
  if (have_root_id) root_id = DirId{st.st_dev, st.st_ino};

  // Each entry of the root is one work item with its own result, merged in
  // listing order so that the output does not depend on scheduling.
  std::vector<WalkResult> parts(names->size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names->size();) {
      Descent descent;
      if (have_root_id) descent.push_back(root_id);
      walk_entry(root, (*names)[i], root, options, 0, descent, parts[i]);
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 0; t < count; ++t) {
      pool.emplace_back([&, t] {
        auto name = "pii-walk-" + std::to_string(t);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        work();
      });
    }
  } catch (const std::system_error&) {
    // Threads that did start finish the items; with none, the caller walks alone.
    if (pool.empty()) {
      walk_directory_sequential(root, root, options, 0, result);
      return result;
    }
  }
  for (auto& t : pool) t.join();
  for (auto& p : parts) {
    for (auto& f : p.files) result.files.push_back(std::move(f));
    for (auto& e : p.errors) result.errors.push_back(std::move(e));
    result.skipped += p.skipped;
  }
  return result;
}

}  // namespace tarnwell::file_parsers
