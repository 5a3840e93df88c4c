/*
 * Serves HTTP, TLS and WebSocket clients on one Boost.Asio io_context, with a small worker pool
 * for API requests that may block. Accept makes an HttpSession for each admitted connection; its
 * Read, OnRead and Write calls form a loop until a response ends the connection or Upgrade moves
 * the stream into a WsSession. Sessions have no owner but the shared_ptr held by their pending
 * handlers and, once a WebSocket is open, by Impl::sinks. The event bus hook and the monitor audio
 * callback may run on other threads, so they only post work to the io_context, which then walks
 * the sinks. Start opens the listener before it installs those two callbacks; Stop joins the
 * workers, closes the acceptor and then the sinks.
 */
#include "server.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

namespace orvad {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Bounds the TLS handshake, the first request of a connection and the sending of a response. Later
// requests on a kept-alive connection get kIdleTimeout instead, because that time also covers the
// pause between two requests.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr size_t kMonitorBacklog = 64;

// Looks up the text from the last dot on, dot included, so "app.min.js" is found as ".js". The
// match is case-sensitive: ".PNG" falls through to application/octet-stream, as does a name
// without a dot.
std::string MimeType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},
      {".css", "text/css"},                  {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".yaml", "text/yaml"},
      {".txt", "text/plain; charset=utf-8"}, {".wav", "audio/wav"}};
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// A static file under `root`, or an error response.
Response StaticFile(const std::string& root, const std::string& target) {
  std::vector<std::string> segs;
  std::map<std::string, std::string> query;
  if (root.empty()) return ErrorResponse(404, "no such resource");
  if (!SplitTarget(target, &segs, &query)) return ErrorResponse(400, "bad escape in the URL");
  std::string path = root;
  for (const std::string& s : segs) {
    // Only plain names are appended: a leading dot refuses ".." as well as hidden files, and a
    // slash or NUL inside a segment would change which path the string below names.
    if (s.empty() || s[0] == '.' || s.find('/') != std::string::npos ||
        s.find('\0') != std::string::npos)
      return ErrorResponse(404, "no such file");
    path += "/" + s;
  }
  struct stat st;
  // With no segments the path is the root directory itself, so a directory is answered with its
  // index.html. The second stat is needed because the path may just have changed; it also refuses
  // anything but a regular file of at most 16 MiB, since the whole file is read into memory.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/index.html";
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20))
    return ErrorResponse(404, "no such file");
  std::ifstream in(path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  Response r;
  r.contentType = MimeType(path);
  r.body = body.str();
  return r;
}

}  // namespace

// State shared by the sessions and by the callbacks from the bus and the site. It is held by
// shared_ptr because pending handlers and sessions can outlive the Server object.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::io_context& io, Site* site, Api* api) : io(io), site(site), api(api), acceptor(io) {}

  net::io_context& io;
  Site* site;
  Api* api;
  tcp::acceptor acceptor;
  net::thread_pool workers{4};
  std::unique_ptr<ssl::context> tls;
  std::atomic<int> connections{0};
  // True while a DeliverAll is posted but has not begun. It folds a burst of events into one pass:
  // 50 publishes before the loop gets to run cost one post, not 50.
  std::atomic<bool> deliverPosted{false};
  bool stopped = false;
  // Event streams and zone listeners, touched on the io thread only.
  struct Sink {
    virtual ~Sink() = default;
    virtual void Pump() = 0;
    virtual void PushAudio(std::shared_ptr<const std::string>) {}
    virtual void Close() = 0;
    // True for an event stream, which Pump feeds from the bus; false for a zone listener or a
    // talk. Device and zone matter only for a zone listener and stay 0 otherwise.
    bool events = true;
    int device = 0, zone = 0;
    int talk = 0;  // the talk this client feeds, 0 for none
  };
  std::set<std::shared_ptr<Sink>> sinks;
  std::set<std::weak_ptr<void>, std::owner_less<std::weak_ptr<void>>> httpSessions;
  std::vector<std::function<void()>> closers;

  void Accept();
  void DeliverAll() {
    // Cleared before the pumping, not after it. An event published while the loop below runs then
    // posts another pass; cleared afterwards, such an event could wait unseen until the next
    // publish.
    deliverPosted = false;
    for (auto& s : sinks)
      if (s->events) s->Pump();
  }
  void OnPublish() {
    if (!deliverPosted.exchange(true)) {
      auto self = shared_from_this();
      net::post(io, [self] { self->DeliverAll(); });
    }
  }
  void OnMonitorAudio(int device, int zone, const unsigned char* pcm, int length) {
    // The samples are copied once into a shared string, because the buffer belongs to the caller
    // and the posted handler runs after this returns. Listeners of the same zone then share that
    // one copy.
    auto data = std::make_shared<const std::string>(reinterpret_cast<const char*>(pcm),
                                                    static_cast<size_t>(length));
    auto self = shared_from_this();
    net::post(io, [self, data, device, zone] {
      for (auto& s : self->sinks)
        if (!s->events && s->device == device && s->zone == zone) s->PushAudio(data);
    });
  }
};

namespace {

// One open WebSocket, in one of three roles set by Upgrade: event stream, zone listener or talk.
// At most one write is in flight, guarded by writing_, and one read is kept pending so that a
// closed connection is noticed even when the client sends nothing.
template <class Stream>
class WsSession : public Server::Impl::Sink,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<Server::Impl> server, Stream&& stream, User user)
      : server_(std::move(server)), ws_(std::move(stream)), user_(std::move(user)) {}

  void Start(http::request<http::string_body> req, uint64_t since) {
    // The deadline that HttpSession left on the TCP stream must go, or it would cut the
    // connection; from here the WebSocket layer's own timeout watches it.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = std::chrono::seconds(40);  // a ping every 20 s
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orvad"); }));
    // Only a talk sends audio and needs the larger limit. Upgrade must therefore set talk before
    // it calls Start. A longer message fails the read and so closes the session.
    ws_.read_message_max(talk ? 65536 : 4096);
    last_ = since;
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Sends the next frame if there is one and no write is pending; the write's completion calls it
  // again, so a backlog drains one frame at a time. Callers may call it at any time. For event
  // streams the hello frame goes first, then frames fetched from the bus by number, so a slow
  // client costs no queue of its own.
  void Pump() override {
    if (writing_ || closed_) return;
    std::shared_ptr<const std::string> frame;
    bool binary = false;
    if (!events) {
      if (audio_.empty()) return;
      frame = audio_.front();
      audio_.pop_front();
      binary = true;
    } else if (!hello_.empty()) {
      frame = std::make_shared<const std::string>(std::move(hello_));
      // A moved-from string has an unspecified value, so it is emptied explicitly; otherwise the
      // hello branch could be taken again.
      hello_.clear();
    } else {
      uint64_t lost = 0, last = 0;
      auto frames = server_->site->bus()->Since(last_, 1, &lost, &last);
      // The client fell behind the bus's ring. With last_ = 5 and 21 as the oldest number kept,
      // lost is 15: the client gets a "lost" frame numbered 20, last_ becomes 20, and the next
      // Pump fetches frame 21.
      if (lost) {
        json j = {{"seq", last_ + lost},
                  {"time", Now()},
                  {"type", "lost"},
                  {"data", {{"count", lost}}}};
        frame = std::make_shared<const std::string>(Dump(j));
        last_ += lost;
      } else if (!frames.empty()) {
        frame = frames[0];
        last_ = last;
      } else {
        return;
      }
    }
    writing_ = true;
    ws_.text(!binary);
    auto self = this->shared_from_this();
    // The handler captures frame as well as self, because async_write does not copy the buffer and
    // the bus may drop its own reference meanwhile.
    ws_.async_write(net::buffer(*frame), [self, frame](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Pump();
    });
  }

  void PushAudio(std::shared_ptr<const std::string> data) override {
    if (audio_.size() >= kMonitorBacklog) audio_.pop_front();  // a slow listener loses audio
    audio_.push_back(std::move(data));
    Pump();
  }

  // Can be reached from a failed read, a failed write and Server::Stop, so closed_ lets only the
  // first call act. It takes a reference to itself before erasing the sink, which may be the last
  // other owner.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto self = this->shared_from_this();
    server_->sinks.erase(self);
    if (events) --server_->site->streamClients;
    if (talk) {
      server_->site->EndTalk(talk);
    } else if (!events) {
      json out;
      ApiError err;
      // Several clients may listen to one zone, but switching monitoring off ends it for the zone
      // as a whole. This session has already left sinks, so a match found here is a different
      // listener and the zone stays on.
      bool others = false;
      for (auto& s : server_->sinks)
        if (!s->events && s->device == device && s->zone == zone) others = true;
      if (!others) server_->site->Monitor(device, zone, false, &out, &err);
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    auto self = this->shared_from_this();
    // Stop may have run while the handshake was pending. Its walk over the sinks could not include
    // this session, so the session closes itself.
    if (server_->stopped) return Close();
    server_->sinks.insert(self);
    if (events) {
      ++server_->site->streamClients;
      json j = {{"seq", server_->site->bus()->LastSeq()},
                {"time", Now()},
                {"type", "hello"},
                {"data", {{"seq", server_->site->bus()->LastSeq()},
                          {"user", user_.name},
                          {"role", RoleName(user_.role)}}}};
      hello_ = Dump(j);
      // UINT64_MAX means that the client gave no "since": it starts at the newest event and
      // receives only later ones. With a "since", delivery resumes right after that number.
      if (last_ == UINT64_MAX) last_ = server_->site->bus()->LastSeq();
    }
    Read();
    Pump();
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->talk && self->ws_.got_binary()) {  // a talk's audio: 16-bit little-endian PCM
        const auto data = self->buffer_.data();
        // Whole samples only: 5 bytes give 2 samples and the odd byte is dropped. The copy also
        // avoids reading int16_t values through a pointer that may not be aligned.
        std::vector<int16_t> pcm(data.size() / 2);
        memcpy(pcm.data(), data.data(), pcm.size() * 2);
        self->server_->site->TalkAudio(self->talk, pcm.data(), pcm.size());
      }
      self->buffer_.consume(self->buffer_.size());  // other messages from clients are ignored
      self->Read();
    });
  }

  std::shared_ptr<Server::Impl> server_;
  websocket::stream<Stream> ws_;
  User user_;
  beast::flat_buffer buffer_;
  uint64_t last_ = 0;
  std::string hello_;
  std::deque<std::shared_ptr<const std::string>> audio_;
  bool writing_ = false, closed_ = false;
};

// One HTTP connection, plain or TLS. Requests are handled one after another: Read is called again
// only once the previous response is written.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(std::shared_ptr<Server::Impl> server, Stream&& stream, std::string peer)
      : server_(std::move(server)), stream_(std::move(stream)), peer_(std::move(peer)) {}
  // Pairs with the increment in Accept. It runs when the last handler holding the session is gone,
  // so no error path has to adjust the count itself.
  ~HttpSession() { --server_->connections; }

  void Run() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
  }

 private:
  void Read() {
    // A Beast parser takes a single message, so each request gets a new one, while buffer_ stays
    // because it may already hold the start of the next request. The limits are read from the
    // configuration each time and follow a reload.
    parser_.emplace();
    auto cfg = server_->site->config();
    parser_->header_limit(static_cast<uint32_t>(cfg->maxHeader));
    parser_->body_limit(static_cast<uint64_t>(cfg->maxBody));
    // The whole request must arrive within the timeout: a slow client only
    // holds its own connection.
    beast::get_lowest_layer(stream_).expires_after(first_ ? kRequestTimeout : kIdleTimeout);
    first_ = false;
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::error::connection_reset)
      return Shutdown();
    if (ec) {
      // The parser stopped partway through the message, so the position of the next request is
      // unknown. These answers are therefore sent with keep-alive off.
      Response r = ec == http::error::header_limit ? ErrorResponse(431, "request header too large")
                   : ec == http::error::body_limit ? ErrorResponse(413, "request body too large")
                                                   : ErrorResponse(400, "malformed HTTP request: " + ec.message());
      return Write(r, false, "");
    }
    http::request<http::string_body> req = parser_->release();
    const std::string target(req.target());
    // "/metrics" must match whole or be followed by a query; a path such as "/metricsx" is looked
    // up as a static file.
    const bool api = target.rfind("/api/", 0) == 0 || target == "/metrics" ||
                     target.rfind("/metrics?", 0) == 0;
    if (websocket::is_upgrade(req)) return Upgrade(std::move(req));
    Request r;
    r.method = std::string(req.method_string());
    r.target = target;
    for (const auto& f : req) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers[name] = std::string(f.value());
    }
    r.body = std::move(req.body());
    r.peer = peer_;
    Response resp;
    // Other API GETs are handled on the event loop itself further down, so their handlers must not
    // block. The response is posted back to the io_context, because the stream is not to be used
    // from a worker thread.
    if (api && (r.method != "GET" || target.rfind("/api/v1/log", 0) == 0)) {
      // Changes wait for the event log's sync and may render audio; queries
      // of the log read the database: they run on the worker threads, so
      // the loop keeps answering everyone else.
      auto self = this->shared_from_this();
      const bool keepAlive = req.keep_alive();
      net::post(server_->workers, [self, r = std::move(r), keepAlive]() {
        auto resp = std::make_shared<Response>(self->server_->api->Handle(r));
        net::post(self->server_->io, [self, resp, keepAlive, method = r.method] {
          self->Write(*resp, keepAlive, method);
        });
      });
      return;
    }
    if (api) {
      resp = server_->api->Handle(r);
    } else if (r.method == "GET" || r.method == "HEAD") {
      resp = StaticFile(server_->site->config()->staticDir, target);
    } else {
      resp = ErrorResponse(405, "method " + r.method + " is not allowed here");
    }
    Write(resp, req.keep_alive(), r.method);
  }

  // Picks the WebSocket role from the path and checks the request in full before the handshake, so
  // that a refusal can still go out as an ordinary HTTP error. Once the WsSession is made, stream_
  // has been moved from and this session must not use it again.
  void Upgrade(http::request<http::string_body> req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers[name] = std::string(f.value());
    }
    r.peer = peer_;
    std::vector<std::string> seg;
    std::map<std::string, std::string> query;
    const bool parsed = SplitTarget(r.target, &seg, &query);
    const bool stream = parsed && seg.size() == 3 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "stream";
    int device = 0, zone = 0;
    const bool monitor = parsed && seg.size() == 6 && seg[0] == "api" && seg[1] == "v1" &&
                         seg[2] == "monitor" && seg[5] == "audio";
    const bool talk = parsed && seg.size() == 3 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "talk";
    if (!stream && !monitor && !talk) return Write(ErrorResponse(404, "no WebSocket here"), false, "");
    // Upgrades do not pass through Api::Handle, so request admission and authentication are done
    // here, in that order.
    if (!server_->api->Admit(peer_)) return Write(ErrorResponse(429, "too many requests"), false, "");
    Response refusal;
    auto user = server_->api->Authenticate(r, true, &refusal);
    if (!user) return Write(refusal, false, "");
    uint64_t since = UINT64_MAX;
    if (stream && query.count("since")) {
      const std::string& s = query["since"];
      // At most 18 digits keeps the value below 10^18, which fits uint64_t, so stoull cannot
      // overflow or meet a stray character.
      if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return Write(ErrorResponse(400, "'since' must be a sequence number", "since"), false, "");
      since = std::stoull(s);
    }
    if (monitor) {
      try {
        device = std::stoi(seg[3]);
        zone = std::stoi(seg[4]);
      } catch (...) {
        return Write(ErrorResponse(400, "bad zone", "zone"), false, "");
      }
      json out;
      ApiError err;
      if (!server_->site->Monitor(device, zone, true, &out, &err))
        return Write(ErrorResponse(err.status, err.message, err.field), false, "");
    }
    int talkId = 0;
    if (talk) {
      // ?zones=A%0AB&priority=N&volume=N: zones separated by newlines.
      if (user->role < Role::kOperator)
        return Write(ErrorResponse(403, "talking needs the operator role"), false, "");
      std::vector<std::string> zones;
      std::stringstream items(query["zones"]);
      for (std::string item; std::getline(items, item, '\n');)
        if (!item.empty()) zones.push_back(item);
      if (zones.empty()) return Write(ErrorResponse(400, "'zones' names no zone", "zones"), false, "");
      // Reads an optional decimal parameter. A missing one yields the default; a present one needs
      // 1 to 3 digits, so stoi cannot overflow, and must lie within lo to hi. For priority, "56"
      // passes, while "55", "-1" and "0100" are refused.
      auto number = [&](const char* name, int def, int lo, int hi, int* v) {
        if (!query.count(name)) return *v = def, true;
        const std::string& t = query[name];
        if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos)
          return false;
        *v = std::stoi(t);
        return *v >= lo && *v <= hi;
      };
      int priority = 0, volume = 0;
      if (!number("priority", 100, 56, 255, &priority))
        return Write(ErrorResponse(400, "'priority' must be 56 to 255", "priority"), false, "");
      if (!number("volume", 100, 0, 100, &volume))
        return Write(ErrorResponse(400, "'volume' must be 0 to 100", "volume"), false, "");
      json out;
      ApiError err;
      if (!server_->site->StartTalk(zones, priority, volume, "user:" + user->name, &out, &err))
        return Write(ErrorResponse(err.status, err.message, err.field), false, "");
      talkId = out["id"].get<int>();
    }
    auto ws = std::make_shared<WsSession<Stream>>(server_, std::move(stream_), *user);
    // These fields must be set before Start: it reads talk for the message limit, and OnAccept
    // reads events to decide whether to send a hello.
    ws->events = stream;
    ws->talk = talkId;
    ws->device = device;
    ws->zone = zone;
    ws->Start(std::move(req), since);
  }

  void Write(const Response& r, bool keepAlive, const std::string& method) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "orvad");
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    if (r.status == 401) res->set(http::field::www_authenticate, "Bearer");
    // Errors keep the connection open if the client asked for that, except 413 and 431, where
    // unread request bytes may still follow. A 404 with keepAlive set stays open; a 413 closes.
    res->keep_alive(keepAlive && r.status < 400 ? true : keepAlive && r.status != 413 && r.status != 431);
    if (method == "HEAD") {
      // A HEAD answer carries the length that the GET would have, but no body.
      res->content_length(r.body.size());
    } else {
      res->body() = r.body;
      res->prepare_payload();
    }
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec) return;
      if (!res->keep_alive()) return self->Shutdown();
      self->Read();
    });
  }

  void Shutdown() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool first_ = true;
};

}  // namespace

void Server::Impl::Accept() {
  auto self = shared_from_this();
  acceptor.async_accept(net::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // An error on a single accept must not end the listening; only Stop, or the cancelled
      // operation that follows from closing the acceptor, breaks the chain.
      if (!self->stopped && ec != net::error::operation_aborted) self->Accept();
      return;
    }
    const int max = self->site->config()->maxConnections;
    // At the limit the new socket is closed at once and accepting goes on, so waiting clients are
    // turned away rather than left in the backlog.
    if (self->connections >= max) {
      beast::error_code ignored;
      socket.close(ignored);
      return self->Accept();
    }
    ++self->connections;
    beast::error_code pe;
    const std::string peer = socket.remote_endpoint(pe).address().to_string();
    socket.set_option(tcp::no_delay(true), pe);
    if (self->tls) {
      auto s = std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
          self, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->tls), peer);
      s->Run();
    } else {
      auto s = std::make_shared<HttpSession<beast::tcp_stream>>(
          self, beast::tcp_stream(std::move(socket)), peer);
      s->Run();
    }
    self->Accept();
  });
}

Server::Server(net::io_context& io, Site* site, Api* api)
    : impl_(std::make_shared<Impl>(io, site, api)) {}

// The bus and the site may outlive this object, so their callbacks are removed here.
Server::~Server() {
  if (impl_) {
    impl_->site->bus()->SetHook(nullptr);
    impl_->site->onMonitorAudio = nullptr;
  }
}

bool Server::Start(std::string* error) {
  auto cfg = impl_->site->config();
  try {
    if (!cfg->tlsCert.empty()) {
      impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      // Of the protocol versions listed, the older ones are switched off, which leaves TLS 1.2 and
      // newer.
      impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
      impl_->tls->use_certificate_chain_file(cfg->tlsCert);
      impl_->tls->use_private_key_file(cfg->tlsKey, ssl::context::pem);
    }
  } catch (const std::exception& e) {
    *error = "cannot load the TLS certificate or key: " + std::string(e.what());
    return false;
  }
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address(cfg->listen, ec), static_cast<uint16_t>(cfg->port));
  if (ec) {
    *error = "bad listen address " + cfg->listen;
    return false;
  }
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + cfg->listen + ":" + std::to_string(cfg->port) + ": " + ec.message();
    return false;
  }
  // The callbacks hold a weak_ptr, so they do not keep Impl alive, and a call that arrives after
  // its end does nothing.
  std::weak_ptr<Impl> weak = impl_;
  impl_->site->bus()->SetHook([weak] {
    if (auto s = weak.lock()) s->OnPublish();
  });
  impl_->site->onMonitorAudio = [weak](int d, int z, const unsigned char* p, int n) {
    if (auto s = weak.lock()) s->OnMonitorAudio(d, z, p, n);
  };
  impl_->Accept();
  return true;
}

// Asks the socket and not the configuration, since a configured port of 0 is replaced by the one
// the system picked.
int Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Stop() {
  impl_->stopped = true;
  // Waits for the requests already handed to the workers, including queued ones, so none is still
  // inside Api::Handle when the sinks are closed.
  impl_->workers.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // A copy is walked because Close erases its sink from impl_->sinks, which would invalidate the
  // iterator of this loop.
  auto sinks = impl_->sinks;
  for (auto& s : sinks) s->Close();
}

}  // namespace orvad
