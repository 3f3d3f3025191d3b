// Number text speed: parse_double on the field shapes of a numeric CSV
// column and on long inputs, beside the two libraries that could do the
// decimal rounding (std::from_chars of libstdc++ and fast_float) on the same
// inputs, and write_double; and read_double beside read_padded_doubles on a
// column's batches.
//
// Each benchmark converts a fixed list of texts per iteration; the
// items_per_second counter is conversions per second, so ns per call is
// the reported time divided by the list's length (the counter's inverse).
#include <benchmark/benchmark.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/numtext.hpp"
#include "base/numtext/batch.hpp"

namespace {

using Texts = std::vector<std::string>;

// One shape at a time: the branch predictor learns it, as it would on a
// column of similar fields.
const Texts kInteger = {"2056"};
const Texts kFixed = {"-12.75"};
const Texts kExponent = {"3.5e-3"};
// A few shapes of a column, in a fixed order.
const Texts kShortMix = {"2056", "236", "-12.75", "3.5e-3", "9920.617", "50712", "-716.60", "3.94e+2"};
// The shapes of a real column in their real shares, shuffled, so that the
// branch predictor cannot learn the order: 55% whole numbers 0..99999, 30%
// decimals like 9920.617, 12% negatives like -123.45, 3% exponents like
// 3.94e+2.
const Texts kColumnMix = [] {
  std::mt19937_64 rng(7);
  const auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  Texts texts;
  for (int i = 0; i < 4096; ++i) {
    const unsigned k = below(100);
    char buf[32];
    if (k < 55) {
      std::snprintf(buf, sizeof buf, "%u", below(100000));
    } else if (k < 85) {
      std::snprintf(buf, sizeof buf, "%u.%0*u", below(10000), static_cast<int>(1 + below(3)), below(1000));
    } else if (k < 97) {
      std::snprintf(buf, sizeof buf, "-%u.%02u", below(1000), below(100));
    } else {
      std::snprintf(buf, sizeof buf, "%u.%ue%+d", 1 + below(9), below(100), static_cast<int>(below(11)) - 5);
    }
    texts.emplace_back(buf);
  }
  std::shuffle(texts.begin(), texts.end(), rng);
  return texts;
}();
// Nine to sixteen bytes: longer counts and decimals.
const Texts kMedium = {"99999.999", "123456789", "-9999999.99", "1234567.8901234", "-0.000012345"};
const Texts kLong = {
    "3.141592653589793238462643383279",   // more than 19 digits
    "0.30000000000000004",                // 17 digits
    "1.7976931348623157e308",             // the largest double
    "2.2250738585072011e-308",            // near the normal/subnormal edge
    "123456789012345678901234567890.5",   //
    "9007199254740993.0000000000000001",  // just above a halfway point
};
const Texts kHex = {"0x1.8p1", "0x1.fffffffffffffp1023", "-0x1.921fb54442d18p+1"};
const Texts kUnderscore = {"1_000_000", "2_056", "3.141_592_653"};
const Texts kInvalid = {"\t192.168.0.199"};

template <class Convert>
void convert_all(benchmark::State& state, const Texts& texts, Convert convert) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(convert(std::string_view(t)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

double via_parse_double(std::string_view s) { return base::numtext::parse_double(s).value(); }

double via_from_chars(std::string_view s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double via_fast_float(std::string_view s) {
  double v = 0;
  fast_float::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

const base::ErrorNode* via_parse_double_error(std::string_view s) {
  return base::numtext::parse_double(s).error().node();
}

#define NUMTEXT_COMPARE(name, texts)                                                          \
  void BM_ParseDouble##name(benchmark::State& s) { convert_all(s, texts, via_parse_double); } \
  void BM_FromChars##name(benchmark::State& s) { convert_all(s, texts, via_from_chars); }     \
  void BM_FastFloat##name(benchmark::State& s) { convert_all(s, texts, via_fast_float); }     \
  BENCHMARK(BM_ParseDouble##name);                                                            \
  BENCHMARK(BM_FromChars##name);                                                              \
  BENCHMARK(BM_FastFloat##name);

NUMTEXT_COMPARE(Integer, kInteger)
NUMTEXT_COMPARE(Fixed, kFixed)
NUMTEXT_COMPARE(Exponent, kExponent)
NUMTEXT_COMPARE(ShortMix, kShortMix)
NUMTEXT_COMPARE(ColumnMix, kColumnMix)
NUMTEXT_COMPARE(Medium, kMedium)
NUMTEXT_COMPARE(Long, kLong)

void BM_ParseDoubleHex(benchmark::State& s) { convert_all(s, kHex, via_parse_double); }
void BM_ParseDoubleUnderscore(benchmark::State& s) { convert_all(s, kUnderscore, via_parse_double); }
void BM_ParseDoubleInvalid(benchmark::State& s) { convert_all(s, kInvalid, via_parse_double_error); }
BENCHMARK(BM_ParseDoubleHex);
BENCHMARK(BM_ParseDoubleUnderscore);
BENCHMARK(BM_ParseDoubleInvalid);

// The column mix as the reader hands it over: batches of up to 128 fields
// whose bytes lie in one buffer, each followed by at least kTextPadding
// readable bytes (here the separator and the fields after it).
struct PaddedColumn {
  std::string buffer;
  std::vector<std::string_view> fields;
  static constexpr std::size_t kBatch = 128;
};

const PaddedColumn& padded_column() {
  static const PaddedColumn kColumn = [] {
    PaddedColumn c;
    std::vector<std::size_t> starts;
    for (const auto& t : kColumnMix) {
      starts.push_back(c.buffer.size());
      c.buffer += t;
      c.buffer += ',';
    }
    c.buffer.append(base::numtext::kTextPadding, '\n');
    for (std::size_t i = 0; i < kColumnMix.size(); ++i)
      c.fields.emplace_back(c.buffer.data() + starts[i], kColumnMix[i].size());
    return c;
  }();
  return kColumn;
}

void BM_ReadDoubleColumnMix(benchmark::State& state) {
  const auto& column = padded_column();
  std::vector<double> out(column.fields.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < column.fields.size(); ++i) base::numtext::read_double(column.fields[i], out[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * column.fields.size()));
}

template <std::size_t (*Read)(std::span<const std::string_view>, double*)>
void read_padded_column(benchmark::State& state) {
  const auto& column = padded_column();
  const std::span<const std::string_view> fields(column.fields);
  std::vector<double> out(fields.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < fields.size(); i += PaddedColumn::kBatch) {
      const auto batch = fields.subspan(i, std::min(PaddedColumn::kBatch, fields.size() - i));
      benchmark::DoNotOptimize(Read(batch, out.data() + i));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields.size()));
}

void BM_ReadPaddedDoublesColumnMix(benchmark::State& s) { read_padded_column<base::numtext::read_padded_doubles>(s); }
void BM_ReadPaddedDoublesPlainColumnMix(benchmark::State& s) {
  read_padded_column<base::numtext::detail::read_padded_doubles_plain>(s);
}
BENCHMARK(BM_ReadDoubleColumnMix);
BENCHMARK(BM_ReadPaddedDoublesColumnMix);
BENCHMARK(BM_ReadPaddedDoublesPlainColumnMix);

void BM_WriteDouble(benchmark::State& state) {
  const double values[] = {233.84, 300, 0.30000000000000004, 1e6, 72.66666666666667, 5e-324, 0.0001, -12.75};
  char buf[base::numtext::kMaxDoubleText];
  for (auto _ : state) {
    for (double v : values) {
      benchmark::DoNotOptimize(base::numtext::write_double(buf, v));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(values)));
}
BENCHMARK(BM_WriteDouble);

}  // namespace

BENCHMARK_MAIN();
