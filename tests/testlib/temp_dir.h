#pragma once

#include <string>

namespace testlib {

// A fresh directory under /tmp, removed with all its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to Path()/name, creating or replacing the file.
  void WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testlib
