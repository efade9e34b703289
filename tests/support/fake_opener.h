#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kalvoro::testing {

// Puts a fake "xdg-open" that records its arguments first on PATH for the test.
class FakeOpener {
 public:
  FakeOpener() : saved_path_(getenv("PATH") ? getenv("PATH") : "") {
    write_script(bin_ / "xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                        record().string() + "'; done\nexit 3\n");
    setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", saved_path_.c_str(), 1); }
  // Leaves only an empty folder on PATH: no opener can be found.
  void remove_from_path() { setenv("PATH", (bin_ / "empty").c_str(), 1); }
  std::filesystem::path record() const { return bin_ / "opened.txt"; }
  // Each argument the opener got, one a line.
  std::string opened() const { return read_file(record()); }
  void forget() { std::filesystem::remove(record()); }

 private:
  ScopedTempDir bin_;
  std::string saved_path_;
};

}  // namespace kalvoro::testing
