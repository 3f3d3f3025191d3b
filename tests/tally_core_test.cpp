// The module's core: csv2float and run, through their failure tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/csv_reader.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/fmt.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/numtext.hpp"
#include "tally/csv.hpp"
#include "tally/errors.hpp"
#include "tally/main.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::io::StringReader;

constinit const base::Kind ErrSinkFull{"sink is full"};

// close(2) as the file layer calls it: this executable is linked with
// --wrap=close, so that a test can make the close of one file fail with EIO
// (after releasing the descriptor, as Linux does), which no real file on a
// local disk does.
struct FailingClose {
  bool armed = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
FailingClose g_failing_close;

extern "C" int system_close(int fd) __asm__("__real_close");
extern "C" int close_seam(int fd) __asm__("__wrap_close");
extern "C" int close_seam(int fd) {
  struct stat st {};
  if (g_failing_close.armed && ::fstat(fd, &st) == 0 && st.st_dev == g_failing_close.dev &&
      st.st_ino == g_failing_close.ino) {
    system_close(fd);
    errno = EIO;
    return -1;
  }
  return system_close(fd);
}

// For its lifetime, every close of the file at `path` fails.
class CloseFails {
 public:
  explicit CloseFails(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << path;
      return;
    }
    g_failing_close = {true, st.st_dev, st.st_ino};
  }
  ~CloseFails() { g_failing_close = {}; }
  CloseFails(const CloseFails&) = delete;
  CloseFails& operator=(const CloseFails&) = delete;
};

class FailingWriter final : public base::io::Writer {
 public:
  base::Error write(std::string_view) override {
    ++writes;
    return ErrSinkFull;
  }
  int writes = 0;
};

// One single write, whatever it holds.
class RecordingWriter final : public base::io::Writer {
 public:
  base::Error write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes;
};

TEST(Sum, IsThePlainLeftToRightLoop) {
  const std::vector<double> thirteen = {5.5, 8, 2.2, 9.75, 8.45, 3, 2.5, 10.25, 4.75, 6.1, 7.67, 12.287, 5.47};
  EXPECT_EQ(std::bit_cast<std::uint64_t>(tally::sum(thirteen)), 0x40557B53F7CED917u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(tally::avg(thirteen)), 0x401A706758610B30u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(tally::avg(std::vector<double>{102, 37, 44, 57, 67, 129})),
            0x40522AAAAAAAAAABu);
  // Ties and cancellation expose any reordering: (1e16 + 1) + 1 stays 1e16 left to right.
  EXPECT_EQ(tally::sum(std::vector<double>{1e16, 1, 1}), 1e16);
  EXPECT_EQ(tally::sum(std::vector<double>{1, 1, 1e16}), 1e16 + 2);
}

TEST(Sum, EmptyListsAndSignedZero) {
  const std::vector<double> none;
  EXPECT_EQ(tally::sum(none), 0.0);
  EXPECT_FALSE(std::signbit(tally::sum(none)));
  EXPECT_TRUE(std::isnan(tally::avg(none)));
  EXPECT_FALSE(std::signbit(tally::sum(std::vector<double>{-0.0})));  // +0 + -0 is +0
}

TEST(Csv2Float, FailureTable) {
  struct Case {
    const char* text;
    std::int64_t column;
    base::Error kind;
    const char* message;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", 0, tally::ErrInvalidColumn, "Invalid column number: please provide a valid column number"},
      {"a,b\n1,2\n", -5, tally::ErrInvalidColumn, "Invalid column number: please provide a valid column number"},
      {"a,b\n1,2\n", 3, tally::ErrInvalidColumn, "Invalid column number: File has only 2 columns"},
      {"a,b\n1,x\n", 2, tally::ErrNotNumber,
       "Data is not numeric: numtext.parse_double: parsing \"x\": invalid syntax"},
      {"a,b\n1,1e309\n", 2, tally::ErrNotNumber,
       "Data is not numeric: numtext.parse_double: parsing \"1e309\": value out of range"},
      {"a,b\n1, 2\n", 2, tally::ErrNotNumber,
       "Data is not numeric: numtext.parse_double: parsing \" 2\": invalid syntax"},
      {"a,b\n1,2\n3\n", 1, base::csv::ErrFieldCount,
       "cannot read data from file: record on line 3: wrong number of fields"},
      {"a,b\n1,2\"\n", 1, base::csv::ErrBareQuote,
       "cannot read data from file: parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"a,\"b\n", 1, base::csv::ErrQuote,
       "cannot read data from file: parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    StringReader r(c.text);
    auto got = tally::csv2float(r, c.column);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(base::is(got.status(), c.kind)) << c.text;
    EXPECT_EQ(got.status().message(), c.message) << c.text;
  }
}

TEST(Csv2Float, NotANumberDoesNotChainTheConversionError) {
  StringReader r("h\nabc\n");
  auto got = tally::csv2float(r, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.status(), tally::ErrNotNumber));
  EXPECT_FALSE(base::is(got.status(), base::numtext::ErrSyntax));
}

TEST(Csv2Float, InvalidColumnReadsNothing) {
  base::iotest::TestStream r("a\n1\n");
  auto got = tally::csv2float(r, 0);
  EXPECT_FALSE(got);
  EXPECT_EQ(r.reads(), 0U);
}

TEST(Csv2Float, SuccessTable) {
  struct Case {
    const char* text;
    std::int64_t column;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"", 1, {}},
      {"only,a,header\n", 7, {}},  // the header is never compared with the column
      {"h1,h2\n1,2\n\n3,-4.5\n", 2, {2, -4.5}},
      {"h\r\n1_000\r\n0x1p-2\r\n-0\r\n", 1, {1000, 0.25, -0.0}},
      {"h,\"quoted\nheader\"\n\"7\",8\n", 1, {7}},
      {"h\n5", 1, {5}},  // no line feed after the last line
  };
  for (const auto& c : cases) {
    StringReader r(c.text);
    auto got = tally::csv2float(r, c.column);
    ASSERT_TRUE(got) << c.text << ": " << got.status().message();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[i]), std::bit_cast<std::uint64_t>(c.want[i])) << c.text;
    }
  }
}

TEST(Csv2Float, HeaderSyntaxErrorFailsTheStream) {
  StringReader r("a\"b\n1\n");
  EXPECT_TRUE(base::is(tally::csv2float(r, 1).status(), base::csv::ErrBareQuote));
}

TEST(Csv2Float, StreamFailureWithTheFirstRecordIsReportedNotSkipped) {
  StringReader inner(std::string(1, '\0'));
  base::iotest::TimeoutReader r(inner);
  auto got = tally::csv2float(r, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.status(), base::iotest::ErrTimeout));
  EXPECT_EQ(got.status().message(), "cannot read data from file: timeout");
}

TEST(Csv2Float, ReadsBackTheTextFormOfRandomDoubles) {
  std::mt19937_64 rng(12345);
  std::string text = "value\n";
  std::vector<double> want;
  while (want.size() < 200000) {
    const auto d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    want.push_back(d);
    base::numtext::append_double(text, d);
    text += '\n';
  }
  StringReader r(text);
  auto got = tally::csv2float(r, 1);
  ASSERT_TRUE(got) << got.status().message();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*got)[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
  }
}

// csv2float as the plain loop over records that it stands for: read each
// record, skip the header, check the column, convert the field.
base::Result<std::vector<double>> csv2float_record_by_record(const std::string& text, std::int64_t column) {
  StringReader r(text);
  base::csv::RecordReader reader(r);
  std::vector<double> values;
  for (std::int64_t count = 0;; ++count) {
    const base::Error err = reader.read();
    if (err == base::io::ErrEOF) return values;
    if (err) return base::errorf("cannot read data from file: %w", err);
    if (count == 0) continue;
    const auto record = reader.record();
    const auto index = static_cast<std::size_t>(column - 1);
    if (record.size() <= index) {
      return base::errorf("%w: File has only %d columns", tally::ErrInvalidColumn, record.size());
    }
    auto value = base::numtext::parse_double(record[index]);
    if (!value) return base::errorf("%w: %s", tally::ErrNotNumber, value.status());
    values.push_back(*value);
  }
}

// A stream over a text that tells a size of its own choosing, true or not.
class SizedReader final : public base::io::Reader {
 public:
  SizedReader(const std::string& text, std::uint64_t size) : text_(text), size_(size) {}
  base::io::ReadResult read(std::span<char> buf) override { return text_.read(buf); }
  std::uint64_t size_hint() const noexcept override { return size_; }

 private:
  StringReader text_;
  std::uint64_t size_;
};

// Column `column` of `text` onto `got` in the way of `round` (see below);
// `reader` serves every round that reads through one.
base::Error read_column(int round, const std::string& text, std::int64_t column, base::csv::RecordReader& reader,
                        std::vector<double>& got) {
  StringReader r(text);
  const int way = round % 4;
  if (way == 1) return tally::csv2float_append(r, column, got);
  if (way == 0) {
    auto list = tally::csv2float(r, column);
    if (!list) return list.status();
    got = *std::move(list);
    return {};
  }
  const std::uint64_t sizes[] = {text.size(), text.size() / 3, text.size() * 5, 0};
  SizedReader sized(text, sizes[static_cast<std::size_t>(round / 4) % std::size(sizes)]);
  base::GrowList<double> list;
  for (const double v : got) list.push_back(v);
  base::Error err = tally::csv2float_append(reader, sized, column, list);
  got.assign(list.begin(), list.end());
  return err;
}

// Random columns of numbers of every shape, with now and then a record
// that is quoted, blank, of another size or not a number: the same values
// or the same error as the plain loop. The ways in turn: csv2float, each
// form of csv2float_append onto a list that holds values already, the
// last with one reader for every round and a stream size that is right,
// too small or too large.
TEST(Csv2Float, AgreesWithTheRecordByRecordLoop) {
  std::mt19937_64 rng(777);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto below = [&](int n) { return static_cast<std::int64_t>(pick(n)); };
  const auto number = [&](std::string& s) {
    switch (pick(8)) {
      case 0: base::append_format(s, "-%d.%d", below(1000), below(100)); break;
      case 1: base::append_format(s, "%d.%de%d", below(10), below(100), below(40) - 20); break;
      case 2: base::numtext::append_double(s, std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFF)); break;
      case 3: base::append_format(s, "%d", static_cast<std::int64_t>(rng() % 100000000000000000)); break;
      case 4: base::append_format(s, "%d.%d", below(100000), below(100000)); break;
      default: base::append_format(s, "%d", below(100000)); break;
    }
  };
  int failures = 0;
  base::io::StringReader nothing("");
  base::csv::RecordReader reader(nothing);
  for (int round = 0; round < 300; ++round) {
    const int fields = 1 + pick(4);
    const std::int64_t column = 1 + (pick(10) == 0 ? fields : pick(fields));
    const int odd = 1 + pick(50000);  // one record in `odd` is unusual
    std::string text = "header";
    for (int f = 1; f < fields; ++f) text += ",h";
    text += '\n';
    for (int line = 0, lines = pick(20000); line < lines; ++line) {
      const bool unusual = pick(odd) == 0;
      const int count = unusual && pick(3) == 0 ? 1 + pick(5) : fields;
      for (int f = 0; f < count; ++f) {
        if (f > 0) text += ',';
        if (unusual && pick(2) == 0) {
          text += "\"\"\"1\"\"\",x, 2,\"3\"\r"[pick(17)];
        } else {
          number(text);
        }
      }
      text += unusual && pick(2) == 0 ? "\r\n\n" : "\n";
    }
    SCOPED_TRACE("round " + std::to_string(round));
    auto want = csv2float_record_by_record(text, column);
    const std::size_t before = round % 4 == 0 ? 0 : static_cast<std::size_t>(round) * 37;
    std::vector<double> got(before, -1.5);
    const base::Error err = read_column(round, text, column, reader, got);
    ASSERT_EQ(!err, want.ok()) << (err ? err : want.status()).message();
    if (!want) {
      ASSERT_EQ(err.to_string(), want.status().to_string());
      ++failures;
      continue;
    }
    ASSERT_EQ(got.size(), before + want->size());
    for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(got[i], -1.5) << i;
    for (std::size_t i = 0; i < want->size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[before + i]), std::bit_cast<std::uint64_t>((*want)[i])) << i;
    }
  }
  // Both outcomes were tried.
  EXPECT_GT(failures, 30);
  EXPECT_LT(failures, 270);
}

class Run : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text) {
    testutil::write_file(dir_.file(name), text);
    return dir_.file(name);
  }
  std::string missing() const { return dir_.file("missing.csv"); }

  const testutil::TempDir dir_;
};

TEST_F(Run, ArgumentChecksComeFirstAndInOrder) {
  const std::vector<std::string> none;
  const std::vector<std::string> absent = {missing()};
  struct Case {
    const std::vector<std::string>& files;
    const char* op;
    std::int64_t column;
    base::Error kind;
    const char* message;
  };
  const Case cases[] = {
      {none, "bogus", 0, tally::ErrNoFiles, "No input files"},
      {absent, "bogus", 0, tally::ErrInvalidColumn, "Invalid column number: 0"},
      {absent, "bogus", -3, tally::ErrInvalidColumn, "Invalid column number: -3"},
      {absent, "bogus", 1, tally::ErrInvalidOperation, "Invalid operation: bogus"},
      {absent, "Sum", 1, tally::ErrInvalidOperation, "Invalid operation: Sum"},
      {absent, "avg ", 1, tally::ErrInvalidOperation, "Invalid operation: avg "},
  };
  for (const auto& c : cases) {
    RecordingWriter out;
    const base::Error err = tally::run(c.files, c.op, c.column, out);
    EXPECT_TRUE(base::is(err, c.kind)) << c.message;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(base::is(err, base::io::ErrNotExist)) << "a file was touched: " << c.message;
    EXPECT_TRUE(out.writes.empty());
  }
  // The empty list is the kind itself, not a wrapper of it.
  RecordingWriter out;
  EXPECT_EQ(tally::run(none, "avg", 1, out), base::Error(tally::ErrNoFiles));
}

TEST_F(Run, WritesOneLineInOneWrite) {
  const std::string a = file("a.csv", "h1,h2\n1,10\n2,20\n");
  const std::string b = file("b.csv", "x,y\n3,60\n");
  const std::string header = file("header.csv", "h1,h2\n");
  struct Case {
    std::vector<std::string> files;
    const char* op;
    std::int64_t column;
    const char* want;
  };
  const Case cases[] = {
      {{a}, "sum", 2, "30\n"},
      {{a, b}, "avg", 2, "30\n"},  // all values together, not the mean of the files' means (25)
      {{a, b}, "sum", 1, "6\n"},
      {{header}, "sum", 2, "0\n"},
      {{header}, "avg", 2, "NaN\n"},
      {{header, a, header}, "avg", 1, "1.5\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter out;
    const base::Error err = tally::run(c.files, c.op, c.column, out);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], c.want);
  }
}

TEST_F(Run, FileFailuresStopTheRunAndWriteNothing) {
  const std::string good = file("good.csv", "h1,h2\n1,2\n");
  const std::string bad = file("bad.csv", "h1,h2\n1,x\n");
  const std::string later = missing();

  RecordingWriter out;
  base::Error err = tally::run(std::vector<std::string>{good, later}, "avg", 2, out);
  EXPECT_TRUE(base::is(err, base::io::ErrNotExist));
  EXPECT_EQ(err.message(), "cannot open file: open " + later + ": no such file or directory");

  // The extraction error comes back unchanged, and later files are not opened.
  err = tally::run(std::vector<std::string>{good, bad, later}, "avg", 2, out);
  EXPECT_TRUE(base::is(err, tally::ErrNotNumber));
  EXPECT_FALSE(base::is(err, base::io::ErrNotExist));
  EXPECT_EQ(err.message(), "Data is not numeric: numtext.parse_double: parsing \"x\": invalid syntax");

  err = tally::run(std::vector<std::string>{dir_.path()}, "avg", 2, out);
  EXPECT_EQ(err.message(), "cannot read data from file: read " + dir_.path() + ": is a directory");

  // A file that was read whole but whose close fails: the close error
  // comes back as the file layer made it, and later files are not opened.
  {
    const CloseFails fails(good);
    err = tally::run(std::vector<std::string>{good, later}, "avg", 2, out);
  }
  EXPECT_EQ(err.message(), "close " + good + ": input/output error");
  const auto* closing = base::as<base::io::PathError>(err);
  ASSERT_NE(closing, nullptr) << err.message();
  EXPECT_EQ(closing->op(), "close");
  EXPECT_EQ(closing->path(), good);
  EXPECT_EQ(closing->errnum(), EIO);
  EXPECT_FALSE(base::is(err, base::io::ErrNotExist));
  EXPECT_TRUE(out.writes.empty());
}

TEST_F(Run, BadInputGivesClearErrors) {
  const std::string nul_field = file("nul.csv", std::string("h1,h2\n1,2\0\n", 11));
  const std::string bad_utf8 = file("utf8.csv", "h1,h2\n1,\xff\xc3(\n");
  struct Case {
    std::string path;
    std::int64_t column;
    base::Error kind;
    std::string message;
  };
  const Case cases[] = {
      {dir_.path(), 1, {}, "cannot read data from file: read " + dir_.path() + ": is a directory"},
      {nul_field, 2, tally::ErrNotNumber,
       "Data is not numeric: numtext.parse_double: parsing \"2\\x00\": invalid syntax"},
      {bad_utf8, 2, tally::ErrNotNumber,
       "Data is not numeric: numtext.parse_double: parsing \"\\xff\\xc3(\": invalid syntax"},
  };
  for (const auto& c : cases) {
    RecordingWriter out;
    const base::Error err = tally::run(std::vector<std::string>{c.path}, "sum", c.column, out);
    EXPECT_EQ(err.message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(base::is(err, c.kind)) << c.message;
    }
    EXPECT_TRUE(out.writes.empty());
  }
}

TEST_F(Run, EmptyDeviceAndVanishedFiles) {
  RecordingWriter out;
  ASSERT_FALSE(tally::run(std::vector<std::string>{"/dev/null"}, "sum", 1, out));
  ASSERT_FALSE(tally::run(std::vector<std::string>{"/dev/null"}, "avg", 1, out));
  EXPECT_EQ(out.writes, (std::vector<std::string>{"0\n", "NaN\n"}));

  // Listed, then removed before the run opens it.
  const std::string gone = file("gone.csv", "h\n1\n");
  fs::remove(gone);
  const base::Error err = tally::run(std::vector<std::string>{gone}, "sum", 1, out);
  EXPECT_TRUE(base::is(err, base::io::ErrNotExist));
  EXPECT_FALSE(base::is(err, base::io::ErrPermission));
}

TEST_F(Run, UnreadableFileWhenNotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string locked = file("locked.csv", "h\n1\n");
  fs::permissions(locked, fs::perms::none);
  RecordingWriter out;
  const base::Error err = tally::run(std::vector<std::string>{locked}, "sum", 1, out);
  EXPECT_TRUE(base::is(err, base::io::ErrPermission));
  EXPECT_EQ(err.message(), "cannot open file: open " + locked + ": permission denied");
}

// One reader serves every file of a run: each file starts at line 1 with
// no field count, and no file's end (without a line feed, with a lone
// carriage return, inside a field that spans lines) reaches into the next.
TEST_F(Run, EachFileIsReadAsIfAlone) {
  const std::string three = file("three.csv", "h1,h2,h3\n1,2,3\n4,5,6");
  const std::string cr = file("cr.csv", "h\n7\n8\r");
  const std::string spans = file("spans.csv", "\"q\nr\",s\n9,x\n");
  const std::string header = file("header.csv", "only,a,header");
  const std::string uneven = file("uneven.csv", "h\n1\n2,3\n");
  const std::string open_quote = file("open.csv", "h\n\"1");
  RecordingWriter out;
  const base::Error err = tally::run(std::vector<std::string>{three, cr, spans, header, three}, "sum", 1, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.writes, std::vector<std::string>{"34\n"});
  struct Case {
    std::vector<std::string> files;
    const char* message;
  };
  const char* const open_at_end =
      "cannot read data from file: parse error on line 2, column 3: extraneous or missing \" in quoted-field";
  const Case cases[] = {
      {{three, uneven}, "cannot read data from file: record on line 3: wrong number of fields"},
      {{spans, open_quote}, open_at_end},
      {{open_quote, three}, open_at_end},
  };
  for (const auto& c : cases) {
    RecordingWriter failed;
    EXPECT_EQ(tally::run(c.files, "sum", 1, failed).to_string(), c.message);
    EXPECT_TRUE(failed.writes.empty());
  }
}

// Files larger than the reader's buffer, where the list is sized from the
// first records and the file's size: a first file whose first records are
// longer than the rest (so that it holds more values than they promise),
// then one longer than it; every value counts.
TEST_F(Run, ListsSizedAheadHoldEveryValue) {
  std::string first = "n\n";
  std::string second = "n\n";
  for (int i = 1; i <= 2000; ++i) base::append_format(first, "0.%s\n", std::string(40, '0'));
  for (int i = 1; i <= 40000; ++i) base::append_format(i <= 20000 ? first : second, "%d\n", i);
  const std::vector<std::string> files = {file("first.csv", first), file("second.csv", second)};
  RecordingWriter out;
  const base::Error err = tally::run(files, "sum", 1, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.writes, std::vector<std::string>{"8.0002e+08\n"});
}

TEST_F(Run, HugeLinesHaveNoLimit) {
  // A 1 MB header field, then a data line of 64 MB whose last field is read.
  std::string text(1 << 20, 'h');
  text += ",h2\n";
  text.append(64u << 20, 'x');
  text += ",42\n";
  const std::string big = file("big.csv", text);
  text.clear();
  text.shrink_to_fit();
  RecordingWriter out;
  const base::Error err = tally::run(std::vector<std::string>{big}, "sum", 2, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.writes, std::vector<std::string>{"42\n"});
}

TEST_F(Run, SinkFailureIsReturned) {
  const std::string good = file("good.csv", "h\n1\n");
  FailingWriter out;
  const base::Error err = tally::run(std::vector<std::string>{good}, "sum", 1, out);
  EXPECT_EQ(err, base::Error(ErrSinkFull));
  EXPECT_EQ(out.writes, 1);
}

}  // namespace
