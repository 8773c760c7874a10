// Request paths of the private scheme come from whatever a page asks for. Whatever the path, the
// file served must be a regular file inside the page folder by whole components.
#include "app/shell/ClientUIScheme.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
struct Tree {
  fs::path base, root;
  Tree() {
    base = fs::temp_directory_path() / ("qv-scheme-fuzz-" + std::to_string(::getpid()));
    root = base / "client-ui";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "client-ui-old");
    std::ofstream(root / "index.html") << "i";
    std::ofstream(root / "sub" / "a.js") << "a";
    std::ofstream(base / "client-ui-old" / "index.html") << "o";
    std::ofstream(base / "secret") << "s";
    std::error_code ec;
    fs::create_symlink(base / "secret", root / "link", ec);
    fs::create_symlink(base, root / "up", ec);
    root = fs::canonical(root);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  std::string path(reinterpret_cast<const char*>(data), size);
  auto file = Quorvane::Shell::ResolvePagePath(tree.root, path);
  if (file) {
    auto rel = file->lexically_relative(tree.root);
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(*file))
      __builtin_trap();
  }
  Quorvane::Shell::ClientUISchemeHandler handler(tree.root, nullptr);
  (void)handler.Handle("quorvane-app://ui" + path);
  (void)handler.Handle("quorvane-app://branding" + path);
  return 0;
}
