// The main job: tarvolin-demo runs one session from request to end.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tls_test_peer.h"

namespace tarvolin::remote::test {
namespace {

// Runs the demo executable as a child process against a folder holding the test CA, a good
// certificate and its key. It then checks the demo's log for one line from each stage of a
// session, from both the Host and the Viewer prefixes.
TEST(Demo, RunsOneSessionFromRequestToEnd) {
    TestCertificates certificates;
    TempDir folder;
    namespace fs = std::filesystem;
    // The demo gets only the folder via --certs, so the three files are copied into it under fixed
    // names. A fresh TempDir means no target exists yet, so copy_file does not throw.
    fs::copy_file(certificates.caFile(), folder / "ca.pem");
    fs::copy_file(certificates.certificateFile(CertificateKind::Good), folder / "relay-chain.pem");
    fs::copy_file(certificates.keyFile(), folder / "relay.key");
    ChildOptions options;
    options.arguments = {TARVOLIN_DEMO_EXECUTABLE, "--certs", folder.path().string()};
    options.outputFile = folder / "demo.log";
    // Expects exit status 0 within 60 seconds. The log is read even if this check fails, so the
    // searches below still print the whole log.
    EXPECT_EQ(runCommand(std::move(options), std::chrono::seconds(60)), 0);
    std::ifstream in(folder / "demo.log");
    std::stringstream log;
    log << in.rdbuf();
    for (const char* line : {"[Host  ] Destek talebi bekleniyor. Kod 300 saniye geçerlidir.",
                             "[Viewer] Host kullanıcısının onayı bekleniyor…",
                             "[Host  ] Ekran paylaşılıyor. Uzak kontrol açık.",
                             "[Host  ] Oturum açık. Viewer arka planda görüntü duraklatıldı.",
                             "[Viewer] Oturum sonlandırıldı.", "session ran from request to end"}) {
        // Each expected line is looked up as a substring of the whole log, so the order of the
        // lines is not checked. On a miss, the line and the full log are printed.
        EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
    }
}

}  // namespace
}  // namespace tarvolin::remote::test
