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
//
// Column* take the committed benchmark set's column 2 apart, so that the
// number text's cost inside the reader can be set beside its cost on its
// own over the same texts, one factor at a time (see "The column's number
// text" below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/index.hpp"
#include "base/csv_reader.hpp"
#include "base/fmt.hpp"
#include "base/growlist.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/numtext.hpp"
#include "bench/memory_file.hpp"
#include "tally/csv.hpp"
#include "tally/room.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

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
BENCHMARK_CAPTURE(build_index, SimpleAvx512, simple_text, base::csv::detail::IndexForm::kAvx512);
BENCHMARK_CAPTURE(build_index, WideReference, wide_text, base::csv::detail::IndexForm::kReference);
BENCHMARK_CAPTURE(build_index, WidePlain, wide_text, base::csv::detail::IndexForm::kPlain);
BENCHMARK_CAPTURE(build_index, WideSse2, wide_text, base::csv::detail::IndexForm::kSse2);
BENCHMARK_CAPTURE(build_index, WideSse2Clmul, wide_text, base::csv::detail::IndexForm::kSse2Clmul);
BENCHMARK_CAPTURE(build_index, WideAvx2Clmul, wide_text, base::csv::detail::IndexForm::kAvx2Clmul);
BENCHMARK_CAPTURE(build_index, WideAvx2Block, wide_text, base::csv::detail::IndexForm::kAvx2Block);
BENCHMARK_CAPTURE(build_index, WideAvx512, wide_text, base::csv::detail::IndexForm::kAvx512);
BENCHMARK(BM_ReaderWideGeneralPath);

// The column's number text: column 2 of the committed set (or of the
// .csv files in the directory that the environment's TALLY_BENCHMARK_DATA
// names), each file read whole into memory once. Every
// benchmark below goes over all of its texts per iteration; items per second
// are texts per second, and cycles/text the processor's user-mode cycles
// per text where the kernel lets them be counted (they vary less than the
// time on a shared machine).
//   ColumnFields:        the reader's read_fields alone, no conversion;
//   ColumnFieldsHot:     read_fields, each batch converted into one small
//                        array that stays in the cache;
//   ColumnFieldsList:    read_fields, each batch converted straight into a
//                        list of all values that grows as run's does;
//   ColumnCsv2Float:     csv2float_append itself, over all the files (what
//                        BenchmarkRun does past its reads);
//   ColumnTextsInLines:  the same texts, in copies of the bytes around them
//                        as read_fields left them (in their lines, with
//                        the fields beside them), in its batches, converted
//                        on their own into one small array;
//   ColumnTextsInLinesList: the same into a list grown as run's is;
//   ColumnTextsPacked:   the same texts back to back, the same batches,
//                        into the small array.
// Each of them but Csv2Float reads a clock around its work on each batch
// (in Fields, around nothing: the clock's own cost) and gives that time as
// batch_ns/text, and the mean batch as texts/batch. FieldsHot's is the conversion's own time inside the
// reader, TextsInLines' its time on its own over the same texts and
// batches; the List forms beside their small-array forms show what the
// growing list costs, and TextsPacked beside TextsInLines what the texts'
// places in their lines cost.

constexpr std::int64_t kColumn = 2;

[[noreturn]] void data_error(const std::filesystem::path& path, const std::string& why) {
  std::fprintf(stderr, "reader_bench: benchmark data %s: %s\n", path.c_str(), why.c_str());
  std::exit(1);
}

const std::vector<std::string>& committed_files() {
  static const std::vector<std::string> kFiles = [] {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    const char* const dir = std::getenv("TALLY_BENCHMARK_DATA");
    for (const auto& entry : std::filesystem::directory_iterator(dir != nullptr ? dir : TALLY_BENCHMARK_DATA, ec)) {
      if (entry.path().extension() == ".csv") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> files;
    for (const auto& path : paths) {
      // An entry that cannot be sized or read (a dangling link, a folder
      // named so, a file moved away meanwhile) stops the program, naming it.
      const std::uintmax_t size = std::filesystem::file_size(path, ec);
      if (ec) data_error(path, ec.message());
      std::string bytes(static_cast<std::size_t>(size), '\0');
      std::ifstream in(path, std::ios::binary);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        data_error(path, "cannot read its " + std::to_string(size) + " bytes");
      }
      files.push_back(std::move(bytes));
    }
    return files;
  }();
  return kFiles;
}

// The processor's cycles in user mode on this thread since construction,
// where the kernel lets a program count them.
class Cycles {
 public:
  Cycles() noexcept {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    start_ = now();
  }
  Cycles(const Cycles&) = delete;
  Cycles& operator=(const Cycles&) = delete;
  ~Cycles() {
    if (fd_ >= 0) close(fd_);
  }
  // The cycles so far; negative where they cannot be counted.
  double elapsed() const noexcept { return start_ < 0 ? -1 : static_cast<double>(now() - start_); }

 private:
  std::int64_t now() const noexcept {
    std::int64_t count = -1;
    if (fd_ < 0 || ::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return -1;
    return count;
  }
  int fd_ = -1;
  std::int64_t start_ = -1;
};

// What a column benchmark measures from its start: the cycles, and the time
// inside its batches' work.
class Meter {
 public:
  // work() timed as one batch's work; its result.
  template <class Work>
  bool batch(Work work) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    in_batches_ += std::chrono::steady_clock::now() - start;
    ++batches_;
    return ok;
  }
  // Texts per second, cycles and batch time per text, for `texts` texts
  // an iteration.
  void report(benchmark::State& state, std::size_t texts) const {
    const auto total = state.iterations() * static_cast<std::int64_t>(texts);
    state.SetItemsProcessed(total);
    if (total == 0) return;
    const double spent = cycles_.elapsed();
    if (spent >= 0) state.counters["cycles/text"] = spent / static_cast<double>(total);
    if (batches_ != 0) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(in_batches_).count();
      state.counters["batch_ns/text"] = static_cast<double>(ns) / static_cast<double>(total);
      state.counters["texts/batch"] = static_cast<double>(total) / static_cast<double>(batches_);
    }
  }

 private:
  Cycles cycles_;
  std::chrono::steady_clock::duration in_batches_{};
  std::size_t batches_ = 0;
};

// Room in the reader's batches: the same as csv2float_append's.
constexpr std::size_t kFieldRoom = base::csv::RecordReader::kBufferSize / 16;

// Every file's column through read_fields, each batch handed to `batch`
// (its fields; true when it took them) through `meter`, after
// `before_file(done)`; false, and the benchmark skipped, on any error or a
// record of too few fields.
template <class BeforeFile, class Batch>
bool each_batch(benchmark::State& state, Meter& meter, BeforeFile before_file, Batch batch) {
  const auto& files = committed_files();
  if (files.empty()) {
    state.SkipWithError("no benchmark data");
    return false;
  }
  std::optional<base::csv::RecordReader> reader;
  std::string_view fields[kFieldRoom];
  for (std::size_t done = 0; done < files.size(); ++done) {
    before_file(done);
    MemoryFile file(files[done]);
    if (reader) {
      reader->reset(file);
    } else {
      reader.emplace(file);
    }
    base::Error err = reader->read();
    while (!err) {
      std::size_t taken = 0;
      std::size_t count = 0;
      err = reader->read_fields(kColumn - 1, fields, taken, count);
      if (err) break;
      if (count < kColumn) {
        state.SkipWithError("a record without the column");
        return false;
      }
      if (!meter.batch([&] { return batch(std::span<const std::string_view>(fields, taken)); })) {
        state.SkipWithError("a field that is no number");
        return false;
      }
    }
    if (!(err == base::io::ErrEOF)) {
      state.SkipWithError(err.to_string().c_str());
      return false;
    }
  }
  return true;
}

// The texts of the column as read_fields handed them out, and its batches.
struct ColumnTexts {
  // Each batch's bytes as they lay where read_fields left them (from its
  // first text to kFieldPadding bytes past its last), and its texts as
  // views into them.
  std::deque<std::string> pieces;
  std::size_t largest_piece = 0;
  std::vector<std::string_view> in_lines;
  // The same texts back to back, each followed by a comma, and views into
  // them.
  std::string packed_bytes;
  std::vector<std::string_view> packed;
  // The batch sizes, file by file.
  std::vector<std::vector<std::size_t>> batches;
};

// The bytes around `fields` kept in `c` as one piece, and the fields as
// views into it. Fields far apart (in the buffer and in the record's
// storage) are kept one after the other, each with its padding.
void keep_batch(ColumnTexts& c, std::span<const std::string_view> fields) {
  constexpr std::size_t kPadding = base::csv::RecordReader::kFieldPadding;
  const std::less<> before;
  const char* lo = fields[0].data();
  const char* hi = lo;
  for (const auto t : fields) {
    if (before(t.data(), lo)) lo = t.data();
    if (before(hi, t.data() + t.size() + kPadding)) hi = t.data() + t.size() + kPadding;
  }
  const std::size_t span = reinterpret_cast<std::uintptr_t>(hi) - reinterpret_cast<std::uintptr_t>(lo);
  std::string& piece = c.pieces.emplace_back();
  if (span <= 4 * base::csv::RecordReader::kBufferSize) {
    piece.assign(lo, span);
    for (const auto t : fields) c.in_lines.emplace_back(piece.data() + (t.data() - lo), t.size());
  } else {
    std::vector<std::size_t> starts;
    for (const auto t : fields) {
      starts.push_back(piece.size());
      piece.append(t.data(), t.size() + kPadding);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) c.in_lines.emplace_back(piece.data() + starts[k], fields[k].size());
  }
  c.largest_piece = std::max(c.largest_piece, piece.size());
}

// The column's texts and batches; no batches when they cannot be read.
const ColumnTexts& column_texts(benchmark::State& state) {
  static ColumnTexts texts;
  if (!texts.batches.empty()) return texts;
  ColumnTexts c;
  Meter unused;
  const bool ok = each_batch(
      state, unused, [&c](std::size_t) { c.batches.emplace_back(); },
      [&c](std::span<const std::string_view> fields) {
        c.batches.back().push_back(fields.size());
        keep_batch(c, fields);
        return true;
      });
  if (!ok) return texts;
  std::vector<std::size_t> starts;
  for (const auto t : c.in_lines) {
    starts.push_back(c.packed_bytes.size());
    c.packed_bytes += t;
    c.packed_bytes += ',';
  }
  c.packed_bytes.append(base::csv::RecordReader::kFieldPadding, '\n');
  for (std::size_t i = 0; i < c.in_lines.size(); ++i)
    c.packed.emplace_back(c.packed_bytes.data() + starts[i], c.in_lines[i].size());
  texts = std::move(c);
  return texts;
}

void BM_ColumnFields(benchmark::State& state) {
  std::size_t texts = 0;
  (void)committed_files();
  Meter meter;
  for (auto _ : state) {
    texts = 0;
    const bool ok = each_batch(
        state, meter, [](std::size_t) {},
        [&texts](std::span<const std::string_view> fields) {
          texts += fields.size();
          benchmark::DoNotOptimize(fields.data());
          return true;
        });
    if (!ok) return;
  }
  meter.report(state, texts);
}

void BM_ColumnFieldsHot(benchmark::State& state) {
  double hot[kFieldRoom];
  std::size_t texts = 0;
  (void)committed_files();
  Meter meter;
  for (auto _ : state) {
    texts = 0;
    const bool ok = each_batch(
        state, meter, [](std::size_t) {},
        [&texts, &hot](std::span<const std::string_view> fields) {
          texts += fields.size();
          const bool all = base::numtext::read_padded_doubles(fields, hot) == fields.size();
          benchmark::DoNotOptimize(hot);
          return all;
        });
    if (!ok) return;
  }
  meter.report(state, texts);
}

void BM_ColumnFieldsList(benchmark::State& state) {
  const std::size_t files = committed_files().size();
  std::size_t texts = 0;
  Meter meter;
  for (auto _ : state) {
    base::GrowList<double> values;
    const bool ok = each_batch(
        state, meter,
        [&values, files](std::size_t done) {
          if (done > 0) tally::make_room(values, done, files);
        },
        [&values](std::span<const std::string_view> fields) {
          double* const out = values.spare(fields.size());
          const std::size_t converted = base::numtext::read_padded_doubles(fields, out);
          values.commit(converted);
          return converted == fields.size();
        });
    if (!ok) return;
    benchmark::DoNotOptimize(values.data());
    texts = values.size();
  }
  meter.report(state, texts);
}

void BM_ColumnCsv2Float(benchmark::State& state) {
  const auto& files = committed_files();
  if (files.empty()) {
    state.SkipWithError("no benchmark data");
    return;
  }
  std::size_t texts = 0;
  const Meter meter;
  for (auto _ : state) {
    base::GrowList<double> values;
    std::optional<base::csv::RecordReader> reader;
    for (std::size_t done = 0; done < files.size(); ++done) {
      if (done > 0) tally::make_room(values, done, files.size());
      MemoryFile file(files[done]);
      if (!reader) reader.emplace(file);
      if (base::Error err = tally::csv2float_append(*reader, file, kColumn, values)) {
        state.SkipWithError(err.to_string().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(values.data());
    texts = values.size();
  }
  meter.report(state, texts);
}

// Where the conversion finds the texts: in a copy of their batch's bytes
// made in one place before each batch, as the reader's buffer is (in the
// cache, in their lines); or all back to back, read in order.
enum class Place { kInLines, kPacked };

// The column's texts in the reader's batches, file by file, each batch
// converted to where `room(done, n)` says and then `keep(n)`, timed through
// `meter`.
template <class Room, class Keep>
bool convert_batches(benchmark::State& state, Meter& meter, Place place, Room room, Keep keep) {
  const ColumnTexts& c = column_texts(state);
  if (c.batches.empty()) return false;
  const auto hot_bytes = std::make_unique<char[]>(c.largest_piece);
  std::string_view hot_fields[kFieldRoom];
  const std::string_view* text = place == Place::kPacked ? c.packed.data() : c.in_lines.data();
  std::size_t piece = 0;
  for (std::size_t done = 0; done < c.batches.size(); ++done) {
    for (const std::size_t n : c.batches[done]) {
      std::span<const std::string_view> batch(text, n);
      if (place == Place::kInLines) {
        const std::string& bytes = c.pieces[piece];
        std::memcpy(hot_bytes.get(), bytes.data(), bytes.size());
        for (std::size_t k = 0; k < n; ++k)
          hot_fields[k] = std::string_view(hot_bytes.get() + (text[k].data() - bytes.data()), text[k].size());
        batch = std::span<const std::string_view>(hot_fields, n);
      }
      const bool all = meter.batch([&] {
        const bool converted = base::numtext::read_padded_doubles(batch, room(done, n)) == n;
        keep(n);
        return converted;
      });
      if (!all) {
        state.SkipWithError("a field that is no number");
        return false;
      }
      text += n;
      ++piece;
    }
  }
  return true;
}

void convert_batches_hot(benchmark::State& state, Place place) {
  double hot[kFieldRoom];
  const ColumnTexts& c = column_texts(state);
  if (c.batches.empty()) return;
  Meter meter;
  for (auto _ : state) {
    const bool ok = convert_batches(
        state, meter, place, [&hot](std::size_t, std::size_t) { return hot; },
        [&hot](std::size_t) { benchmark::DoNotOptimize(hot); });
    if (!ok) return;
  }
  meter.report(state, c.in_lines.size());
}

void BM_ColumnTextsInLines(benchmark::State& state) { convert_batches_hot(state, Place::kInLines); }
void BM_ColumnTextsPacked(benchmark::State& state) { convert_batches_hot(state, Place::kPacked); }

void BM_ColumnTextsInLinesList(benchmark::State& state) {
  const ColumnTexts& c = column_texts(state);
  const std::size_t files = committed_files().size();
  if (c.batches.empty()) return;
  Meter meter;
  for (auto _ : state) {
    base::GrowList<double> values;
    std::size_t file = 0;
    // Room for each file's values made before its first batch, as run does.
    const auto room = [&](std::size_t done, std::size_t n) {
      if (done != file) {
        file = done;
        tally::make_room(values, done, files);
      }
      return values.spare(n);
    };
    if (!convert_batches(state, meter, Place::kInLines, room, [&values](std::size_t n) { values.commit(n); })) return;
    benchmark::DoNotOptimize(values.data());
  }
  meter.report(state, c.in_lines.size());
}

BENCHMARK(BM_ColumnFields);
BENCHMARK(BM_ColumnFieldsHot);
BENCHMARK(BM_ColumnFieldsList);
BENCHMARK(BM_ColumnCsv2Float);
BENCHMARK(BM_ColumnTextsInLines);
BENCHMARK(BM_ColumnTextsInLinesList);
BENCHMARK(BM_ColumnTextsPacked);

}  // namespace

BENCHMARK_MAIN();
