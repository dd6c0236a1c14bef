#include "scanner/prefilter.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>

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
    if (fitted.size() >= 1024) fitted.clear();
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

Prefilter::Prefilter(const std::vector<std::string>& expressions, std::size_t group_size)
    : count_(expressions.size()) {
  always_.assign((count_ + 63) / 64, 0);
  for (std::size_t i = 0; i < count_; ++i) set_bit(always_, i);
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < count_; ++i) {
    if (expressions[i].empty()) continue;
    group.push_back(i);
    if (group.size() == std::max<std::size_t>(group_size, 1)) {
      compile_group(expressions, group);
      group.clear();
    }
  }
  if (!group.empty()) compile_group(expressions, group);
}

// Compiles one database over `members`; an expression the prefilter refuses
// is left out (it stays always a candidate) and the rest retried.
void Prefilter::compile_group(const std::vector<std::string>& expressions,
                              const std::vector<std::size_t>& members) {
  std::vector<std::size_t> ids(members);
  while (!ids.empty()) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags, hs_ids;
    for (std::size_t i : ids) {
      exprs.push_back(expressions[i].c_str());
      flags.push_back(HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY);
      hs_ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    hs_error_t rc = hs_compile_multi(exprs.data(), flags.data(), hs_ids.data(),
                                     static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &db, &err);
    if (rc == HS_SUCCESS) {
      auto holder = std::make_shared<Db>();
      holder->db = db;
      holder->serial = next_serial.fetch_add(1);
      dbs_.push_back(std::move(holder));
      for (std::size_t i : ids) always_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      modelled_ += ids.size();
      return;
    }
    int bad = err ? err->expression : -1;
    hs_free_compile_error(err);
    if (bad < 0 || static_cast<std::size_t>(bad) >= ids.size()) return;
    ids.erase(ids.begin() + bad);
  }
}

Prefilter::~Prefilter() = default;

void Prefilter::candidates(std::string_view value, std::vector<std::uint64_t>& bits) const {
  bits = always_;
  auto everything = [&] {
    for (std::size_t i = 0; i < count_; ++i) set_bit(bits, i);
  };
  // The prefilter models ASCII text only; any other byte runs every expression.
  if (value.size() > UINT32_MAX ||
      std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return everything();
  for (const auto& db : dbs_) {
    hs_scratch_t* scratch = tls_scratch.for_db(db->db, db->serial);
    if (scratch == nullptr || hs_scan(db->db, value.data(), static_cast<unsigned>(value.size()), 0, scratch,
                                      on_match, &bits) != HS_SUCCESS)
      return everything();
  }
}

std::size_t Prefilter::database_bytes() const {
  std::size_t total = 0;
  for (const auto& db : dbs_) {
    std::size_t n = 0;
    if (hs_database_size(db->db, &n) == HS_SUCCESS) total += n;
  }
  return total;
}

}  // namespace tarnwell::scanner
