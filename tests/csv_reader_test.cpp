// Tests of the CSV record reader.
#include "base/csv_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/csv/dialects.hpp"
#include "base/csv/index.hpp"
#include "base/csv/scan.hpp"
#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/quote.hpp"
#include "testkit/run/alloc.hpp"

namespace base::csv {
namespace {

using namespace std::string_literals;

// How a test stream ends once its text is handed out: kEOF, a failure with
// ErrTimeout in a call of its own (kFail) or with the last bytes
// (kFailWithLast), then ErrEOF; or empty reads for ever (kStall).
using Tail = iotest::Plan::Tail;

// A stream over `text` in pieces of `piece` bytes (as much as asked when
// 0), each after `stalls` calls that bring nothing, ending as `tail` says.
iotest::TestStream test_stream(std::string_view text, Tail tail, std::size_t piece, int stalls) {
  iotest::Plan plan;
  if (piece != 0) plan.pieces = {piece};
  if (stalls != 0) plan.stalls = {stalls};
  plan.tail = tail;
  return iotest::TestStream(text, std::move(plan));
}

// One read: the record it gives (none when empty) and its error message
// (none when empty).
struct Read {
  std::vector<std::string> fields;
  std::string err;
};

const Read kEOF{{}, "EOF"};
const Read kTimeout{{}, "timeout"};

struct Case {
  std::string name;
  std::string text;
  Tail tail;
  std::vector<Read> reads;
  Dialect dialect = Dialect();  // every case reads the one dialect so far
};

const std::string kLong5000 = std::string(5000, 'x');
const std::string kLongMB = std::string(1100000, 'y');

const std::vector<Case>& cases() {
  static const std::vector<Case> kTable = {
      // Lines and records.
      {"Empty", "", Tail::kEOF, {kEOF}},
      {"HeaderOnly", "a,b,c", Tail::kEOF, {{{"a", "b", "c"}, ""}, kEOF}},
      {"TwoLines", "a,b\nc,d\n", Tail::kEOF, {{{"a", "b"}, ""}, {{"c", "d"}, ""}, kEOF}},
      {"LastLineWithoutLF", "a,b\nc,d", Tail::kEOF, {{{"a", "b"}, ""}, {{"c", "d"}, ""}, kEOF}},
      {"CRLF", "a,b\r\nc,d\r\n", Tail::kEOF, {{{"a", "b"}, ""}, {{"c", "d"}, ""}, kEOF}},
      {"LoneCRIsData", "a\rb,c\r\r\n", Tail::kEOF, {{{"a\rb", "c\r"}, ""}, kEOF}},
      {"CRAtVeryEndDropped", "a,b\r", Tail::kEOF, {{{"a", "b"}, ""}, kEOF}},
      {"OnlyOneCRAtEndDropped", "a,b\r\r", Tail::kEOF, {{{"a", "b\r"}, ""}, kEOF}},
      {"CRAloneOnLastLine", "a\n\r", Tail::kEOF, {{{"a"}, ""}, kEOF}},
      {"BlankLinesSkippedButCounted",
       "\n\r\na\n\n\nb\"\n",
       Tail::kEOF,
       {{{"a"}, ""}, {{}, "parse error on line 6, column 2: bare \" in non-quoted-field"}, kEOF}},
      {"OnlyBlankLines", "\n\r\n\n", Tail::kEOF, {kEOF}},
      {"LinesOfSpacesAndTabs", "a\n  \n\t\n", Tail::kEOF, {{{"a"}, ""}, {{"  "}, ""}, {{"\t"}, ""}, kEOF}},
      {"CommaAlone", ",\n", Tail::kEOF, {{{"", ""}, ""}, kEOF}},
      {"TrailingComma", "a,b,\nc,d,", Tail::kEOF, {{{"a", "b", ""}, ""}, {{"c", "d", ""}, ""}, kEOF}},
      {"NothingTrimmed", " a ,\tb\t\n", Tail::kEOF, {{{" a ", "\tb\t"}, ""}, kEOF}},
      {"NULBytes", "a\0b,\0\n"s, Tail::kEOF, {{{"a\0b"s, "\0"s}, ""}, kEOF}},
      {"InvalidUTF8", "\xff\xfe,\xc3\n", Tail::kEOF, {{{"\xff\xfe", "\xc3"}, ""}, kEOF}},
      {"BOMIsDataOfFirstField",
       "\xEF\xBB\xBF"
       "a,b\n",
       Tail::kEOF,
       {{{"\xEF\xBB\xBF"
          "a",
          "b"},
         ""},
        kEOF}},

      // Quoted fields.
      {"Quoted", "\"a,b\",\"c\"\"d\",\"\"\n", Tail::kEOF, {{{"a,b", "c\"d", ""}, ""}, kEOF}},
      {"QuotedEmptyIsARecord", "\"\"\n", Tail::kEOF, {{{""}, ""}, kEOF}},
      {"QuotedSpansLines", "\"a\nb\",c\nd,e\n", Tail::kEOF, {{{"a\nb", "c"}, ""}, {{"d", "e"}, ""}, kEOF}},
      {"QuotedHoldsEmptyLines", "\"\n\n\",x\n", Tail::kEOF, {{{"\n\n", "x"}, ""}, kEOF}},
      {"QuotedCRLFReadsAsLF", "\"a\r\nb\"\r\n\"c\"\r\n", Tail::kEOF, {{{"a\nb"}, ""}, {{"c"}, ""}, kEOF}},
      {"QuotedOneCRRemoved", "\"a\r\r\nb\rc\"\n", Tail::kEOF, {{{"a\r\nb\rc"}, ""}, kEOF}},
      {"QuotedAtEndOfInput", "\"a\",\"b\"", Tail::kEOF, {{{"a", "b"}, ""}, kEOF}},
      {"QuotedThenCRAtEnd", "\"a\"\r", Tail::kEOF, {{{"a"}, ""}, kEOF}},
      {"QuotedThenTrailingComma", "\"a\",\n", Tail::kEOF, {{{"a", ""}, ""}, kEOF}},
      {"QuoteInsideLaterField", "a,\"b\"\"\"\n", Tail::kEOF, {{{"a", "b\""}, ""}, kEOF}},

      // Syntax errors.
      {"FieldCount",
       "a,b\nc\n",
       Tail::kEOF,
       {{{"a", "b"}, ""}, {{"c"}, "record on line 2: wrong number of fields"}, kEOF}},
      {"BareQuote",
       "a,b\nc,d\"e\n",
       Tail::kEOF,
       {{{"a", "b"}, ""}, {{}, "parse error on line 2, column 4: bare \" in non-quoted-field"}, kEOF}},
      {"BadCharAfterQuoteOnLaterLine",
       "a,b\nc,\"d\ne\"x\n",
       Tail::kEOF,
       {{{"a", "b"}, ""},
        {{}, "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
        kEOF}},
      {"ReadingGoesOnAfterError",
       "a,b\nc,d\"e,f\ng,h\n",
       Tail::kEOF,
       {{{"a", "b"}, ""},
        {{}, "parse error on line 2, column 4: bare \" in non-quoted-field"},
        {{"g", "h"}, ""},
        kEOF}},
      {"SpaceBeforeQuote",
       " \"a\"\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 2: bare \" in non-quoted-field"}, kEOF}},
      {"QuoteAtEndOfUnquoted",
       "ab\"\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 3: bare \" in non-quoted-field"}, kEOF}},
      {"BOMBeforeQuotedField",
       "\xEF\xBB\xBF\"a\",b\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 4: bare \" in non-quoted-field"}, kEOF}},
      {"SpaceAfterClosingQuote",
       "x,y\n\"a\" ,b\n",
       Tail::kEOF,
       {{{"x", "y"}, ""}, {{}, "parse error on line 2, column 3: extraneous or missing \" in quoted-field"}, kEOF}},
      {"CRDataAfterClosingQuote",
       "\"a\"\rb\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"}, kEOF}},
      {"BareQuoteAfterQuotedSpan",
       "\"a\nb\",c\"\n",
       Tail::kEOF,
       {{{}, "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"}, kEOF}},
      {"EndInsideQuotes",
       "\"abc",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"}, kEOF}},
      {"EndInsideQuotesAfterLF",
       "\"abc\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 6: extraneous or missing \" in quoted-field"}, kEOF}},
      {"EndInsideQuotesAfterCRLF",
       "\"abc\r\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 6: extraneous or missing \" in quoted-field"}, kEOF}},
      {"EndInsideQuotesAfterCR",
       "\"abc\r",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"}, kEOF}},
      {"EndInsideQuotesOnLaterLine",
       "x\n\"a\nbc",
       Tail::kEOF,
       {{{"x"}, ""},
        {{}, "record on line 2; parse error on line 3, column 3: extraneous or missing \" in quoted-field"},
        kEOF}},
      {"EndInsideQuotesAfterEmptyLine",
       "x\n\"a\n\n",
       Tail::kEOF,
       {{{"x"}, ""},
        {{}, "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
        kEOF}},
      {"EndInsideQuotesLastLineOnlyCR",
       "x\n\"a\n\r",
       Tail::kEOF,
       {{{"x"}, ""}, {{}, "parse error on line 2, column 4: extraneous or missing \" in quoted-field"}, kEOF}},
      {"RaggedRecords",
       "a,b\nc\nd,e,f\ng,h\n",
       Tail::kEOF,
       {{{"a", "b"}, ""},
        {{"c"}, "record on line 2: wrong number of fields"},
        {{"d", "e", "f"}, "record on line 3: wrong number of fields"},
        {{"g", "h"}, ""},
        kEOF}},
      {"FieldCountNamesFirstLineOfRecord",
       "a,b\n\n\"c\nd\"\n",
       Tail::kEOF,
       {{{"a", "b"}, ""}, {{"c\nd"}, "record on line 3: wrong number of fields"}, kEOF}},
      {"FirstRecordFixesCountAfterError",
       "a\"\nb,c\nd\n",
       Tail::kEOF,
       {{{}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
        {{"b", "c"}, ""},
        {{"d"}, "record on line 3: wrong number of fields"},
        kEOF}},

      // Long lines.
      {"LineLongerThanBuffer",
       "h,n\n" + kLong5000 + ",1\nz,2\n",
       Tail::kEOF,
       {{{"h", "n"}, ""}, {{kLong5000, "1"}, ""}, {{"z", "2"}, ""}, kEOF}},
      {"QuotedLineLongerThanBuffer", "\"" + kLong5000 + "\"\"\"\r\n", Tail::kEOF, {{{kLong5000 + "\""}, ""}, kEOF}},
      {"LineLongerThanOneMB",
       "h,n\n" + kLongMB + "," + kLongMB + "\nz,2",
       Tail::kEOF,
       {{{"h", "n"}, ""}, {{kLongMB, kLongMB}, ""}, {{"z", "2"}, ""}, kEOF}},
      {"QuotedFieldLongerThanOneMB",
       "\"" + kLongMB + "\n" + kLongMB + "\",2\n",
       Tail::kEOF,
       {{{kLongMB + "\n" + kLongMB, "2"}, ""}, kEOF}},
      {"BareQuoteFarIntoLine",
       "h\n" + kLong5000 + "\"\n",
       Tail::kEOF,
       {{{"h"}, ""}, {{}, "parse error on line 2, column 5001: bare \" in non-quoted-field"}, kEOF}},
      {"EndInsideLongQuotedField",
       "\"a\n" + kLong5000,
       Tail::kEOF,
       {{{}, "record on line 1; parse error on line 2, column 5001: extraneous or missing \" in quoted-field"}, kEOF}},

      // The stream's failures.
      {"FailRead", "\0"s, Tail::kFail, {{{"\0"s}, "timeout"}, kEOF}},
      {"FailureMidLine", "a,b\nc,d", Tail::kFail, {{{"a", "b"}, ""}, {{"c", "d"}, "timeout"}, kEOF}},
      {"FailureWithLastBytes", "a,b\nc,d", Tail::kFailWithLast, {{{"a", "b"}, ""}, {{"c", "d"}, "timeout"}, kEOF}},
      {"FailureAtLineStart", "a,b\n", Tail::kFail, {{{"a", "b"}, ""}, kTimeout, kEOF}},
      {"FailureOnly", "", Tail::kFail, {kTimeout, kEOF}},
      {"FailureAfterComma", "a,b\nc,", Tail::kFail, {{{"a", "b"}, ""}, {{"c", ""}, "timeout"}, kEOF}},
      {"FailureKeepsCR", "a\r", Tail::kFail, {{{"a\r"}, "timeout"}, kEOF}},
      {"FailureInsideQuotesBeatsFieldCount",
       "a,b\n\"c\nd",
       Tail::kFail,
       {{{"a", "b"}, ""}, {{"c\nd"}, "timeout"}, kEOF}},
      {"FailureAfterClosingQuote", "\"a\"", Tail::kFailWithLast, {{{"a"}, "timeout"}, kEOF}},
      {"SyntaxErrorThenFailure",
       "a\"b",
       Tail::kFailWithLast,
       {{{}, "parse error on line 1, column 2: bare \" in non-quoted-field"}, kTimeout, kEOF}},
      {"NoProgress", "", Tail::kStall, {{{}, "multiple Read calls return no data or error"}}},
      {"NoProgressAfterRecord",
       "a,b\n",
       Tail::kStall,
       {{{"a", "b"}, ""}, {{}, "multiple Read calls return no data or error"}}},
      {"NoProgressMidLine",
       "a,b\nc,d",
       Tail::kStall,
       {{{"a", "b"}, ""}, {{"c", "d"}, "multiple Read calls return no data or error"}}},
  };
  return kTable;
}

// The error kind a message stands for, and whether it must be that very
// value (a stream's error) rather than a node wrapping it.
struct Expected {
  const Kind* kind;
  bool identical;
};

Expected expected_kind(std::string_view message) {
  for (const Kind* k : {&io::ErrEOF, &iotest::ErrTimeout, &io::ErrNoProgress}) {
    if (message == k->message()) return {k, true};
  }
  for (const Kind* k : {&ErrFieldCount, &ErrBareQuote, &ErrQuote}) {
    if (message.ends_with(k->message())) return {k, false};
  }
  return {nullptr, false};
}

std::string show(std::span<const std::string_view> fields) {
  std::string s = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) s += " ";
    s += base::quote(fields[i]);
  }
  return s + "]";
}

std::string show(const std::vector<std::string>& fields) {
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  return show(views);
}

// With `used`, the reads go through that reader, pointed at the stream by
// reset, instead of a new one.
void check_reads(const Case& c, std::size_t piece, int stalls, bool indexed, RecordReader* used = nullptr) {
  SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) + ", stalls " + std::to_string(stalls) +
               (indexed ? "" : ", general path only") + (used ? ", reader reset" : ""));
  iotest::TestStream stream = test_stream(c.text, c.tail, piece, stalls);
  std::optional<RecordReader> fresh;
  RecordReader& reader = used ? *used : fresh.emplace(stream, c.dialect);
  if (used) reader.reset(stream);
  EXPECT_TRUE(reader.dialect() == c.dialect);
  reader.set_indexed_path(indexed);
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const Read& want = c.reads[i];
    const Error err = reader.read();
    const auto got = reader.record();
    EXPECT_EQ(err.to_string(), want.err) << "read " << i;
    EXPECT_EQ(show(got), show(want.fields)) << "read " << i;
    if (!want.err.empty()) {
      const Expected exp = expected_kind(want.err);
      ASSERT_NE(exp.kind, nullptr) << want.err;
      EXPECT_TRUE(is(err, *exp.kind)) << "read " << i;
      if (exp.identical) {
        EXPECT_TRUE(err == *exp.kind) << "read " << i << ": not passed on unwrapped";
      } else {
        EXPECT_NE(base::as<ParseError>(err), nullptr) << "read " << i;
      }
    }
  }
  if (c.tail == Tail::kStall) {
    // Each ErrNoProgress comes after exactly the limit of empty calls.
    EXPECT_EQ(stream.tail_stalls(), static_cast<std::size_t>(RecordReader::kMaxEmptyReads));
  } else {
    EXPECT_TRUE(reader.read() == io::ErrEOF) << "after the end";
    EXPECT_EQ(stream.reads_after_eof(), 0u) << "the stream was read after it reported EOF";
  }
}

TEST(CSVReader, Table) {
  for (const bool indexed : {true, false}) {
    for (const Case& c : cases()) check_reads(c, 0, 0, indexed);
  }
}

// The same bytes in other pieces give the same records and errors.
TEST(CSVReader, TableInPieces) {
  for (const bool indexed : {true, false}) {
    for (const std::size_t piece : {1, 2, 3, 7, 4095, 4096, 4097}) {
      for (const Case& c : cases()) check_reads(c, piece, 0, indexed);
    }
  }
}

// Fewer than the limit of empty calls in a row is no failure.
TEST(CSVReader, TableWithStalls) {
  for (const Case& c : cases()) check_reads(c, 7, RecordReader::kMaxEmptyReads - 1, true);
}

// Everything the reads of a text give: per read the record, its first
// line and the error.
// Reads the padding a caller may read from a field's first byte. Under the
// address sanitizer a read outside the reader's memory stops the test.
void touch_padding(std::string_view field) {
  if (field.empty()) return;
  char copy[RecordReader::kFieldPadding];
  std::memcpy(copy, field.data(), sizeof copy);
  volatile char sink = copy[sizeof copy - 1];
  (void)sink;
}

std::string transcript(std::string_view text, bool indexed, std::size_t piece, const Dialect& dialect) {
  iotest::TestStream stream = test_stream(text, Tail::kEOF, piece, 0);
  RecordReader reader(stream, dialect);
  reader.set_indexed_path(indexed);
  std::string out;
  for (;;) {
    const Error err = reader.read();
    const auto record = reader.record();
    for (const std::string_view field : record) touch_padding(field);
    out += show(record);
    if (!record.empty()) append_format(out, " @%d", reader.record_line());
    append_format(out, " %v\n", err);
    if (err == io::ErrEOF) return out;
  }
}

// Every text of up to 6 bytes over the bytes that matter (those of every
// dialect's rules among them), in every dialect: the indexed path agrees
// with the general one.
TEST(CSVReader, PathsAgreeOnAllShortTexts) {
  const std::string bytes = alphabet_with("a ");
  const std::size_t count = bytes.size();
  std::string text;
  for (const DialectCase& d : kDialects) {
    SCOPED_TRACE(d.name);
    std::size_t checked = 0;
    std::size_t texts = 0;
    for (std::size_t length = 0, of_length = 1; length <= 6; ++length, of_length *= count) {
      texts += of_length;
      std::vector<std::size_t> digits(length, 0);
      for (;;) {
        text.assign(length, ' ');
        for (std::size_t i = 0; i < length; ++i) text[i] = bytes[digits[i]];
        ASSERT_EQ(transcript(text, true, 0, d.dialect), transcript(text, false, 0, d.dialect)) << quote(text);
        ++checked;
        std::size_t i = 0;
        while (i < length && ++digits[i] == count) digits[i++] = 0;
        if (i == length) break;
      }
    }
    EXPECT_EQ(checked, texts);
  }
}

// In every dialect, the indexed path reads `text` in each size of pieces
// as the general path reads it whole.
void expect_paths_agree(std::string_view text, std::initializer_list<std::size_t> pieces) {
  for (const DialectCase& d : kDialects) {
    SCOPED_TRACE(d.name);
    const std::string expected = transcript(text, false, 0, d.dialect);
    for (const std::size_t piece : pieces) {
      ASSERT_EQ(transcript(text, true, piece, d.dialect), expected) << "pieces of " << piece;
    }
  }
}

// Long random texts, mostly well-formed CSV with quoted fields, doubled
// quotes, line feeds inside quotes, CR LF ends, blank lines and now and then
// a stray byte, read whole and in pieces: the indexed path agrees with the
// general one.
TEST(CSVReader, PathsAgreeOnRandomTexts) {
  std::mt19937 rng(12345);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto word = [&](std::string& s) {
    static constexpr char kLetters[] = "ab ,\r";
    for (int k = pick(12); k > 0; --k) s += kLetters[pick(3)];
  };
  // Stray bytes: those of every rule, every dialect's among them.
  const std::string strays = alphabet_with("x");
  const int stray_count = static_cast<int>(strays.size());
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int fields = 1 + pick(6);
    const auto size = static_cast<std::size_t>(1000) + static_cast<std::size_t>(pick(12000));
    while (text.size() < size) {
      const int count = pick(40) == 0 ? 1 + pick(6) : fields;
      for (int f = 0; f < count; ++f) {
        if (f > 0) text += ',';
        if (pick(3) == 0) {
          text += '"';
          for (int k = pick(4); k >= 0; --k) {
            word(text);
            switch (pick(8)) {
              case 0: text += "\"\""; break;
              case 1: text += ','; break;
              case 2: text += '\n'; break;
              case 3: text += "\r\n"; break;
              default: break;
            }
          }
          text += '"';
        } else {
          word(text);
        }
        if (pick(400) == 0) text += strays[static_cast<std::size_t>(pick(stray_count))];
      }
      text += pick(3) == 0 ? "\r\n" : "\n";
      if (pick(30) == 0) text += pick(2) == 0 ? "\n" : "\r\n";
    }
    if (pick(2) == 0) text.pop_back();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_paths_agree(text, {0, 1, 61, 4097});
    if (HasFatalFailure()) return;
  }
}

// Reads `text` with read_fields (field `index`, up to `batch` records a
// call) beside a reader that uses read on the general path: every record,
// field, count, error and record line agrees.
void expect_read_fields_agrees(std::string_view text, std::size_t index, std::size_t batch, std::size_t piece,
                               const Dialect& dialect) {
  SCOPED_TRACE("field " + std::to_string(index) + ", batches of " + std::to_string(batch) + ", pieces of " +
               std::to_string(piece));
  iotest::TestStream fields_stream = test_stream(text, Tail::kEOF, piece, 0);
  iotest::TestStream records_stream = test_stream(text, Tail::kEOF, piece, 0);
  RecordReader fields_reader(fields_stream, dialect);
  RecordReader records_reader(records_stream, dialect);
  records_reader.set_indexed_path(false);
  std::vector<std::string_view> out(batch);
  for (std::size_t calls = 0; calls <= text.size() + 1; ++calls) {
    std::size_t taken = 99;
    std::size_t count = 99;
    const Error err = fields_reader.read_fields(index, out, taken, count);
    ASSERT_LE(taken, batch);
    ASSERT_TRUE(taken <= 1 || !err) << "an error came with several records";
    // The records taken, then the error without a record, as read gives them.
    const std::size_t reads = std::max<std::size_t>(taken, 1);
    for (std::size_t i = 0; i < reads; ++i) {
      const Error want = records_reader.read();
      const auto record = records_reader.record();
      const Error got = i + 1 == reads ? err : Error();
      ASSERT_EQ(got.to_string(), want.to_string()) << "record " << i << " of call " << calls;
      if (i < taken) {
        touch_padding(out[i]);
        ASSERT_EQ(count, record.size()) << "record " << i << " of call " << calls;
        ASSERT_EQ(quote(out[i]), quote(index < record.size() ? record[index] : "")) << "call " << calls;
      } else {
        ASSERT_TRUE(record.empty()) << "call " << calls << " took no record, read gave one";
      }
    }
    if (taken != 0) {
      ASSERT_EQ(fields_reader.record_line(), records_reader.record_line()) << "call " << calls;
    }
    if (err == io::ErrEOF) return;
  }
  FAIL() << "more calls than the text has bytes";
}

// Every text of up to 6 bytes over the bytes that matter, in every
// dialect, every column and one past the last.
// expect_read_fields_agrees for every column of records of `fields` fields
// and one past the last, in every dialect, in each size of pieces, one
// record and many a call.
void expect_every_column_agrees(std::string_view text, std::size_t fields, std::initializer_list<std::size_t> pieces) {
  for (const DialectCase& d : kDialects) {
    SCOPED_TRACE(d.name);
    for (const std::size_t piece : pieces) {
      for (std::size_t index = 0; index <= fields; ++index) {
        for (const std::size_t batch : {1, 64}) {
          expect_read_fields_agrees(text, index, batch, piece, d.dialect);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(CSVReader, ReadFieldsAgreesWithReadOnAllShortTexts) {
  const std::string bytes = alphabet_with("a");
  const std::size_t count = bytes.size();
  std::string text;
  for (const DialectCase& d : kDialects) {
    SCOPED_TRACE(d.name);
    for (std::size_t length = 0; length <= 6; ++length) {
      std::vector<std::size_t> digits(length, 0);
      for (;;) {
        // After a header, so that the number of fields is fixed.
        text = "h,h\n";
        for (std::size_t i = 0; i < length; ++i) text += bytes[digits[i]];
        for (const std::size_t index : {0, 1, 2}) {
          expect_read_fields_agrees(text, index, 3, 0, d.dialect);
          if (HasFatalFailure()) return;
        }
        std::size_t i = 0;
        while (i < length && ++digits[i] == count) digits[i++] = 0;
        if (i == length) break;
      }
    }
  }
}

// Mostly records of the fixed size with short unquoted fields, as a numeric
// column has them, among the odd blank line, CR LF end, quoted field, long
// line, short or long record and stray quote; read whole and in pieces.
// Lines of every length around the width of an index window (57 to 64
// marks from a line's start, by its alignment), at every alignment.
TEST(CSVReader, ReadFieldsAgreesWithReadAroundTheWindow) {
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t length = 50; length <= 70; ++length) {
      std::string text = std::string(shift, 'h') + ",h\n";
      for (int i = 0; i < 12; ++i) {
        const std::size_t comma = (static_cast<std::size_t>(i) * 7) % (length - 1);
        std::string line(length, 'x');
        line[comma] = ',';
        if (i % 3 == 0) line[length - 1] = '\r';
        text += line + "\n";
      }
      for (const DialectCase& d : kDialects) {
        for (const std::size_t index : {0, 1, 2}) expect_read_fields_agrees(text, index, 128, 0, d.dialect);
      }
    }
  }
}

TEST(CSVReader, ReadFieldsAgreesWithReadOnRandomTexts) {
  std::mt19937 rng(4321);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string rule_bytes = alphabet_with("");
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int fields = 1 + pick(4);
    const auto size = static_cast<std::size_t>(500) + static_cast<std::size_t>(pick(20000));
    while (text.size() < size) {
      const int count = pick(200) == 0 ? 1 + pick(5) : fields;
      for (int f = 0; f < count; ++f) {
        if (f > 0) text += ',';
        switch (pick(100)) {
          case 0: text += "\"q,\"\"\n\""; break;
          case 1: text += std::string(static_cast<std::size_t>(pick(120)), 'x'); break;
          case 2: text += '"'; break;
          case 3: text += '\r'; break;
          case 4: text += rule_bytes[static_cast<std::size_t>(pick(static_cast<int>(rule_bytes.size())))]; break;
          default: append_format(text, "%d", static_cast<std::int64_t>(pick(100000))); break;
        }
      }
      text += pick(20) == 0 ? "\r\n" : "\n";
      if (pick(100) == 0) text += "\n";
    }
    if (pick(2) == 0) text.pop_back();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_every_column_agrees(text, static_cast<std::size_t>(fields), {0, 7, 4097});
    if (HasFatalFailure()) return;
  }
}

// Records with many quoted fields (doubled quotes, commas and line ends
// inside them, empty ones, CR LF after the closing quote), lines longer
// than a window, and now and then a syntax error.
TEST(CSVReader, ReadFieldsAgreesWithReadOnQuotedTexts) {
  std::mt19937 rng(8765);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string rule_bytes = alphabet_with("");
  static const char* const kQuoted[] = {"\"\"",           "\"a\"",        "\"x,y\"",  "\"say \"\"hi\"\"\"",
                                        "\"two\nlines\"", "\"cr\r\nlf\"", "\"\"\"\"", "\"\r\""};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int fields = 1 + pick(6);
    const auto size = static_cast<std::size_t>(500) + static_cast<std::size_t>(pick(20000));
    while (text.size() < size) {
      const int count = pick(300) == 0 ? 1 + pick(7) : fields;
      for (int f = 0; f < count; ++f) {
        if (f > 0) text += ',';
        const int r = pick(100);
        if (r < 40) {
          text += kQuoted[pick(8)];
        } else if (r < 45) {
          text += std::string(static_cast<std::size_t>(pick(200)), 'w');
        } else if (r == 45 && pick(10) == 0) {
          text += "\"bad\"x";
        } else if (r == 46 && pick(4) == 0) {
          text += rule_bytes[static_cast<std::size_t>(pick(static_cast<int>(rule_bytes.size())))];
        } else {
          append_format(text, "%d", static_cast<std::int64_t>(pick(1000)));
        }
      }
      text += pick(3) == 0 ? "\r\n" : "\n";
      if (pick(200) == 0) text += "\r\n";
    }
    if (pick(2) == 0) text.pop_back();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_every_column_agrees(text, static_cast<std::size_t>(fields), {0, 13, 4097});
    if (HasFatalFailure()) return;
  }
}

// The two forms of the first indexing step give the same marks, bit for
// bit, on random buffers and ranges of words, and the same answer to
// whether there is a quote.
TEST(CSVReader, WideMarksAgreeWithNarrowOnes) {
  if (!detail::have_wide_marks()) GTEST_SKIP() << "the processor has no wider vectors";
  constexpr std::size_t kWords = RecordReader::kBufferSize / 64;
  std::mt19937 rng(99);
  std::string bytes(RecordReader::kBufferSize, ' ');
  for (int round = 0; round < 2000; ++round) {
    const int quotes_in = round % 3;  // some buffers without a quote
    for (char& c : bytes) {
      const unsigned r = rng() % 16;
      c = r < 2 ? ',' : r < 3 ? '\n' : r == 3 && quotes_in != 0 ? '"' : r == 4 ? '\r' : static_cast<char>(rng());
      if (quotes_in == 0 && c == '"') c = 'q';
    }
    const std::size_t first = rng() % kWords;
    const std::size_t end = first + rng() % (kWords - first + 1);
    std::uint64_t narrow[3][kWords] = {};
    std::uint64_t wide[3][kWords] = {};
    const unsigned narrow_quote = detail::mark_words(bytes.data(), first, end, narrow[0], narrow[1], narrow[2]);
    const unsigned wide_quote = detail::mark_words_wide(bytes.data(), first, end, wide[0], wide[1], wide[2]);
    ASSERT_EQ(narrow_quote != 0, wide_quote != 0) << "round " << round;
    for (int list = 0; list < 3; ++list) {
      for (std::size_t w = 0; w < kWords; ++w) ASSERT_EQ(narrow[list][w], wide[list][w]) << "round " << round;
    }
  }
}

// Random text for the index: bytes drawn from `alphabet` (any byte when it
// is empty), or, when `faults` is not 0, records of plain and quoted fields
// (with commas, line feeds, doubled quotes and CR LF inside) with a fault in
// one field of about `faults`.
std::string index_text(std::mt19937& rng, std::string_view alphabet, unsigned faults, std::size_t size) {
  std::string s;
  if (faults == 0) {
    for (std::size_t i = 0; i < size; ++i) {
      s += alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    return s;
  }
  static const char* const kFields[] = {"abc",      "",           "\"\"",         "\"a,b\"", "\"x\"\"y\"",
                                        "\"\"\"\"", "\"l1\nl2\"", "\"cr\r\nlf\"", "12.5",    "\"\r\""};
  static const char* const kFaults[] = {"a\"b", "\"q\"x", "\"q\"\r", "\"q\" ", "x\"\""};
  while (s.size() < size) {
    s += rng() % faults == 0 ? kFaults[rng() % std::size(kFaults)] : kFields[rng() % std::size(kFields)];
    const unsigned after = rng() % 8;
    s += after < 5 ? "," : after < 7 ? "\r\n" : "\n";
  }
  s.resize(size);
  return s;
}

// The forms of the index this processor has, other than the reference.
std::vector<detail::IndexForm> fast_index_forms() {
  std::vector<detail::IndexForm> forms;
  for (const detail::IndexForm form : detail::kIndexForms) {
    if (form != detail::IndexForm::kReference && detail::have_index_form(form)) forms.push_back(form);
  }
  return forms;
}

// Builds buf[from, end) by the reference and by `forms`, and compares all
// that the index promises.
void expect_index_forms_agree(const std::string& buf, std::size_t from, std::size_t end,
                              const std::vector<detail::IndexForm>& forms, detail::StructuralIndex& reference,
                              detail::StructuralIndex& other) {
  reference.build(detail::IndexForm::kReference, buf.data(), from, end);
  for (const detail::IndexForm form : forms) {
    SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form));
    other.build(form, buf.data(), from, end);
    ASSERT_EQ(other.end(), reference.end());
    ASSERT_EQ(other.invalid(), reference.invalid());
    ASSERT_EQ(other.has_quotes(), reference.has_quotes());
    ASSERT_EQ(other.has_inner_line_feeds(), reference.has_inner_line_feeds());
    for (std::size_t w = from / 64; w <= end / 64 + 2; ++w) {
      SCOPED_TRACE(testing::Message() << "word " << w);
      ASSERT_EQ(other.quotes()[w], reference.quotes()[w]);
      ASSERT_EQ(other.commas()[w], reference.commas()[w]);
      ASSERT_EQ(other.line_feeds()[w], reference.line_feeds()[w]);
      if (!reference.has_quotes()) continue;
      if (w <= end / 64) {
        ASSERT_EQ(other.inner_line_feeds()[w], reference.inner_line_feeds()[w]);
      }
    }
    // The specials are private; next_special walks them all.
    for (std::size_t p = from, q = from; p <= end; p = q + 1) {
      q = reference.next_special(p);
      ASSERT_EQ(other.next_special(p), q) << "from " << p;
    }
  }
}

TEST(CSVReader, IndexFormsAgreeWithReference) {
  struct Text {
    std::string_view alphabet;
    unsigned faults;
  };
  const Text texts[] = {
      {"", 0},                  // any byte
      {"\",\n\r", 0},           // nothing but marks, so quotes end words and follow each other
      {"\"\"\",\r\n\nab", 0},   // doubled quotes, CR LF
      {"abcdefgh,,\n\r\"", 0},  // mostly text
      {"abc ,\n\r", 0},         // no quote at all
      {"", 40},                 // records, now and then a fault
      {"", 2000},               // records, mostly valid up to the end
  };
  constexpr std::size_t kSize = detail::kIndexedBytes;
  // The edges that matter: empty spans, word ends, the buffer's end.
  const std::pair<std::size_t, std::size_t> bounds[] = {{0, 0},    {0, 1},       {0, 63},      {0, 64},     {0, 65},
                                                        {63, 64},  {63, 128},    {64, 64},     {65, 191},   {100, 4096},
                                                        {0, 4096}, {4095, 4096}, {4096, 4096}, {1000, 1000}};
  const std::vector<detail::IndexForm> forms = fast_index_forms();
  ASSERT_TRUE(detail::have_index_form(detail::best_index_form()));
  std::mt19937 rng(7);
  auto reference = std::make_unique<detail::StructuralIndex>();
  auto other = std::make_unique<detail::StructuralIndex>();
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    for (int round = 0; round < 400; ++round) {
      // The slack past the buffer holds bytes the index must ignore.
      std::string buf = index_text(rng, texts[t].alphabet, texts[t].faults, kSize) + index_text(rng, "\"\r\n,x", 0, 64);
      std::size_t from, end;
      if (round < static_cast<int>(std::size(bounds))) {
        std::tie(from, end) = bounds[round];
      } else {
        end = rng() % 3 == 0 ? 64 * (rng() % (kSize / 64 + 1)) : rng() % (kSize + 1);
        from = rng() % 3 == 0 ? end - std::min<std::size_t>(end, rng() % 70) : rng() % (end + 1);
      }
      // Bytes from end on are unknown: the index must not read them as text.
      std::copy_n(buf.data() + kSize, 64, buf.data() + end);
      SCOPED_TRACE(testing::Message() << "text " << t << " round " << round << " from " << from << " end " << end);
      expect_index_forms_agree(buf, from, end, forms, *reference, *other);
      if (HasFatalFailure()) return;
    }
  }
}

// Records of a fixed length, repeated, so that their quotes fall on every
// byte of a word and every word of a four-word block in turn; each `end`
// over more than two blocks after `from`, so that the last block ends at
// every byte.
TEST(CSVReader, IndexFormsAgreeOnEveryBlockEdge) {
  struct Case {
    std::string record;
    const char* what;
  };
  const Case cases[] = {
      {"\"" + std::string(300, 'x') + "\",", "a quoted field over blocks: the parity carried into them"},
      {"\"" + std::string(59, 'a') + "\"\r\n", "CR LF after a closing quote, at each word edge in turn"},
      {"\"" + std::string(30, 'b') + "\"\"" + std::string(30, 'c') + "\",", "doubled quotes across word edges"},
      {"\"l\nm\r\n" + std::string(55, 'd') + "\",e\n", "line feeds and CR LF inside quotes"},
      {std::string(62, ',') + "\"\"\r", "closing quotes before a carriage return without line feed"},
      {std::string(63, 'f') + "\"g\",", "opening quotes not at a field start, at each word edge"},
      {"\"" + std::string(61, 'h') + "\"i,", "text after a closing quote"},
  };
  const std::vector<detail::IndexForm> forms = fast_index_forms();
  auto reference = std::make_unique<detail::StructuralIndex>();
  auto other = std::make_unique<detail::StructuralIndex>();
  constexpr std::size_t kSize = detail::kIndexedBytes;
  for (const Case& c : cases) {
    std::string buf;
    while (buf.size() < kSize + 64) buf += c.record;
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{130},
                                   std::size_t{257}, kSize - 700}) {
      for (std::size_t end = from; end <= std::min(kSize, from + std::size_t{64} * 10); ++end) {
        SCOPED_TRACE(testing::Message() << c.what << ": from " << from << " end " << end);
        expect_index_forms_agree(buf, from, end, forms, *reference, *other);
        if (HasFatalFailure()) return;
      }
    }
    // And the whole buffer from many starts, so that each word of a block
    // meets each edge case somewhere.
    for (std::size_t from = 0; from < kSize; from += 37) {
      SCOPED_TRACE(testing::Message() << c.what << ": from " << from << " to the end");
      expect_index_forms_agree(buf, from, kSize, forms, *reference, *other);
      if (HasFatalFailure()) return;
    }
  }
}

// One break of the dialect among valid quoted fields, at every byte of two
// four-word blocks in turn: the first one decides invalid().
TEST(CSVReader, IndexFormsFindAFaultAtEveryBlockEdge) {
  const char* const faults[] = {
      "\"q\"x",     // text after a closing quote
      "a\"b",       // a quote inside an unquoted field
      "\"q\"\r,",   // a carriage return after a closing quote, not before a line feed
      "\"q\"\r",    // the same at the end, where the unknown follows
      "\"q\"\"\n",  // a doubled quote, then a line feed inside quotes: no fault
  };
  const std::vector<detail::IndexForm> forms = fast_index_forms();
  auto reference = std::make_unique<detail::StructuralIndex>();
  auto other = std::make_unique<detail::StructuralIndex>();
  constexpr std::size_t kSize = detail::kIndexedBytes;
  // Quotes in every word before the fault, or only at the start: then
  // blocks without quotes come before it.
  const char* const fillers[] = {"\"\",", ",a,"};
  for (const char* const filler : fillers) {
    for (const char* const fault : faults) {
      for (std::size_t at = 60; at < std::size_t{64} * 10; ++at) {
        std::string buf = "\"\",";
        while (buf.size() + 3 <= at) buf += filler;
        buf.resize(at, ',');
        buf += fault;
        while (buf.size() < kSize + 64) buf += filler;
        const std::size_t fault_end = at + std::strlen(fault);
        for (const std::size_t end : {kSize, fault_end, fault_end - 1}) {
          SCOPED_TRACE(testing::Message()
                       << "filler " << filler << " fault " << testing::PrintToString(std::string(fault)) << " at " << at
                       << " end " << end);
          expect_index_forms_agree(buf, 0, end, forms, *reference, *other);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(CSVReader, ParseErrorPositions) {
  struct Want {
    std::string text;
    const Kind* kind;
    std::int64_t start_line, line, column;
  };
  const std::vector<Want> table = {
      {"a,b\nc\n", &ErrFieldCount, 2, 2, 1},
      {"a,b\nc,d\"e\n", &ErrBareQuote, 2, 2, 4},
      {"a,b\nc,\"d\ne\"x\n", &ErrQuote, 2, 3, 2},
      {"a\n\"b\n\n", &ErrQuote, 2, 3, 2},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(w.text);
    io::StringReader stream(w.text);
    RecordReader reader(stream);
    Error err;
    while (!err) err = reader.read();
    // Found through a wrapping error too, as callers see it.
    const Error wrapped = errorf("cannot read data from file: %w", err);
    const auto* pe = base::as<ParseError>(wrapped);
    ASSERT_NE(pe, nullptr) << err.to_string();
    EXPECT_EQ(&pe->kind(), w.kind);
    EXPECT_EQ(pe->start_line(), w.start_line);
    EXPECT_EQ(pe->line(), w.line);
    EXPECT_EQ(pe->column(), w.column);
    EXPECT_TRUE(is(wrapped, *w.kind));
  }
}

TEST(CSVReader, RecordLine) {
  io::StringReader stream("\n\na\n\"b\nc\"\n\nd\n");
  RecordReader reader(stream);
  std::vector<std::int64_t> lines;
  while (!reader.read()) lines.push_back(reader.record_line());
  EXPECT_EQ(lines, (std::vector<std::int64_t>{3, 4, 7}));
}

// A reader pointed at a new stream reads it as a new reader would, whatever
// the last stream left behind: a fixed field count, a line to skip after a
// syntax error, a failure still to hand out, a record cut by the buffer's
// end, grown fields and storage, and a stream read to its end.
TEST(CSVReader, ResetReadsAsANewReader) {
  struct Left {
    const char* name;
    std::string text;
    Tail tail;
    int reads;
  };
  const Left lefts[] = {
      {"FieldCountFixed", "h1,h2,h3,h4,h5\n1,2,3,4,5\n6,7,8,9,10\n", Tail::kEOF, 2},
      {"LineToSkip", "a,b\nc,\"d\"x,e\nf,g\n", Tail::kEOF, 2},
      {"FailurePending", "a,b\n\"c,d", Tail::kFailWithLast, 1},
      {"CutRecord", "a,b\n" + std::string(4090, 'z') + ",\"q\"\"\n" + kLong5000 + "\n", Tail::kEOF, 1},
      {"GrownStorage", "\"" + kLong5000 + "\"\"\",b\n" + "c,d\n", Tail::kEOF, 1},
      {"AtTheEnd", "a\n\"b\nc\"\n", Tail::kEOF, 3},
  };
  for (const Left& left : lefts) {
    SCOPED_TRACE(left.name);
    for (const bool indexed : {true, false}) {
      for (const Case& c : cases()) {
        iotest::TestStream before = test_stream(left.text, left.tail, 0, 0);
        RecordReader reader(before, c.dialect);
        reader.set_indexed_path(indexed);
        for (int i = 0; i < left.reads; ++i) (void)reader.read();
        check_reads(c, 0, 0, indexed, &reader);
      }
    }
  }
}

// offset() is where the next record or line begins in the input: past the
// line feed of each record and of each skipped blank line.
TEST(CSVReader, OffsetIsWhatTheReadsConsumed) {
  const std::string text = "a,b\n\n\r\n\"c\nd\",e\r\n" + std::string(5000, 'f') + ",g\nh,i";
  for (const bool indexed : {true, false}) {
    io::StringReader stream(text);
    RecordReader reader(stream);
    reader.set_indexed_path(indexed);
    EXPECT_EQ(reader.offset(), 0);
    std::vector<std::int64_t> offsets;
    while (!reader.read()) offsets.push_back(reader.offset());
    const auto second = static_cast<std::int64_t>(text.find("\"c"));
    const auto third = static_cast<std::int64_t>(text.find('f'));
    const auto fourth = static_cast<std::int64_t>(text.find('h'));
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{4, third, fourth, static_cast<std::int64_t>(text.size())}))
        << (indexed ? "indexed" : "general path only") << ", the second record begins at " << second;
  }
}

// Lines of every length around the room in front of the buffer (where a
// record cut off by the buffer's end moves whole, or to the front) and
// around the buffer's size (where it goes to the general path), after
// headers of several lengths so that the cuts fall everywhere: both paths,
// whole and in pieces, and read_fields, agree.
TEST(CSVReader, PathsAgreeAroundTheRoomBeforeTheBuffer) {
  constexpr std::size_t kCarry = RecordReader::kCarrySize;
  constexpr std::size_t kBuffer = RecordReader::kBufferSize;
  for (const std::size_t length : {kCarry - 1, kCarry, kCarry + 1, kCarry + 2, kBuffer - 1, kBuffer, kBuffer + 1}) {
    for (const std::size_t header : {1, 700, 2047}) {
      std::string text = std::string(header, 'h') + ",h\n";
      for (int i = 0; i < 9; ++i) {
        std::string line(length, 'x');
        line[static_cast<std::size_t>(i) * 13] = ',';
        if (i % 3 == 1) line.replace(static_cast<std::size_t>(i) * 13 + 1, 5, "\"a\nb\"");
        if (i % 3 == 2) line[length - 1] = '\r';
        text += line + "\n";
      }
      SCOPED_TRACE("lines of " + std::to_string(length) + " after a header of " + std::to_string(header));
      for (const DialectCase& d : kDialects) {
        SCOPED_TRACE(d.name);
        const std::string expected = transcript(text, false, 0, d.dialect);
        for (const std::size_t piece : {0, 61, 4097}) {
          ASSERT_EQ(transcript(text, true, piece, d.dialect), expected) << "pieces of " << piece;
          for (const std::size_t index : {0, 1, 2}) expect_read_fields_agrees(text, index, 64, piece, d.dialect);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// A stream over a text that gives as much as asked and notes each call:
// the size asked for, where in the text it begins, and whether the memory
// it fills starts on a 64-byte boundary.
class ReadLog final : public io::Reader {
 public:
  struct Call {
    std::size_t size;
    std::size_t at;
    bool aligned;
  };

  explicit ReadLog(std::string_view text) : text_(text) {}

  io::ReadResult read(std::span<char> buf) override {
    calls.push_back({buf.size(), pos_, reinterpret_cast<std::uintptr_t>(buf.data()) % 64 == 0});
    if (pos_ == text_.size()) return {0, io::ErrEOF};
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

  std::vector<Call> calls;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Records that fit in the room before the buffer: every call to the stream
// asks for a whole buffer, at a multiple of its size in the stream, into
// memory on a 64-byte boundary, through read and read_fields alike.
// Longer records cost shorter calls, never longer ones.
TEST(CSVReader, ReadsWholeAlignedBuffers) {
  struct Lines {
    std::size_t length;
    bool whole;  // every call asks for a whole buffer
  };
  for (const Lines lines :
       {Lines{12, true}, Lines{270, true}, Lines{RecordReader::kCarrySize - 1, true}, Lines{3000, false}}) {
    std::string text = "h,h\n";
    for (int i = 0; text.size() < 50000; ++i) {
      // Every other one with a quoted field that spans two lines.
      std::string line = i % 2 == 0 ? "7,\"a\r\n" + std::string(lines.length - 7, 'b') + "\""
                                    : "7," + std::string(lines.length - 2, '7');
      text += line + "\n";
    }
    for (const bool fields : {false, true}) {
      SCOPED_TRACE("lines of " + std::to_string(lines.length) + (fields ? ", read_fields" : ", read"));
      ReadLog stream(text);
      RecordReader reader(stream);
      std::size_t records = 0;
      for (;;) {
        std::string_view out[64];
        std::size_t taken = 0;
        std::size_t count = 0;
        const Error err = fields ? reader.read_fields(1, out, taken, count) : reader.read();
        if (err == io::ErrEOF) break;
        ASSERT_FALSE(err) << err.to_string();
        records += fields ? taken : 1;
      }
      EXPECT_EQ(records, 1 + (text.size() - 4) / (lines.length + 1));
      ASSERT_FALSE(stream.calls.empty());
      bool all_whole = true;
      for (const ReadLog::Call& call : stream.calls) {
        EXPECT_LE(call.size, RecordReader::kBufferSize) << "at " << call.at;
        // The call that finds the end follows a short one.
        if (call.at == text.size()) continue;
        all_whole = all_whole && call.size == RecordReader::kBufferSize && call.at % RecordReader::kBufferSize == 0 &&
                    call.aligned;
      }
      EXPECT_EQ(all_whole, lines.whole);
    }
  }
}

// The stream of the column-extraction test "FailRead", built from the
// library's own streams.
TEST(CSVReader, TimeoutOnSecondRead) {
  io::StringReader zero(std::string(1, '\0'));
  iotest::TimeoutReader stream(zero);
  RecordReader reader(stream);
  const Error err = reader.read();
  EXPECT_TRUE(err == iotest::ErrTimeout) << err.to_string();
  EXPECT_EQ(show(reader.record()), show(std::vector<std::string>{"\0"s}));
}

// A text of `n` records of several shapes, lines straddling buffer refills
// among them.
std::string many_records(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: append_format(text, "%d,plain,%d\n", i, i * 7); break;
      case 1: append_format(text, "%d,\"quoted, with \"\"quotes\"\"\",x\r\n", i); break;
      case 2: append_format(text, "\"%d\",\"two\nlines\",\"\"\n", i); break;
      default: append_format(text, "%d,,\r\n", i); break;
    }
  }
  return text;
}

std::uint64_t allocations_reading(int n) {
  const std::string text = many_records(n);
  io::StringReader stream(text);
  const std::uint64_t before = testkit::detail::alloc_counts().allocs;
  long records = 0;
  {
    RecordReader reader(stream);
    while (!reader.read()) ++records;
  }
  const std::uint64_t allocations = testkit::detail::alloc_counts().allocs - before;
  EXPECT_EQ(records, n);
  return allocations;
}

// A reader that has grown for the records of one stream reads another with
// no allocation.
TEST(CSVReader, ResetAllocatesNothing) {
  const std::string text = many_records(1000);
  io::StringReader first(text);
  RecordReader reader(first);
  int records = 0;
  while (!reader.read()) ++records;
  io::StringReader second(text);
  const std::uint64_t before = testkit::detail::alloc_counts().allocs;
  reader.reset(second);
  while (!reader.read()) ++records;
  EXPECT_EQ(testkit::detail::alloc_counts().allocs - before, 0u);
  EXPECT_EQ(records, 2000);
}

TEST(CSVReader, AllocationsDoNotGrowWithRecords) {
  const std::uint64_t small = allocations_reading(10000);
  const std::uint64_t large = allocations_reading(100000);
  EXPECT_GT(small, 0u);  // the counter works: the reader's buffer at least
  EXPECT_LE(small, 16u);
  EXPECT_EQ(large, small);
}

}  // namespace
}  // namespace base::csv
