// Detection throughput: scan_value with the whole built-in scanner against
// the naive way (every compiled pattern searched on every cell, no narrowing
// or screening), against ripgrep searching the same cells, written as a
// file, with the same expressions, and against a ceiling: one automaton over
// all the expressions with no memory bound, which only tells which of them
// match (no positions, no validation). Two corpora: the planted mix of the
// tests, and realistic database cells. One thread throughout, so the
// figures are per core. Also prints the memory the compiled scanner takes.
//
// Usage: bench_detection [cells] [--vectorscan]   (default 200000 cells per corpus)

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
#include "scanner/regex.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwell::scanner::Narrowing;
using tarnwell::scanner::Regex;
using tarnwell::scanner::RegexScanner;
using tarnwell::scanner::RegexSet;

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
  double cells_per_s = 0;
  double mb_per_s = 0;
};

void print(const char* what, std::size_t cells, std::size_t bytes, double secs, Figure* out = nullptr) {
  Figure f{cells / secs, bytes / secs / 1e6};
  std::printf("  %-44s %12.0f cells/s %9.2f MB/s  (%.3f s)\n", what, f.cells_per_s, f.mb_per_s, secs);
  if (out) *out = f;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One automaton over every expression, without a memory bound, as the
// engine compiles them (Unicode classes); and, a higher ceiling, the same
// over their ASCII forms for ASCII cells, as scan_value chooses its automata.
struct Ceiling {
  static constexpr std::size_t kUnbounded = std::size_t{1} << 40;
  RegexSet ascii, full;
  explicit Ceiling(const std::vector<const Regex*>& members)
      : ascii(members, true, members.size(), kUnbounded), full(members, false, members.size(), kUnbounded) {}
  std::size_t matching(std::string_view cell, std::vector<std::uint64_t>& bits, bool ascii_forms) const {
    (ascii_forms && all_ascii(cell) ? ascii : full).matching(cell, bits);
    std::size_t n = 0;
    for (auto w : bits) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
  }
};

std::size_t scan_all(const RegexScanner& scanner, const std::vector<std::string>& cells,
                     Narrowing narrowing = Narrowing::Screened) {
  std::size_t found = 0;
  for (const auto& c : cells) found += scan_value(scanner, c, narrowing).size();
  return found;
}

Figure ripgrep(const RegexScanner& scanner, const std::vector<std::string>& cells, std::size_t bytes) {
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
  auto t = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = seconds_since(t);
  if (rc != 0) {
    std::ifstream err(dir / "rg.out");
    std::string line;
    std::getline(err, line);
    std::printf("  ripgrep failed (%d): %s\n", rc, line.c_str());
  } else {
    print("ripgrep -f (same expressions, same cells)", cells.size(), bytes, secs, &rg);
  }
  std::filesystem::remove_all(dir);
  return rg;
}

struct CorpusRun {
  const char* name;
  std::vector<std::string> cells;
  std::size_t bytes = 0;
  std::size_t first_found = 0;
};

// Ours, the naive way and the ceiling take turns, and each keeps its best
// round: on a shared machine other work slows single rounds, and the three
// are compared in the same stretch of time.
bool measure(const RegexScanner& scanner, const Ceiling& ceiling, const CorpusRun& run, bool vectorscan) {
  const auto& cells = run.cells;
  std::printf("%s: %zu cells, %.2f MB\n", run.name, cells.size(), run.bytes / 1e6);
  if (const auto* sets = scanner.screened_sets()) {
    // How much screening leaves to search: steady across machine load.
    std::vector<std::uint64_t> bits;
    std::size_t left = 0;
    for (const auto& c : cells) {
      sets->candidates(c, bits);
      for (auto w : bits) left += static_cast<std::size_t>(__builtin_popcountll(w));
    }
    std::printf("  screening leaves %.2f of %zu patterns per cell\n", double(left) / cells.size(),
                scanner.patterns().size());
  }
  std::vector<std::uint64_t> bits;
  std::size_t ceiling_hits = 0;
  for (bool forms : {false, true})
    for (const auto& c : cells) ceiling_hits += ceiling.matching(c, bits, forms);  // warms the automata

  constexpr int kRounds = 3;
  std::size_t naive_cells = std::min<std::size_t>(cells.size(), 20000);
  std::size_t naive_bytes = 0;
  for (std::size_t i = 0; i < naive_cells; ++i) naive_bytes += cells[i].size();
  std::size_t found = 0, naive_hits = 0;
  double ours_s = 1e300, naive_s = 1e300, ceiling_s = 1e300, ascii_ceiling_s = 1e300;
  std::size_t ascii_ceiling_hits = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    found = scan_all(scanner, cells);
    ours_s = std::min(ours_s, seconds_since(t));
    t = Clock::now();
    for (std::size_t i = 0; i < naive_cells; ++i)
      for (const auto& p : scanner.patterns()) naive_hits += p.regex.find(cells[i]).has_value();
    naive_s = std::min(naive_s, seconds_since(t));
    t = Clock::now();
    ceiling_hits = 0;
    for (const auto& c : cells) ceiling_hits += ceiling.matching(c, bits, false);
    ceiling_s = std::min(ceiling_s, seconds_since(t));
    t = Clock::now();
    ascii_ceiling_hits = 0;
    for (const auto& c : cells) ascii_ceiling_hits += ceiling.matching(c, bits, true);
    ascii_ceiling_s = std::min(ascii_ceiling_s, seconds_since(t));
  }
  Figure ours, naive, top, ascii_top;
  print("scan_value (screened pattern sets)", cells.size(), run.bytes, ours_s, &ours);
  std::printf("    matches: %zu\n", found);
  print("naive: every pattern on every cell", naive_cells, naive_bytes, naive_s, &naive);
  print("ceiling: one set, no memory bound, no checks", cells.size(), run.bytes, ceiling_s, &top);
  print("ceiling with ASCII forms for ASCII cells", cells.size(), run.bytes, ascii_ceiling_s, &ascii_top);
  std::printf("    expressions matching: %zu (%zu)\n", ceiling_hits, ascii_ceiling_hits);
  std::printf("    (best of %d alternating rounds each)\n", kRounds);

  std::size_t found_vs = found;
  if (vectorscan) {
    scan_all(scanner, cells, Narrowing::Vectorscan);
    auto t = Clock::now();
    found_vs = scan_all(scanner, cells, Narrowing::Vectorscan);
    print("scan_value (Vectorscan prefilter)", cells.size(), run.bytes, seconds_since(t));
  }
  Figure rg = ripgrep(scanner, cells, run.bytes);

  std::printf("  ratio to naive:   %.1fx\n", ours.cells_per_s / naive.cells_per_s);
  if (rg.mb_per_s > 0) std::printf("  ratio to ripgrep: %.2fx (MB/s)\n", ours.mb_per_s / rg.mb_per_s);
  std::printf("  ratio to ceiling: %.2f (%.2f to the one with ASCII forms)\n",
              ours.cells_per_s / top.cells_per_s, ours.cells_per_s / ascii_top.cells_per_s);
  return found == run.first_found && found_vs == found && ceiling_hits == ascii_ceiling_hits;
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
  std::vector<CorpusRun> runs;
  runs.push_back({"planted corpus (seed 20261221)", tarnwell::bench::detection_corpus(count)});
  runs.push_back({"database cells (seed 20261227)", tarnwell::bench::mixed_cells_corpus(count)});
  for (auto& run : runs)
    for (const auto& c : run.cells) run.bytes += c.size();

  long rss_before = rss_kib();
  auto t = Clock::now();
  auto scanner = tarnwell::scanner::builtin_scanner();
  double compile_s = seconds_since(t);
  long rss_compiled = rss_kib();
  std::printf("builtin_scanner: %zu patterns compiled in %.3f s, +%ld KiB resident\n",
              scanner.patterns().size(), compile_s, rss_compiled - rss_before);
  for (auto& run : runs) {
    t = Clock::now();
    run.first_found = scan_all(scanner, run.cells);
    std::printf("%s: first pass (automata warming) %.3f s\n", run.name, seconds_since(t));
  }
  long rss_warm = rss_kib();
  std::printf(
      "memory: compiled scanner +%ld KiB resident, +%ld KiB after scanning both corpora (automaton "
      "caches)\n",
      rss_compiled - rss_before, rss_warm - rss_before);
  if (vectorscan) {
    t = Clock::now();
    const auto* pf = scanner.prefilter();
    std::printf("Vectorscan prefilter: %zu of %zu patterns modelled, built in %.3f s, %zu KiB database\n",
                pf->modelled(), pf->size(), seconds_since(t), pf->database_bytes() / 1024);
  }

  std::vector<const Regex*> members;
  for (const auto& p : scanner.patterns()) members.push_back(&p.regex);
  t = Clock::now();
  Ceiling ceiling(members);
  std::printf("ceiling: one set over %zu expressions built in %.3f s\n", members.size(), seconds_since(t));

  bool same = true;
  for (const auto& run : runs) same = measure(scanner, ceiling, run, vectorscan) && same;
  std::printf("memory: peak %ld KiB (the ceiling's automata included)\n", peak_rss_kib());
  return same ? 0 : 1;
}
