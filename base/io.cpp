/*
 * In-memory streams: reads advance a position through a text, writes append or vanish.
 */
#include "base/io.hpp"

#include <algorithm>
#include <cstring>

namespace base::io {

ReadResult StringReader::read(std::span<char> buf) {
  // Tested first, so even an empty buffer gets ErrEOF at the end.
  if (pos_ >= text_.size()) return {0, ErrEOF};
  const std::size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Error StringWriter::write(std::string_view bytes) {
  text_.append(bytes);
  return {};
}

Error Discard::write(std::string_view) { return {}; }

}  // namespace base::io
