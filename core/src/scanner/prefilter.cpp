#include "scanner/prefilter.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>

#include "scanner/regex.hpp"

namespace tarnwell::scanner {

struct Prefilter::Db {
  hs_database_t* db = nullptr;
  std::uint64_t serial = 0;
  ~Db() { hs_free_database(db); }
};

namespace {

std::atomic<std::uint64_t> next_serial{1};

// Scratch space of this thread, grown to fit every database it has searched.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::vector<std::uint64_t> fitted;
  ~ThreadScratch() { hs_free_scratch(scratch); }

  hs_scratch_t* for_db(const hs_database_t* db, std::uint64_t serial) {
    if (std::find(fitted.begin(), fitted.end(), serial) != fitted.end()) return scratch;
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) return nullptr;
    if (fitted.size() >= 256) fitted.clear();
    fitted.push_back(serial);
    return scratch;
  }
};

thread_local ThreadScratch tls_scratch;

void set_bit(std::vector<std::uint64_t>& bits, std::size_t i) {
  bits[i / 64] |= std::uint64_t{1} << (i % 64);
}

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  set_bit(*static_cast<std::vector<std::uint64_t>*>(ctx), id);
  return 0;
}

}  // namespace

Prefilter::Prefilter(const std::vector<std::string>& expressions) : count_(expressions.size()) {
  std::size_t words = (count_ + 63) / 64;
  std::vector<std::uint64_t> all(words, 0);
  for (std::size_t i = 0; i < count_; ++i) set_bit(all, i);
  always_.assign(words, 0);

  std::vector<bool> included(count_, false);
  for (std::size_t i = 0; i < count_; ++i) included[i] = !expressions[i].empty();

  // An expression the prefilter refuses is left out and always runs; retry
  // with the rest until the set compiles or nothing is left.
  for (;;) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!included[i]) continue;
      exprs.push_back(expressions[i].c_str());
      flags.push_back(HS_FLAG_UTF8 | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY);
      ids.push_back(static_cast<unsigned>(i));
    }
    if (exprs.empty()) break;
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    hs_error_t rc = hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                                     static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &db, &err);
    if (rc == HS_SUCCESS) {
      auto holder = std::make_shared<Db>();
      holder->db = db;
      holder->serial = next_serial.fetch_add(1);
      db_ = std::move(holder);
      break;
    }
    int bad = err ? err->expression : -1;
    hs_free_compile_error(err);
    if (bad < 0 || static_cast<std::size_t>(bad) >= exprs.size()) {
      std::fill(included.begin(), included.end(), false);
      break;
    }
    included[ids[static_cast<std::size_t>(bad)]] = false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    if (included[i] && db_) {
      ++modelled_;
    } else {
      set_bit(always_, i);
    }
  }
}

Prefilter::~Prefilter() = default;

void Prefilter::candidates(std::string_view value, std::vector<std::uint64_t>& bits) const {
  bits = always_;
  if (!db_) return;
  auto everything = [&] {
    for (std::size_t i = 0; i < count_; ++i) set_bit(bits, i);
  };
  // The prefilter reads UTF-8 only; anything else runs every expression.
  if (value.size() > UINT32_MAX || !is_valid_utf8(value)) return everything();
  hs_scratch_t* scratch = tls_scratch.for_db(db_->db, db_->serial);
  if (scratch == nullptr) return everything();
  if (hs_scan(db_->db, value.data(), static_cast<unsigned>(value.size()), 0, scratch, on_match, &bits) !=
      HS_SUCCESS)
    everything();
}

std::size_t Prefilter::database_bytes() const {
  std::size_t n = 0;
  if (db_ && hs_database_size(db_->db, &n) == HS_SUCCESS) return n;
  return 0;
}

}  // namespace tarnwell::scanner
