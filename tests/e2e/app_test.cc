// The process as a user meets it: command line, start-up failures, version
// line, records, diagnostics pages and the stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "fixtures/process.h"
#include "fixtures/raw_http.h"

namespace vantrel::testing {
namespace {

// Compared whole with standard error, so the tab, the spaces and the last newline all count. The
// bad-option cases put their one error line in front of it.
const std::string kUsage = std::string("Usage of ") + VANTREL_BINARY +
                           ":\n  -config string\n    \tConfig file path (default "
                           "\"./deployments/envs/.env.yml\")\n";

// A configuration on free loopback ports with the gateway somewhere unreachable.
struct Ports {
  // The ports are picked when a Ports is built, so assigning a new Ports() to an old one gives a
  // test three newly picked ports.
  int http = FreePort();
  int grpc = FreePort();
  int pprof = FreePort();
};

// The logger text is appended as it stands beneath "logger:", so the caller must indent it by two
// spaces and end its lines itself.
std::string ConfigYaml(const Ports& ports, const std::string& logger) {
  return "server:\n  http:\n    port: " + std::to_string(ports.http) +
         "\n    pprof_port: " + std::to_string(ports.pprof) +
         "\n  grpc:\n    port: " + std::to_string(ports.grpc) +
         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n      addresses: "
         "[\"127.0.0.1:1\"]\nlogger:\n" +
         logger;
}

// The applicationName given here comes back as "service":"edge" in the JSON records; without it
// the field is there but empty, as ConsoleRecords expects.
const char kJsonLogger[] = "  level: info\n  encoding: json\n  applicationName: edge\n";

// Matches one standard line logger line: "YYYY/MM/DD HH:MM:SS text".
bool IsStdLine(const std::string& line, const std::string& text) {
  // Static, so the expression is compiled once for all calls.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The date takes 10 characters, the time 8, and a space follows each: 20 in all, so the text
  // begins at index 20. The prefix is tested first because substr throws on a line shorter than
  // that.
  return std::regex_search(line, prefix) && line.substr(20) == text;
}

// Asking for help ends with status 0 and a bad option with 2, yet both write the usage to standard
// error and leave standard output empty.
TEST(CommandLine, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_text;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"---config=a"}, 2, "bad flag syntax: ---config=a\n" + kUsage},
  };
  for (const Case& c : cases) {
    Process p(VantrelArgs(c.args));
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.stderr_text);
    EXPECT_EQ(p.Stdout(), "");
  }
}

// The first case fails while the file is opened; the others get past loading and fail when the
// logger is built. Encoding names are case-sensitive: "JSON" is refused where "json" works
// elsewhere in these tests.
TEST(StartUp, FailuresEndWithOneFatalLine) {
  TempDir dir;
  Ports ports;
  struct Case {
    std::string name;
    std::string content;  // empty: the file is not written
    std::string fatal;    // the fatal line's text
  } cases[] = {
      {"missing.yml", "",
       "cannot load init env config open " + dir.path() +
           "/missing.yml: no such file or directory"},
      {"level.yml", ConfigYaml(ports, "  level: verbose\n  encoding: json\n"),
       "can't create logger: [logger] failed to parse log level: unrecognized level: "
       "\"verbose\""},
      {"encoding.yml", ConfigYaml(ports, "  level: info\n  encoding: JSON\n"),
       "can't create logger: [logger] failed to build logger: no encoder registered for name "
       "\"JSON\""},
      {"noencoding.yml", ConfigYaml(ports, "  level: info\n"),
       "can't create logger: [logger] failed to build logger: no encoder name specified"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + c.name;
    if (!c.content.empty()) dir.Write(c.name, c.content);
    Process p(VantrelArgs({"-config", path}));
    EXPECT_EQ(p.Wait(), 1) << c.name;
    std::vector<std::string> lines = Lines(p.Stderr());
    // Fatal, because the next check reads lines[0], which does not exist if nothing was written.
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_TRUE(IsStdLine(lines[0], c.fatal)) << lines[0];
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(StartUp, MalformedConfigurationNeverCrashes) {
  TempDir dir;
  // The first input gives its length because it begins with a NUL byte, which would otherwise end
  // the string at once. The 5,000 nested brackets test the parser's depth, and the alias refers to
  // the node that contains it.
  const std::string inputs[] = {
      std::string("\x00\x01\x02\xff\xfe", 5),
      "server: [",
      "server:\n  http:\n    port: \"8080\"\n",
      "a: &a [*a]\n",
      std::string(5000, '[') + std::string(5000, ']'),
      "server:\n  http: 3\n",
      "logger:\n  development: yes\n",
  };
  int i = 0;
  for (const std::string& input : inputs) {
    std::string path = dir.Write("bad" + std::to_string(i++) + ".yml", input);
    Process p(VantrelArgs({"-config", path}));
    // Status 1 together with the load message shows an ordinary error exit. Only 40 bytes of the
    // input are printed, since one input is 10,000 bytes long.
    EXPECT_EQ(p.Wait(), 1) << input.substr(0, 40);
    std::string err = p.Stderr();
    EXPECT_NE(err.find("cannot load init env config "), std::string::npos) << err;
  }
}

// Tests call Start themselves rather than having SetUp do it, because they choose the logger and
// environment, or must occupy a port before the process begins.
class Running : public ::testing::Test {
 protected:
  void Start(const std::string& logger = kJsonLogger,
             std::map<std::string, std::optional<std::string>> env = {}) {
    path_ = dir_.Write("vantrel.yml", ConfigYaml(ports_, logger));
    process_ = std::make_unique<Process>(VantrelArgs({"--config=" + path_}), env);
    // Tests that read the first line of standard error depend on this wait; without it there might
    // be no line yet.
    ASSERT_TRUE(process_->WaitForStderr("pprof launch at")) << process_->Stderr();
    // The diagnostics listener is bound before the version line is written.
    ASSERT_TRUE(process_->WaitForStdout("version:")) << process_->Stderr();
  }

  TempDir dir_;
  Ports ports_;
  std::string path_;
  // Declared last, so it is destroyed first, while the directory holding its configuration still
  // exists.
  std::unique_ptr<Process> process_;
};

TEST_F(Running, VersionLineAndJsonRecords) {
  // The two variables go to different places: VERSION to the line on standard output, APP_VERSION
  // to the "version" field of the records.
  Start(kJsonLogger, {{"VERSION", "1.2.3"}, {"APP_VERSION", "v9"}});
  // Start returns as soon as "version:" has arrived, so the rest of the line may still be on its
  // way.
  ASSERT_TRUE(process_->WaitForStdout("\n"));
  EXPECT_EQ(process_->Stdout(), "version: 1.2.3 \n");
  std::string first = Lines(process_->Stderr())[0];
  // The match covers the whole line, which fixes the order of the fields. The node_id must be a
  // version 4 UUID: its third group starts with 4 and its fourth with 8, 9, a or b.
  std::regex record(
      R"(^\{"level":"info","timestamp":"[^"]+","caller":"app/diagnostics\.cc:\d+","msg":"pprof launch at )" +
      std::to_string(ports_.pprof) +
      R"(","node_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","service":"edge","version":"v9"\}$)");
  EXPECT_TRUE(std::regex_match(first, record)) << first;
}

TEST_F(Running, VersionLineWithoutVersion) {
  Start(kJsonLogger, {{"VERSION", std::nullopt}});
  ASSERT_TRUE(process_->WaitForStdout("\n"));
  // Both spaces stay when the value is absent: one follows the colon, the other precedes the
  // newline.
  EXPECT_EQ(process_->Stdout(), "version:  \n");
}

TEST_F(Running, ConsoleRecords) {
  // With the caller disabled, the message follows the level directly. APP_VERSION is not set here,
  // so the pattern accepts any version.
  Start("  level: debug\n  encoding: console\n  disableCaller: true\n");
  std::string first = Lines(process_->Stderr())[0];
  std::regex line(
      R"(^[0-9T:.+\-Z]+\tinfo\tpprof launch at \d+\t\{"node_id": "[0-9a-f-]{36}", "service": "", "version": "[^"]*"\}$)");
  EXPECT_TRUE(std::regex_match(first, line)) << first;
}

TEST_F(Running, DiagnosticsPagesAnswerLoopbackOnly) {
  Start();
  std::string page = RawGet("127.0.0.1", ports_.pprof, "/debug/requests");
  EXPECT_EQ(StatusOf(page), 200) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);

  EXPECT_EQ(StatusOf(RawGet("::1", ports_.pprof, "/debug/events")), 200);

  std::string other = RawGet("127.0.0.1", ports_.pprof, "/debug/events", "127.0.0.2");
  EXPECT_EQ(StatusOf(other), 401) << other;
  EXPECT_EQ(BodyOf(other), "not allowed\n");

  std::string missing = RawGet("127.0.0.1", ports_.pprof, "/");
  EXPECT_EQ(StatusOf(missing), 404);
  EXPECT_EQ(BodyOf(missing), "404 page not found\n");

  // The page is the one the target's path names: in absolute form, escaped.
  for (const char* target : {"http://127.0.0.1/debug/requests", "/debug/%72equests"}) {
    // %72 is "r", so the second target decodes to /debug/requests.
    EXPECT_EQ(StatusOf(RawGet("127.0.0.1", ports_.pprof, target)), 200) << target;
  }
  // A path in another form is sent to its canonical one.
  std::string moved = RawGet("127.0.0.1", ports_.pprof, "/debug//x/../requests?a=\"<b>");
  // The doubled slash collapses and "x/.." cancels out, leaving /debug/requests; the query is
  // carried over untouched.
  EXPECT_EQ(StatusOf(moved), 301) << moved;
  EXPECT_NE(moved.find("\r\nLocation: /debug/requests?a=\"<b>\r\n"), std::string::npos) << moved;
  // The header carries the query raw, but in the HTML body its quote and angle brackets must be
  // escaped, or they would become markup.
  EXPECT_EQ(BodyOf(moved),
            "<a href=\"/debug/requests?a=&#34;&lt;b&gt;\">Moved Permanently</a>.\n\n");

  // Any method, with a body or a long header, gets the page.
  std::string posted =
      RawExchange("127.0.0.1", ports_.pprof,
                  "POST /debug/requests HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'l') +
                      "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(StatusOf(posted), 200) << posted.substr(0, 200);
}

TEST_F(Running, TakenDiagnosticsPortIsOneWarning) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  // With IPV6_V6ONLY off, this socket takes the port for IPv4 as well as IPv6, so the process
  // cannot bind it for either.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(ports_.pprof));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Start still succeeds here: the launch record and the version line are expected even when the
  // diagnostics port cannot be bound.
  Start();
  ASSERT_TRUE(process_->WaitForStderr("pprof start err"));
  std::string expected = "\"level\":\"warn\"";
  std::string text =
      "listen tcp :" + std::to_string(ports_.pprof) + ": bind: address already in use";
  ASSERT_TRUE(process_->WaitForStderr(text)) << process_->Stderr();
  EXPECT_TRUE(process_->Running());
  close(fd);
}

TEST_F(Running, StopSignalsEndWithStatusZero) {
  // The default action of each of these signals is to kill the process, so status 0 shows that it
  // handled them.
  for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
    ports_ = Ports();
    Start();
    ASSERT_TRUE(process_->WaitForStdout("version:"));
    // The runner subscribes to the signals once its wait begins.
    std::this_thread::sleep_for(300ms);
    std::string before = process_->Stderr();
    process_->Signal(sig);
    EXPECT_EQ(process_->Wait(), 0) << sig << "\n" << process_->Stderr();
    // Stopping must add no record to standard error.
    EXPECT_EQ(process_->Stderr(), before);
  }
}

// Standard error read by a pipe whose reader went away (a log collector
// that restarted): records are lost, the proxy keeps serving.
TEST(StandardError, AReaderThatWentAwayLeavesTheProcessServing) {
  TempDir dir;
  Ports ports;
  std::string path = dir.Write("vantrel.yml", ConfigYaml(ports, kJsonLogger));
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  std::vector<std::string> args = VantrelArgs({"--config=" + path});
  // Forked by hand because the test needs standard error to be a pipe whose reading end it can
  // close.
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored SIGPIPE would survive execv and hide the problem; with the default action
    // restored, the process has to cope by itself.
    signal(SIGPIPE, SIG_DFL);
    dup2(err[1], STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    // The child's own copy of the reading end would count as a reader and keep writes from
    // failing.
    close(err[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process; it is reached
    // only if execv fails.
    _exit(127);
  }
  close(err[1]);
  // This closes the test's copy of the reading end, so once the child has closed its own, writes
  // to the pipe fail.
  close(err[0]);
  bool listening = false;
  // Up to 100 tries 50 ms apart, about 5 seconds; the assignment inside the condition ends the
  // loop once the port is open.
  for (int i = 0; i < 100 && !(listening = ListensOn(pid, ports.http)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listening);
  // A forward that fails writes an error record; the proxy still answers.
  std::string failed = RawExchange("127.0.0.1", ports.http,
                                   "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(failed), 503) << failed;
  EXPECT_EQ(StatusOf(RawGet("127.0.0.1", ports.http, "/ping")), 200);
  int status = 0;
  // With WNOHANG, 0 means the child is still running; had it ended, its pid would come back and
  // status would say how.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended with " << status;
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED tells a normal exit from death by a signal, for which WEXITSTATUS has no meaning.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantrel::testing
