// tarvolin-wire: prints the relay frames of a captured stream, one line each.
//   tarvolin-wire [--binary] [--named-request] < capture
// Input is hexadecimal text (white space ignored) unless --binary says raw
// bytes. --named-request: the capture's connection negotiated the
// named-request protocol. Exit status 0 when every frame was valid, 1 after
// an error, 2 for a usage error.
#include <iostream>
#include <iterator>
#include <string>

#include "wire/wire_dump.h"

int main(int argc, char** argv) {
    bool binary = false;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--binary") {
            binary = true;
        } else if (option == "--named-request") {
            named = true;
        } else {
            std::cerr << "usage: tarvolin-wire [--binary] [--named-request] < capture\n";
            return 2;
        }
    }
    std::cin >> std::noskipws;
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    if (!binary) {
        auto parsed = tarvolin::remote::tools::parseHex(input);
        if (!parsed) {
            std::cout << "ERROR Invalid hexadecimal input\n";
            return 1;
        }
        bytes = std::move(*parsed);
    }
    return tarvolin::remote::tools::dumpFrames(bytes, named, std::cout);
}
