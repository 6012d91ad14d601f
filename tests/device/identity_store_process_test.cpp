// The identity store and the data protection key as separate processes meet
// them: several probes released at the same moment, each with only the
// environment a real Host has.
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/identity_store.h"
#include "platform/data_protection.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four probes race on first creation in each round.
constexpr int kProbes = 4;
// Descriptor number at which each probe reads its release signal.
constexpr int kChildReleaseFd = 3;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Starts `kProbes` probes with `arguments(i)`, blocked until all exist, then
// releases them together; returns each one's output after it ended with 0.
std::vector<std::string> runTogether(
    const test::TempDir& dir, const std::vector<std::string>& environment,
    const std::function<std::vector<std::string>(int)>& arguments) {
    // release is the read end handed to each probe, and hold is the write end kept here. Each
    // probe's read blocks while hold is open.
    auto [release, hold] = test::makePipe();
    std::vector<std::unique_ptr<test::ChildProcess>> probes;
    for (int i = 0; i < kProbes; ++i) {
        test::ChildOptions options;
        options.arguments = {TARVOLIN_DEVICE_PROBE, "--wait-fd", std::to_string(kChildReleaseFd)};
        for (std::string& argument : arguments(i)) {
            options.arguments.push_back(std::move(argument));
        }
        options.environment = environment;
        // Maps the parent's read end onto descriptor 3 in the child, the number given after
        // --wait-fd.
        options.descriptors = {{release.get(), kChildReleaseFd}};
        options.outputFile = dir / ("probe-" + std::to_string(i) + ".out");
        probes.push_back(std::make_unique<test::ChildProcess>(std::move(options)));
    }
    hold.reset();  // end of file on every probe's descriptor: go
    std::vector<std::string> outputs;
    for (int i = 0; i < kProbes; ++i) {
        // Waits up to 30 seconds per probe. The output is read whatever the status, so a failure
        // message shows what the probe printed.
        const auto status = probes[i]->waitFor(30s);
        const std::string output = readText(dir / ("probe-" + std::to_string(i) + ".out"));
        EXPECT_EQ(status, 0) << output;
        outputs.push_back(output);
    }
    return outputs;
}

// Each of three rounds starts from empty folders, so every round races on first creation of the
// identity and its key.
TEST(IdentityStoreProcesses, ProcessesStartingTogetherEndWithTheSameKey) {
    for (int round = 0; round < 3; ++round) {
        test::TempDir dir;
        // Points the data, config and home folders into the temporary folder.
        const std::vector<std::string> environment = {
            "XDG_DATA_HOME=" + (dir / "data").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "HOME=" + (dir / "home").string()};
        const auto outputs =
            runTogether(dir, environment, [](int) { return std::vector<std::string>{"identity"}; });
        // 9 + 1 + 64 + 1 is a nine-digit device number, a space, 32 public-key bytes as two hex
        // digits each, and the newline.
        ASSERT_EQ(outputs[0].size(), 9u + 1 + 64 + 1) << outputs[0];
        for (const std::string& output : outputs) {
            // Equal outputs mean all probes settled on one stored identity, not one each.
            EXPECT_EQ(output, outputs[0]);
        }
        // The default location below XDG_DATA_HOME, opened by this process too.
        const fs::path file = dir / "data/Tarvolin.Remote/HostDevice.dat";
        ASSERT_TRUE(fs::is_regular_file(file));
        // Uses the key folder the probes used under XDG_CONFIG_HOME, so the stored file must load
        // as the same identity here.
        auto scope = DataProtection::currentUserScope();
        scope.keyFolder = dir / "config/Tarvolin.Remote";
        DataProtection protection(scope);
        const auto identity = loadOrCreate(file, protection);
        EXPECT_EQ(outputs[0].substr(0, 9), std::to_string(identity->deviceNumber()));
    }
}

// Relative XDG values are ignored, so both the identity file and the protection key fall back to
// folders below HOME.
TEST(IdentityStoreProcesses, DefaultsBelowTheHomeFolderWithoutXdgVariables) {
    test::TempDir dir;
    test::ChildOptions options;
    options.arguments = {TARVOLIN_DEVICE_PROBE, "identity"};
    // Relative values do not count.
    options.environment = {"XDG_DATA_HOME=relative", "XDG_CONFIG_HOME=relative",
                           "HOME=" + dir.path().string()};
    options.outputFile = dir / "probe.out";
    EXPECT_EQ(test::runCommand(std::move(options)), 0) << readText(dir / "probe.out");
    EXPECT_TRUE(fs::is_regular_file(dir / ".local/share/Tarvolin.Remote/HostDevice.dat"));
    EXPECT_TRUE(fs::is_regular_file(dir / ".config/Tarvolin.Remote/protection.key"));
}

// All probes protect their own texts at once. Had they made separate master keys, some blobs would
// fail to unprotect with the one key left on disk.
TEST(DataProtectionProcesses, ProcessesProtectingTogetherShareOneMasterKey) {
    for (int round = 0; round < 3; ++round) {
        test::TempDir dir;
        const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" +
                                                      (dir / "config").string()};
        runTogether(dir, environment, [&](int i) {
            return std::vector<std::string>{"protect",
                                            (dir / ("blob-" + std::to_string(i))).string(),
                                            "text " + std::to_string(i)};
        });
        auto scope = DataProtection::currentUserScope();
        scope.keyFolder = dir / "config/Tarvolin.Remote";
        DataProtection protection(scope);
        // Every blob must unprotect with the remaining key and give back its own probe's text.
        for (int i = 0; i < kProbes; ++i) {
            const SecretBytes text =
                protection.unprotect(readBytes(dir / ("blob-" + std::to_string(i))), {});
            EXPECT_EQ(std::string(text.data(), text.data() + text.size()),
                      "text " + std::to_string(i));
        }
        // The key folder holds the key and its lock, nothing half-made.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(scope.keyFolder)) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"protection.key", "protection.key.lock"}));
    }
}

}  // namespace
}  // namespace tarvolin::remote::device
