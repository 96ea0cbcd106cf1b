// The header of a YMODEM batch: block 0, which names a file before its data and, left
// empty, ends the batch. Built by the sender and read by the receiver here, in one
// place, so that what one side writes the other side reads.
//
// Layout: the file's name, NUL, its length in decimal; then, each after a space, its
// modification time in octal seconds since 1970, its mode in octal, a serial number, and
// the files and the bytes of the batch from this file on, in decimal (the same fields as
// a ZMODEM file offer). The rest of the block is zeros. Only the name is required: a
// sender that does not know the length leaves it out, and any field may be missing from
// the end.
#pragma once

#include <cstdint>
#include <string>

// What a block 0 says.
struct BatchHeader {
    std::string Name;       // as sent; the receiver never uses it as a path
    int64_t Size = -1;      // bytes; -1 when the header gives none
    int64_t Modified = -1;  // seconds since 1970; -1 when the header gives none
    // The batch from this file on, as the sender counts it; -1 when the header says nothing.
    int64_t FilesLeft = -1;
    int64_t BytesLeft = -1;
};

// What a sender says of the batch in each header; a negative count is left out.
struct BatchRemaining {
    int64_t Files = -1;
    int64_t Bytes = -1;
};

enum class HeaderKind {
    File,  // a file follows
    End,   // the empty block that ends the batch
    Bad,   // no name ended by NUL, or a length that is not a number or too large
};

// The largest length a header may announce.
inline constexpr int64_t MostHeaderSize = int64_t{1} << 31;

// Fills the first `length` bytes of block with the header of the file at path: its base
// name, size and modification time (a negative time is written as 0), and, when given,
// what is left of the batch (the mode and serial then written as 0: none). The numbers
// always fit whole; a name too long for what is left of the block is cut short.
void BuildBatchHeader(const std::string& path, int64_t size, int64_t modified, uint8_t* block, int length,
                      BatchRemaining remaining = {});

// Reads a block 0 of `length` bytes.
HeaderKind ParseBatchHeader(const uint8_t* data, int length, BatchHeader& header);
