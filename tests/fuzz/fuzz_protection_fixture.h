// A data protection with a fixed master key in a private temporary folder, so
// that the seed corpora's blobs open and mutations of them reach every check.
// Created once per fuzzing process and removed when it ends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "platform/data_protection.h"

namespace tarvolin::remote::fuzz {

class ProtectionFixture final {
  public:
    ProtectionFixture() : folder_(makeFolder()), protection_(scope(folder_)) {
        const std::filesystem::path keyFolder = folder_ / "config";
        std::filesystem::create_directory(keyFolder);
        ::chmod(keyFolder.c_str(), 0700);
        const std::string key(32, '\x42');
        std::ofstream(keyFolder / "protection.key", std::ios::binary) << key;
        ::chmod((keyFolder / "protection.key").c_str(), 0600);
    }
    ~ProtectionFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    DataProtection& protection() { return protection_; }
    const std::filesystem::path& folder() const { return folder_; }

    static DataProtectionScope scope(const std::filesystem::path& folder) {
        return {folder / "config", "fuzz-machine", 1000};
    }

  private:
    static std::filesystem::path makeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvolin-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }

    std::filesystem::path folder_;
    DataProtection protection_;
};

}  // namespace tarvolin::remote::fuzz
