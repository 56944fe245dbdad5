// The HTTP client on libcurl: one multi handle, driven by one network thread,
// carries every transfer of a client. Over HTTPS the connection is HTTP/2
// when the server offers it (ALPN), and the transfers to one host then share
// one TLS connection as streams; a server that speaks only HTTP/1.1 gets up
// to max_connections_per_host connections, as many as transfers run at once.
//
// The caller still pulls the body: the network thread's write callback fills
// a bounded buffer per transfer and pauses the stream when it holds 256 KiB
// (curl keeps the chunk it was offered; HTTP/2 closes the stream's window),
// and the reader, on the caller's thread, takes bytes from it and asks the
// network thread to go on once it has drained half of it. So hashing and
// writing stay on the transfer threads, and a slow disk never grows memory.
//
// The network thread owns the multi handle: the callers only post requests
// (start a transfer, let a paused one go on, drop one) and wake it. It looks
// at every transfer's cancel flag at least every 100 ms and ends a cancelled
// transfer at once, and the callers' waits are as short, so a cancelled
// request stops in every phase: connecting, waiting for the answer, reading.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "http/http.hpp"

namespace tervane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Above this many buffered bytes the transfer pauses until the reader drains half of them.
constexpr size_t pause_threshold = 256 * 1024;
// curl's receive buffer: fewer, larger callbacks on fast links.
constexpr long receive_buffer_size = 256 * 1024;
// The longest wait of the network thread and of a caller: the cancel flags
// are looked at between waits.
constexpr std::chrono::milliseconds max_wait{100};
// Streams one HTTP/2 connection carries at once (fewer when the server says so).
constexpr long max_streams = 100;
// Bodies expected to be this long or longer go over HTTP/1.1.
constexpr uint64_t large_body = 1024 * 1024;

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// What kind of failure a curl result is. `proxied`: the request went
// through a proxy, so the connection curl could not make was the proxy's.
ErrorKind kind_of(CURLcode code, bool proxied) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ErrorKind::proxy;
    case CURLE_COULDNT_CONNECT:
      return proxied ? ErrorKind::proxy : ErrorKind::unanswered;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::unanswered;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::malformed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::refused_url;
    default:
      return ErrorKind::other;
  }
}

// curl's text for `code`, with the handle's more specific detail as its cause.
// curl often ends the detail with the same text ("Failed to connect to h port
// 1 after 0 ms: Couldn't connect to server"): said once, first, so the cause
// leads the message.
Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view d = detail != nullptr ? std::string_view(detail) : std::string_view();
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
  if (d.size() > text.size() + 2 && d.ends_with(text) && d.substr(d.size() - text.size() - 2, 2) == ": ") {
    d.remove_suffix(text.size() + 2);
  }
  if (d.empty() || d == text) return Error(std::move(text));
  // The detail quotes host names and URLs from outside.
  return Error(std::move(text), Error(text::escape_for_log(d)));
}

Error curl_error(CURLcode code, const char* detail, ErrorKind kind) { return curl_error(code, detail).with_kind(kind); }

Error cancelled() { return Error("cancelled").with_kind(ErrorKind::cancelled); }

// The share handle of one client: DNS answers and TLS sessions, so a second
// connection to a host resumes the first one's session instead of a full
// handshake. (The connections themselves live in the multi handle.) Only
// the network thread uses it; the locks keep curl's contract all the same.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_ != nullptr) curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    return std::min(static_cast<size_t>(data), static_cast<size_t>(CURL_LOCK_DATA_LAST));
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

// One GET. The caller sets it up; once handed to the network thread, the
// callbacks there and the caller's waits meet under `mutex`. The easy handle
// is touched only by the network thread from then on, and freed with the
// transfer, which the network thread keeps alive while the handle is in the
// multi handle.
class Transfer {
 public:
  explicit Transfer(const Request& request)
      : cancel_(request.cancel), https_only_(request.https_only), proxied_(!request.proxy.empty()) {}
  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status configure(const ClientSettings& settings, const std::string& cainfo, const std::string& capath, CURLSH* share,
                   const Request& request) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return fail("cannot create a transfer");

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts on https never continues in clear text.
    set(CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
    // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise. (Not
    // CURLOPT_PIPEWAIT: curl parks a waiting transfer until some other
    // transfer ends and then lets one go, so a host that answers in
    // HTTP/1.1, or a new connection after a GOAWAY, would serve one transfer
    // at a time. The client holds back the first contact itself.)
    // A large body goes over HTTP/1.1 all the same: when its reader falls
    // behind, TCP's flow control holds the server back, while curl (7.88)
    // reads a paused HTTP/2 stream on into memory and, once it goes on, hands
    // that over only a buffer per 100 ms round.
    const bool large = request.options.expected_length >= large_body;
    set(CURLOPT_HTTP_VERSION, static_cast<long>(large ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    // The proxy was chosen by the caller; "" means none, and curl must not
    // apply the environment a second time.
    set(CURLOPT_PROXY, request.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    if (request.proxy_credentials) {
      set(CURLOPT_PROXYUSERNAME, request.proxy_credentials->user.c_str());
      set(CURLOPT_PROXYPASSWORD, request.proxy_credentials->password.c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cainfo.empty()) set(CURLOPT_CAINFO, cainfo.c_str());
    if (!capath.empty()) set(CURLOPT_CAPATH, capath.c_str());
    if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    // A proxy's "200 Connection established" is not the server's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    if (share != nullptr) set(CURLOPT_SHARE, share);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_request);
    set(CURLOPT_PREREQDATA, this);
    std::vector<std::string> headers;
    if (!request.options.range.empty()) {
      headers.push_back("Range: " + request.options.range);
    } else if (request.offset > 0) {
      headers.push_back(fmt::format("Range: bytes={}-", request.offset));
    }
    if (request.options.revalidate) {
      headers.emplace_back("Cache-Control: no-cache");
      headers.emplace_back("Pragma: no-cache");
    }
    if (!request.options.if_none_match.empty()) headers.push_back("If-None-Match: " + request.options.if_none_match);
    if (!request.options.if_modified_since.empty())
      headers.push_back("If-Modified-Since: " + request.options.if_modified_since);
    // Asked for here, decoded by http_get: curl passes the bytes as they came.
    if (request.options.accept_gzip) headers.emplace_back("Accept-Encoding: gzip");
    set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    for (const std::string& header : headers) {
      curl_slist* list = curl_slist_append(headers_, header.c_str());
      if (list == nullptr) return fail("cannot create a transfer");
      headers_ = list;
    }
    if (headers_ != nullptr) set(CURLOPT_HTTPHEADER, headers_);
    // Only to the server: a proxy gets its own CONNECT headers.
    set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    if (rc != CURLE_OK) return fail(curl_error(rc, error_));
    return {};
  }

  CURL* easy() const { return easy_; }
  const CancelFlag& cancel() const { return cancel_; }

  // --- on the network thread ---

  // The transfer ended (curl's result), or was ended because its flag was set.
  void finish(CURLcode result, bool cancelled = false) {
    // A proxy that refused the tunnel (any answer to the CONNECT but 2xx) is
    // the proxy's failure, whatever curl's code says.
    long connect_code = 0;
    const bool refused_tunnel = result != CURLE_OK && proxied_ &&
                                curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
                                connect_code != 0 && (connect_code < 200 || connect_code > 299);
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      result_ = result;
      cancelled_ = cancelled;
      refused_tunnel_ = refused_tunnel;
    }
    changed_.notify_all();
  }

  // The reader asked for more: from here on the write callback takes bytes again.
  void resuming() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    resume_asked_ = false;
  }

  // --- on the caller's thread ---

  // Waits until the final response's headers are in, the transfer ends, or
  // the response time-out passes.
  Status await_headers(std::chrono::milliseconds response_timeout) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel_.is_set() || cancelled_) return fail(cancelled());
      if (headers_done_) return {};
      if (finished_) {
        if (result_ == CURLE_UNSUPPORTED_PROTOCOL && https_only_ && !redirect_to_.empty()) {
          return fail(Error(fmt::format("refusing a redirect from https to {}", text::escape_for_log(redirect_to_)))
                          .with_kind(ErrorKind::refused_url));
        }
        if (result_ != CURLE_OK) return fail(failure());
        // Ended without a response curl did not follow further: that one is final.
        if (status_ == 0) return fail(Error("no response").with_kind(ErrorKind::malformed));
        headers_done_ = true;
        return {};
      }
      auto wait = max_wait;
      if (request_sent_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at_ + response_timeout - Clock::now());
        if (left.count() <= 0) {
          return fail(
              Error(fmt::format("no response within {}", describe(response_timeout))).with_kind(ErrorKind::timed_out));
        }
        wait = std::min(wait, left);
      }
      changed_.wait_for(lock, wait);
    }
  }

  // Takes what arrived into `out`; `resume` is set when the network thread
  // must let the paused transfer go on.
  Result<size_t> read(std::span<std::byte> out, std::chrono::milliseconds read_timeout, bool& resume) {
    resume = false;
    if (cancel_.is_set()) return fail(cancelled());
    if (out.empty()) return size_t{0};
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + read_timeout;
    for (;;) {
      if (begin_ != end_) {
        const size_t n = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buffer_.data() + begin_, n);
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
        if (paused_ && !resume_asked_ && end_ - begin_ <= pause_threshold / 2) {
          resume_asked_ = true;
          resume = true;
        }
        return n;
      }
      if (finished_) {
        if (cancelled_) return fail(cancelled());
        if (result_ != CURLE_OK) return fail(failure());
        return size_t{0};
      }
      if (cancel_.is_set()) return fail(cancelled());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(
            Error(fmt::format("no data received for {}", describe(read_timeout))).with_kind(ErrorKind::timed_out));
      }
      changed_.wait_for(lock, std::min(left, max_wait));
    }
  }

  // The error the transfer ended with, and its kind (under the lock).
  Error failure() const {
    return curl_error(result_, error_, refused_tunnel_ ? ErrorKind::proxy : kind_of(result_, proxied_));
  }

  // The final response's head; read once await_headers succeeded (the
  // header callback leaves it alone from then on).
  Response head() const {
    Response response;
    response.status = status_;
    response.reason = reason_;
    response.content_length = content_length_;
    response.content_range = content_range_;
    response.content_encoding = content_encoding_;
    response.etag = etag_;
    response.last_modified = last_modified_;
    response.content_type = content_type_;
    response.cache_headers = cache_headers_;
    return response;
  }
  bool multiplexed() const { return multiplexed_; }

 private:
  static int on_request(void* user, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(user);
    std::lock_guard lock(self->mutex_);
    if (!self->request_sent_) {
      self->request_sent_ = true;
      self->sent_at_ = Clock::now();
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    bool done = false;
    {
      std::lock_guard lock(self->mutex_);
      // Trailers after the final response's body are of no interest.
      if (self->headers_done_) return n;
      done = self->header_line(text::trim_header_space(std::string_view(data, n)));
    }
    if (done) self->changed_.notify_all();
    return n;
  }

  // One header line, under the lock; true at the end of the final response's headers.
  bool header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response: a redirect's or an interim one was before it.
      status_ = 0;
      reason_.clear();
      content_length_.reset();
      content_range_.reset();
      content_encoding_.reset();
      etag_.reset();
      last_modified_.reset();
      content_type_.reset();
      cache_headers_ = false;
      location_ = false;
      multiplexed_ = line.starts_with("HTTP/2") || line.starts_with("HTTP/3");
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto code = rest.substr(0, rest.find(' '));
        if (auto v = text::parse_u64(code); v && *v < 1000) status_ = static_cast<int>(*v);
        if (code.size() < rest.size()) reason_ = std::string(text::trim_header_space(rest.substr(code.size() + 1)));
      }
    } else if (line.empty()) {
      // The end of a header block: final unless interim or a redirect curl follows.
      const bool interim = status_ < 200;
      const bool redirect = status_ >= 300 && status_ < 400 && location_;
      if (!interim && !redirect) {
        headers_done_ = true;
        return true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = text::trim_header_space(line.substr(colon + 1));
      if (text::ascii_iequals(name, "Content-Length")) {
        content_length_ = text::parse_u64(value);
      } else if (text::ascii_iequals(name, "Content-Range")) {
        content_range_ = std::string(value);
      } else if (text::ascii_iequals(name, "Content-Encoding")) {
        // Several fields or a list: all of them, in order.
        content_encoding_ = content_encoding_ ? *content_encoding_ + ", " + std::string(value) : std::string(value);
      } else if (text::ascii_iequals(name, "ETag")) {
        etag_ = std::string(value);
      } else if (text::ascii_iequals(name, "Last-Modified")) {
        last_modified_ = std::string(value);
      } else if (text::ascii_iequals(name, "Content-Type")) {
        content_type_ = std::string(value);
      } else if (text::ascii_iequals(name, "Age") || text::ascii_iequals(name, "Via")) {
        cache_headers_ = true;
      } else if (text::ascii_iequals(name, "Location")) {
        location_ = true;
        redirect_to_ = std::string(value);
      }
    }
    return false;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    bool was_empty = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->end_ - self->begin_ >= pause_threshold) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again
      }
      was_empty = self->begin_ == self->end_;
      self->append(data, n);
    }
    if (was_empty) self->changed_.notify_all();
    return n;
  }

  void append(const char* data, size_t n) {
    if (end_ + n > buffer_.size() && begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ + n > buffer_.size()) {
      // Doubling up to what a paused transfer holds: the threshold and one more chunk.
      constexpr size_t usual_limit = pause_threshold + static_cast<size_t>(receive_buffer_size);
      buffer_.resize(std::max(end_ + n, std::clamp(buffer_.size() * 2, size_t{16 * 1024}, usual_limit)));
    }
    std::memcpy(buffer_.data() + end_, data, n);
    end_ += n;
  }

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  const CancelFlag cancel_;
  const bool https_only_;
  const bool proxied_;  // the request goes through a proxy

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_ from here on.
  // Received body bytes not yet read: [begin_, end_) of buffer_.
  std::vector<std::byte> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool paused_ = false;        // the write callback refused a chunk
  bool resume_asked_ = false;  // the reader has asked the network thread to go on

  bool request_sent_ = false;
  Clock::time_point sent_at_;
  int status_ = 0;
  std::string reason_;
  std::optional<uint64_t> content_length_;
  std::optional<std::string> content_range_;
  std::optional<std::string> content_encoding_;
  std::optional<std::string> etag_;
  std::optional<std::string> last_modified_;
  std::optional<std::string> content_type_;
  bool cache_headers_ = false;
  bool location_ = false;
  bool multiplexed_ = false;  // the response came over HTTP/2 (or 3)
  std::string redirect_to_;   // the last Location seen, kept across responses
  bool headers_done_ = false;

  bool finished_ = false;
  bool cancelled_ = false;
  bool refused_tunnel_ = false;
  CURLcode result_ = CURLE_OK;
};

// The network thread and its multi handle. Callers post what they want done
// and wake the thread; only the thread calls into the multi handle.
class Loop {
 public:
  Loop(const ClientSettings& settings) : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    const long per_host = std::max(settings.max_connections_per_host, 1);
    // HTTP/2 streams share a connection; an HTTP/1.1 server gets up to
    // per_host connections, and transfers beyond that wait for one. The
    // cache keeps room for every connection the transfers may hold.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, per_host);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, per_host * 2);
  }
  ~Loop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      curl_multi_wakeup(multi_);
      thread_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Status start() {
    if (multi_ == nullptr) return fail("cannot create the network loop");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return fail("cannot start the network thread");
    }
    return {};
  }

  CURLSH* share() const { return share_.handle(); }

  void add(std::shared_ptr<Transfer> transfer) { post(Command::add, std::move(transfer)); }
  void resume(std::shared_ptr<Transfer> transfer) { post(Command::resume, std::move(transfer)); }
  void drop(std::shared_ptr<Transfer> transfer) { post(Command::drop, std::move(transfer)); }

 private:
  enum class Command { add, resume, drop };
  struct Posted {
    Command command;
    std::shared_ptr<Transfer> transfer;
  };

  void post(Command command, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(Posted{command, std::move(transfer)});
    }
    curl_multi_wakeup(multi_);
  }

  // Takes a transfer out of the multi handle; the transfer itself may go
  // with it (when nobody reads it any more).
  void remove(CURL* easy) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    curl_multi_remove_handle(multi_, easy);
    running_.erase(it);
  }

  void run() {
    std::vector<Posted> posted;
    std::vector<CURL*> ended;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        posted.swap(posted_);
        stop = stop_;
      }
      for (Posted& p : posted) {
        CURL* easy = p.transfer->easy();
        switch (p.command) {
          case Command::add:
            if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
              p.transfer->finish(CURLE_FAILED_INIT);
            } else {
              running_.emplace(easy, std::move(p.transfer));
            }
            break;
          case Command::resume:
            if (running_.contains(easy)) {
              p.transfer->resuming();
              // curl may hand over the chunk it kept right here.
              if (CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) {
                p.transfer->finish(rc);
                remove(easy);
              }
            }
            break;
          case Command::drop:
            remove(easy);
            break;
        }
      }
      posted.clear();  // the last reference to a dropped transfer may go here
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (auto it = running_.find(msg->easy_handle); it != running_.end()) {
          it->second->finish(msg->data.result);
          ended.push_back(msg->easy_handle);
        }
      }
      // A set flag ends its transfer at once, whether or not anyone waits on it.
      for (auto& [easy, transfer] : running_) {
        if (transfer->cancel().is_set()) {
          transfer->finish(CURLE_ABORTED_BY_CALLBACK, true);
          ended.push_back(easy);
        }
      }
      for (CURL* easy : ended) remove(easy);
      ended.clear();

      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(max_wait.count()), nullptr);
    }
    for (auto& [easy, transfer] : running_) {
      transfer->finish(CURLE_ABORTED_BY_CALLBACK, true);
      curl_multi_remove_handle(multi_, easy);
    }
    running_.clear();
  }

  // The share handle outlives every transfer that uses it: the transfers go
  // with the thread, before it.
  Share share_;
  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Posted> posted_;
  bool stop_ = false;
  // The network thread's own: the transfers in the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::thread thread_;
};

// A transfer handed to the network thread, dropped from it when let go. The
// reader keeps the loop alive, so it may outlive its client.
class Ticket {
 public:
  Ticket(std::shared_ptr<Loop> loop, std::shared_ptr<Transfer> transfer)
      : loop_(std::move(loop)), transfer_(std::move(transfer)) {}
  ~Ticket() {
    if (transfer_) loop_->drop(std::move(transfer_));
  }
  Ticket(Ticket&&) = default;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  Loop& loop() const { return *loop_; }
  Transfer& transfer() const { return *transfer_; }
  const std::shared_ptr<Transfer>& shared() const { return transfer_; }

 private:
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Transfer> transfer_;
};

class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader(Ticket ticket, std::chrono::milliseconds read_timeout)
      : ticket_(std::move(ticket)), read_timeout_(read_timeout) {}
  Result<size_t> read(std::span<std::byte> buffer) override {
    bool resume = false;
    Result<size_t> n = ticket_.transfer().read(buffer, read_timeout_, resume);
    if (resume) ticket_.loop().resume(ticket_.shared());
    return n;
  }

 private:
  Ticket ticket_;
  std::chrono::milliseconds read_timeout_;
};

class CurlClient final : public Client {
 public:
  CurlClient(ClientSettings settings, std::shared_ptr<Loop> loop, CertificateSettings certificates)
      : settings_(std::move(settings)),
        loop_(std::move(loop)),
        cainfo_(std::move(certificates.file)),
        capath_(std::move(certificates.folder)) {}

  Result<Response> send(const Request& request) override {
    auto transfer = std::make_shared<Transfer>(request);
    if (auto st = transfer->configure(settings_, cainfo_, capath_, loop_->share(), request); !st) {
      return fail(st.error());
    }
    FirstContact first(*this, request);
    if (auto st = first.wait(); !st) return fail(st.error());
    loop_->add(transfer);
    Ticket ticket(loop_, std::move(transfer));
    if (auto st = ticket.transfer().await_headers(settings_.response_timeout); !st) return fail(st.error());
    first.succeeded();
    if (ticket.transfer().multiplexed()) multiplexed_.store(true, std::memory_order_relaxed);
    Response response = ticket.transfer().head();
    response.reader = std::make_unique<CurlBodyReader>(std::move(ticket), settings_.read_timeout);
    return response;
  }

  const ClientSettings& settings() const override { return settings_; }

  size_t parallel_requests() const override {
    const auto per_host = static_cast<size_t>(std::max(settings_.max_connections_per_host, 1));
    return multiplexed_.load(std::memory_order_relaxed) ? std::max<size_t>(per_host, max_streams) : per_host;
  }

 private:
  // Over TLS the first request to a host (through a given proxy) goes
  // alone: only its answer tells whether the connection carries HTTP/2
  // streams. The requests that come meanwhile wait for it, and then share
  // its connection, or, when the host speaks HTTP/1.1, open their own. So a
  // host costs one TLS handshake, not one per transfer that starts at once.
  // Plain http is HTTP/1.1 and never waits.
  class FirstContact {
   public:
    FirstContact(CurlClient& client, const Request& request) : client_(client), cancel_(request.cancel) {
      if (!text::is_https_url(request.url)) return;
      key_ = request.proxy + " " + origin(request.url);
    }
    ~FirstContact() {
      if (!probing_) return;
      {
        std::lock_guard lock(client_.hosts_mutex_);
        Host& host = client_.hosts_[key_];
        host.probing = false;
        host.known = host.known || answered_;
      }
      client_.hosts_changed_.notify_all();
    }
    FirstContact(const FirstContact&) = delete;
    FirstContact& operator=(const FirstContact&) = delete;

    Status wait() {
      if (key_.empty()) return {};
      std::unique_lock lock(client_.hosts_mutex_);
      for (;;) {
        Host& host = client_.hosts_[key_];
        if (host.known) return {};
        if (!host.probing) {
          host.probing = probing_ = true;
          return {};
        }
        if (cancel_.is_set()) return fail(cancelled());
        client_.hosts_changed_.wait_for(lock, max_wait);
      }
    }
    void succeeded() { answered_ = true; }

   private:
    // "https://host:port" of an absolute URL.
    static std::string origin(std::string_view url) {
      const size_t start = url.find("://");
      const size_t end = url.find_first_of("/?#", start == std::string_view::npos ? 0 : start + 3);
      return text::ascii_lower(url.substr(0, end));
    }

    CurlClient& client_;
    const CancelFlag& cancel_;
    std::string key_;  // "" when the request never waits
    bool probing_ = false;
    bool answered_ = false;
  };
  struct Host {
    bool probing = false;  // a first request is on its way
    bool known = false;    // a request got its answer: curl knows the connection's protocol
  };

  ClientSettings settings_;
  std::shared_ptr<Loop> loop_;
  std::mutex hosts_mutex_;
  std::condition_variable hosts_changed_;
  std::unordered_map<std::string, Host> hosts_;
  std::string cainfo_;
  std::string capath_;
  std::atomic<bool> multiplexed_ = false;
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const ClientSettings& settings) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail(curl_error(init, nullptr).wrap("cannot initialise the HTTP client"));
  // An operator (or a test) names private trust anchors the usual way.
  auto certificates = certificate_settings();
  if (!certificates) return fail(std::move(certificates.error()));
  auto loop = std::make_shared<Loop>(settings);
  if (Status started = loop->start(); !started) {
    return fail(std::move(started.error()).wrap("cannot initialise the HTTP client"));
  }
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(settings, std::move(loop), std::move(*certificates)));
}

}  // namespace tervane::http
