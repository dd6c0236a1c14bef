// Detection throughput: scan_value with the whole built-in scanner against
// the naive way (every compiled pattern searched on every cell, no narrowing
// or screening) and against ripgrep searching the same cells, written as a
// file, with the same expressions. One thread throughout, so the figures are
// per core. Also prints the memory the compiled scanner takes.
//
// Usage: bench_detection [cells] [--vectorscan]   (default 200000 cells)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "detection_corpus.hpp"
#include "scanner/builtin_scanner.hpp"
#include "scanner/prefilter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwell::scanner::Narrowing;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figure {
  double cells_per_s;
  double mb_per_s;
};

void print(const char* what, std::size_t cells, std::size_t bytes, double secs, Figure* out = nullptr) {
  Figure f{cells / secs, bytes / secs / 1e6};
  std::printf("%-44s %12.0f cells/s %9.2f MB/s  (%.3f s)\n", what, f.cells_per_s, f.mb_per_s, secs);
  if (out) *out = f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t count = 200000;
  bool vectorscan = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--vectorscan") {
      vectorscan = true;
    } else {
      count = std::strtoull(argv[i], nullptr, 10);
    }
  }
  auto cells = tarnwell::bench::detection_corpus(count);
  std::size_t bytes = 0;
  for (const auto& c : cells) bytes += c.size();
  std::printf("corpus: %zu cells, %.2f MB (seed 20261221)\n", cells.size(), bytes / 1e6);

  long rss_before = rss_kib();
  auto t = Clock::now();
  auto scanner = tarnwell::scanner::builtin_scanner();
  double compile_s = seconds_since(t);
  long rss_compiled = rss_kib();
  std::printf("builtin_scanner: %zu patterns compiled in %.3f s, +%ld KiB resident\n",
              scanner.patterns().size(), compile_s, rss_compiled - rss_before);

  std::size_t found = 0;
  t = Clock::now();
  for (const auto& c : cells) found += scan_value(scanner, c).size();
  print("scan_value, first pass (automata warming)", cells.size(), bytes, seconds_since(t));
  long rss_warm = rss_kib();
  if (const auto* sets = scanner.screened_sets()) {
    // How much screening leaves to search: steady across machine load.
    std::vector<std::uint64_t> bits;
    std::size_t left = 0;
    for (const auto& c : cells) {
      sets->candidates(c, bits);
      for (auto w : bits) left += static_cast<std::size_t>(__builtin_popcountll(w));
    }
    std::printf("screening leaves %.2f of %zu patterns per cell\n", double(left) / cells.size(),
                scanner.patterns().size());
  }

  // Ours and the naive way take turns, and each keeps its best round: on a
  // shared machine other work slows single rounds, and the two are compared
  // in the same stretch of time.
  constexpr int kRounds = 3;
  std::size_t naive_cells = std::min<std::size_t>(cells.size(), 20000);
  std::size_t naive_bytes = 0;
  for (std::size_t i = 0; i < naive_cells; ++i) naive_bytes += cells[i].size();
  std::size_t found2 = 0, naive_hits = 0;
  double ours_s = 1e300, naive_s = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    t = Clock::now();
    found2 = 0;
    for (const auto& c : cells) found2 += scan_value(scanner, c).size();
    ours_s = std::min(ours_s, seconds_since(t));
    t = Clock::now();
    for (std::size_t i = 0; i < naive_cells; ++i)
      for (const auto& p : scanner.patterns()) naive_hits += p.regex.find(cells[i]).has_value();
    naive_s = std::min(naive_s, seconds_since(t));
  }
  Figure ours{}, naive{};
  print("scan_value (screened pattern sets)", cells.size(), bytes, ours_s, &ours);
  std::printf("  matches: %zu\n", found2);
  print("naive: every pattern on every cell", naive_cells, naive_bytes, naive_s, &naive);
  std::printf("  (best of %d alternating rounds each)\n", kRounds);

  // The Vectorscan prefilter takes minutes to build over the whole table;
  // measured only when asked for.
  std::size_t found3 = found2;
  if (vectorscan) {
    t = Clock::now();
    const auto* pf = scanner.prefilter();
    double vs_compile = seconds_since(t);
    std::printf("Vectorscan prefilter: %zu of %zu patterns modelled, built in %.3f s, %zu KiB database\n",
                pf->modelled(), pf->size(), vs_compile, pf->database_bytes() / 1024);
    for (int pass = 0; pass < 2; ++pass) {
      found3 = 0;
      t = Clock::now();
      for (const auto& c : cells) found3 += scan_value(scanner, c, Narrowing::Vectorscan).size();
      if (pass == 1) print("scan_value (Vectorscan prefilter)", cells.size(), bytes, seconds_since(t));
    }
  }

  // ripgrep over the same cells, one per line, with the same expressions.
  auto dir = std::filesystem::temp_directory_path() / ("tarnwell-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream corpus(dir / "cells.txt", std::ios::binary);
    for (auto c : cells) {
      for (char& ch : c)
        if (ch == '\n' || ch == '\r') ch = ' ';
      corpus << c << '\n';
    }
    std::ofstream exprs(dir / "patterns.txt", std::ios::binary);
    for (const auto& p : scanner.patterns()) exprs << p.regex.pattern() << '\n';
  }
  std::string cmd = "rg --threads 1 --no-config --regex-size-limit 1G --dfa-size-limit 1G -c -f '" +
                    (dir / "patterns.txt").string() + "' '" + (dir / "cells.txt").string() + "' > '" +
                    (dir / "rg.out").string() + "' 2>&1";
  Figure rg{};
  bool rg_ok = false;
  for (int pass = 0; pass < 2; ++pass) {
    t = Clock::now();
    int rc = std::system(cmd.c_str());
    double secs = seconds_since(t);
    if (rc != 0) {
      std::ifstream err(dir / "rg.out");
      std::string line;
      std::getline(err, line);
      std::printf("ripgrep failed (%d): %s\n", rc, line.c_str());
      break;
    }
    if (pass == 1) {
      print("ripgrep -f (same expressions, same cells)", cells.size(), bytes, secs, &rg);
      rg_ok = true;
    }
  }
  std::filesystem::remove_all(dir);

  std::printf(
      "memory: compiled scanner +%ld KiB resident, +%ld KiB after scanning (automaton caches), peak %ld "
      "KiB\n",
      rss_compiled - rss_before, rss_warm - rss_before, peak_rss_kib());
  std::printf("ratio to naive: %.1fx\n", ours.cells_per_s / naive.cells_per_s);
  if (rg_ok) std::printf("ratio to ripgrep: %.2fx (MB/s)\n", ours.mb_per_s / rg.mb_per_s);
  return (found == found2 && found2 == found3) ? 0 : 1;
}
