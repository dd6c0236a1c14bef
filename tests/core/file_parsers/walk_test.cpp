/*
 * Builds small directory trees and checks which files walk_directory lists, what it counts as
 * skipped and what it reports as errors. The thread count comes from an environment variable, so
 * the tests put a map in place of the environment around each walk. Where the order of the list is
 * not the point, paths are sorted before comparing; the thread test compares them unsorted,
 * because one order for every thread count is the rule it checks.
 */
#include "file_parsers/walk.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "parser_fixture.hpp"

namespace tarnwell::file_parsers {
namespace {

namespace fs = std::filesystem;
using testing::FileFixture;

class WalkTest : public FileFixture {
 protected:
  std::string root() const { return dir_.string(); }

  WalkResult walk(const WalkOptions& o, const char* threads = "1") {
    // env is declared before scoped and so is destroyed after it; the map lives as long as it is
    // in use.
    util::MapEnv env{{"TARNWELL_WALK_THREADS", threads}};
    util::ScopedEnvSource scoped(env);
    return walk_directory(root(), o);
  }

  static std::vector<std::string> relative(const WalkResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.relative_path);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(WalkThreads, CountFromTheEnvironment) {
  struct Case {
    const char* value;
    std::size_t count;  // 0: the CPU count rule
  };
  // Numbers are held to 1..64, so "0" gives 1 and "100" gives 64. A leading plus is accepted, but
  // a minus, a space, a word or empty text falls back to the CPU rule, which gives 2 to 16.
  const Case cases[] = {{"1", 1},    {"0", 1}, {"+8", 8}, {"100", 64}, {"64", 64},
                        {"word", 0}, {"", 0},  {"-3", 0}, {" 4", 0}};
  for (const auto& c : cases) {
    util::MapEnv env{{"TARNWELL_WALK_THREADS", c.value}};
    auto n = walk_thread_count(env);
    if (c.count)
      EXPECT_EQ(n, c.count) << c.value;
    else
      EXPECT_TRUE(n >= 2 && n <= 16) << c.value << " gave " << n;
  }
  EXPECT_GE(walk_thread_count(util::MapEnv{}), 2u);
}

TEST(WalkPaths, RelativePathByWholeComponents) {
  EXPECT_EQ(relative_walk_path("/r/a/b.csv", "/r"), "a/b.csv");
  EXPECT_EQ(relative_walk_path("/r/a/b.csv", "/r/"), "a/b.csv");
  // /rx begins with the text /r but is another directory, so the path comes back whole.
  EXPECT_EQ(relative_walk_path("/rx/b.csv", "/r"), "/rx/b.csv");
  EXPECT_EQ(relative_walk_path("/b.csv", "/"), "b.csv");
  EXPECT_EQ(relative_walk_path("/r/\xff.csv", "/r"), "\xEF\xBF\xBD.csv");
}

TEST_F(WalkTest, NameSizeAndExtensionFilters) {
  write("node_modules/x.csv", "x");
  write("NODE_MODULES/y.csv", "y");
  write("old_node_modules_bak/z.csv", "z");
  write("Old_Node_Modules_Bak/kept.csv", "k");
  write("data.CSV", "12345");
  write("README", "r");
  write("notes.txt", "n");
  write(".env", "0123456789");
  write("archive.tar.gz", "g");
  write("dotted.", "d");
  write(".hidden/h.csv", "h");

  WalkOptions o;
  o.exclude_patterns = {"node_modules"};
  o.include_extensions = {"csv"};
  auto r = walk(o);
  // The pattern drops a name equal to it in any case (NODE_MODULES) and a name containing it in
  // the same case (old_node_modules_bak); Old_Node_Modules_Bak meets neither rule and stays. Names
  // without an extension, such as .env, README and "dotted.", pass the include list. Files dropped
  // by a pattern are not in the skipped count.
  EXPECT_EQ(sorted(relative(r)),
            (std::vector<std::string>{".env", ".hidden/h.csv", "Old_Node_Modules_Bak/kept.csv", "README",
                                      "data.CSV", "dotted."}));
  EXPECT_EQ(r.skipped, 2u);  // notes.txt, archive.tar.gz
  EXPECT_TRUE(r.errors.empty());

  o.include_extensions = {"CSV"};
  EXPECT_EQ(walk(o).files.size(), 6u);
  // Extensions are given without the dot: ".csv" matches no file, and just the names without an
  // extension remain.
  o.include_extensions = {".csv"};
  EXPECT_EQ(sorted(relative(walk(o))), (std::vector<std::string>{".env", "README", "dotted."}));

  WalkOptions sized;
  sized.max_file_size = 5;
  sized.excluded_extensions = {"gz"};
  auto s = walk(sized);
  auto names = relative(s);
  EXPECT_NE(std::find(names.begin(), names.end(), "data.CSV"), names.end());  // exactly the limit
  EXPECT_EQ(std::find(names.begin(), names.end(), ".env"), names.end());      // above the limit
  EXPECT_EQ(s.skipped, 2u);                                                   // .env, archive.tar.gz
  for (const auto& f : s.files)
    if (f.relative_path == "data.CSV") {
      EXPECT_EQ(f.size_bytes, 5u);
    }

  WalkOptions everything_out;
  // Empty text is contained in every name, so this pattern drops everything, and again nothing
  // counts as skipped.
  everything_out.exclude_patterns = {""};
  auto none = walk(everything_out);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.skipped, 0u);
}

TEST_F(WalkTest, DepthLimit) {
  write("a.csv", "1");
  write("sub/b.csv", "1");
  write("sub/deeper/c.csv", "1");
  WalkOptions o;
  // Files directly in the root are at depth 0, so a limit of 1 admits sub/b.csv but not
  // sub/deeper/c.csv. 0 means no limit.
  o.max_depth = 1;
  EXPECT_EQ(sorted(relative(walk(o))), (std::vector<std::string>{"a.csv", "sub/b.csv"}));
  o.max_depth = 0;
  EXPECT_EQ(walk(o).files.size(), 3u);
}

TEST_F(WalkTest, SymbolicLinks) {
  auto target = write("real/t.csv", "abc");
  write("outside/o.csv", "o");
  fs::create_symlink(target, dir_ / "file_link.csv");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "dir_link");
  fs::create_symlink(dir_ / "missing.csv", dir_ / "dangling.csv");

  WalkOptions o;
  auto plain = walk(o);
  // Links that are not followed are left out without being counted as skipped.
  EXPECT_EQ(sorted(relative(plain)), (std::vector<std::string>{"outside/o.csv", "real/t.csv"}));
  EXPECT_EQ(plain.skipped, 0u);

  o.follow_symlinks = true;
  auto followed = walk(o);
  // outside/o.csv is listed twice, once by its own path and once through the link: a directory may
  // be visited again when the link does not lead back to one of its own parents. The dangling link
  // gives no file.
  EXPECT_EQ(sorted(relative(followed)),
            (std::vector<std::string>{"dir_link/o.csv", "file_link.csv", "outside/o.csv", "real/t.csv"}));
  for (const auto& f : followed.files)
    if (f.relative_path == "file_link.csv") {
      EXPECT_EQ(f.size_bytes, 3u);
    }
}

TEST_F(WalkTest, LinkCyclesEndAndEveryThreadCountGivesOneOrder) {
  for (int i = 0; i < 6; ++i) write("d" + std::to_string(i) + "/f" + std::to_string(i) + ".csv", "x");
  write("top.csv", "t");
  write("d3/inner/deep.csv", "d");
  // All three links lead back to a directory that contains them. With max_depth at 0 no depth
  // limit ends the walk, so the cycle check must. The files are the six f*.csv, top.csv and
  // deep.csv, 8 in all.
  fs::create_directory_symlink(dir_, dir_ / "loop_a");
  fs::create_directory_symlink(dir_, dir_ / "d2" / "loop_b");
  fs::create_directory_symlink(dir_ / "d3", dir_ / "d3" / "inner" / "up");

  WalkOptions o;
  o.follow_symlinks = true;
  o.max_depth = 0;
  auto one = walk(o, "1");
  EXPECT_EQ(one.files.size(), 8u);  // the tree once, whatever the links
  EXPECT_TRUE(one.errors.empty());
  for (const char* threads : {"2", "8", "64"}) {
    auto many = walk(o, threads);
    EXPECT_EQ(relative(many), relative(one)) << threads;
  }
}

TEST_F(WalkTest, UnlistableDirectoriesAreErrors) {
  // mkdtemp makes the directory for its owner alone, so the child could not enter it without wider
  // rights. ok is opened to others as well, while locked stays with the owner.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write("ok/a.csv", "a");
  write("locked/b.csv", "b");
  fs::permissions(dir_ / "ok", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "ok" / "a.csv", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const auto root_path = root();
  int code = testing::run_unprivileged([&] {
    // A failed EXPECT in the child would not reach the parent, so each kind of mismatch sets a bit
    // in the exit code. The largest sum, 7, stays clear of 90 and 99.
    int bad = 0;
    for (const char* threads : {"1", "4"}) {
      util::MapEnv env{{"TARNWELL_WALK_THREADS", threads}};
      util::ScopedEnvSource scoped(env);
      auto r = walk_directory(root_path, WalkOptions{});
      if (r.files.size() != 1 || r.files[0].relative_path != "ok/a.csv") bad |= 1;
      if (r.errors.size() != 1 || r.errors[0].first != root_path + "/locked" ||
          r.errors[0].second != "Permission denied (os error 13)")
        bad |= 2;
      // A root that cannot be listed is reported like any other directory: one error under its own
      // path and no files.
      auto locked = walk_directory(root_path + "/locked", WalkOptions{});
      if (!locked.files.empty() || locked.errors.size() != 1 ||
          locked.errors[0].first != root_path + "/locked")
        bad |= 4;
    }
    return bad;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnwell::file_parsers
