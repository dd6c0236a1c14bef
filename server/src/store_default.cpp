#include <filesystem>

#include "startup.hpp"

namespace tarnwell::server {
namespace {
// Stands in for the encrypted store until start-up opens the real one: it
// knows the file path and reports itself usable.
class PathOnlyStore final : public StorePort {
 public:
  explicit PathOnlyStore(std::filesystem::path p) : path_(std::move(p)) {}
  std::string path() const override { return path_.string(); }
  Status probe() override { return {}; }

 private:
  std::filesystem::path path_;
};
}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks h;
  h.open_store = [](const std::filesystem::path& file) -> Result<std::unique_ptr<StorePort>> {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Err{ec.message()};
    return std::unique_ptr<StorePort>(std::make_unique<PathOnlyStore>(file));
  };
  return h;
}

}  // namespace tarnwell::server
