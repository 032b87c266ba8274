#include "logger/core.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logger/encoder.h"

namespace vantrel::logger {
namespace {

// Per-thread buffers, reused so that a record costs no allocation once they
// have grown to the usual record size.
struct Scratch {
  std::string record;
  std::string stack;
};

constexpr size_t kKeepCapacity = 64 * 1024;

void Release(std::string& buffer) {
  // One huge record must not pin its memory for the thread's lifetime.
  if (buffer.capacity() > kKeepCapacity) std::string().swap(buffer);
}

void AppendDecimal(std::string& out, long value) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// A member's value: a JSON string, or in console columns the text as it
// is; numbers alike in both.
void AppendFieldValue(std::string& out, const Field& field, bool json) {
  char buf[64];
  switch (field.kind) {
    case Field::Kind::kText:
      if (json) {
        out += '"';
        AppendJsonEscaped(out, field.text);
        out += '"';
      } else {
        out += field.text;
      }
      break;
    case Field::Kind::kInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, field.number).ptr);
      break;
    case Field::Kind::kSeconds:
      // Seconds as a plain decimal fraction, never in exponent form.
      out.append(buf,
                 std::to_chars(buf, buf + sizeof buf, field.seconds, std::chars_format::fixed).ptr);
      break;
  }
}

std::string EncodeConstants(const CoreOptions& o) {
  std::string out;
  const std::pair<std::string_view, std::string_view> members[] = {
      {"node_id", o.node_id}, {"service", o.service_name}, {"version", o.service_version}};
  bool json = o.encoding == Encoding::kJson;
  out += json ? "," : "\t{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += json ? "," : ", ";
    first = false;
    out += '"';
    AppendJsonEscaped(out, key);
    out += json ? "\":\"" : "\": \"";
    AppendJsonEscaped(out, value);
    out += '"';
  }
  if (!json) out += '}';
  return out;
}

// ---- stack traces ----

// Set while this thread is in libbacktrace: the objects it is shown are then
// the program alone (below).
thread_local bool in_stack_lookup = false;

}  // namespace
}  // namespace vantrel::logger

// A trace names the program's own frames only, so the debug information of
// the shared libraries is of no use to it, yet libbacktrace loads it for every
// object that dl_iterate_phdr reports: with the C library's separate debug
// files installed that is three quarters of what loading stacks costs (about
// 21 MiB, and 55 of its 80 ms). The link renames libbacktrace's call
// (-Wl,--wrap=dl_iterate_phdr, set by this library's target) to this one,
// which inside a lookup reports the main program (the object without a name)
// and nothing else; every other caller sees all objects.
extern "C" int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data);

namespace {

struct ProgramOnly {
  int (*callback)(dl_phdr_info*, size_t, void*);
  void* data;
};

int ReportProgramOnly(dl_phdr_info* info, size_t size, void* data) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  auto* inner = static_cast<ProgramOnly*>(data);
  return inner->callback(info, size, inner->data);
}

}  // namespace

extern "C" int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  if (!vantrel::logger::in_stack_lookup) return __real_dl_iterate_phdr(callback, data);
  ProgramOnly inner{callback, data};
  return __real_dl_iterate_phdr(ReportProgramOnly, &inner);
}

namespace vantrel::logger {
namespace {

void IgnoreBacktraceError(void*, const char*, int) {}

// The process's one state, made at the first record that carries a stack: a
// process that writes none never loads the debug information (7.6 MiB kept
// by libbacktrace, 23 ms). The library is told it is used from many threads.
std::atomic<backtrace_state*> stack_state{nullptr};
std::mutex stack_state_mutex;  // making it
int stack_states_made = 0;     // guarded by stack_state_mutex

// A state whose loading failed (the program could not open its own file: no
// descriptor left, say) never tries again, so a record that finds it so
// drops it and the next one starts over with a new state. Each leaves its
// small state behind; after this many, records go on without stacks.
constexpr int kMaxStackStates = 16;

backtrace_state* StackState() {
  backtrace_state* state = stack_state.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  std::lock_guard lock(stack_state_mutex);
  state = stack_state.load(std::memory_order_relaxed);
  if (state == nullptr && stack_states_made < kMaxStackStates) {
    ++stack_states_made;
    state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreBacktraceError, nullptr);
    stack_state.store(state, std::memory_order_release);
  }
  return state;
}

// Frames in these files belong to the logger itself and are left out: the
// trace starts at the statement that made the log call.
bool IsLoggerFrame(const char* file) {
  if (file == nullptr) return false;
  std::string_view path(file);
  return path.ends_with("logger/level_logger.h") || path.ends_with("logger/level_logger.cc") ||
         path.ends_with("logger/core.cc");
}

#ifndef VANTREL_SOURCE_ROOT
#define VANTREL_SOURCE_ROOT ""
#endif
// Frames of files below the source tree are the program's own; the others
// (the C++ library, Asio, the test framework) are left out.
constexpr std::string_view kSourceRoot = VANTREL_SOURCE_ROOT;

bool IsOwnFrame(std::string_view file) {
  // A build that maps its source paths to relative ones names them from
  // the tree's top.
  return (!kSourceRoot.empty() && file.starts_with(kSourceRoot)) || file.starts_with("src/") ||
         file.starts_with("tests/");
}

// The event loop's own frames: a trace ends there, since what lies beyond
// (the loop's thread) is the same for every record.
bool IsEventLoopFrame(std::string_view file) {
  return file.ends_with("boost/asio/detail/impl/scheduler.ipp") ||
         file.ends_with("boost/asio/impl/io_context.ipp");
}

// A whole trace stays below this, cut between frames, so that a record with
// its message stays within 4 KiB.
constexpr size_t kMaxStack = 3 << 10;

}  // namespace

void AppendWithoutTemplateArguments(std::string& out, std::string_view name) {
  // A coroutine's body is named after its frame type, "f(f(args)::_Z...Frame*)
  // [clone .actor]": it is f(args) that ran.
  if (name.ends_with("[clone .actor]")) {
    size_t open = name.find('(');
    size_t frame = name.find("::_Z");
    if (open != std::string_view::npos && frame != std::string_view::npos && frame > open) {
      name = name.substr(open + 1, frame - open - 1);
    }
  }
  // An operator's own angle brackets ("operator<<", "operator->") are part
  // of its name, not an argument list. Longest first.
  static constexpr std::string_view kAngledOperators[] = {"<=>", "<<=", ">>=", "->*", "<<", ">>",
                                                          "<=",  ">=",  "->",  "<",   ">"};
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    if (depth == 0 && rest.starts_with("operator") &&
        (i == 0 || name[i - 1] == ':' || name[i - 1] == ' ')) {
      size_t length = 8;
      for (std::string_view op : kAngledOperators) {
        if (rest.substr(8).starts_with(op)) {
          length += op.size();
          break;
        }
      }
      out.append(rest.substr(0, length));
      i += length - 1;
      continue;
    }
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
}

namespace {

void AppendFunctionName(std::string& out, const char* function) {
  if (function == nullptr) {
    out += "unknown";
    return;
  }
  if (function[0] == '_' && function[1] == 'Z') {
    // __cxa_demangle reuses (and grows) this buffer with realloc.
    struct Buffer {
      ~Buffer() { std::free(data); }
      char* data = nullptr;
      size_t length = 0;
    };
    thread_local Buffer buffer;
    int status = 0;
    char* demangled = abi::__cxa_demangle(function, buffer.data, &buffer.length, &status);
    if (status == 0 && demangled != nullptr) {
      buffer.data = demangled;
      AppendWithoutTemplateArguments(out, demangled);
      return;
    }
  }
  AppendWithoutTemplateArguments(out, function);
}

// One frame as reported by libbacktrace; the strings are copied because the
// library's buffers may not outlive its callback.
struct PendingFrame {
  bool present = false;
  uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string function;
};

struct StackWalk {
  backtrace_state* state;
  std::string* out;
  size_t start = 0;   // where the trace begins in `out`
  bool full = false;  // the next frame would pass kMaxStack
  enum { kBeforeLogger, kInLogger, kCaller } phase = kBeforeLogger;
  bool first = true;
  bool failed = false;  // libbacktrace reported an error
  PendingFrame pending;
};

void NoteBacktraceError(void* data, const char*, int) {
  static_cast<StackWalk*>(data)->failed = true;
}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr && symbol[0] == '_' && symbol[1] == 'Z') {
    *static_cast<std::string*>(data) = symbol;
  }
}

// Appends the pending frame. The debug information names functions with
// internal linkage by their short name only; for a frame that is not inlined
// the symbol table gives the full (mangled) name.
void EmitPending(StackWalk& walk, bool inlined) {
  PendingFrame& frame = walk.pending;
  if (!frame.present) return;
  frame.present = false;
  bool mangled = frame.function.starts_with("_Z");
  if (!inlined && !mangled) {
    backtrace_syminfo(walk.state, frame.pc, OnSymbol, IgnoreBacktraceError, &frame.function);
  }
  if (walk.full || !IsOwnFrame(frame.file)) return;
  std::string& out = *walk.out;
  const size_t before = out.size();
  if (!walk.first) out += '\n';
  AppendFunctionName(out, frame.function.empty() ? nullptr : frame.function.c_str());
  out += "\n\t";
  out.append(frame.file, frame.file.starts_with(kSourceRoot) ? kSourceRoot.size() : 0);
  out += ':';
  AppendDecimal(out, frame.line);
  if (out.size() - walk.start > kMaxStack) {
    // No room for this frame: the trace ends with the one before.
    out.resize(before);
    walk.full = true;
    return;
  }
  walk.first = false;
}

// Called once per frame, innermost first; the frames of functions inlined at
// one return address come first with that same pc.
int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto& walk = *static_cast<StackWalk*>(data);
  bool logger = IsLoggerFrame(file);
  if (walk.phase == StackWalk::kBeforeLogger) {
    if (logger) walk.phase = StackWalk::kInLogger;
    return 0;
  }
  if (walk.phase == StackWalk::kInLogger) {
    if (logger) return 0;
    walk.phase = StackWalk::kCaller;
  }
  EmitPending(walk, /*inlined=*/walk.pending.pc == pc);
  // Frames without debug information (C library start-up, thread entry) have
  // no file and line to show.
  if (file == nullptr) return 0;
  if (IsEventLoopFrame(file) || walk.full) return 1;
  PendingFrame& frame = walk.pending;
  frame.present = true;
  frame.pc = pc;
  frame.file = file;
  frame.line = line;
  frame.function = function != nullptr ? function : "";
  return 0;
}

// The executable's loaded segments, which stay as they are.
struct Segments {
  struct Range {
    uintptr_t begin, end;
  };
  Range ranges[16];
  int count = 0;
};

int CollectSegments(dl_phdr_info* info, size_t, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  for (int i = 0; i < info->dlpi_phnum && segments.count < 16; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    segments.ranges[segments.count++] = {begin, begin + header.p_memsz};
  }
  return 1;  // the first object is the program
}

// libbacktrace reads the debug sections and the symbol table of the
// executable through read-only mappings of the file, and keeps what it
// parsed from them in its own memory: loading touches 12 MiB of them (every
// unit's header, abbreviations and ranges), and the first trace through a
// unit reads all of that unit's entries and lines (the first failed forward:
// 20 MiB more). Once parsed, those pages are not read again. They are dropped
// from the process (the kernel's page cache keeps them, shared and
// reclaimable); a trace that reads one again faults it back in from there.
void ReleaseDebugMappings() {
  struct stat exe;
  if (stat("/proc/self/exe", &exe) != 0) return;
  Segments segments;
  dl_iterate_phdr(CollectSegments, &segments);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin, end, offset, inode;
    unsigned major_number, minor_number;
    char perms[5];
    if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &begin, &end, perms, &offset, &major_number,
                    &minor_number, &inode) != 7) {
      continue;
    }
    if (std::strcmp(perms, "r--p") != 0 || inode != exe.st_ino ||
        major_number != major(exe.st_dev) || minor_number != minor(exe.st_dev)) {
      continue;
    }
    bool loaded = false;
    for (int i = 0; i < segments.count; ++i) {
      loaded = loaded || (begin < segments.ranges[i].end && segments.ranges[i].begin < end);
    }
    if (!loaded) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  std::fclose(maps);
}

// A trace that took this long parsed units it had not seen before.
constexpr long kParsedNanoseconds = 1'000'000;

}  // namespace

void AppendStack(std::string& out) {
  backtrace_state* state = StackState();
  if (state == nullptr) return;
  in_stack_lookup = true;
  struct Leave {
    ~Leave() { in_stack_lookup = false; }
  } leave;
  // Reused per thread so the copied frame strings keep their capacity.
  thread_local StackWalk walk{};
  walk.state = state;
  walk.out = &out;
  walk.phase = StackWalk::kBeforeLogger;
  walk.first = true;
  walk.start = out.size();
  walk.full = false;
  walk.pending.present = false;
  walk.failed = false;
  timespec began;
  clock_gettime(CLOCK_MONOTONIC, &began);
  if (backtrace_full(state, 0, OnFrame, NoteBacktraceError, &walk) == 0) {
    EmitPending(walk, /*inlined=*/false);
  }
  if (walk.failed && walk.phase == StackWalk::kBeforeLogger) {
    // Not even the logger's own frames were found: the state did not load.
    stack_state.compare_exchange_strong(state, nullptr);
    return;
  }
  timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  if ((ended.tv_sec - began.tv_sec) * 1'000'000'000L + (ended.tv_nsec - began.tv_nsec) >
      kParsedNanoseconds) {
    ReleaseDebugMappings();
  }
}

// ---- core ----

Core::Core(CoreOptions options)
    : encoding_(options.encoding),
      development_(options.development),
      capture_caller_(options.capture_caller),
      stack_rank_(!options.stacktrace   ? static_cast<int>(Level::kFatal) + 1
                  : options.development ? static_cast<int>(Level::kWarn)
                                        : static_cast<int>(Level::kError)),
      fd_(options.fd),
      error_fd_(options.error_fd),
      constants_(EncodeConstants(options)) {}

void Core::Log(Level level, std::string_view name, const std::source_location& where,
               std::string_view message, std::span<const Field> fields) const {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local Scratch scratch;
  std::string_view stack;
  if (static_cast<int>(level) >= stack_rank_) {
    scratch.stack.clear();
    AppendStack(scratch.stack);
    stack = scratch.stack;
  }
  scratch.record.clear();
  Encode(scratch.record, level, now, name, capture_caller_ ? &where : nullptr, message, stack,
         fields);
  Write(scratch.record, now);
  Release(scratch.record);
  Release(scratch.stack);
}

void Core::Encode(std::string& out, Level level, const timespec& time, std::string_view name,
                  const std::source_location* caller, std::string_view message,
                  std::string_view stack, std::span<const Field> fields) const {
  if (encoding_ == Encoding::kJson) {
    out += "{\"level\":\"";
    out += LevelText(level);
    out += "\",\"timestamp\":\"";
    AppendTimeText(out, time);
    out += '"';
    if (!name.empty()) {
      out += ",\"logger\":\"";
      AppendJsonEscaped(out, name);
      out += '"';
    }
    if (caller != nullptr) {
      out += ",\"caller\":\"";
      AppendCallerText(out, *caller, /*json=*/true);
      out += '"';
    }
    out += ",\"msg\":\"";
    AppendJsonEscaped(out, message);
    out += '"';
    out += constants_;
    for (const Field& field : fields) {
      out += ",\"";
      AppendJsonEscaped(out, field.key);
      out += "\":";
      AppendFieldValue(out, field, /*json=*/true);
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":\"";
      AppendJsonEscaped(out, stack);
      out += '"';
    }
    out += "}\n";
    return;
  }
  AppendTimeText(out, time);
  out += '\t';
  out += LevelText(level);
  if (!name.empty()) {
    out += '\t';
    out += name;
  }
  if (caller != nullptr) {
    out += '\t';
    AppendCallerText(out, *caller, /*json=*/false);
  }
  out += '\t';
  out += message;
  for (const Field& field : fields) {
    out += '\t';
    AppendFieldValue(out, field, /*json=*/false);
  }
  out += constants_;
  if (!stack.empty()) {
    out += '\n';
    out += stack;
  }
  out += '\n';
}

void Core::Write(std::string_view record, const timespec& time) const {
  std::lock_guard lock(mutex_);
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor (set so by whoever shares it): wait until
      // it takes more, so that no record is lost or left without its end.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    int error = n < 0 ? errno : EIO;
    char reason[128];
    const char* text = strerror_r(error, reason, sizeof reason);
    std::string line;
    AppendTimeText(line, time);
    line += " write error: ";
    line += text;
    line += '\n';
    ssize_t ignored = ::write(error_fd_, line.data(), line.size());
    (void)ignored;
    return;
  }
}

}  // namespace vantrel::logger
