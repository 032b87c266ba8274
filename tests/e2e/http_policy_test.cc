// Where the proxy may go and who may use it: vantrel's own ports refused in
// every spelling, denied networks checked on the address dialed, and Basic
// credentials from an htpasswd-style file of bcrypt hashes.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "e2e/limits_e2e.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// `extra` holds whole header fields, each with its own CRLF, because the CRLF appended after it is
// the blank line that ends the header block. With nothing in `extra` the request is just the
// request line and Host.
std::string Get(const std::string& url, const std::string& extra = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}
std::string Connect(const std::string& target, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extra + "\r\n";
}

// ---- vantrel's own ports -------------------------------------------------------

TEST(OwnPorts, EverySpellingIsRefusedByForwardingAndByConnect) {
  LimitedVantrel vantrel({});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  // The loop below also names the gRPC port, so that server has to be up before the first request
  // is judged.
  ASSERT_TRUE(vantrel.process().WaitForStderr("grpc server started at port"));
  const std::vector<std::string> spellings = {
      "127.0.0.1", "localhost",  "[::1]", "127.0.0.2",          "0.0.0.0",
      "127.1",     "2130706433", "[::]",  "[::ffff:127.0.0.1]", "LocalHost"};
  // Three ports, ten spellings and three kinds of request make 90 refusals, each on a connection
  // of its own.
  for (int port : {vantrel.port(), vantrel.grpc_port(), vantrel.pprof_port()}) {
    for (const std::string& host : spellings) {
      std::string authority = host + ":" + std::to_string(port);
      for (const std::string& request : {Get("http://" + authority + "/debug/requests"),
                                         Get("https://" + authority + "/"), Connect(authority)}) {
        Client client(vantrel.port());
        HttpResponse r = client.Exchange(request);
        EXPECT_EQ(r.status, 403) << request << r.body;
        // The status alone would not tell this refusal from another 403, such as the one for
        // denied networks.
        EXPECT_NE(r.body.find("forbidden: a listening port of this proxy"), std::string::npos)
            << request << r.body;
        // The connection stays usable.
        EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
      }
    }
  }
  // The local paths answer as before, whatever the URL names.
  std::string self = "http://127.0.0.1:" + std::to_string(vantrel.port());
  EXPECT_EQ(Client(vantrel.port()).Exchange(Get(self + "/ping")).body, "ping ok");
  EXPECT_EQ(Client(vantrel.port()).Exchange(Get(self + "/health-check")).status, 204);
  // Other ports on the same addresses are not refused.
  Origin origin;
  EXPECT_EQ(Client(vantrel.port()).Exchange(Get(origin.url("/fine"))).body, "ok");
  EXPECT_EQ(Client(vantrel.port())
                .Exchange(Get("http://localhost:" + std::to_string(origin.port()) + "/fine"))
                .body,
            "ok");
}

// ---- denied networks -------------------------------------------------------------

TEST(DenyNetworks, ADeniedBlockIsRefusedWhereverTheNameLeadsAndOthersAreServed) {
  Origin v4;
  Origin v6({.ipv6 = true}, nullptr);
  TcpServer echo6([](int fd) { EchoUntilClosed(fd); }, /*ipv6=*/true);
  struct Case {
    std::string deny;
    std::string request;
    int status;
  };
  std::string v4_port = std::to_string(v4.port());
  std::string v6_port = std::to_string(v6.port());
  std::vector<Case> cases = {
      {"[\"::1/128\"]", Get("http://[::1]:" + v6_port + "/"), 403},
      {"[\"::1/128\"]", Get("https://[::1]:" + v6_port + "/"), 403},
      {"[\"::1/128\"]", Connect("[::1]:" + std::to_string(echo6.port())), 403},
      {"[\"::1/128\"]", Get("http://127.0.0.1:" + v4_port + "/"), 200},
      // localhost: ::1 refused, 127.0.0.1 tried and served.
      {"[\"::1/128\"]", Get("http://localhost:" + v4_port + "/"), 200},
      {"[\"::/0\"]", Get("http://127.0.0.1:" + v4_port + "/"), 200},
      {"[\"127.0.0.0/8\", \"10.0.0.0/8\"]", Get("http://127.0.0.1:" + v4_port + "/"), 403},
      {"[\"127.0.0.0/8\"]", Get("http://localhost:" + v4_port + "/"), 403},
      {"[\"127.0.0.0/8\"]", Get("http://2130706433:" + v4_port + "/"), 403},
      {"[\"127.0.0.0/8\"]", Connect("127.0.0.1:" + v4_port), 403},
      {"[\"127.0.0.0/8\"]", Get("http://[::1]:" + v6_port + "/"), 200},
      {"[\"127.0.0.1\"]", Get("http://127.0.0.1:" + v4_port + "/"), 403},
      {"[\"::ffff:127.0.0.0/104\"]", Get("http://127.0.0.1:" + v4_port + "/"), 403},
      {"[\"127.0.0.2/32\"]", Get("http://127.0.0.1:" + v4_port + "/"), 200},
  };
  // One process for each distinct deny list, kept until the test ends: the 14 cases need only
  // seven starts.
  std::map<std::string, std::unique_ptr<LimitedVantrel>> running;
  for (const Case& c : cases) {
    auto& vantrel = running[c.deny];
    // operator[] puts in a null pointer for a list not met before, which is the sign to start a
    // process for it.
    if (!vantrel) {
      vantrel = std::make_unique<LimitedVantrel>(
          LimitedOptions{.http_lines = "    deny_networks: " + c.deny + "\n"});
      ASSERT_TRUE(vantrel->ready()) << vantrel->process().Stderr();
    }
    HttpResponse r = Client(vantrel->port()).Exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.deny << " " << c.request << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("forbidden: address in denied network"), std::string::npos) << r.body;
    }
  }
  // Three cases name this origin's port, and two of them are denied. A count of one shows that the
  // refused requests were stopped before they reached it.
  EXPECT_EQ(v6.requests().size(), 1u);
}

TEST(DenyNetworks, AnInvalidBlockEndsStartUp) {
  // The prefix lengths are one past the limit of their family (32 and 128), and the last entry has
  // a slash with no length after it.
  for (std::string deny :
       {"[\"10.0.0.0/33\"]", "[\"nonsense\"]", "[\"::1/129\"]", "[\"1.2.3.4/\"]"}) {
    // The process is expected to end by itself, so the constructor must not wait for a listener.
    LimitedVantrel vantrel({.http_lines = "    deny_networks: " + deny + "\n", .wait = false});
    EXPECT_EQ(vantrel.process().Wait(), 1) << deny;
    EXPECT_NE(vantrel.process().Stderr().find("in server.http.deny_networks"), std::string::npos)
        << vantrel.process().Stderr();
  }
}

// ---- authentication -------------------------------------------------------------

// A bcrypt hash made by the system's crypt library, at its lowest cost.
std::string Bcrypt(const std::string& prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library takes its own from the system, so two calls with
  // one password give different hashes. An unknown prefix gives an empty string.
  if (!crypt_gensalt_rn(prefix.c_str(), 4, nullptr, 0, salt, sizeof salt)) return "";
  // crypt_r wants its work area zeroed before the first use.
  crypt_data data = {};
  // The result points into `data`, so it has to be copied into the returned string before this
  // function ends.
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash ? hash : "";
}

std::string Base64(const std::string& text) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. "alice" has 5 bytes: 4 * 2 + 1 = 9.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 for "alice".
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives a complete field with its CRLF, so that results can be joined to send the field twice.
std::string Basic(const std::string& user_password) {
  return "Proxy-Authorization: Basic " + Base64(user_password) + "\r\n";
}

// Each test gets a fresh user file and a proxy started on it. Members are destroyed in reverse
// order, so the proxy object goes before the directory that holds its file.
class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides two users with different bcrypt prefixes, the file has a comment, an empty line and
    // a CRLF ending, all of which the reader must accept. A password may contain a space.
    std::string file = "# users\nalice:" + Bcrypt("$2b$", "wonder land") +
                       "\n\nbob:" + Bcrypt("$2y$", "builder") + "\r\n";
    path_ = dir_.Write("users", file);
    vantrel_ = std::make_unique<LimitedVantrel>(
        LimitedOptions{.http_lines = "    auth_file: " + path_ + "\n"});
    ASSERT_TRUE(vantrel_->ready()) << vantrel_->process().Stderr();
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<LimitedVantrel> vantrel_;
};

TEST_F(Auth, Requires407WithoutValidCredentialsAndServesValidOnes) {
  Origin origin;
  TcpServer echo(EchoUntilClosed);
  std::string echo_target = "127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    std::string name;
    std::string field;
    int status;
  };
  // A valid field sent twice is still refused, while the scheme name matches in any case. The
  // wrong password is the beginning of the right one, so a match on a prefix would show here.
  std::vector<Case> cases = {
      {"none", "", 407},
      {"wrong password", Basic("alice:wonder"), 407},
      {"unknown user", Basic("carol:wonder land"), 407},
      {"no colon", Basic("alice"), 407},
      {"not base64", "Proxy-Authorization: Basic !!!!\r\n", 407},
      {"other scheme", "Proxy-Authorization: Bearer " + Base64("alice:wonder land") + "\r\n", 407},
      {"twice", Basic("alice:wonder land") + Basic("alice:wonder land"), 407},
      {"alice", Basic("alice:wonder land"), 200},
      {"alice again", Basic("alice:wonder land"), 200},
      {"bob ($2y$)", Basic("bob:builder"), 200},
      {"scheme in capitals", "Proxy-Authorization: BASIC " + Base64("bob:builder") + "\r\n", 200},
  };
  for (const Case& c : cases) {
    Client client(vantrel_->port());
    HttpResponse r = client.Exchange(Get(origin.url("/"), c.field));
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    if (c.status == 407) {
      EXPECT_EQ(r.Get("Proxy-Authenticate"), "Basic realm=\"vantrel\"") << c.name;
      // The connection stays usable for the next try.
      EXPECT_EQ(client.Exchange(Get(origin.url("/"), Basic("bob:builder"))).status, 200);
    }
    // CONNECT is tried on a connection of its own, since a tunnel that opens takes the connection
    // over.
    Client tunnel(vantrel_->port());
    tunnel.Send(Connect(echo_target, c.field));
    // Read like the reply to HEAD: a 200 to CONNECT has no body, and what follows it belongs to
    // the tunnel.
    HttpResponse t = tunnel.Read(true);
    EXPECT_EQ(t.status, c.status) << c.name << " (CONNECT)";
    if (t.status == 200) {
      tunnel.Send("through");
      EXPECT_EQ(RecvExactly(tunnel.fd(), 7, 5s), "through");
    }
  }
  // The origin never sees the credentials.
  for (const OriginRequest& request : origin.requests()) {
    EXPECT_FALSE(request.Has("Proxy-Authorization"));
  }
  // The local paths need none.
  EXPECT_EQ(Client(vantrel_->port()).Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "ping ok");
  EXPECT_EQ(
      Client(vantrel_->port()).Exchange("GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n").status,
      204);
  // Credentials are never logged.
  std::string err = vantrel_->process().Stderr();
  // Both the plain and the encoded forms are looked for. "alice:wonder" has 12 bytes and encodes
  // without padding, so its 16 characters also begin the encoding of "alice:wonder land".
  for (const std::string& secret :
       std::vector<std::string>{"wonder land", "builder", Base64("alice:wonder land"),
                                Base64("bob:builder"), Base64("alice:wonder")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

// The file is read again on SIGHUP and when it changes on disk; a file that
// no longer reads keeps the users in use, with one error record naming it.
TEST_F(Auth, TheFileIsReadAgainOnReloadAndWhenItChanges) {
  Origin origin;
  // Every call opens a new connection, so no answer can rest on an earlier login.
  auto status = [&](const std::string& user_password) {
    return Client(vantrel_->port()).Exchange(Get(origin.url("/"), Basic(user_password))).status;
  };
  // The new file is written in the same directory, so the rename swaps it in as one step and a
  // reader finds either the old content or the new, never half of one.
  auto replace = [&](const std::string& content) {
    // As an editor or a Secret update does: a new file put in place at once.
    std::string fresh = dir_.Write("users.new", content);
    ASSERT_EQ(rename(fresh.c_str(), path_.c_str()), 0);
  };
  // Asks again every 100 ms and returns at the first 200, so `limit` costs its full time only when
  // the user is never accepted.
  auto served_within = [&](const std::string& user_password, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status(user_password) == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // carol is not in the file from SetUp, so a later 200 for her can come only from the replaced
  // one.
  EXPECT_EQ(status("carol:cat"), 407);

  // Changed on disk, no signal: taken within the watch interval.
  replace("carol:" + Bcrypt("$2b$", "cat") + "\n");
  EXPECT_TRUE(served_within("carol:cat", 10s)) << vantrel_->process().Stderr();
  // A reload replaces the whole set of users; it does not add to it.
  EXPECT_EQ(status("alice:wonder land"), 407);

  // A file that no longer reads: the users in use stay.
  replace("carol has no hash\n");
  vantrel_->process().Signal(SIGHUP);
  EXPECT_TRUE(vantrel_->process().WaitForStderr("cannot reload the auth file", 5s));
  std::this_thread::sleep_for(5s);  // two more looks at the file
  EXPECT_EQ(status("carol:cat"), 200);
  std::string err = vantrel_->process().Stderr();
  size_t first = err.find("cannot reload the auth file");
  EXPECT_NE(err.find(path_, first), std::string::npos) << err;
  // Searching from one past the first match finds a second record if there is one. The later looks
  // at the same bad file must not report it again.
  EXPECT_EQ(err.find("cannot reload the auth file", first + 1), std::string::npos) << err;

  // SIGHUP takes a good file at once.
  replace("dave:" + Bcrypt("$2y$", "dog") + "\n");
  vantrel_->process().Signal(SIGHUP);
  // The limit is tighter than the 10 s allowed above for a change without a signal.
  EXPECT_TRUE(served_within("dave:dog", 2s)) << vantrel_->process().Stderr();
  EXPECT_EQ(status("carol:cat"), 407);
}

TEST(AuthFile, AMissingOrMalformedFileEndsStartUp) {
  TempDir dir;
  std::string hash = Bcrypt("$2b$", "x");
  struct Case {
    std::string name;
    std::string content;  // none: the file is missing
    // Text expected somewhere in stderr, looked for apart from the common prefix that names the
    // file.
    std::string line;
  };
  std::vector<Case> cases = {
      {"missing", "", "no such file or directory"},
      {"no colon", "alice " + hash + "\n", "line 1: not of the form user:hash"},
      {"no user", ":" + hash + "\n", "line 1: not of the form user:hash"},
      {"not bcrypt", "alice:$1$abc$def\n", "line 1: not a bcrypt hash"},
      {"plain password", "ok:" + hash + "\nalice:secret\n", "line 2: not a bcrypt hash"},
      {"no users", "# nobody\n", "no user:hash line"},
      {"twice", "a:" + hash + "\na:" + hash + "\n", "line 2: user \"a\" given twice"},
  };
  for (const Case& c : cases) {
    // `c` refers to the element inside the vector, so the subtraction gives its index, which names
    // the file: "0" to "6". With a copy in the loop this would not hold.
    std::string path = dir.path() + "/" + std::to_string(&c - cases.data());
    if (c.name != "missing") dir.Write(std::to_string(&c - cases.data()), c.content);
    LimitedVantrel vantrel({.http_lines = "    auth_file: " + path + "\n", .wait = false});
    EXPECT_EQ(vantrel.process().Wait(), 1) << c.name;
    std::string err = vantrel.process().Stderr();
    EXPECT_NE(err.find("cannot load auth file " + path + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    // "secret" is the unhashed password in one of the cases: the error names the line but must not
    // quote it.
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::testing
