#include "support/relay_process.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvolin::remote::test {

RelayProcess::RelayProcess(const std::filesystem::path& executable,
                           const TestCertificates& certificates,
                           std::vector<std::string> extraArguments) {
    auto [readEnd, writeEnd] = makePipe();
    ChildOptions options;
    options.arguments = {executable.string(),
                         "--listen",
                         "127.0.0.1",
                         "--port",
                         "0",
                         "--cert",
                         certificates.certificateFile(CertificateKind::Good).string(),
                         "--key",
                         certificates.keyFile().string()};
    options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
    options.outputFile = folder_ / "relay.log";
    // Handed descriptors are dup2'd after standard output is pointed at relay.log, so fd 1 goes to
    // the pipe and only standard error reaches the log.
    options.descriptors = {{writeEnd.get(), 1}};
    process_ = std::make_unique<ChildProcess>(std::move(options));
    writeEnd.reset();
    const std::string prefix = "Listening on port ";
    output_ = std::move(readEnd);
    // Lines without the prefix are skipped; time-out or end of file ends the loop, and the log
    // goes into the error.
    while (auto line = readLine(output_.get(), std::chrono::seconds(20))) {
        if (line->rfind(prefix, 0) == 0) {
            port_ = static_cast<std::uint16_t>(std::stoul(line->substr(prefix.size())));
            return;
        }
    }
    throw std::runtime_error("the relay did not report its port: " + log());
}

// waitFor reaps the child, so running() turns false and the ChildProcess destructor sends no
// further signal.
void RelayProcess::kill() {
    ::kill(process_->pid(), SIGKILL);
    process_->waitFor(std::chrono::seconds(5));
}

std::string RelayProcess::log() const {
    std::ifstream in(folder_ / "relay.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarvolin::remote::test
