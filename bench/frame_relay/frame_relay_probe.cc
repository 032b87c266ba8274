// A bare gRPC relay at the HTTP/2 frame level, for measurement only: what a
// relay costs per call and per held stream when it relays streams and frames
// with nghttp2 on one Asio loop, instead of terminating each call in gRPC's
// library and opening a new one. grpc_bench runs it as the peer "frame-probe".
//
// It is not vantrel: plaintext on both sides, one gateway connection, request
// fields copied less the ones the gRPC layer writes itself, messages passed
// through unchecked, no deadline of its own. Each stream from a caller opens a
// stream to the gateway; DATA is copied across and its flow-control credit
// given back only once the other side's session has taken the bytes, so the
// slower side holds back the faster one. The gateway's response header is
// held until its first DATA or its trailers; a trailers-only answer goes back
// as one header block.
//
//   frame_relay_probe LISTEN_PORT GATEWAY_PORT
#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The most unread bytes one stream can leave in a pair's buffer, 1 MiB per direction, since its
// credit comes back only as ReadUp or ReadDown hands bytes on.
constexpr int32_t kStreamWindow = 1 << 20;
// Shared by the streams of one connection: sixteen stalled streams with full 1 MiB windows use up
// the 16 MiB, and then the others on that connection wait too.
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kReadSize = 64 << 10;
// Flush stops gathering frames once it holds this much; the last frame taken may carry the total
// past it.
constexpr size_t kSendBatch = 64 << 10;

// Owns its strings, because the name and value pointers nghttp2 passes to a header callback do not
// outlive that callback.
struct Field {
  std::string name, value;
};

class Conn;

// One caller's stream and the gateway stream relaying it.
struct Pair {
  // Code on the gateway side tests this before touching the caller's session.
  Conn* down = nullptr;  // the caller's connection; null once it is gone
  int32_t down_id = 0;
  // Stays -1 until SubmitUp and returns to -1 in UpClose, so `up_id > 0` means there is a gateway
  // stream to address.
  int32_t up_id = -1;
  int open = 2;  // streams of the pair not yet closed

  std::string path;
  std::vector<Field> request;  // the caller's metadata
  std::vector<Field> response;
  std::vector<Field> trailers;
  // Set by SubmitDown even when the caller has gone, so the response is submitted at most once.
  bool response_sent = false;

  std::string to_up;  // caller bytes the gateway session has not taken
  // First byte not yet taken. Moving this offset avoids shifting the string after a partial read;
  // both are reset once the string is drained.
  size_t to_up_pos = 0;
  bool up_eof = false;
  std::string to_down;
  size_t to_down_pos = 0;
  // Set once the gateway's trailers are complete, which lets ReadDown submit them after the last
  // byte.
  bool down_eof = false;
};

// The result points into `fields`, so use it before they change or go. With no NO_COPY flag set
// nghttp2 copies names and values at submit, which is why callers can pass locals and free them
// afterwards.
std::vector<nghttp2_nv> Nv(const std::vector<Field>& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const Field& f : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                  f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

// Applied to the caller's request fields alone; without it SubmitUp, which writes its own
// pseudo-headers, content-type, te and user-agent, would send these twice. Response fields pass
// unfiltered.
bool Reserved(std::string_view name) {
  return name.starts_with(':') || name == "content-type" || name == "user-agent" || name == "te" ||
         name == "grpc-status" || name == "grpc-message" || name == "grpc-message-type" ||
         name == "grpc-encoding";
}

// Connections whose sessions may have frames to send after the current event.
std::vector<std::shared_ptr<Conn>> g_dirty;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, bool client) : socket_(std::move(socket)), client_(client) {}
  ~Conn() { nghttp2_session_del(session_); }

  void Start(nghttp2_session_callbacks* callbacks);
  nghttp2_session* session() { return session_; }
  // The nghttp2 callbacks run inside the session's receive or send call and must not start another
  // send there, so they mark the connection and leave the sending to FlushDirty. The flag keeps a
  // connection from being queued twice, and the queued pointer keeps it alive until its turn.
  void MarkDirty() {
    if (!dirty_) {
      dirty_ = true;
      g_dirty.push_back(shared_from_this());
    }
  }
  void Flush();
  std::unordered_set<Pair*>& pairs() { return pairs_; }

 private:
  void Read();
  void Close();

  tcp::socket socket_;
  bool client_;
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<char[]> in_ = std::make_unique<char[]>(kReadSize);
  // Frames gather in `out_` while `sending_` belongs to the running async_write and must stay
  // unchanged until that write completes.
  std::string out_, sending_;
  bool writing_ = false;
  bool dirty_ = false;
  bool dead_ = false;
  // Stays empty on the gateway's connection, whose streams find their pair through the stream user
  // data.
  std::unordered_set<Pair*> pairs_;  // streams of a caller's connection
};

std::shared_ptr<Conn> g_gateway;

// Flushing one connection can mark another: ReadUp, run while the gateway's frames are built,
// returns credit to a caller. So the list is swapped out before the walk, and the loop repeats
// until no connection is marked.
void FlushDirty() {
  while (!g_dirty.empty()) {
    std::vector<std::shared_ptr<Conn>> now;
    now.swap(g_dirty);
    for (auto& c : now) c->Flush();
  }
}

// Called once for each of the two streams as it ends, in either order; the second call frees the
// pair.
void Release(Pair* p) {
  if (--p->open == 0) delete p;
}

// ------------------------------------------------------------ data sources

ssize_t ReadUp(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
               nghttp2_data_source* source, void*) {
  auto* p = static_cast<Pair*>(source->ptr);
  size_t left = p->to_up.size() - p->to_up_pos;
  // With 20000 bytes waiting and a `length` of 16384, the first call takes 16384 and moves the
  // offset, and the next takes the remaining 3616 and resets the buffer.
  if (left == 0) {
    if (p->up_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Parks the stream: nghttp2 does not ask it for data again until DownData or DownFrame calls
    // nghttp2_session_resume_data.
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(left, length);
  std::memcpy(buf, p->to_up.data() + p->to_up_pos, n);
  p->to_up_pos += n;
  if (p->to_up_pos == p->to_up.size()) {
    p->to_up.clear();
    p->to_up_pos = 0;
    if (p->up_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  if (p->down) {
    // Automatic window updates are off, so this call is what gives the caller its credit back. It
    // may queue a WINDOW_UPDATE on the caller's session, hence the mark.
    nghttp2_session_consume(p->down->session(), p->down_id, n);
    p->down->MarkDirty();
  }
  return static_cast<ssize_t>(n);
}

// Works like ReadUp in the other direction, except that the end of the data is followed by
// trailers instead of ending the stream.
ssize_t ReadDown(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                 uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* p = static_cast<Pair*>(source->ptr);
  size_t left = p->to_down.size() - p->to_down_pos;
  // A gRPC answer ends with a header block, so the last DATA frame must not carry END_STREAM;
  // NO_END_STREAM holds it back and the trailers submitted here carry it. `down_eof` guarantees
  // that the trailer list is complete.
  auto finish = [&] {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<nghttp2_nv> nv = Nv(p->trailers);
    nghttp2_submit_trailer(session, id, nv.data(), nv.size());
  };
  if (left == 0) {
    if (p->down_eof) {
      finish();
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(left, length);
  std::memcpy(buf, p->to_down.data() + p->to_down_pos, n);
  p->to_down_pos += n;
  if (p->to_down_pos == p->to_down.size()) {
    p->to_down.clear();
    p->to_down_pos = 0;
    if (p->down_eof) finish();
  }
  if (p->up_id > 0) {
    nghttp2_session_consume(g_gateway->session(), p->up_id, n);
    g_gateway->MarkDirty();
  }
  return static_cast<ssize_t>(n);
}

// ------------------------------------------------------------ caller side

Pair* PairOf(nghttp2_session* s, int32_t id) {
  // Null for connection-level frames on stream 0, such as SETTINGS, and for streams without a
  // pair, so the callbacks return early on null.
  return static_cast<Pair*>(nghttp2_session_get_stream_user_data(s, id));
}

// Runs before the request's first field, so DownHeader has a pair to fill. The category test skips
// request trailers, which would otherwise create a second pair for the stream. The pair belongs to
// its two streams and is freed through Release.
int DownBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* p = new Pair;
  p->down = static_cast<Conn*>(user);
  p->down_id = f->hd.stream_id;
  p->down->pairs().insert(p);
  nghttp2_session_set_stream_user_data(s, f->hd.stream_id, p);
  return 0;
}

int DownHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Pair* p = PairOf(s, f->hd.stream_id);
  if (!p || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Taken before the Reserved test, which drops any name that starts with a colon.
  if (n == ":path") {
    p->path = v;
  } else if (!Reserved(n)) {
    p->request.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

// Called once the caller's header block is complete. The pseudo-headers come first because HTTP/2
// requires them ahead of regular fields.
void SubmitUp(Pair* p) {
  static const std::string kAuthority = "gateway";
  std::vector<Field> head = {{":method", "POST"},
                             {":path", std::move(p->path)},
                             {":scheme", "http"},
                             {":authority", kAuthority},
                             {"content-type", "application/grpc"},
                             {"te", "trailers"},
                             {"user-agent", "frame-relay-probe"}};
  for (Field& f : p->request) head.push_back(std::move(f));
  // Swapping with an empty vector frees the storage, which clear() would keep for as long as the
  // stream is held.
  std::vector<Field>().swap(p->request);
  std::string().swap(p->path);
  std::vector<nghttp2_nv> nv = Nv(head);
  nghttp2_data_provider provider{};
  provider.source.ptr = p;
  provider.read_callback = ReadUp;
  // The pair becomes the stream's user data, which is how the gateway callbacks find it. The
  // provider is passed even for a request that has already ended; ReadUp then reports the end at
  // once.
  p->up_id = nghttp2_submit_request(g_gateway->session(), nullptr, nv.data(), nv.size(),
                                    &provider, p);
  g_gateway->MarkDirty();
}

// Runs after the frame's DATA chunks have gone through DownData, so `up_eof` is set only when the
// last bytes are in `to_up`. A later HEADERS frame with END_STREAM, the caller's trailers, ends
// the request in the same way.
int DownFrame(nghttp2_session* s, const nghttp2_frame* f, void*) {
  Pair* p = PairOf(s, f->hd.stream_id);
  if (!p) return 0;
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    p->up_eof = end;
    SubmitUp(p);
  } else if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
    p->up_eof = true;
    if (p->up_id > 0) {
      nghttp2_session_resume_data(g_gateway->session(), p->up_id);
      g_gateway->MarkDirty();
    }
  }
  return 0;
}

int DownData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  Pair* p = PairOf(s, id);
  if (!p) return 0;
  p->to_up.append(reinterpret_cast<const char*>(data), len);
  if (p->up_id > 0) {
    nghttp2_session_resume_data(g_gateway->session(), p->up_id);
    g_gateway->MarkDirty();
  }
  return 0;
}

int DownClose(nghttp2_session* s, int32_t id, uint32_t, void* user) {
  Pair* p = PairOf(s, id);
  if (!p) return 0;
  static_cast<Conn*>(user)->pairs().erase(p);
  p->down = nullptr;
  // A count of 2 means the gateway stream is still open and must be cancelled; at 1 UpClose has
  // already run.
  if (p->open == 2 && p->up_id > 0) {
    nghttp2_submit_rst_stream(g_gateway->session(), NGHTTP2_FLAG_NONE, p->up_id, NGHTTP2_CANCEL);
    g_gateway->MarkDirty();
  }
  Release(p);
  return 0;
}

// ------------------------------------------------------------ gateway side

int UpHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Pair* p = PairOf(s, f->hd.stream_id);
  if (!p) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // A trailers-only answer is the stream's first header block, so its status fields land in
  // `response` and not in `trailers`.
  auto& into = f->headers.cat == NGHTTP2_HCAT_RESPONSE ? p->response : p->trailers;
  into.push_back({std::string(n), std::string(v)});
  return 0;
}

void SubmitDown(Pair* p, bool trailers_only) {
  p->response_sent = true;
  if (!p->down) return;
  nghttp2_session* s = p->down->session();
  if (trailers_only) {
    std::vector<nghttp2_nv> nv = Nv(p->response);
    // A null provider makes nghttp2 set END_STREAM on the header block itself.
    nghttp2_submit_response(s, p->down_id, nv.data(), nv.size(), nullptr);
  } else {
    std::vector<nghttp2_nv> nv = Nv(p->response);
    nghttp2_data_provider provider{};
    provider.source.ptr = p;
    provider.read_callback = ReadDown;
    nghttp2_submit_response(s, p->down_id, nv.data(), nv.size(), &provider);
  }
  p->response.clear();
  p->response.shrink_to_fit();
  p->down->MarkDirty();
}

int UpFrame(nghttp2_session* s, const nghttp2_frame* f, void*) {
  Pair* p = PairOf(s, f->hd.stream_id);
  if (!p) return 0;
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    // A header without END_STREAM is left unsent here; UpData or the trailers branch below submits
    // it.
    if (end) SubmitDown(p, true);
  } else if (f->hd.type == NGHTTP2_HEADERS && end) {
    // Set before SubmitDown, so that an answer with trailers but no message finds an empty buffer
    // and the end together, and ReadDown goes straight to the trailers.
    p->down_eof = true;
    if (!p->response_sent) SubmitDown(p, false);
    if (p->down) {
      nghttp2_session_resume_data(p->down->session(), p->down_id);
      p->down->MarkDirty();
    }
  }
  return 0;
}

int UpData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  Pair* p = PairOf(s, id);
  if (!p) return 0;
  p->to_down.append(reinterpret_cast<const char*>(data), len);
  if (!p->response_sent) {
    SubmitDown(p, false);
  } else if (p->down) {
    nghttp2_session_resume_data(p->down->session(), p->down_id);
    p->down->MarkDirty();
  }
  return 0;
}

int UpClose(nghttp2_session* s, int32_t id, uint32_t error, void*) {
  Pair* p = PairOf(s, id);
  if (!p) return 0;
  // Cleared first, because bytes may still drain to the caller after this and ReadDown must not
  // credit a stream that has ended.
  p->up_id = -1;
  if (p->down && !p->down_eof) {
    // The gateway broke the stream off without an outcome.
    (void)error;
    nghttp2_submit_rst_stream(p->down->session(), NGHTTP2_FLAG_NONE, p->down_id,
                              NGHTTP2_INTERNAL_ERROR);
    p->down->MarkDirty();
  }
  Release(p);
  return 0;
}

// ------------------------------------------------------------ connections

void Conn::Start(nghttp2_session_callbacks* callbacks) {
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Turns off automatic credit, without which a slow side could not hold back the fast one.
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (client_) {
    nghttp2_session_client_new2(&session_, callbacks, this, option);
  } else {
    nghttp2_session_server_new2(&session_, callbacks, this, option);
  }
  nghttp2_option_del(option);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  // Stream 0 stands for the connection; the SETTINGS entry above changes stream windows only.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  socket_.set_option(tcp::no_delay(true));
  MarkDirty();
  FlushDirty();
  Read();
}

void Conn::Read() {
  socket_.async_read_some(asio::buffer(in_.get(), kReadSize),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec) {
                              self->Close();
                              FlushDirty();
                              return;
                            }
                            // Runs the callbacks for whatever frames these bytes complete, before
                            // it returns; they may mark this connection and its counterpart, and
                            // FlushDirty below then sends for both.
                            ssize_t r = nghttp2_session_mem_recv(
                                self->session_, reinterpret_cast<uint8_t*>(self->in_.get()), n);
                            if (r < 0) {
                              self->Close();
                            } else {
                              self->MarkDirty();
                              self->Read();
                            }
                            FlushDirty();
                          });
}

void Conn::Flush() {
  // Cleared first so a mark made during this call queues the connection again. Returning while a
  // write runs loses nothing, as its completion handler calls Flush.
  dirty_ = false;
  if (dead_ || writing_) return;
  while (out_.size() < kSendBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    // Copied at once, because nghttp2 keeps the returned block valid only until the next send
    // call.
    out_.append(reinterpret_cast<const char*>(data), n);
  }
  if (out_.empty()) return;
  writing_ = true;
  sending_.swap(out_);
  asio::async_write(socket_, asio::buffer(sending_),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      // Emptied before the next Flush, whose swap turns this string into the new
                      // `out_` while keeping its capacity.
                      self->sending_.clear();
                      if (ec) {
                        self->Close();
                      } else {
                        self->Flush();
                      }
                      FlushDirty();
                    });
}

void Conn::Close() {
  // A failed read and a failed write can both arrive here; the second must not release the pairs
  // again.
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Each relayed call depends on the one gateway connection, so the process ends with it.
  if (client_) {
    std::fprintf(stderr, "gateway connection lost\n");
    std::exit(1);
  }
  // Does for each stream still open what DownClose does for one: detach the caller, cancel the
  // gateway stream, drop this side's share.
  for (Pair* p : pairs_) {
    p->down = nullptr;
    if (p->up_id > 0) {
      nghttp2_submit_rst_stream(g_gateway->session(), NGHTTP2_FLAG_NONE, p->up_id,
                                NGHTTP2_CANCEL);
      g_gateway->MarkDirty();
    }
    Release(p);
  }
  pairs_.clear();
}

nghttp2_session_callbacks* Callbacks(bool client) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  if (client) {
    nghttp2_session_callbacks_set_on_header_callback(cb, UpHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, UpFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, UpData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, UpClose);
  } else {
    // Only the caller side needs this hook; on the gateway side SubmitUp attaches the pair when it
    // opens the stream.
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, DownBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, DownHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, DownFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, DownData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, DownClose);
  }
  return cb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT GATEWAY_PORT\n", argv[0]);
    return 2;
  }
  // One thread runs the loop, so the globals and pairs need no locks.
  asio::io_context io(1);
  auto up_callbacks = Callbacks(true), down_callbacks = Callbacks(false);
  tcp::socket gateway(io);
  // Blocks, and throws on failure, before the listener opens, so no caller is accepted without a
  // gateway.
  gateway.connect({asio::ip::address_v4::loopback(),
                   static_cast<unsigned short>(std::atoi(argv[2]))});
  g_gateway = std::make_shared<Conn>(std::move(gateway), true);
  g_gateway->Start(up_callbacks);

  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(),
                              static_cast<unsigned short>(std::atoi(argv[1]))});
  // Re-arms itself after each accept, failed ones included. The handler refers to this local,
  // which must outlive io.run().
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Conn>(std::move(socket), false)->Start(down_callbacks);
      accept();
    });
  };
  accept();
  io.run();
}
