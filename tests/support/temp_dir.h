// A fresh, private folder under the system's temporary folder, removed with all
// its contents when the object goes away. One per test; not thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvolin::remote::test {

class TempDir final {
  public:
    explicit TempDir(std::string_view prefix = "tarvolin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

    // Writes `content` to a file below the folder and returns its path.
    std::filesystem::path writeFile(const std::filesystem::path& name,
                                    std::string_view content) const;

  private:
    std::filesystem::path path_;
};

}  // namespace tarvolin::remote::test
