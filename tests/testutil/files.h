#pragma once
// Files for tests: a temporary folder removed with everything in it, whole-file reads and
// writes, and a regular-expression escape for texts that hold paths.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp); `mode`, when not 0, replaces the folder's permission bits.
  explicit TempDir(mode_t mode = 0) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvix-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    if (mode != 0 && !path_.empty()) ::chmod(path_.c_str(), mode);
  }
  // Also removes what a test made unreadable or unwritable.
  ~TempDir() {
    if (!path_.empty()) {
      namespace fs = std::filesystem;
      std::error_code ec;
      const auto owner = fs::perms::owner_all;
      fs::permissions(path_, owner, fs::perm_options::add, ec);
      for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (!it->is_symlink(ec)) fs::permissions(it->path(), owner, fs::perm_options::add, ec);
      }
      fs::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `s` as a regular expression that matches exactly `s`.
inline std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace testutil
