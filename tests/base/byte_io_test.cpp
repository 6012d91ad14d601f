/*
 * Tests ByteWriter and ByteReader as a pair. Fields are written big-endian in call order and read
 * back in the same order. A reader that would run past its data throws ByteReaderError without
 * moving. A writer throws ByteWriterError at the end of a fixed area, or at a vector's size limit,
 * and keeps what it already wrote.
 */
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace tarvolin::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteIo, WritesAndReadsBigEndianFieldsInOrder) {
    Bytes out;
    ByteWriter writer(out);
    writer.u8(0x01);
    writer.u16(0x0203);
    writer.u32(0x04050607);
    writer.u64(0x08090A0B0C0D0E0Full);
    writer.text("TV");
    // text writes the raw characters with no length or terminator, so the total is 1 + 2 + 4 + 8 +
    // 2 + 2 = 19 bytes.
    writer.zeros(2);
    EXPECT_EQ(writer.written(), 19u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 'T', 'V', 0, 0}));

    ByteReader reader(out);
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16(), 0x0203);
    EXPECT_EQ(reader.u32(), 0x04050607u);
    EXPECT_EQ(reader.u64(), 0x08090A0B0C0D0E0Full);
    const auto text = reader.bytes(2);
    EXPECT_EQ(text[0], 'T');
    EXPECT_EQ(reader.remaining(), 2u);
    reader.skip(2);
    EXPECT_TRUE(reader.atEnd());
}

// Each refused read starts one byte in, with two bytes left. Afterwards the position is still 1
// and the next two bytes still read as 0xBBCC. The SIZE_MAX lengths check that adding a length to
// the position does not wrap past the bounds test.
TEST(ByteIo, ReaderRefusesToRunPastTheEndAndKeepsItsPosition) {
    const Bytes data{0xAA, 0xBB, 0xCC};
    struct Case {
        const char* name;
        void (*read)(ByteReader&);
    };
    const Case cases[] = {
        {"u32", [](ByteReader& r) { r.u32(); }},
        {"u64", [](ByteReader& r) { r.u64(); }},
        {"bytes", [](ByteReader& r) { r.bytes(4); }},
        {"huge length", [](ByteReader& r) { r.bytes(SIZE_MAX); }},
        {"skip", [](ByteReader& r) { r.skip(SIZE_MAX - 1); }},
    };
    for (const Case& c : cases) {
        ByteReader reader(data);
        reader.u8();
        EXPECT_THROW(c.read(reader), ByteReaderError) << c.name;
        EXPECT_EQ(reader.position(), 1u) << c.name;
        EXPECT_EQ(reader.u16(), 0xBBCC) << c.name;
    }
    ByteReader empty(std::span<const std::uint8_t>{});
    EXPECT_THROW(empty.u8(), ByteReaderError);
    // A zero-length read from empty data succeeds.
    EXPECT_NO_THROW(empty.bytes(0));
}

TEST(ByteIo, FixedAreaWriterStopsAtTheEndOfItsArea) {
    std::array<std::uint8_t, 5> area{};
    ByteWriter writer(area);
    writer.u32(0xDEADBEEF);
    // After four bytes only one is left. A two-byte write is refused whole, which leaves room for
    // the following one-byte write.
    EXPECT_THROW(writer.u16(1), ByteWriterError);
    writer.u8(0x42);
    EXPECT_THROW(writer.u8(0), ByteWriterError);
    EXPECT_EQ(area, (std::array<std::uint8_t, 5>{0xDE, 0xAD, 0xBE, 0xEF, 0x42}));
    EXPECT_EQ(writer.written(), 5u);
}

TEST(ByteIo, VectorWriterHonoursItsLimitAndAppends) {
    Bytes out{9};
    // The limit of 4 counts the byte already in the vector, so only three more fit, appended after
    // the existing 9.
    ByteWriter writer(out, 4);
    writer.u16(0x0102);
    EXPECT_THROW(writer.u16(0x0304), ByteWriterError);
    writer.u8(3);
    EXPECT_THROW(writer.zeros(1), ByteWriterError);
    EXPECT_EQ(out, (Bytes{9, 1, 2, 3}));
}

}  // namespace
}  // namespace tarvolin::remote
