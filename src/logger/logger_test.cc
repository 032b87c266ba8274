/*
 * Checks level parsing, logger construction, node ids and, above all, the exact text that log
 * calls produce. Most record tests build a Captured logger over two pipes, make a call and read
 * the result back; reading empties the pipe, so a later read sees just the records written since.
 * Those tests write and read on one thread, so what they log between two reads has to fit into the
 * pipe. The concurrency test has a reader thread for that reason, and calls that end the process
 * run in death-test children.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/core.h"

namespace vantrel::logger {
namespace {

// A pipe standing in for standard error.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    // The read end alone becomes non-blocking. The write end stays open in this object, so a
    // blocking read on an empty pipe would wait forever and Drain would not return.
    fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  // A copy would close the same two descriptors a second time.
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    close(read_);
    close(write_);
  }
  int write_fd() const { return write_; }
  int read_fd() const { return read_; }
  // Everything written so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_, buf, sizeof buf);
      // An empty pipe gives -1 with EAGAIN, which is the normal way out of the loop; any other
      // read error ends it as well.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Lets all levels through, with caller and stack traces left on by Config's defaults. The fixed
// node id keeps records predictable; tests that compare a whole record also switch the caller off.
Config BaseConfig() {
  Config c;
  c.node_id = "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a";
  c.service_name = "vantrel";
  c.service_version = "1.0.0";
  c.level = "debug";
  c.encoding = "json";
  return c;
}

// A logger built the way NewLogger builds it, writing records into a pipe.
class Captured {
 public:
  explicit Captured(const Config& config) {
    auto built = BuildLevelLogger(config, out_.write_fd(), err_.write_fd());
    // A constructor cannot return the error, and ADD_FAILURE only records it. Going on would leave
    // logger_ empty, which logger() dereferences.
    if (!built) {
      ADD_FAILURE() << built.error().Text();
      std::abort();
    }
    logger_.emplace(std::move(*built));
  }
  const LevelLogger& logger() const { return *logger_; }
  std::string Records() { return out_.Drain(); }
  std::string Errors() { return err_.Drain(); }

 private:
  // The pipes are declared before logger_ and so destroyed after it, which keeps the descriptors
  // open for as long as this logger exists.
  Pipe out_;
  Pipe err_;
  // Optional because LevelLogger has no default constructor and its value comes from a build that
  // can fail.
  std::optional<LevelLogger> logger_;
};

// The raw (still escaped) text value of a JSON member, or nullopt.
std::optional<std::string> Member(const std::string& record, std::string_view key) {
  // The head includes the value's opening quote, so just text members are found: "status":204
  // gives nullopt. Text inside a message cannot match, because its quotes carry backslashes in the
  // record.
  std::string head = "\"" + std::string(key) + "\":\"";
  size_t at = record.find(head);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + head.size();
  // A backslash takes the next character with it, so an escaped quote does not end the value. In
  // a\"b" the scan steps over a, then the pair \", then b, and stops at the last quote.
  size_t i = begin;
  while (i < record.size() && record[i] != '"') i += record[i] == '\\' ? 2 : 1;
  return record.substr(begin, i - begin);
}

// The record with its time text replaced by "T".
std::string MaskTime(std::string record) {
  const std::string head = "\"timestamp\":\"";
  size_t at = record.find(head);
  if (at != std::string::npos) {
    size_t begin = at + head.size();
    record.replace(begin, record.find('"', begin) - begin, "T");
  } else {
    // Without a timestamp member the record is taken for a console line, whose first column, up to
    // the first tab, is the time.
    record.replace(0, record.find('\t'), "T");
  }
  return record;
}

// Turns \n and \t back into their characters and drops the backslash before any other one, which
// is right for \" and \\. Other escapes are not decoded; the callers pass stack traces.
std::string Unescape(std::string_view json) {
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    // A backslash at the very end has no character after it to read, so it is copied as it stands.
    if (json[i] != '\\' || i + 1 == json.size()) {
      out += json[i];
      continue;
    }
    char c = json[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// Must agree with BaseConfig value for value. This is the JSON form, without blanks; the console
// form has one after each colon and comma, so console tests spell the members out.
const std::string kConstants =
    R"("node_id":"0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a","service":"vantrel","version":"1.0.0")";

// The cases show that letter case does not matter and that an empty text means info. Blanks are
// not trimmed, WARNING is no alias of warn, and the error quotes the text as it was given.
TEST(ParseLevel, AcceptedTexts) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  } cases[] = {
      {"", Level::kInfo},         {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},
      {"Debug", Level::kDebug},   {"info", Level::kInfo},    {"INFO", Level::kInfo},
      {"Warn", Level::kWarn},     {"WARN", Level::kWarn},    {"error", Level::kError},
      {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic},  {"Fatal", Level::kFatal},
      {"WARNING", std::nullopt},  {"verbose", std::nullopt}, {" info", std::nullopt},
      {"trace", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "unrecognized level: \"" + c.text + "\"");
    }
  }
}

TEST(NewLogger, FailureTexts) {
  // Encoding names, unlike levels, are matched with their case, so "JSON" is refused although
  // "json" is accepted.
  struct Case {
    std::string level, encoding, want, cause;
  } cases[] = {
      {"verbose", "json", "[logger] failed to parse log level: unrecognized level: \"verbose\"",
       "unrecognized level: \"verbose\""},
      {"info", "", "[logger] failed to build logger: no encoder name specified",
       "no encoder name specified"},
      {"info", "JSON", "[logger] failed to build logger: no encoder registered for name \"JSON\"",
       "no encoder registered for name \"JSON\""},
      {"info", "text", "[logger] failed to build logger: no encoder registered for name \"text\"",
       "no encoder registered for name \"text\""},
  };
  for (const Case& c : cases) {
    Config config = BaseConfig();
    config.level = c.level;
    config.encoding = c.encoding;
    auto got = NewLogger(config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // The message ends in the cause's text, but the cause must also stay reachable as an error of
    // its own.
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), c.cause);

    // InitLogger gets the same bad settings and puts one more prefix in front, giving for example
    // "can't create logger: [logger] failed to build logger: no encoder name specified".
    Logging logging;
    logging.level = c.level;
    logging.encoding = c.encoding;
    auto init = InitLogger(logging);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Text(), "can't create logger: " + c.want);
  }
}

TEST(NewLogger, BuildsForBothEncodings) {
  for (const char* encoding : {"json", "console"}) {
    Config config = BaseConfig();
    config.encoding = encoding;
    auto got = NewLogger(config);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->BaseLogger().name(), "");
    EXPECT_TRUE(got->BaseLogger().Enabled(Level::kDebug));
  }
}

TEST(NodeID, RandomVersion4Uuid) {
  auto a = NewNodeID();
  auto b = NewNodeID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      // Dashes at these four positions split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth and
    // holds the variant, whose two top bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(LevelLogger, JsonRecordMembers) {
  Config config = BaseConfig();
  config.disable_caller = true;
  Captured c(config);
  c.logger().Infof("grpc server started at port %d", 50051);
  // Comparing the whole record also pins the member order and the line ending. An info record
  // carries no stack trace, so the constant members come last.
  EXPECT_EQ(MaskTime(c.Records()),
            R"({"level":"info","timestamp":"T","msg":"grpc server started at port 50051",)" +
                kConstants + "}\n");

  c.logger().Warnf("quote \" backslash \\ newline \n one \x01 done");
  EXPECT_EQ(*Member(c.Records(), "msg"), R"(quote \" backslash \\ newline \n one \u0001 done)");
}

TEST(LevelLogger, ConsoleLineLeavesMessageAlone) {
  Config config = BaseConfig();
  config.encoding = "console";
  config.disable_caller = true;
  Captured c(config);
  // The message goes out raw, so its newline really splits the console line. A warning is below
  // the stack threshold with development off, so nothing follows the constant members.
  c.logger().Named("HTTP PROXY").Warnf("quote \" backslash \\ newline \n one \x01 done");
  EXPECT_EQ(MaskTime(c.Records()),
            "T\twarn\tHTTP PROXY\tquote \" backslash \\ newline \n one \x01 done\t"
            R"({"node_id": "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a", "service": "vantrel", )"
            R"("version": "1.0.0"})"
            "\n");
}

TEST(LevelLogger, MessageForms) {
  Config config = BaseConfig();
  config.disable_caller = true;
  Captured c(config);
  Error err("dial tcp: connection refused");
  // Without arguments an f call copies its template, so "%s" stays; with arguments "%%" becomes
  // "%" and a missing one is marked. Plain calls put a blank between two operands when neither is
  // a string: "a", 1, 2, "b" gives "a1 2b".
  struct Case {
    std::function<void()> call;
    // Compared while still JSON-escaped. For %q the message is "a\"b" with its outer quotes, and
    // escaping that once more gives \"a\\\"b\".
    std::string want;
  } cases[] = {
      {[&] { c.logger().Infof("100% done %s"); }, "100% done %s"},
      {[&] { c.logger().Infof("%d%% of %s", 50, "x"); }, "50% of x"},
      {[&] { c.logger().Infof("%q", "a\"b"); }, R"(\"a\\\"b\")"},
      {[&] { c.logger().Infof("missing %d"); }, "missing %d"},
      {[&] { c.logger().Infof("missing %d %s", 1); }, "missing 1 %!s(MISSING)"},
      {[&] { c.logger().Error(err); }, "dial tcp: connection refused"},
      {[&] { c.logger().Error("only text %d"); }, "only text %d"},
      {[&] { c.logger().Error("a", 1, 2, "b", err); }, "a1 2bdial tcp: connection refused"},
      {[&] { c.logger().Error(1, err); }, "1 dial tcp: connection refused"},
      {[&] { c.logger().Errorf("serve: %v", err); }, "serve: dial tcp: connection refused"},
  };
  for (const Case& t : cases) {
    t.call();
    std::string record = c.Records();
    auto msg = Member(record, "msg");
    ASSERT_TRUE(msg) << record;
    EXPECT_EQ(*msg, t.want);
  }
}

TEST(LevelLogger, LevelFilter) {
  Config config = BaseConfig();
  config.level = "ERROR";
  Captured c(config);
  c.logger().Debugf("d %d", 1);
  c.logger().Infof("i %d", 1);
  c.logger().Info("i");
  c.logger().Warnf("w");
  // The four calls above return before their messages are built, because their levels lie below
  // both the minimum and kDPanic. Reading here also leaves the pipe empty for the records below.
  EXPECT_EQ(c.Records(), "");
  c.logger().Errorf("e");
  c.logger().DPanicf("dp");  // development off: written, returns
  std::string records = c.Records();
  EXPECT_NE(records.find(R"("level":"error")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("level":"dpanic")"), std::string::npos) << records;
}

TEST(LevelLogger, CallerSwitch) {
  for (bool disable : {false, true}) {
    Config config = BaseConfig();
    config.disable_caller = disable;
    for (const char* encoding : {"json", "console"}) {
      config.encoding = encoding;
      Captured c(config);
      // The log call has to stay on the very next line: its position comes from a default
      // std::source_location argument, which is evaluated where the call is written.
      int line = __LINE__ + 1;
      c.logger().Infof("hello");
      std::string record = c.Records();
      // The caller text keeps the last two path elements, hence no "src/" in front, unlike the
      // paths in stack traces.
      std::string caller = "logger/logger_test.cc:" + std::to_string(line);
      std::string want = config.encoding == "json" ? "\"caller\":\"" + caller + "\""
                                                   : "\tinfo\t" + caller + "\thello\t";
      if (disable) {
        // Looking for the bare file name is enough, since an info record has no stack trace that
        // could mention this file too.
        EXPECT_EQ(record.find("logger_test.cc"), std::string::npos) << record;
      } else {
        EXPECT_NE(record.find(want), std::string::npos) << record;
      }
    }
  }
}

TEST(LevelLogger, MemberOrderWithNameCallerAndStack) {
  Config config = BaseConfig();
  Captured c(config);
  int line = __LINE__ + 1;
  c.logger().Named("a").Named("b").Errorf("boom");
  std::string record = MaskTime(c.Records());
  std::string want_head = R"({"level":"error","timestamp":"T","logger":"a.b","caller":"logger/)"
                          R"(logger_test.cc:)" +
                          std::to_string(line) + R"(","msg":"boom",)" + kConstants +
                          R"(,"stacktrace":")";
  // The frames that follow depend on the build, so the test compares the part before them exactly
  // and then just the record's ending, which shows that the stack is the last member.
  EXPECT_EQ(record.substr(0, want_head.size()), want_head) << record;
  EXPECT_EQ(record.substr(record.size() - 3), "\"}\n") << record;
  // Line breaks within the stack are escaped in JSON, so the newline that ends the record must be
  // the first one found.
  EXPECT_EQ(record.find('\n'), record.size() - 1) << "one line";
}

TEST(LevelLogger, StacktraceThresholds) {
  // Stacks start at error, or at warn in development, and disable_stacktrace overrides both. So a
  // warning has a stack for {true, false} but none for {false, false} or {true, true}.
  struct Case {
    bool development, disable;
    Level level;
    bool want;
  } cases[] = {
      {false, false, Level::kInfo, false}, {false, false, Level::kWarn, false},
      {false, false, Level::kError, true}, {false, false, Level::kDPanic, true},
      {true, false, Level::kInfo, false},  {true, false, Level::kWarn, true},
      {true, false, Level::kError, true},  {false, true, Level::kError, false},
      {true, true, Level::kWarn, false},   {true, true, Level::kError, false},
  };
  for (const Case& t : cases) {
    Config config = BaseConfig();
    config.development = t.development;
    config.disable_stacktrace = t.disable;
    Captured c(config);
    // The logger has no public call that takes a level, so the level picks the method. Two cases
    // use formatted calls and two plain ones, which covers both paths into the core.
    switch (t.level) {
      case Level::kInfo:
        c.logger().Infof("x");
        break;
      case Level::kWarn:
        c.logger().Warn("x");
        break;
      case Level::kError:
        c.logger().Errorf("x");
        break;
      default:
        c.logger().DPanic("x");  // never with development on here: that aborts
        break;
    }
    std::string record = c.Records();
    EXPECT_EQ(Member(record, "stacktrace").has_value(), t.want)
        << "development=" << t.development << " disable=" << t.disable
        << " level=" << static_cast<int>(t.level) << "\n"
        << record;
  }
}

// Set by LogAsLastStatement to the line of its log call, so that the test can compare it with the
// first entry of the trace.
int g_log_line = 0;

// The log call is this function's last statement: the trace must still start here.
[[gnu::noinline]] void LogAsLastStatement(const LevelLogger& logger) {
  // The log call must remain directly below, or the recorded line is wrong.
  g_log_line = __LINE__ + 1;
  logger.Errorf("failed %d", 7);
}

TEST(LevelLogger, StackStartsAtTheLoggingStatement) {
  Config config = BaseConfig();
  Captured c(config);
  int caller_line = __LINE__ + 1;
  LogAsLastStatement(c.logger());
  std::string record = c.Records();
  auto stack = Member(record, "stacktrace");
  ASSERT_TRUE(stack) << record;
  std::string text = Unescape(*stack);
  // Entries are separated by newlines, not ended by them.
  EXPECT_NE(text.back(), '\n');

  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // An entry takes two lines, the function and then the tabbed position. Two entries are the least
  // expected here: the helper and this test's body.
  ASSERT_GE(lines.size(), 4u) << text;
  ASSERT_EQ(lines.size() % 2, 0u) << text;
  EXPECT_TRUE(lines[0].starts_with(
      "vantrel::logger::(anonymous namespace)::LogAsLastStatement(vantrel::logger::LevelLogger "
      "const&)"))
      << text;
  // Paths are relative to the source tree.
  EXPECT_EQ(lines[1], "\tsrc/logger/logger_test.cc:" + std::to_string(g_log_line)) << text;
  // GoogleTest puts the body into a class whose name it forms from the suite and test names, so
  // the test looks for the test name alone.
  EXPECT_NE(lines[2].find("StackStartsAtTheLoggingStatement"), std::string::npos) << text;
  // The outer entry must show the line of the call itself, not that of the statement the call
  // returns to.
  EXPECT_TRUE(lines[3].ends_with("logger/logger_test.cc:" + std::to_string(caller_line))) << text;
  for (size_t i = 1; i < lines.size(); i += 2) EXPECT_EQ(lines[i][0], '\t') << text;
  // No frame from the logger's own source may appear. The type name LevelLogger in the signatures
  // does not match, as the search respects case.
  EXPECT_EQ(text.find("level_logger"), std::string::npos) << text;
}

// Splits at newlines and keeps empty pieces: "a\nb" gives "a" and "b", "a\n" gives "a" and "". A
// stray line break at the end of a trace thus makes the line count odd, which the caller checks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Recursion through a template, so that the stack is deep and its names
// carry template arguments.
template <class T>
[[gnu::noinline]] void LogDeep(const LevelLogger& logger, int depth, std::vector<T>& sink) {
  sink.push_back(T());
  if (depth == 0) {
    logger.Errorf("deep");
  } else {
    LogDeep(logger, depth - 1, sink);
  }
  asm volatile("");  // no tail call: every level keeps its frame
}

TEST(LevelLogger, StacksHoldOwnFramesWithoutTemplateArgumentsWithinALimit) {
  // Depth 3 leaves room for the whole trace; 500 frames with names of over 50 characters far
  // exceed the limit, so that trace must be cut.
  for (int depth : {3, 500}) {
    Config config = BaseConfig();
    Captured c(config);
    std::vector<std::string> sink;
    LogDeep(c.logger(), depth, sink);
    std::string record = c.Records();
    auto stack = Member(record, "stacktrace");
    ASSERT_TRUE(stack) << record;
    std::string text = Unescape(*stack);
    // The limit applies to the unescaped trace, 3072 bytes. The record may take 4096, which leaves
    // 1024 for the other members and the escapes.
    EXPECT_LE(text.size(), 3u << 10) << depth;
    EXPECT_LE(record.size(), 4u << 10) << depth;
    EXPECT_TRUE(text.starts_with("void vantrel::logger::(anonymous namespace)::LogDeep(")) << text;
    // Only the program's own files, relative; no template arguments; the
    // test framework's frames are left out; whole entries only.
    std::vector<std::string> lines = Lines(text);
    // An odd count would mean that the limit had cut an entry between its function and its
    // position.
    ASSERT_EQ(lines.size() % 2, 0u) << text;
    for (size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i].find('<'), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("testing::"), std::string::npos) << lines[i];
      EXPECT_TRUE(lines[i + 1].starts_with("\tsrc/") || lines[i + 1].starts_with("\ttests/"))
          << lines[i + 1];
    }
    // The trace runs from the innermost frame outwards, so at depth 500 the limit is used up
    // before the test body is reached.
    if (depth == 3) {
      EXPECT_NE(text.find("StacksHoldOwnFramesWithoutTemplateArgumentsWithinALimit"),
                std::string::npos)
          << text;
    }
  }
}

TEST(AppendWithoutTemplateArguments, KeepsOperatorsAndEverythingElse) {
  // Nested lists disappear with the outer one, while the angle brackets of operator names stay:
  // "operator<< <char>" loses just "<char>" and keeps the blank. The last case is a coroutine's
  // body, marked "[clone .actor]", whose name is reduced to that of the coroutine itself.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"f()", "f()"},
      {"void ns::f<int>(std::vector<int, std::allocator<int> > const&)",
       "void ns::f(std::vector const&)"},
      {"boost::asio::detail::awaitable_frame_base<boost::asio::any_io_executor>::await_transform<"
       "std::function<void ()> >(std::function<void ()>)",
       "boost::asio::detail::awaitable_frame_base::await_transform(std::function)"},
      {"std::ostream& operator<< <char>(std::ostream&, X<char> const&)",
       "std::ostream& operator<< (std::ostream&, X const&)"},
      {"bool ns::A<int>::operator<(ns::A<int> const&) const",
       "bool ns::A::operator<(ns::A const&) const"},
      {"ns::P::operator->()", "ns::P::operator->()"},
      {"auto ns::(anonymous namespace)::F()::{lambda(auto:1)#1}::operator()<int>(int) const",
       "auto ns::(anonymous namespace)::F()::{lambda(auto:1)#1}::operator()(int) const"},
      {"operator<=>", "operator<=>"},
      {"ns::P::Run(ns::P::Run(std::string const&)::_ZN2ns1P3RunERKSs.Frame*) [clone .actor]",
       "ns::P::Run(std::string const&)"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendWithoutTemplateArguments(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(LevelLogger, ConsoleStackFollowsOnItsOwnLines) {
  Config config = BaseConfig();
  config.encoding = "console";
  Captured c(config);
  c.logger().Errorf("boom");
  std::string record = c.Records();
  size_t first_newline = record.find('\n');
  ASSERT_NE(first_newline, std::string::npos);
  // The constant members end the first line; the stack comes after it with real line breaks, not
  // escaped ones as in JSON.
  EXPECT_TRUE(record.substr(0, first_newline).ends_with(R"("version": "1.0.0"})")) << record;
  EXPECT_NE(record.find("\n\tsrc/logger/logger_test.cc:", first_newline), std::string::npos)
      << record;
  EXPECT_TRUE(record.ends_with("\n") && !record.ends_with("\n\n")) << record;
}

TEST(LevelLogger, NamedChildren) {
  Config config = BaseConfig();
  config.disable_caller = true;
  Captured c(config);
  const LevelLogger& root = c.logger();
  struct Case {
    // Held by value, which is enough because copies and children share the core and so write into
    // the same pipe.
    LevelLogger logger;
    std::optional<std::string> want;
  } cases[] = {
      {root, std::nullopt},
      {root.Named(""), std::nullopt},
      {root.Named("HTTP PROXY"), "HTTP PROXY"},
      {root.Named("HTTP PROXY").Named(""), "HTTP PROXY"},
      {root.Named("a").Named("b"), "a.b"},
      {root.Named("a").Named("b").Named("c"), "a.b.c"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(t.logger.name(), t.want.value_or(""));
    t.logger.Infof("x");
    // An unnamed logger leaves the member out instead of writing an empty one, so nullopt is
    // expected for the root and for Named("").
    EXPECT_EQ(Member(c.Records(), "logger"), t.want);
  }
}

TEST(LevelLogger, FailedWriteReportsOneLine) {
  Config config = BaseConfig();
  config.disable_caller = true;
  Pipe err;
  // A write to a descriptor opened for reading fails with EBADF, which makes the failure certain
  // and its text known.
  int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto built = BuildLevelLogger(config, read_only, err.write_fd());
  ASSERT_TRUE(built);
  built->Infof("lost");
  built->Infof("lost again");
  std::string errors = err.Drain();
  close(read_only);
  // One line per failed record: later calls try again.
  int lines = 0;
  for (size_t at = 0; at < errors.size(); ++lines) {
    size_t end = errors.find('\n', at);
    ASSERT_NE(end, std::string::npos) << errors;
    std::string line = errors.substr(at, end - at);
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    // The time starts with a ten-character date, yyyy-mm-dd, so the T that separates date and time
    // stands at index 10.
    EXPECT_EQ(line[10], 'T') << line;
    // The time contains no blank, so the first one marks where the fixed text begins.
    EXPECT_EQ(line.substr(blank), " write error: Bad file descriptor") << line;
    at = end + 1;
  }
  EXPECT_EQ(lines, 2) << errors;
}

// Records written from several threads at once arrive whole, one per line,
// on a blocking pipe and on one set non-blocking by whoever shares it (large
// records then wait for room instead of being lost or cut).
TEST(LevelLogger, ConcurrentRecordsStayWhole) {
  struct Case {
    const char* name;
    bool non_blocking;
    int threads, records;
    size_t padding;     // bytes of text per record, and per thread more:
    size_t per_thread;  // larger than the pipe for the non-blocking case
  } cases[] = {
      {"blocking", false, 4, 300, 300, 100},
      {"non-blocking", true, 2, 10, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.disable_caller = true;
    Pipe out;
    // A Linux pipe holds 64 KiB by default, so a record of over 100000 bytes cannot go out in one
    // non-blocking write. The kernel takes a part of it or answers EAGAIN, and the logger has to
    // wait and carry on.
    if (c.non_blocking) fcntl(out.write_fd(), F_SETFL, O_NONBLOCK);
    Pipe err;
    auto built = BuildLevelLogger(config, out.write_fd(), err.write_fd());
    ASSERT_TRUE(built);
    const LevelLogger logger = *built;
    // Belongs to the reader thread until that is joined, so it needs no lock.
    std::string all;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      // A slow reader, so that the pipe fills.
      while (!done.load()) {
        all += out.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The flag is set after the last writer has finished, so this final read picks up whatever
      // arrived after the loop's last one.
      all += out.Drain();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < c.threads; ++t) {
      writers.emplace_back([&, t] {
        // The size grows with the thread number: in the blocking case thread 3 logs 300 + 3 * 100
        // = 600 letters "d".
        std::string padding(c.padding + t * c.per_thread, static_cast<char>('a' + t));
        for (int i = 0; i < c.records; ++i) logger.Infof("%d %d %s", t, i, padding);
      });
    }
    // The reader has to keep running until the writers are joined; stopping it earlier could leave
    // a writer waiting on a full pipe.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    int lines = 0;
    for (size_t at = 0; at < all.size(); ++lines) {
      size_t end = all.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      std::string record = all.substr(at, end - at);
      // Without a stack the record ends in the version member, hence the quote before the brace.
      EXPECT_TRUE(record.starts_with(R"({"level":"info",)") && record.ends_with("\"}"))
          << record.substr(0, 80);
      at = end + 1;
    }
    // All records must arrive: 4 * 300 = 1200 in the blocking case and 2 * 10 = 20 in the other.
    EXPECT_EQ(lines, c.threads * c.records);
    EXPECT_EQ(err.Drain(), "");
  }
}

// The records below go to the real standard error of a child process.
TEST(LevelLoggerDeathTest, TerminalLevels) {
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // instead of continuing in a forked copy of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config config = BaseConfig();
  auto built = NewLogger(config);
  ASSERT_TRUE(built);
  const LevelLogger& logger = built->BaseLogger();
  // Fatal leaves through _Exit(1) and panic through abort(), so one is recognised by its exit code
  // and the other by its signal.
  EXPECT_EXIT(logger.Fatalf("bye %d", 1), testing::ExitedWithCode(1),
              R"(\{"level":"fatal",.*"msg":"bye 1",.*"stacktrace":")");
  EXPECT_EXIT(logger.Panic("oops"), testing::KilledBySignal(SIGABRT),
              R"(\{"level":"panic",.*"msg":"oops")");

  // Affects the logger built next, not the one above. Outside development DPanic returns after
  // writing, as LevelFilter shows.
  config.development = true;
  auto development = NewLogger(config);
  ASSERT_TRUE(development);
  EXPECT_EXIT(development->BaseLogger().DPanicf("dp"), testing::KilledBySignal(SIGABRT),
              R"(\{"level":"dpanic",.*"msg":"dp")");

  // Below the minimum level nothing is written, yet fatal still ends the process.
  config.level = "fatal";
  config.development = false;
  auto quiet = NewLogger(config);
  ASSERT_TRUE(quiet);
  // Panic lies below the fatal minimum, but the early return in Formatted applies to levels under
  // dpanic alone, so WriteRecord still runs and aborts.
  EXPECT_EXIT(quiet->BaseLogger().Panicf("unseen"), testing::KilledBySignal(SIGABRT), "");
}

// The first record with a stack loads the debug information. When the
// program cannot open its own file then (no descriptor left), that record
// goes without a stack, and a later one, once descriptors are free again, has
// it. In a process of its own, where no record has loaded stacks before.
TEST(LevelLoggerDeathTest, AStackAfterTheDescriptorsRanOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    Captured c(BaseConfig());
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit low = limit;
    // A low limit lets the loop below use up the descriptors quickly. The hard limit stays as it
    // was, so the soft one can be raised again afterwards.
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    // Confirms that the loop ended for lack of descriptors. It must come right after the loop,
    // before another call can change errno.
    bool exhausted = errno == EMFILE;
    c.logger().Errorf("without");
    // Descriptors have to be free again before the second record, whose stack needs the program
    // file opened.
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    c.logger().Errorf("with");
    std::string records = c.Records();
    // A JSON record contains no newline but its last, so the first one found separates the two
    // records.
    size_t split = records.find('\n');
    std::string first = records.substr(0, split);
    std::string second = split == std::string::npos ? "" : records.substr(split + 1);
    auto stack = Member(second, "stacktrace");
    bool ok = exhausted && first.find("\"msg\":\"without\"") != std::string::npos &&
              !Member(first, "stacktrace") &&
              second.find("\"msg\":\"with\"") != std::string::npos && stack &&
              stack->find("src/logger/logger_test.cc:") != std::string::npos;
    // On failure the records themselves are printed, so that the death test's report shows them.
    // Standard error is unbuffered, so _Exit loses nothing.
    std::fprintf(stderr, "%s", ok ? "fine" : records.c_str());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^fine$");
}

TEST(InitLoggerDeathTest, ConstantMembersFromTheSection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = (std::filesystem::temp_directory_path() / "vantrel-logger-never.log").string();
  // A file left from an earlier run would make the final check fail.
  std::filesystem::remove(path);
  Logging logging;
  logging.level = "Info";
  logging.encoding = "json";
  logging.application_name = "edge";
  logging.write_to_file = {true, path};
  auto run = [&](const char* version) {
    if (version != nullptr) {
      setenv("APP_VERSION", version, 1);
    } else {
      unsetenv("APP_VERSION");
    }
    auto built = InitLogger(logging);
    // Status 3 tells a failed build apart from the 1 with which Fatalf ends the child.
    if (!built) std::_Exit(3);
    built->BaseLogger().Fatalf("stop");
  };
  // InitLogger makes a new node id for each logger, so the pattern describes its form, with
  // version digit 4 and variant 8, 9, a or b.
  const char* uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_EXIT(run("2.4.1"), testing::ExitedWithCode(1),
              std::string(R"("msg":"stop","node_id":")") + uuid +
                  R"(","service":"edge","version":"2\.4\.1")");
  // Without APP_VERSION the version member stays in the record with an empty text.
  EXPECT_EXIT(run(nullptr), testing::ExitedWithCode(1), R"("service":"edge","version":"")");
  // Checked in the parent after both children have ended: although the section turns file output
  // on, no file may have been created.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vantrel::logger

namespace vantrel::logger {
namespace {

// Members a call passes: JSON members after the constant ones, or console
// columns after the message; above the level filter only.
TEST(LoggerFields, JsonMembersAndConsoleColumns) {
  // The quote in the peer text is escaped in JSON but raw in the console column, and the duration
  // appears in plain decimals, not as 1.25e-05.
  const Field fields[] = {Field::Text("peer", "127.0.0.1:5\"x"), Field::Int("status", 204),
                          Field::Seconds("duration", 0.0000125)};
  struct Case {
    std::string encoding;
    std::string level;
    std::string record;  // empty: nothing written
  } cases[] = {
      {"json", "info",
       "{\"level\":\"info\",\"timestamp\":\"T\",\"logger\":\"ACCESS\",\"msg\":\"http\",\"node_id\":"
       "\"0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a\",\"service\":\"vantrel\",\"version\":\"1.0.0\","
       "\"peer\":\"127.0.0.1:5\\\"x\",\"status\":204,\"duration\":0.0000125}\n"},
      {"console", "info",
       "T\tinfo\tACCESS\thttp\t127.0.0.1:5\"x\t204\t0.0000125\t{\"node_id\": "
       "\"0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a\", \"service\": \"vantrel\", \"version\": "
       "\"1.0.0\"}\n"},
      {"json", "warn", ""},
  };
  for (const Case& c : cases) {
    Config config = BaseConfig();
    config.encoding = c.encoding;
    config.level = c.level;
    config.disable_caller = true;
    Captured captured(config);
    captured.logger().Named("ACCESS").InfoWith("http", fields);
    std::string record = captured.Records();
    // The time is checked elsewhere; here it stands as T.
    if (!record.empty()) {
      // 13 is the length of "timestamp":" with its quotes and colon, so begin is the first
      // character of the time. A console line starts with the time, which ends at the first tab.
      size_t begin = c.encoding == "json" ? record.find("\"timestamp\":\"") + 13 : 0;
      size_t end = record.find(c.encoding == "json" ? '"' : '\t', begin);
      record.replace(begin, end - begin, "T");
    }
    EXPECT_EQ(record, c.record) << c.encoding << " " << c.level;
  }
}

}  // namespace
}  // namespace vantrel::logger
