// Writes the vantrel(1) manual page in roff to the file named by the first
// argument, or to standard output. The OPTIONS section is read from the same
// Usage() text that `vantrel -h` prints, so the page cannot drift from the
// program's own option table.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"

namespace {

// For the usage lines "  -config string" and the description below it, this holds name "config"
// and type "string", both without the leading dash. The type stays empty when the option line has
// no second word.
struct Option {
  std::string name;
  std::string type;
  std::string description;
};

// Escapes text for roff: backslashes, hyphens (so they are not turned into
// typographic dashes) and a leading control character.
std::string Roff(std::string_view text) {
  std::string out;
  // "\&" prints nothing, but it keeps roff from reading the line as a request. Only the first
  // character of the text is checked, so the text passed in must be a single line.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      // "\e" prints a backslash; a bare one would start a roff escape and swallow what follows.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// last line: "a\nb\n" gives "a" and "b", while a blank line in the middle gives an empty view.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // On the last line without a newline, end is npos and substr has already taken the rest.
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The usage text lists each option as "  -name type" followed by its
// description on lines that begin with four spaces and a tab.
std::vector<Option> ParseUsage(std::string_view usage) {
  std::vector<Option> options;
  for (std::string_view line : SplitLines(usage)) {
    if (line.starts_with("    \t")) {
      // A description line before the first option belongs to nothing, and back() on an empty
      // vector is undefined.
      if (options.empty()) continue;
      std::string& description = options.back().description;
      // Several description lines are joined by single blanks, so the result stays one line, as
      // Roff() needs.
      if (!description.empty()) description += ' ';
      description += line.substr(5);
    } else if (line.starts_with("  -")) {
      // Drops the two blanks and the dash: "  -config string" becomes "config string", blank is 6,
      // and the parts are "config" and "string".
      std::string_view spec = line.substr(3);
      size_t blank = spec.find(' ');
      Option option;
      option.name = std::string(spec.substr(0, blank));
      // Without the check, npos + 1 would wrap to 0 and an option with no type would get its own
      // name as the type.
      if (blank != std::string_view::npos) option.type = std::string(spec.substr(blank + 1));
      options.push_back(std::move(option));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Option> options = ParseUsage(vantrel::app::Usage("vantrel"));
  if (options.empty()) {
    std::fputs("vantrel_man: no options found in the usage text\n", stderr);
    return 1;
  }

  std::string page;
  auto put = [&page](std::string_view text) { page += text; };

  put(".TH VANTREL 1 \"\" \"vantrel " VANTREL_VERSION "\" \"User Commands\"\n");
  put(".SH NAME\nvantrel \\- edge proxy: transparent gRPC relay and HTTP forward proxy\n");

  put(".SH SYNOPSIS\n.B vantrel\n");
  for (const Option& o : options) {
    put("[\\fB\\-" + Roff(o.name) + "\\fR");
    if (!o.type.empty()) put(" \\fI" + Roff(o.type) + "\\fR");
    put("]\n");
  }

  put(R"(.SH DESCRIPTION
.B vantrel
is one long-running process between an outer network and an inner one.
It relays every gRPC call that arrives on
.B server.grpc.port
to one inner gRPC endpoint, the gateway, whatever its service, method or
streaming shape, with metadata, headers, trailers, status, deadline and
cancellation carried across.
On
.B server.http.port
it is an HTTP forward proxy: it forwards absolute\-form requests to their
origin, opens raw TCP tunnels for CONNECT requests, and answers
.B /health\-check
(204) and
.B /ping
(200 "ping ok") itself.
Both listeners can demand mutual TLS; the gateway connection can use TLS.
A plain HTTP diagnostics listener on
.B server.http.pprof_port
serves /debug/requests and /debug/events to loopback clients only.
.PP
The configuration is one YAML file, read once at start; certificate files are
read when the listener or connection that needs them is built.
Nothing is reloaded: restart the process to apply changes.
.PP
Standard output carries one line, "version: " followed by the value of
.B VERSION
and a blank.
Standard error carries the log records, one JSON object per line or one
tab\-separated console line each, and plain lines that begin with the local
date and time (configuration problems, fatal start\-up errors, TLS handshake
failures).
)");

  put(".SH OPTIONS\n");
  for (const Option& o : options) {
    put(".TP\n\\fB\\-" + Roff(o.name) + "\\fR");
    if (!o.type.empty()) put(" \\fI" + Roff(o.type) + "\\fR");
    put("\n" + Roff(o.description) + "\n");
  }
  put(R"(.TP
\fB\-h\fR, \fB\-help\fR
Print the usage text on standard error and exit with status 0.
.PP
An option may be written with one or two dashes, with its value as the next
argument or after "=".
If an option is given twice, the last value counts.
Parsing stops at the first argument that is not an option, or after "\-\-".
)");

  put(R"(.SH ENVIRONMENT
.TP
.B YAML_CONFIG_<KEY>
Overrides a configuration value: "YAML_CONFIG_" followed by the key path in
upper case with each "." replaced by "__", for example
.BR YAML_CONFIG_LOGGER__LEVEL=debug .
Only
.B env
and the keys under
.B logger
can be overridden, and only when the key is present in the file.
An empty variable counts as unset.
.TP
.B VERSION
Printed in the version line on standard output.
.TP
.B APP_VERSION
The "version" member of every log record.
.TP
.BR HTTP_PROXY ", " HTTPS_PROXY ", " NO_PROXY
(and their lower\-case forms) The upstream proxy of forwarded HTTP requests;
.B HTTPS_PROXY
and
.B NO_PROXY
also apply to the gateway connection.
)");

  put(R"(.SH FILES
.TP
.I /etc/vantrel/vantrel.yml
The configuration used by the packaged systemd unit.
.TP
.I /lib/systemd/system/vantrel.service
The systemd unit.
.TP
.I /usr/share/doc/vantrel/
Configuration reference, TLS guide and operations guide.
)");

  put(R"(.SH EXIT STATUS
.TP
.B 0
Stopped by SIGINT, SIGTERM or SIGABRT, or \fB\-h\fR was given.
.TP
.B 1
Start\-up failed: the configuration could not be loaded, the logger could not
be built, or the gateway connection could not be built; or the HTTP proxy
listener failed (its port could not be bound, its TLS files could not be read,
or accepting failed).
One dated line on standard error says why.
.TP
.B 2
A bad command\-line option; the usage text follows the message.
)");

  put(R"(.SH SIGNALS
SIGINT, SIGTERM and SIGABRT stop the process with status 0: at once, or,
with \fBserver.drain_timeout\fR set, after the listeners stop accepting and
the calls, requests and tunnels in flight have ended or the limit has passed;
a second signal ends it at once.
SIGHUP rereads the TLS certificate, key and CA files (not the configuration).
)");

  put(R"(.SH EXAMPLES
Run with a configuration file and try the HTTP proxy:
.PP
.RS
.nf
vantrel \-config /etc/vantrel/vantrel.yml
curl \-x http://127.0.0.1:8080 http://127.0.0.1:8080/ping
curl \-x http://127.0.0.1:8080 \-\-proxytunnel https://example.org/
.fi
.RE
)");

  put(R"(.SH SEE ALSO
.BR systemd.exec (5),
.BR curl (1),
.BR openssl (1).
The guides in
.IR /usr/share/doc/vantrel/ :
configuration.md, tls.md, operations.md.
)");

  FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  written = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && written;
  return written ? 0 : 1;
}
