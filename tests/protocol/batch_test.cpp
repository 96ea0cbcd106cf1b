// The YMODEM header: what the sender builds the receiver reads, and what the receiver
// makes of headers other senders write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/batch.h"

namespace {

// Checks the batch header block from both sides. A header is the base name, a NUL, the length in
// decimal and the time in octal, then optional fields, with zeros to the end of the block. The
// tables run BuildBatchHeader into ParseBatchHeader, compare built blocks byte by byte, and give
// the parser hand-written text. A number the header doesn't give is read as -1.
struct RoundTrip {
    const char* what;
    std::string path;
    int64_t size;
    int64_t modified;
    int length;        // of the block
    std::string name;  // as the receiver reads it
    int64_t modifiedRead;
};

TEST(BatchHeader, WhatIsBuiltIsRead) {
    const std::string longName(200, 'n');
    // Where a 200-character name meets a 128-byte block, the name gives way. "4096 777" takes 8
    // bytes and the NULs after the name and at the end take 2, so 118 characters of the name
    // remain. The times are octal literals, as they are in the header.
    const RoundTrip cases[] = {
        {"plain", "DATA.BIN", 2222, 01234567, 128, "DATA.BIN", 01234567},
        {"path: base name only", "/tmp/a/b/fw.img", 5, 1, 128, "fw.img", 1},
        {"empty file", "e", 0, 1700000000, 128, "e", 1700000000},
        {"odd length", "x", 129, 0, 128, "x", 0},
        {"one under a block", "x", 127, 0, 128, "x", 0},
        {"largest length", "big", MostHeaderSize, 07777777777, 128, "big", 07777777777},
        {"time before 1970 written as 0", "t", 10, -5, 128, "t", 0},
        {"name fills the block: cut, numbers whole", longName, 4096, 0777, 128,
         longName.substr(0, 128 - 2 - 8), 0777},
        {"1K block", longName, 4096, 0777, 1024, longName, 0777},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        // The block starts full of 0xEE, so the zeros in it have to come from the builder; the
        // last byte must be one of them.
        std::vector<uint8_t> block(static_cast<size_t>(c.length), 0xEE);
        BuildBatchHeader(c.path, c.size, c.modified, block.data(), c.length);
        EXPECT_EQ(block.back(), 0);
        BatchHeader header;
        ASSERT_EQ(ParseBatchHeader(block.data(), c.length, header), HeaderKind::File);
        EXPECT_EQ(header.Name, c.name);
        EXPECT_EQ(header.Size, c.size);
        EXPECT_EQ(header.Modified, c.modifiedRead);
    }
}

// The bytes of a header as the sender has always sent them: other receivers read these.
TEST(BatchHeader, BuildsNameLengthAndOctalTime) {
    uint8_t block[128];
    BuildBatchHeader("dir/DATA.BIN", 2222, 8, block, 128);
    // The literal is split because "\0" followed directly by digits would be read as a longer
    // octal escape. The count 16 is 8 for the name, 1 for the NUL and 7 for the numbers; the time
    // 8 is written as octal 10.
    const std::string expected(
        "DATA.BIN\0"
        "2222 10",
        16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), expected.size()), expected);
    for (size_t i = expected.size(); i < 128; ++i) ASSERT_EQ(block[i], 0) << i;
}

struct Parse {
    const char* what;
    std::string text;  // the start of the block; zeros after it
    HeaderKind kind;
    int64_t size;
    int64_t modified;
};

TEST(BatchHeader, ReadsWhatOtherSendersWrite) {
    const std::string full(128, 'a');
    // A bad length makes the whole header Bad, while a bad time is only left out: the 9 in "19" is
    // no octal digit, yet the file and its length stand. The largest length is accepted and one
    // more is refused.
    const Parse cases[] = {
        {"name only", std::string("f\0", 2), HeaderKind::File, -1, -1},
        {"length only",
         std::string("f\0"
                     "77",
                     4),
         HeaderKind::File, 77, -1},
        {"length, space, nothing",
         std::string("f\0"
                     "77 ",
                     5),
         HeaderKind::File, 77, -1},
        {"further fields passed over",
         std::string("f\0"
                     "77 10 644 0 1",
                     15),
         HeaderKind::File, 77, 8},
        {"time not octal: left out",
         std::string("f\0"
                     "77 19",
                     7),
         HeaderKind::File, 77, -1},
        {"largest length",
         std::string("f\0"
                     "2147483648",
                     12),
         HeaderKind::File, MostHeaderSize, -1},
        {"length too large",
         std::string("f\0"
                     "2147483649",
                     12),
         HeaderKind::Bad, -1, -1},
        {"length not a number",
         std::string("f\0"
                     "12x",
                     5),
         HeaderKind::Bad, -1, -1},
        {"space for a length",
         std::string("f\0"
                     " 12",
                     5),
         HeaderKind::Bad, -1, -1},
        {"empty name ends the batch",
         std::string("\0"
                     "12",
                     3),
         HeaderKind::End, -1, -1},
        {"all zeros ends the batch", std::string(), HeaderKind::End, -1, -1},
        {"no NUL after the name", full, HeaderKind::Bad, -1, -1},
    };
    for (const Parse& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block(128, 0);
        // The zeros already in the block end the text, so only a text that fills all 128 bytes has
        // no NUL after its name.
        std::copy(c.text.begin(), c.text.end(), block.begin());
        BatchHeader header;
        EXPECT_EQ(ParseBatchHeader(block.data(), 128, header), c.kind);
        // This holds for Bad and End too: no number from a refused header gets through.
        EXPECT_EQ(header.Size, c.size);
        EXPECT_EQ(header.Modified, c.modified);
    }
}

}  // namespace

namespace {

// What is left of the batch travels in every header, as lrzsz's sb and sz write it,
// and a header without it (or with a damaged one) still names its file.
TEST(BatchHeader, CarriesWhatIsLeftOfTheBatch) {
    uint8_t block[128];
    BuildBatchHeader("a", 15, 8, block, 128, {2, 16});
    // Two zero fields stand between the time and the counts, because the parser finds the files
    // and bytes left by their position, fifth and sixth.
    const std::string expected(
        "a\0"
        "15 10 0 0 2 16",
        16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), expected.size()), expected);
    struct Case {
        std::string fields;
        int64_t files, bytes;
    };
    // The counts are read in order: without the second, the first still stands, but a first that
    // is not a number drops both, even though the 16 after it is readable.
    const Case cases[] = {
        {"15 14544676445 100644 0 2 16", 2, 16},
        {"15 14544676445 100644 0 1", 1, -1},
        {"15 14544676445", -1, -1},
        {"15 14544676445 100644 0 x 16", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        std::vector<uint8_t> data(128, 0);
        // The NUL is added as a string of one character, since a literal would end at it.
        const std::string text = "hello.txt" + std::string(1, '\0') + c.fields;
        std::copy(text.begin(), text.end(), data.begin());
        BatchHeader header;
        ASSERT_EQ(ParseBatchHeader(data.data(), 128, header), HeaderKind::File);
        EXPECT_EQ(header.Size, 15);
        EXPECT_EQ(header.FilesLeft, c.files);
        EXPECT_EQ(header.BytesLeft, c.bytes);
    }
}

}  // namespace
