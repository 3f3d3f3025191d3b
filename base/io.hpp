// Byte input streams and text sinks.
//
// A `Reader` hands out bytes on demand: each `read` fills a prefix of the
// caller's buffer and returns how many bytes it wrote and an error, either or
// both. The end of the input is the error `ErrEOF`, recognised by identity
// (`err == io::ErrEOF`); it may come with the last bytes or on a later call.
// A `Writer` accepts bytes and may fail. Streams for tests are in
// base/iotest.hpp.
//
// Owners: the caller owns the streams and sinks it passes to a function; a
// `StringReader` owns a copy of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::io {

// The end of the input.
inline constinit const Kind ErrEOF{"EOF"};
// A stream that gives neither data nor an error, many times in a row.
inline constinit const Kind ErrNoProgress{"multiple Read calls return no data or error"};

struct ReadResult {
  std::size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf.
  virtual ReadResult read(std::span<char> buf) = 0;
  // How many bytes the whole stream holds, when that is known beforehand
  // (a file's size); 0 when it is not. A guide for sizing what the bytes
  // become, never a limit: the reads decide where the stream ends.
  virtual std::uint64_t size_hint() const noexcept { return 0; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`, or fails.
  virtual Error write(std::string_view bytes) = 0;
};

// A stream over its own copy of a text. At the end it returns 0 and ErrEOF.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  ReadResult read(std::span<char> buf) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// An in-memory text buffer.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override;
  const std::string& str() const noexcept { return text_; }

 private:
  std::string text_;
};

// Accepts and drops everything.
class Discard final : public Writer {
 public:
  Error write(std::string_view bytes) override;
};

}  // namespace base::io
