// The sizes that the record reader's stages share, each derived from the
// ones it depends on, so that a change to one moves the others with it.
#pragma once

#include <cstddef>

namespace base::csv::detail {

// Scans work on blocks of this many bytes; buffers carry this much slack.
inline constexpr std::size_t kBlock = 16;

// The reader's input buffer: no call to the stream asks for more.
inline constexpr std::size_t kBufferSize = 4096;
// Room in front of the buffer for the start of a record that its end cut
// off (RecordReader::kCarrySize says how it is used).
inline constexpr std::size_t kCarrySize = 1024;
// The most input the room and the buffer hold together: the longest record
// the structural index and the record storage must cover.
inline constexpr std::size_t kIndexedBytes = kCarrySize + kBufferSize;

}  // namespace base::csv::detail
