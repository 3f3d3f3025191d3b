// Throughput of the CSV record reader and of csv2float over in-memory text.
//
// Two shapes of input, each built once (about 8 MB):
//   Simple: "\t192.168.a.b,requests,time\n" lines with varied numbers;
//   Wide:   20 fields per record, quoted text with commas and doubled
//           quotes, CR LF line ends, a number in field 7.
// Every iteration reads the same bytes through a fresh test stream, which
// copies them into the reader's buffer as a file would. The bare line-end
// scan is there for scale. IndexBuild* build the structural index of each
// buffer-sized piece of the text (from its first record start) by one form,
// so that the forms can be compared with each other and with the reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/csv/index.hpp"
#include "base/csv_reader.hpp"
#include "base/fmt.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "tally/csv.hpp"

namespace {

constexpr std::size_t kTargetSize = 8u << 20;

const std::string& simple_text() {
  static const std::string kText = [] {
    std::mt19937_64 rng(1);
    std::string s = "IP Address,Requests,Response Time\n";
    while (s.size() < kTargetSize) {
      const auto r = rng();
      const int a = static_cast<int>(r % 256), b = static_cast<int>((r >> 8) % 256);
      const auto requests = static_cast<std::int64_t>((r >> 16) % 100000);
      const auto time = static_cast<std::int64_t>((r >> 40) % 1000);
      if ((r >> 56) % 4 == 0) {
        // Some counts with a fraction, as in the suite's data.
        base::append_format(s, "\t192.168.%d.%d,%d.%d,%d\n", a, b, requests, time, time);
      } else {
        base::append_format(s, "\t192.168.%d.%d,%d,%d\n", a, b, requests, time);
      }
    }
    return s;
  }();
  return kText;
}

const std::string& wide_text() {
  static const std::string kText = [] {
    std::mt19937_64 rng(2);
    std::string s;
    s += "col1";
    for (int f = 2; f <= 20; ++f) base::append_format(s, ",col%d", f);
    s += "\r\n";
    static const char* const kNames[] = {"\"Smith, John\"", "\"O'Neil, Mary-Ann\"", "\"Lee, Chris\"",
                                         "\"Dupont, Jean-Pierre\""};
    static const char* const kQuotes[] = {"\"She said \"\"hello, world\"\" twice\"", "\"plain quoted text\"",
                                          "\"a \"\"quoted\"\" word, and a comma\"", "\"\""};
    while (s.size() < kTargetSize) {
      const auto r = rng();
      base::append_format(s, "%d,%s,%s,", static_cast<std::int64_t>(r % 1000000), kNames[r % 4], kQuotes[(r >> 4) % 4]);
      base::append_format(s, "\"%d Main Street, Springfield\",unquoted words here,",
                          static_cast<std::int64_t>((r >> 8) % 9999));
      base::append_format(s, "\"note: \"\"%d\"\"\",%d.%d,", static_cast<std::int64_t>((r >> 20) % 100),
                          static_cast<std::int64_t>((r >> 24) % 100000), static_cast<std::int64_t>((r >> 40) % 100));
      for (int f = 8; f <= 20; ++f) {
        if (f % 3 == 0) {
          s += "\"x, y, \"\"z\"\"\"";
        } else {
          base::append_format(s, "v%d", static_cast<std::int64_t>(f));
        }
        s += f == 20 ? "\r\n" : ",";
      }
    }
    return s;
  }();
  return kText;
}

void read_records(benchmark::State& state, const std::string& text, bool indexed) {
  std::int64_t fields = 0;
  for (auto _ : state) {
    base::iotest::TestStream stream(text);
    base::csv::RecordReader reader(stream);
    reader.set_indexed_path(indexed);
    base::Error err;
    while (!(err = reader.read())) fields += static_cast<std::int64_t>(reader.record().size());
    if (!(err == base::io::ErrEOF)) state.SkipWithError(err.to_string().c_str());
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void convert_column(benchmark::State& state, const std::string& text) {
  const std::int64_t column = state.range(0);
  for (auto _ : state) {
    base::iotest::TestStream stream(text);
    auto values = tally::csv2float(stream, column);
    if (!values) {
      state.SkipWithError(values.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(values.value().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void build_index(benchmark::State& state, const std::string& (*text_of)(), base::csv::detail::IndexForm form) {
  namespace detail = base::csv::detail;
  if (!detail::have_index_form(form)) {
    state.SkipWithError("the processor lacks this form");
    return;
  }
  const std::string& text = text_of();
  constexpr std::size_t kPiece = detail::kIndexedBytes;
  // The index reads a block of slack past each piece: the next piece's bytes.
  const std::size_t pieces = (text.size() - detail::kBlock) / kPiece;
  auto index = std::make_unique<detail::StructuralIndex>();
  for (auto _ : state) {
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      const char* const buf = text.data() + piece * kPiece;
      const auto* const lf = static_cast<const char*>(std::memchr(buf, '\n', kPiece));
      const std::size_t from = lf == nullptr ? 0 : static_cast<std::size_t>(lf - buf) + 1;
      index->build(form, buf, from, kPiece);
      benchmark::DoNotOptimize(index->invalid());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pieces * kPiece));
}

void BM_LineEndScan(benchmark::State& state) {
  const std::string& text = simple_text();
  for (auto _ : state) {
    std::int64_t lines = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReaderSimple(benchmark::State& state) { read_records(state, simple_text(), true); }
void BM_ReaderWide(benchmark::State& state) { read_records(state, wide_text(), true); }
// The general path alone, which the reader takes for records that do not lie
// wholly in the buffer.
void BM_ReaderSimpleGeneralPath(benchmark::State& state) { read_records(state, simple_text(), false); }
void BM_ReaderWideGeneralPath(benchmark::State& state) { read_records(state, wide_text(), false); }
void BM_Csv2FloatSimple(benchmark::State& state) { convert_column(state, simple_text()); }
void BM_Csv2FloatWide(benchmark::State& state) { convert_column(state, wide_text()); }

BENCHMARK(BM_LineEndScan);
BENCHMARK(BM_ReaderSimple);
BENCHMARK(BM_Csv2FloatSimple)->Arg(2)->Arg(3);
BENCHMARK(BM_ReaderWide);
BENCHMARK(BM_Csv2FloatWide)->Arg(7);
BENCHMARK(BM_ReaderSimpleGeneralPath);
BENCHMARK_CAPTURE(build_index, SimpleReference, simple_text, base::csv::detail::IndexForm::kReference);
BENCHMARK_CAPTURE(build_index, SimpleSse2, simple_text, base::csv::detail::IndexForm::kSse2);
BENCHMARK_CAPTURE(build_index, SimpleAvx2Clmul, simple_text, base::csv::detail::IndexForm::kAvx2Clmul);
BENCHMARK_CAPTURE(build_index, SimpleAvx2Block, simple_text, base::csv::detail::IndexForm::kAvx2Block);
BENCHMARK_CAPTURE(build_index, WideReference, wide_text, base::csv::detail::IndexForm::kReference);
BENCHMARK_CAPTURE(build_index, WidePlain, wide_text, base::csv::detail::IndexForm::kPlain);
BENCHMARK_CAPTURE(build_index, WideSse2, wide_text, base::csv::detail::IndexForm::kSse2);
BENCHMARK_CAPTURE(build_index, WideSse2Clmul, wide_text, base::csv::detail::IndexForm::kSse2Clmul);
BENCHMARK_CAPTURE(build_index, WideAvx2Clmul, wide_text, base::csv::detail::IndexForm::kAvx2Clmul);
BENCHMARK_CAPTURE(build_index, WideAvx2Block, wide_text, base::csv::detail::IndexForm::kAvx2Block);
BENCHMARK(BM_ReaderWideGeneralPath);

}  // namespace

BENCHMARK_MAIN();
