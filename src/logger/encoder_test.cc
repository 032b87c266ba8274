/*
 * Checks the encoder's text pieces on their own and then whole records from Core::Encode in both
 * forms, mostly through tables of inputs and exact expected texts. Records are encoded into a
 * string, so nothing goes to an output descriptor. Since timestamps are in local time, tests that
 * produce one first fix the zone with a scoped object that changes the process environment.
 */
#include "logger/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logger/core.h"

namespace vantrel::logger {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendJsonEscaped(out, text);
  return out;
}

TEST(JsonEscape, ByteByByte) {
  struct Case {
    // The input is a std::string so that it can hold a NUL byte; that case passes its length, 5,
    // because a bare literal would end at the NUL.
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"line\nnext", "line\\nnext"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"a/b</c>", "a/b</c>"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
      {"bad\xff", "bad\\ufffd"},
      {"\xc3", "\\ufffd"},                        // truncated sequence
      {"\xe2\x82x", "\\ufffd\\ufffdx"},           // each byte of a broken sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
      {"\"\\\n\x01", "\\\"\\\\\\n\\u0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.want) << c.in;
}

// Sets TZ for one scope and puts the earlier state back at its end. tzset follows each change
// because localtime_r is not required to read TZ by itself. The environment belongs to the whole
// process, so no other thread should be using it meanwhile.
class WithZone {
 public:
  explicit WithZone(const char* tz) {
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. `had_` tells an
    // unset TZ from an empty one, so the destructor can restore either.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~WithZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Each case has a second of its own: AppendTimeText caches by second and does not look at the
// zone, so the same second under another TZ would get the earlier text.
TEST(TimeText, Rfc3339WithTrimmedFraction) {
  struct Case {
    // POSIX zone strings count hours west of UTC as positive, so the sign is the reverse of the
    // printed offset: "IST-05:30" prints +05:30 and "XYZ+03" prints -03:00.
    const char* zone;
    time_t second;
    long nanos;
    std::string want;
  } cases[] = {
      {"UTC0", 0, 0, "1970-01-01T00:00:00Z"},
      {"UTC0", 1, 500000000, "1970-01-01T00:00:01.5Z"},
      {"UTC0", 2, 123456789, "1970-01-01T00:00:02.123456789Z"},
      {"UTC0", 3, 1, "1970-01-01T00:00:03.000000001Z"},
      {"UTC0", 1700000000, 120000000, "2023-11-14T22:13:20.12Z"},
      {"IST-05:30", 1700000001, 0, "2023-11-15T03:43:21+05:30"},
      {"XYZ+03", 1700000002, 100, "2023-11-14T19:13:22.0000001-03:00"},
  };
  for (const Case& c : cases) {
    WithZone zone(c.zone);
    std::string out;
    AppendTimeText(out, timespec{c.second, c.nanos});
    EXPECT_EQ(out, c.want) << c.zone << " " << c.second;
  }
}

TEST(CallerText, LastTwoPathElementsAndLine) {
  std::source_location here = std::source_location::current();
  std::string out;
  AppendCallerText(out, here, false);
  // The line number is taken from `here`, so edits above do not break the test, but the file and
  // directory names are fixed in the expected text.
  EXPECT_EQ(out, "logger/encoder_test.cc:" + std::to_string(here.line()));

  std::string unknown;
  // A location with no file name yields the single word, with no colon or line number after it.
  AppendCallerText(unknown, std::source_location(), true);
  EXPECT_EQ(unknown, "undefined");
}

CoreOptions Options(Encoding encoding) {
  CoreOptions o;
  o.encoding = encoding;
  o.node_id = "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a";
  // The quotes show that constant members are escaped too, and the empty version below that an
  // empty one is still written.
  o.service_name = "edge \"one\"";
  o.service_version = "";
  // Keeps the Core constructor from loading debug information; the tests hand Encode their stack
  // text directly.
  o.stacktrace = false;
  return o;
}

TEST(Encode, JsonMembersInOrder) {
  // The time test formats this same second under UTC0 as well, so a text it left in the thread's
  // cache is also right here.
  WithZone zone("UTC0");
  Core core(Options(Encoding::kJson));
  const timespec t{1700000000, 250000000};
  const std::source_location here = std::source_location::current();
  const std::string caller = "logger/encoder_test.cc:" + std::to_string(here.line());
  const std::string head = R"({"level":"error","timestamp":"2023-11-14T22:13:20.25Z")";
  const std::string constants =
      R"("node_id":"0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a","service":"edge \"one\"","version":"")";
  // An empty name, a null caller and an empty stack each leave out their whole member, while the
  // message and the constants are present in every case.
  struct Case {
    std::string_view name;
    const std::source_location* caller;
    std::string_view stack;
    std::string want;
  } cases[] = {
      {"", nullptr, "", head + R"(,"msg":"m\"1\n",)" + constants + "}\n"},
      {"HTTP PROXY", nullptr, "",
       head + R"(,"logger":"HTTP PROXY","msg":"m\"1\n",)" + constants + "}\n"},
      {"", &here, "",
       head + R"(,"caller":")" + caller + R"(","msg":"m\"1\n",)" + constants + "}\n"},
      {"a.b", &here, "f()\n\t/src/x.cc:3\ng()\n\t/src/y.cc:4",
       head + R"(,"logger":"a.b","caller":")" + caller + R"(","msg":"m\"1\n",)" + constants +
           R"(,"stacktrace":"f()\n\t/src/x.cc:3\ng()\n\t/src/y.cc:4"})" + "\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    core.Encode(out, Level::kError, t, c.name, c.caller, "m\"1\n", c.stack);
    EXPECT_EQ(out, c.want);
  }
}

// Only the constants are escaped in this form. The message and the stack go out as they are, so a
// newline in a message splits the record over two lines. An empty message still keeps its column,
// hence the two tabs in a row in the last case.
TEST(Encode, ConsoleColumns) {
  WithZone zone("UTC0");
  Core core(Options(Encoding::kConsole));
  const timespec t{1700000000, 0};
  const std::source_location here = std::source_location::current();
  const std::string caller = "logger/encoder_test.cc:" + std::to_string(here.line());
  const std::string constants =
      R"({"node_id": "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a", "service": "edge \"one\"", "version": ""})";
  struct Case {
    Level level;
    std::string_view name;
    const std::source_location* caller;
    std::string_view message;
    std::string_view stack;
    std::string want;
  } cases[] = {
      {Level::kInfo, "", nullptr, "started", "",
       "2023-11-14T22:13:20Z\tinfo\tstarted\t" + constants + "\n"},
      {Level::kWarn, "HTTP PROXY", &here, "a\"b\\c\nd\x01", "",
       "2023-11-14T22:13:20Z\twarn\tHTTP PROXY\t" + caller + "\ta\"b\\c\nd\x01\t" + constants +
           "\n"},
      {Level::kError, "", &here, "", "f()\n\t/src/x.cc:3",
       "2023-11-14T22:13:20Z\terror\t" + caller + "\t\t" + constants + "\nf()\n\t/src/x.cc:3\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    core.Encode(out, c.level, t, c.name, c.caller, c.message, c.stack);
    EXPECT_EQ(out, c.want);
  }
}

// One check for each case of the switch in LevelText; a level added there needs a line here.
TEST(Encode, LevelTexts) {
  EXPECT_EQ(LevelText(Level::kDebug), "debug");
  EXPECT_EQ(LevelText(Level::kInfo), "info");
  EXPECT_EQ(LevelText(Level::kWarn), "warn");
  EXPECT_EQ(LevelText(Level::kError), "error");
  EXPECT_EQ(LevelText(Level::kDPanic), "dpanic");
  EXPECT_EQ(LevelText(Level::kPanic), "panic");
  EXPECT_EQ(LevelText(Level::kFatal), "fatal");
}

}  // namespace
}  // namespace vantrel::logger
