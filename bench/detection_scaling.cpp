// How scan_value scales with threads: the same cells split over 1, 4, 8 and
// all cores, once with one scanner shared by every thread (one compiled
// state, so one set of lazy-DFA caches and their locks per expression) and
// once with a scanner of its own per thread. Prints cells/s and MB/s of each,
// the speed-up over the one-thread run of the same run, the scaling
// efficiency (speed-up / threads) and what each extra scanner costs in
// resident memory.
//
// Usage: bench_detection_scaling [cells=200000] [rounds=3]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "detection_corpus.hpp"
#include "scanner/builtin_scanner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwell::scanner::RegexScanner;

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Wall seconds for `threads` threads to scan every cell once between them,
// thread t with scanners[t % scanners.size()]; cells are taken in small
// batches from a shared counter, so uneven cells even out.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double scan_seconds(const std::vector<std::string>& cells, const std::vector<RegexScanner>& scanners,
                    unsigned threads, std::uint64_t& findings, double* cpu = nullptr) {
  double cpu0 = process_cpu_seconds();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> found{0};
  constexpr std::size_t kBatch = 64;
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const auto& scanner = scanners[t % scanners.size()];
      std::uint64_t mine = 0;
      for (std::size_t i; (i = next.fetch_add(kBatch)) < cells.size();)
        for (std::size_t k = i; k < std::min(cells.size(), i + kBatch); ++k)
          mine += tarnwell::scanner::scan_value(scanner, cells[k]).size();
      found += mine;
    });
  for (auto& th : pool) th.join();
  findings = found;
  if (cpu) *cpu = process_cpu_seconds() - cpu0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const unsigned cores = cpu_count();
  auto cells = tarnwell::bench::detection_corpus(count);
  std::size_t bytes = 0;
  for (const auto& c : cells) bytes += c.size();

  std::vector<unsigned> counts = {1, 4, 8, cores};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](unsigned n) { return n > cores; }),
               counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  std::vector<RegexScanner> shared = {tarnwell::scanner::builtin_scanner()};
  std::vector<RegexScanner> own;
  long before = rss_kib();
  for (unsigned t = 0; t < cores; ++t) own.push_back(tarnwell::scanner::builtin_scanner());
  long compiled = rss_kib() - before;
  // A first pass warms every scanner's caches, which is what they cost in use.
  std::uint64_t findings = 0;
  scan_seconds(cells, shared, 1, findings);
  long warm_before = rss_kib();
  scan_seconds(cells, own, cores, findings);
  long warm = rss_kib() - warm_before;

  std::printf(
      "%zu cells, %.1f MB, %u cores; %u extra scanners: %ld KiB compiled + %ld KiB of warm caches "
      "(%.0f KiB each)\n",
      cells.size(), bytes / 1e6, cores, cores, compiled, warm, static_cast<double>(compiled + warm) / cores);
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  load >> l1 >> l5 >> l15;
  std::printf("load average: %s %s %s\n", l1.c_str(), l5.c_str(), l15.c_str());

  for (int round = 1; round <= rounds; ++round) {
    std::printf("-- round %d\n", round);
    double base = 0;
    std::uint64_t base_findings = 0;
    for (unsigned n : counts) {
      for (int mode = 0; mode < 2; ++mode) {
        const auto& scanners = mode == 0 ? shared : own;
        std::uint64_t f = 0;
        double cpu = 0;
        double s = scan_seconds(cells, scanners, n, f, &cpu);
        if (n == 1 && mode == 0) {
          base = s;
          base_findings = f;
        }
        double speedup = base / s;
        std::printf(
            "  %2u threads, %-22s %10.0f cells/s %8.2f MB/s  speed-up %5.2fx  efficiency %.2f  busy %.1f "
            "cores%s\n",
            n, mode == 0 ? "one shared scanner:" : "one scanner each:", cells.size() / s, bytes / s / 1e6,
            speedup, speedup / n, cpu / s, f == base_findings ? "" : "  (findings DIFFER)");
      }
    }
  }
  return 0;
}
