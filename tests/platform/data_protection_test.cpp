/*
 * Tests an object that protects bytes under a master key stored in a per-user folder, with a
 * caller's description and entropy, and gives them back through unprotect(). Each scope is built
 * from a temporary directory, a machine name and a user number. The fixture's object uses the
 * config folder, and keyFile_ is where its key is expected. The tests cover round trips, a key
 * file that is created private and only by protect(), failure under any other key, machine, user
 * or entropy, refusal of flipped or cut blobs, the blob parser, and key files that must be refused
 * and left as they are.
 */
#include "platform/data_protection.h"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvolin::remote {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

// Catches only runtime_error; the text "no error" marks a call that returned normally.
template <typename Function>
std::string errorText(Function&& function) {
    try {
        function();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Copies the secret into a plain vector so that EXPECT_EQ can compare it.
Bytes plain(const SecretBytes& secret) {
    return Bytes(secret.data(), secret.data() + secret.size());
}

class DataProtectionTest : public ::testing::Test {
  protected:
    DataProtectionScope scopeIn(const fs::path& folder, std::string machine = "machine-a",
                                std::uint32_t user = 1000) const {
        // Tests vary the folder, the machine or the user one at a time against the fixture's
        // scope.
        return {dir_ / folder / "Tarvolin.Remote", std::move(machine), user};
    }

    // Declared before protection_ so the temporary directory exists when protection_'s scope is
    // built from it.
    test::TempDir dir_;
    DataProtection protection_{scopeIn("config")};
    const fs::path keyFile_ = dir_ / "config/Tarvolin.Remote/protection.key";
    const Bytes entropy_ = bytesOf("TVOL-HostID");
};

TEST_F(DataProtectionTest, RoundTripsContentAndDescription) {
    struct Case {
        Bytes plaintext;
        std::string description;
        Bytes entropy;
    };
    const Case cases[] = {
        {{}, "", {}},
        {{0x00}, "Tarvolin.Remote Host", bytesOf("TVOL-HostID")},
        {Bytes(32, 0xab), "Dizin · Çalışma", {}},
        {Bytes(100'000, 0x5c), std::string(300, 'd'), Bytes(1000, 1)},
    };
    for (const Case& c : cases) {
        const Bytes blob = protection_.protect(c.plaintext, c.description, c.entropy);
        std::string description;
        EXPECT_EQ(plain(protection_.unprotect(blob, c.entropy, &description)), c.plaintext);
        EXPECT_EQ(description, c.description);
        // Fresh salt and nonce every time.
        EXPECT_NE(protection_.protect(c.plaintext, c.description, c.entropy), blob);
    }
}

TEST_F(DataProtectionTest, CreatesOnePrivateKeyAndOnlyWhenProtecting) {
    const Bytes blob = protection_.protect(bytesOf("secret"), "d", entropy_);
    struct stat folder {};
    struct stat key {};
    // The folder must be 0700 and the key 0600, holding exactly 32 bytes.
    ASSERT_EQ(::stat(keyFile_.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(keyFile_.c_str(), &key), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(key.st_size, 32);
    const Bytes keyBytes = readFile(keyFile_);

    // A second object (another process, in effect) uses the same key.
    DataProtection other(scopeIn("config"));
    other.protect(bytesOf("more"), "d", entropy_);
    EXPECT_EQ(readFile(keyFile_), keyBytes);
    EXPECT_EQ(plain(other.unprotect(blob, entropy_)), bytesOf("secret"));

    // Unprotecting never makes a key, nor its folder.
    DataProtection empty(scopeIn("empty"));
    EXPECT_EQ(errorText([&] { empty.unprotect(blob, entropy_); }),
              "Data protection key unavailable");
    // The failed unprotect left no trace: even the empty folder's parent is absent.
    EXPECT_FALSE(fs::exists(dir_ / "empty"));
}

TEST_F(DataProtectionTest, OpensOnlyForTheSameUserMachineKeyAndEntropy) {
    const Bytes blob = protection_.protect(bytesOf("secret"), "d", entropy_);
    // Another master key: a folder whose key was made by its own protect().
    DataProtection foreignKey(scopeIn("foreign"));
    foreignKey.protect(bytesOf("x"), "d", entropy_);
    DataProtection otherMachine(scopeIn("config", "machine-b"));
    DataProtection otherUser(scopeIn("config", "machine-a", 1001));

    struct Case {
        const char* name;
        DataProtection* protection;
        Bytes entropy;
    };
    const Case cases[] = {
        {"foreign key", &foreignKey, entropy_},
        {"other machine", &otherMachine, entropy_},
        {"other user", &otherUser, entropy_},
        {"changed entropy", &protection_, bytesOf("TVOL-HostIE")},
        {"no entropy", &protection_, {}},
        {"longer entropy", &protection_, bytesOf("TVOL-HostID!")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText([&] { c.protection->unprotect(blob, c.entropy); }),
                  "Protected data could not be decrypted")
            << c.name;
    }
}

TEST_F(DataProtectionTest, RefusesEveryFlippedBitAndEveryTruncation) {
    const Bytes blob = protection_.protect(bytesOf("hello"), "d", entropy_);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes changed = blob;
            changed[i] ^= static_cast<std::uint8_t>(1u << bit);
            const std::string text = errorText([&] { protection_.unprotect(changed, entropy_); });
            // Either message is accepted, since a flip may break the layout or only the check of
            // the contents.
            EXPECT_TRUE(text == "Protected data could not be decrypted" ||
                        text == "Protected data is not valid")
                << "byte " << i << " bit " << bit << ": " << text;
        }
    }
    // Every shorter prefix, the empty one included, must fail with some runtime_error.
    for (std::size_t size = 0; size < blob.size(); ++size) {
        const Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(errorText([&] { protection_.unprotect(cut, entropy_); }), "no error") << size;
    }
}

TEST(ProtectedBlob, ParsesOnlyWellFormedBlobs) {
    // version, salt, nonce, description length 2 "ok", 3 bytes of ciphertext, tag
    Bytes blob{1};
    // 28 bytes follow the version; the length field is then at offsets 29–30 and "ok" at 31–32.
    blob.insert(blob.end(), 28, 0x11);
    blob.insert(blob.end(), {0x00, 0x02, 'o', 'k', 7, 8, 9});
    blob.insert(blob.end(), 16, 0x22);
    const ProtectedBlobView view = parseProtectedBlob(blob);
    EXPECT_EQ(view.description, "ok");
    // 33 bytes: version, 28, the two length bytes and the two description bytes.
    EXPECT_EQ(view.header.size(), 1u + 28 + 2 + 2);
    EXPECT_EQ(view.ciphertext.size(), 3u);
    EXPECT_EQ(view.tag.size(), 16u);

    Bytes version = blob;
    version[0] = 2;
    Bytes badUtf8 = blob;
    // Replaces 'o' with 0xc0, a byte that never occurs in valid UTF-8.
    badUtf8[31] = 0xc0;
    Bytes longDescription = blob;
    longDescription[30] = 0x30;  // claims more bytes than there are
    // 33 header bytes plus 15 is one byte short of the 16-byte tag, even with no ciphertext.
    Bytes noTag(blob.begin(), blob.begin() + 1 + 28 + 4 + 15);
    for (const Bytes* bad : {&version, &badUtf8, &longDescription, &noTag}) {
        EXPECT_EQ(errorText([&] { parseProtectedBlob(*bad); }), "Protected data is not valid");
    }
}

TEST_F(DataProtectionTest, RefusesAndKeepsAnUnsafeKeyFile) {
    const Bytes blob = protection_.protect(bytesOf("secret"), "d", entropy_);
    const Bytes keyBytes = readFile(keyFile_);
    const fs::path elsewhere = dir_ / "elsewhere.key";
    // The copy holds the right key bytes, so in the link case the link itself is the only fault.
    writeFile(elsewhere, keyBytes);
    ::chmod(elsewhere.c_str(), 0600);

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"group readable", [&] { ::chmod(keyFile_.c_str(), 0640); }},
        {"other readable", [&] { ::chmod(keyFile_.c_str(), 0604); }},
        {"group writable", [&] { ::chmod(keyFile_.c_str(), 0620); }},
        {"link",
         [&] {
             fs::remove(keyFile_);
             fs::create_symlink(elsewhere, keyFile_);
         }},
        {"short", [&] { writeFile(keyFile_, Bytes(keyBytes.begin(), keyBytes.end() - 1)); }},
        {"folder",
         [&] {
             fs::remove(keyFile_);
             fs::create_directory(keyFile_);
         }},
        {"other owner",
         [&] {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(keyFile_.c_str(), 4242, 4242), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        // Skipped when not root, so the case list itself needs no change.
        if (std::string_view(c.name) == "other owner" && ::geteuid() != 0) {
            continue;  // only root can give a file away
        }
        c.make();
        // Taken after the damage; symlink_status does not follow a link, so the link itself is
        // compared.
        const auto before = fs::symlink_status(keyFile_);
        EXPECT_EQ(errorText([&] { protection_.unprotect(blob, entropy_); }),
                  "Data protection key unavailable")
            << c.name;
        // protect() also refuses instead of replacing the bad key with a new one.
        EXPECT_EQ(errorText([&] { protection_.protect(bytesOf("x"), "d", entropy_); }),
                  "Data protection key unavailable")
            << c.name;
        // Left exactly as it was.
        EXPECT_EQ(fs::symlink_status(keyFile_).type(), before.type()) << c.name;
        EXPECT_EQ(fs::symlink_status(keyFile_).permissions(), before.permissions()) << c.name;

        // Restore the good key for the next case.
        fs::remove_all(keyFile_);
        writeFile(keyFile_, keyBytes);
        ::chmod(keyFile_.c_str(), 0600);
        // Checks that the restored key works before the next case damages it.
        ASSERT_EQ(plain(protection_.unprotect(blob, entropy_)), bytesOf("secret"));
    }
}

}  // namespace
}  // namespace tarvolin::remote
