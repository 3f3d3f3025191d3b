#include "base/csv/index.hpp"

namespace base::csv::detail {

// The raw marks first, then (only when a quote is among them) the quote
// parity by a prefix XOR per word, carried from word to word, and the places
// where the text breaks the dialect.
void StructuralIndex::build(const char* buf, std::size_t from, std::size_t end) noexcept {
  const std::size_t first = from >> 6;
  const std::size_t last = end >> 6;  // the word that holds the sentinel
  end_ = end;
  std::uint64_t opens[kWords];
  std::uint64_t closes[kWords];

  // Only words with filled bytes are read; each lies wholly within the
  // buffer's kIndexedBytes.
  const std::size_t filled_end = (end + 63) >> 6;
  const unsigned any_quote = mark_words_best(buf, first, filled_end, commas_, quotes_, line_feeds_);
  if (filled_end == last) commas_[last] = quotes_[last] = line_feeds_[last] = 0;
  // Nothing before `from` and nothing from `end` on.
  const std::uint64_t from_pos = ~std::uint64_t{0} << (from & 63);
  commas_[first] &= from_pos;
  quotes_[first] &= from_pos;
  line_feeds_[first] &= from_pos;
  const std::uint64_t before_end = (std::uint64_t{1} << (end & 63)) - 1;
  commas_[last] &= before_end;
  quotes_[last] &= before_end;
  line_feeds_[last] &= before_end;
  // The bytes wiped out above may have held the only quotes.
  bool has_quotes = false;
  for (std::size_t word = first; any_quote != 0 && word <= last && !has_quotes; ++word) {
    has_quotes = quotes_[word] != 0;
  }

  if (!has_quotes) {
    for (std::size_t word = first; word <= last; ++word) specials_[word] = 0;
  } else {
    std::uint64_t carry = 0;  // all ones when the previous word ended inside quotes
    for (std::size_t word = first; word <= last; ++word) {
      const std::uint64_t quotes = quotes_[word];
      const std::uint64_t inside = quotes == 0 ? carry : prefix_xor(quotes) ^ carry;
      carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
      opens[word] = quotes & inside;
      closes[word] = quotes & ~inside;
      const std::uint64_t lfs = line_feeds_[word];
      commas_[word] &= ~inside;
      line_feeds_[word] = lfs & ~inside;
      inner_line_feeds_[word] = lfs & inside;
      specials_[word] = lfs & inside;
    }
  }
  const std::uint64_t sentinel = std::uint64_t{1} << (end & 63);
  quotes_[last] |= sentinel;
  commas_[last] |= sentinel;
  line_feeds_[last] |= sentinel;
  specials_[last] |= sentinel;
  for (std::size_t word = last + 1; word <= last + 2; ++word) {
    quotes_[word] = commas_[word] = line_feeds_[word] = specials_[word] = 0;
    opens[word] = closes[word] = 0;
  }
  cache_from_ = 1;
  cache_at_ = 0;
  invalid_ = kNoMark;
  has_quotes_ = has_quotes;
  if (!has_quotes) return;

  // What may follow a closing quote: a quote, a comma, a line feed, or the
  // unknown beyond end; a carriage return, too, when a line feed follows it.
  std::uint64_t bound_carry = 0;
  for (std::size_t word = first; word <= last; ++word) {
    // A field begins at `from` and after each comma, line feed or closing quote.
    const std::uint64_t bounds = commas_[word] | line_feeds_[word] | closes[word];
    std::uint64_t starts = (bounds << 1) | bound_carry;
    bound_carry = bounds >> 63;
    if (word == first) starts |= std::uint64_t{1} << (from & 63);
    const std::uint64_t here = opens[word] | commas_[word] | line_feeds_[word];
    const std::uint64_t next = opens[word + 1] | commas_[word + 1] | line_feeds_[word + 1];
    const std::uint64_t follows = (here >> 1) | (next << 63);
    std::uint64_t bad = opens[word] & ~starts;
    for (std::uint64_t odd = closes[word] & ~follows; odd != 0; odd &= odd - 1) {
      const std::size_t at = 64 * word + lowest_bit(odd);
      const bool line_end = buf[at + 1] == '\r' && (at + 2 == end || buf[at + 2] == '\n');
      if (!line_end) bad |= odd & (~odd + 1);
    }
    if (bad != 0 && invalid_ == kNoMark) invalid_ = 64 * word + lowest_bit(bad);
    specials_[word] |= closes[word] & ((opens[word] >> 1) | (opens[word + 1] << 63));
  }
}

}  // namespace base::csv::detail
