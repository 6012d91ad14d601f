/*
 * Tests loadOrCreate, which keeps a 32-byte key from which Identity derives a public key and
 * device number. The key is stored in a file protected by DataProtection, with a lock file beside
 * it. A first call creates and publishes the file, and later calls load the same identity without
 * rewriting it. Bad files, links, a linked lock file, a file that appears before publishing and an
 * unusable master key each end in a fixed error text. The store folder is left holding the
 * identity file and its lock, or only the lock when nothing was made.
 */
#include "device/identity_store.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::device {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Returns the what() text of any std::exception the call throws, or a marker when it returns
// normally.
template <typename Function>
std::string errorText(Function&& function) {
    try {
        function();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// After each call the store folder holds exactly these names: the lock file stays and no staging
// file remains.
const std::set<std::string> kStoreFiles{"HostDevice.dat", "HostDevice.dat.lock"};

class IdentityStoreTest : public ::testing::Test {
  protected:
    // The key folder lies in the given subfolder of the temporary folder, and the other two values
    // are fixed. Scopes built from different subfolders therefore use different master keys.
    DataProtectionScope scopeIn(const fs::path& folder) const {
        return {dir_ / folder / "Tarvolin.Remote", "machine-a", 1000};
    }

    test::TempDir dir_;
    // Members initialise in declaration order, so dir_ exists before protection_ and the paths are
    // built from it.
    DataProtection protection_{scopeIn("config")};
    const fs::path folder_ = dir_ / "data/Tarvolin.Remote";
    const fs::path path_ = folder_ / "HostDevice.dat";
};

TEST_F(IdentityStoreTest, FirstStartCreatesAProtectedKeyThatLaterStartsLoad) {
    const auto created = loadOrCreate(path_, protection_);
    ASSERT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(namesIn(folder_), kStoreFiles);  // no staging file left behind
    const Bytes file = readFile(path_);
    ASSERT_GE(file.size(), 1u);
    ASSERT_LE(file.size(), kMaxIdentityFileSize);

    std::string description;
    // Unprotecting with the identity entropy must give the raw 32-byte key and the stored
    // description. That key must yield the same public key as the returned identity.
    const SecretBytes key = protection_.unprotect(file, kIdentityEntropy, &description);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(description, kIdentityDescription);
    EXPECT_EQ(Identity(key.span()).publicKey(), created->publicKey());

    const auto loaded = loadOrCreate(path_, protection_);
    EXPECT_EQ(loaded->publicKey(), created->publicKey());
    EXPECT_EQ(loaded->deviceNumber(), created->deviceNumber());
    // The second call loads rather than recreates, so the file bytes are unchanged.
    EXPECT_EQ(readFile(path_), file);
}

// Each case builds one bad entry at the identity path. The checks are the exact error, that the
// path keeps its type and, for a regular file, its bytes, and that no staging file is left.
TEST_F(IdentityStoreTest, RefusesBadFilesAndLeavesThemUntouched) {
    DataProtection foreign(scopeIn("foreign"));
    const auto protectedAs = [](DataProtection& protection, const Bytes& key,
                                std::span<const std::uint8_t> entropy) {
        return protection.protect(key, kIdentityDescription, entropy);
    };
    // The protected cases differ in one way each. A foreign master key or other entropy fails to
    // unprotect. Wrong key lengths unprotect but fail the payload check.
    const Bytes key(32, 0x42);
    const Bytes otherEntropy{'T', 'V', 'O', 'L', '-', 'H', 'o', 's', 't', 'I', 'E'};

    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    // 8,193 bytes is refused on length alone, while 8,192 passes the length check and fails only
    // when unprotected. A directory or a symbolic link is refused even when the link points to a
    // good file.
    const Case cases[] = {
        {"empty file", [&] { writeFile(path_, {}); }, "Invalid device identity file length"},
        {"8,193 bytes", [&] { writeFile(path_, Bytes(8193, 1)); },
         "Invalid device identity file length"},
        {"8,192 bytes of noise", [&] { writeFile(path_, Bytes(8192, 1)); },
         "Device identity is not readable for this user profile"},
        {"directory", [&] { fs::create_directory(path_); }, "Invalid device identity path"},
        {"link to a good file",
         [&] {
             writeFile(dir_ / "good.dat", protectedAs(protection_, key, kIdentityEntropy));
             fs::create_symlink(dir_ / "good.dat", path_);
         },
         "Invalid device identity path"},
        {"another master key",
         [&] { writeFile(path_, protectedAs(foreign, key, kIdentityEntropy)); },
         "Device identity is not readable for this user profile"},
        {"other entropy", [&] { writeFile(path_, protectedAs(protection_, key, otherEntropy)); },
         "Device identity is not readable for this user profile"},
        {"31-byte key",
         [&] { writeFile(path_, protectedAs(protection_, Bytes(31, 1), kIdentityEntropy)); },
         "Invalid device identity payload"},
        {"33-byte key",
         [&] { writeFile(path_, protectedAs(protection_, Bytes(33, 1), kIdentityEntropy)); },
         "Invalid device identity payload"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty store folder.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        c.make();
        // symlink_status looks at the link itself, so a link case keeps the link type rather than
        // its target's.
        const auto type = fs::symlink_status(path_).type();
        const Bytes before = type == fs::file_type::regular ? readFile(path_) : Bytes{};

        EXPECT_EQ(errorText([&] { loadOrCreate(path_, protection_); }), c.error) << c.name;
        EXPECT_EQ(fs::symlink_status(path_).type(), type) << c.name;
        if (type == fs::file_type::regular) {
            EXPECT_EQ(readFile(path_), before) << c.name;
        }
        EXPECT_EQ(namesIn(folder_), kStoreFiles) << c.name;
    }
}

// A lock path that is a symbolic link is refused whether or not its target exists. The call
// neither creates the target nor writes through the link.
TEST_F(IdentityStoreTest, RefusesALockFileThatIsALink) {
    fs::create_directories(folder_);
    const fs::path lock = folder_ / "HostDevice.dat.lock";
    writeFile(dir_ / "elsewhere", {'x'});
    for (const fs::path& target : {dir_ / "elsewhere", dir_ / "missing"}) {
        fs::remove(lock);
        fs::create_symlink(target, lock);
        EXPECT_EQ(errorText([&] { loadOrCreate(path_, protection_); }),
                  "Device store could not be locked")
            << target;
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_FALSE(fs::exists(dir_ / "missing"));
        EXPECT_EQ(readFile(dir_ / "elsewhere"), Bytes{'x'});
    }
}

// Protects as usual, then lets another writer put a file at the identity path,
// as a process that ignores the lock might between our check and our publish.
class RacingProtection final : public DataProtection {
  public:
    RacingProtection(DataProtectionScope scope, fs::path target)
        : DataProtection(std::move(scope)), target_(std::move(target)) {}

    std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plaintext,
                                      std::string_view description,
                                      std::span<const std::uint8_t> entropy) override {
        // Returns the real blob, but only after a different file is written at the identity path,
        // so the path is already taken when the store publishes.
        auto blob = DataProtection::protect(plaintext, description, entropy);
        writeFile(target_, {'o', 't', 'h', 'e', 'r'});
        return blob;
    }

  private:
    fs::path target_;
};

// Publishing must fail rather than overwrite. The other writer's five bytes stay, and the staging
// file is removed.
TEST_F(IdentityStoreTest, NeverReplacesAFileThatAppearsBeforePublishing) {
    RacingProtection racing(scopeIn("config"), path_);
    EXPECT_EQ(errorText([&] { loadOrCreate(path_, racing); }),
              "Device identity could not be published");
    EXPECT_EQ(readFile(path_), (Bytes{'o', 't', 'h', 'e', 'r'}));
    EXPECT_EQ(namesIn(folder_), kStoreFiles);  // the staging file is gone
}

TEST_F(IdentityStoreTest, CreatesNothingWhenTheKeyCannotBeProtected) {
    // A master key that others may read is refused, so nothing can be protected.
    fs::create_directories(dir_ / "config/Tarvolin.Remote");
    const fs::path masterKey = dir_ / "config/Tarvolin.Remote/protection.key";
    writeFile(masterKey, Bytes(32, 7));
    fs::permissions(masterKey, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(errorText([&] { loadOrCreate(path_, protection_); }),
              "Device identity could not be protected");
    // Only the lock file remains, because no identity or staging file is made when protecting
    // fails.
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{"HostDevice.dat.lock"});
}

}  // namespace
}  // namespace tarvolin::remote::device
