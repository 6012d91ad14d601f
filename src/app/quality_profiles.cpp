#include "app/quality_profiles.h"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <streambuf>

namespace tarvolin::remote {
namespace {

constexpr const char* kLinesRequired = "Three profile lines are required";
constexpr const char* kInvalidLine = "Invalid quality profile line";
constexpr const char* kExceedsBounds = "Quality profile exceeds bounds";
constexpr const char* kUnexpectedData = "Unexpected quality profile data";

using Traits = std::streambuf::traits_type;

bool isSpace(int c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the file as a character stream, one character at a time, so that a
// huge or endless file never makes it hold more than a few numbers in memory.
class ProfileScanner final {
  public:
    explicit ProfileScanner(std::streambuf* buffer) noexcept : buffer_(buffer) {}

    // A read error (a folder, an I/O failure) counts as the end of the file:
    // what cannot be read is not there.
    int peek() noexcept {
        if (buffer_ == nullptr) {
            return Traits::eof();
        }
        try {
            return buffer_->sgetc();
        } catch (const std::exception&) {
            buffer_ = nullptr;
            return Traits::eof();
        }
    }
    void next() { buffer_->sbumpc(); }
    bool atEnd() { return peek() == Traits::eof(); }

    // Skips white space up to, not including, the end of the line.
    void skipBlanks() {
        for (int c = peek(); c != '\n' && isSpace(c); c = peek()) {
            next();
        }
    }

    // One unsigned decimal token of at most `max`: an optional '+' and one or
    // more digits (leading zeros allowed), ended by white space or the end of
    // the file. A minus sign is refused rather than wrapped around.
    bool number(std::uint64_t max, std::uint64_t& value) {
        skipBlanks();
        int c = peek();
        if (c == '+') {
            next();
            c = peek();
        }
        bool anyDigit = false;
        value = 0;
        bool valid = true;
        for (; c != Traits::eof() && !isSpace(c); c = peek()) {
            next();
            if (c < '0' || c > '9') {
                valid = false;
                continue;
            }
            anyDigit = true;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (max - digit) / 10) {
                valid = false;
            } else {
                value = value * 10 + digit;
            }
        }
        return valid && anyDigit;
    }

    // True when only white space follows on this line; consumes its line feed.
    bool endOfLine() {
        skipBlanks();
        const int c = peek();
        if (c == '\n') {
            next();
            return true;
        }
        return c == Traits::eof();
    }

    void skipAllSpace() {
        while (isSpace(peek())) {
            next();
        }
    }

  private:
    std::streambuf* buffer_;
};

QualityProfile parseLine(ProfileScanner& scanner) {
    constexpr std::uint64_t u16Max = std::numeric_limits<std::uint16_t>::max();
    constexpr std::uint64_t u32Max = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t frameRate = 0;
    std::uint64_t bitRate = 0;
    if (!scanner.number(u16Max, width) || !scanner.number(u16Max, height) ||
        !scanner.number(u32Max, frameRate) || !scanner.number(u32Max, bitRate) ||
        frameRate > kMaxProfileFrameRate || !scanner.endOfLine()) {
        throw std::runtime_error(kInvalidLine);
    }
    QualityProfile profile{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                           static_cast<std::uint32_t>(bitRate),
                           static_cast<std::uint8_t>(frameRate)};
    if (!isWithinBounds(profile)) {
        throw std::runtime_error(kExceedsBounds);
    }
    return profile;
}

}  // namespace

QualityProfiles parseQualityProfiles(std::istream& in) {
    ProfileScanner scanner(in.rdbuf());
    QualityProfiles profiles{};
    for (QualityProfile& profile : profiles) {
        if (scanner.atEnd()) {
            throw std::runtime_error(kLinesRequired);
        }
        profile = parseLine(scanner);
    }
    scanner.skipAllSpace();
    if (!scanner.atEnd()) {
        throw std::runtime_error(kUnexpectedData);
    }
    return profiles;
}

void readQualityProfiles(const std::filesystem::path& path, Settings& settings) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error(kLinesRequired);
    }
    settings.profiles = parseQualityProfiles(file);
}

}  // namespace tarvolin::remote
