// The HTTP client on libcurl. Each GET is one easy handle driven by its own
// multi handle (the client keeps the pair for the next GET), so the caller
// pulls the body: a read performs the transfer
// only until bytes are there for it, and curl writes them straight into the
// reader's buffer. What does not fit waits in an internal buffer; when that
// holds 256 KiB the transfer pauses (the socket buffers and TCP flow
// control hold the rest) until the reader has drained it. The
// handles of one client share a connection cache, DNS cache and TLS sessions,
// so later files from one host reuse its connections, whichever thread
// fetches them: several transfers may run at once, each on its own thread. No wait lasts
// longer than a short poll, so a request sees its cancel flag within a
// fraction of a second in every phase: connecting, waiting for the answer,
// and reading the body.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "http/http.hpp"

namespace tervane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Above this many buffered bytes the transfer pauses until the reader drains them.
constexpr size_t pause_threshold = 256 * 1024;
// curl's receive buffer: fewer, larger callbacks on fast links.
constexpr long receive_buffer_size = 256 * 1024;
// The longest single wait in a poll; curl's own timers shorten it further.
// The cancel flag is looked at between polls, so this bounds how long a
// cancelled request keeps waiting.
constexpr std::chrono::milliseconds max_poll{200};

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

// The share handle of one client: connections, DNS and TLS sessions. curl
// asks for the locks; a mutex per kind of shared data keeps it sound.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// The easy and multi handle of a transfer, kept by the client between
// transfers: a new pair per file costs a socket pair, signal handler changes
// and allocations, tens of thousands of times for a client of small files. A
// transfer takes an idle pair when there is one and gives it back when it
// ends; the client keeps as many idle pairs as transfers may run at once
// (one per connection), and a transfer that outlives its client frees its own.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool reused = false;  // used by an earlier transfer
};

void free_handles(Handles handles) {
  if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
  if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
}

class HandlePool {
 public:
  explicit HandlePool(size_t max_idle) : max_idle_(std::max<size_t>(max_idle, 1)) {}
  ~HandlePool() {
    for (const Handles& handles : idle_) free_handles(handles);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle pair, or a new pair.
  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles handles = idle_.back();
        idle_.pop_back();
        return handles;
      }
    }
    return Handles{curl_easy_init(), curl_multi_init()};
  }

  // A pair whose easy handle is no longer in its multi handle. The next
  // transfer sets every option it uses again. (Not curl_easy_reset: it would
  // bring back the default receive buffer size, which curl refuses to change
  // once a transfer has allocated the buffer.) The pointers into the
  // transfer that used it are cleared at once.
  void give_back(Handles handles) {
    if (handles.easy != nullptr && handles.multi != nullptr) {
      std::lock_guard lock(mutex_);
      if (idle_.size() < max_idle_) {
        curl_easy_setopt(handles.easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(handles.easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handles.easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handles.easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handles.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        handles.reused = true;
        idle_.push_back(handles);
        return;
      }
    }
    free_handles(handles);
  }

 private:
  const size_t max_idle_;
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// One GET: the handles, the received body bytes not yet read, and what the
// header callback learned about the current response.
class Transfer {
 public:
  Transfer(std::shared_ptr<Share> share, std::weak_ptr<HandlePool> pool)
      : share_(std::move(share)), pool_(std::move(pool)) {}
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    const Handles handles{easy_, multi_};
    if (auto pool = pool_.lock()) {
      pool->give_back(handles);
    } else {
      free_handles(handles);
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status start(const ClientSettings& settings, const std::string& cainfo, const std::string& capath,
               const Request& request) {
    cancel_ = request.cancel;
    https_only_ = request.https_only;
    proxied_ = !request.proxy.empty();
    const Handles handles = [&] {
      if (auto pool = pool_.lock()) return pool->take();
      return Handles{curl_easy_init(), curl_multi_init()};
    }();
    easy_ = handles.easy;
    multi_ = handles.multi;
    if (easy_ == nullptr || multi_ == nullptr) return fail("cannot create a transfer");
    const bool reused = handles.reused;

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts on https never continues in clear text.
    set(CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
    // The proxy was chosen by the caller; "" means none, and curl must not
    // apply the environment a second time.
    set(CURLOPT_PROXY, request.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    // Also when absent: a reused handle must not keep earlier credentials.
    const ProxyCredentials* credentials = request.proxy_credentials ? &*request.proxy_credentials : nullptr;
    set(CURLOPT_PROXYUSERNAME, credentials ? credentials->user.c_str() : static_cast<const char*>(nullptr));
    set(CURLOPT_PROXYPASSWORD, credentials ? credentials->password.c_str() : static_cast<const char*>(nullptr));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cainfo.empty()) set(CURLOPT_CAINFO, cainfo.c_str());
    if (!capath.empty()) set(CURLOPT_CAPATH, capath.c_str());
    if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    // A proxy's "200 Connection established" is not the server's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    // Kept from the first transfer: curl refuses to change it afterwards.
    if (!reused) set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    if (share_->handle() != nullptr) set(CURLOPT_SHARE, share_->handle());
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
    // Also when empty: a reused handle must not keep an earlier list.
    set(CURLOPT_HTTPHEADER, headers_);
    // Only to the server: a proxy gets its own CONNECT headers.
    set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    if (rc != CURLE_OK) return fail(curl_error(rc, error_));
    // The connection cache is shared by the client's transfers, and curl
    // trims it to the size set on the multi handle that returns a connection
    // (four by default): room for every connection the transfers may keep.
    const long cache = static_cast<long>(std::max(settings.max_connections_per_host, 1)) * 2;
    if (CURLMcode mc = curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cache); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    added_ = true;
    return {};
  }

  // Runs the transfer until the final response's headers are in, the transfer
  // ends, or the response time-out passes.
  Status await_headers(std::chrono::milliseconds response_timeout) {
    for (;;) {
      if (cancel_.is_set()) return fail(cancelled());
      if (auto st = perform(); !st) return st;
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
      auto wait = max_poll;
      if (request_sent_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at_ + response_timeout - Clock::now());
        if (left.count() <= 0) {
          return fail(Error(fmt::format("no response within {}", describe(response_timeout)))
                          .with_kind(ErrorKind::timed_out));
        }
        wait = std::min(wait, left);
      }
      if (auto st = poll(wait); !st) return st;
    }
  }

  Result<size_t> read(std::span<std::byte> out, std::chrono::milliseconds read_timeout) {
    if (cancel_.is_set()) return fail(cancelled());
    if (out.empty()) return size_t{0};
    if (begin_ != end_) return take(out);
    if (finished_) return outcome();

    // Nothing is buffered: during this call curl writes straight into the
    // caller's buffer, and only what does not fit goes to the internal one.
    direct_ = out;
    direct_used_ = 0;
    struct EndDirect {
      Transfer* self;
      ~EndDirect() { self->direct_ = {}; }
    } end_direct{this};

    if (paused_) {
      // Drained: let curl deliver again (the chunk it held may arrive right here).
      paused_ = false;
      if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
        return fail(curl_error(rc, error_, kind_of(rc, proxied_)));
      }
    }
    const auto deadline = Clock::now() + read_timeout;
    for (;;) {
      if (direct_used_ > 0) return direct_used_;
      if (begin_ != end_) return take(out);
      if (finished_) return outcome();
      if (auto st = perform(); !st) return fail(st.error());
      if (direct_used_ > 0 || begin_ != end_ || finished_) continue;
      if (cancel_.is_set()) return fail(cancelled());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(Error(fmt::format("no data received for {}", describe(read_timeout))).with_kind(ErrorKind::timed_out));
      }
      if (auto st = poll(std::min(left, max_poll)); !st) return fail(st.error());
    }
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  std::optional<uint64_t> content_length() const { return content_length_; }
  const std::optional<std::string>& content_range() const { return content_range_; }
  const std::optional<std::string>& content_encoding() const { return content_encoding_; }
  const std::optional<std::string>& etag() const { return etag_; }
  const std::optional<std::string>& last_modified() const { return last_modified_; }
  const std::optional<std::string>& content_type() const { return content_type_; }
  bool cache_headers() const { return cache_headers_; }

 private:
  Status perform() {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    return {};
  }

  size_t take(std::span<std::byte> out) {
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  // The end of a finished transfer: clean, or the error that ended it.
  Result<size_t> outcome() const {
    if (result_ != CURLE_OK) return fail(failure());
    return size_t{0};
  }

  // The error the transfer ended with, and its kind. A proxy that refused
  // the tunnel (any answer to the CONNECT but 2xx) is the proxy's failure,
  // whatever curl's code says.
  Error failure() const {
    ErrorKind kind = kind_of(result_, proxied_);
    long connect_code = 0;
    if (proxied_ && curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
        connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
      kind = ErrorKind::proxy;
    }
    return curl_error(result_, error_, kind);
  }

  Status poll(std::chrono::milliseconds wait) {
    CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    return {};
  }

  static int on_request(void* user, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(user);
    if (!self->request_sent_) {
      self->request_sent_ = true;
      self->sent_at_ = Clock::now();
    }
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Trailers after the final response's body are of no interest.
    if (self->headers_done_) return n;
    std::string_view line = text::trim_header_space(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
      // A new response: a redirect's or an interim one was before it.
      self->status_ = 0;
      self->reason_.clear();
      self->content_length_.reset();
      self->content_range_.reset();
      self->content_encoding_.reset();
      self->etag_.reset();
      self->last_modified_.reset();
      self->content_type_.reset();
      self->cache_headers_ = false;
      self->location_ = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto code = rest.substr(0, rest.find(' '));
        if (auto v = text::parse_u64(code); v && *v < 1000) self->status_ = static_cast<int>(*v);
        if (code.size() < rest.size()) self->reason_ = std::string(text::trim_header_space(rest.substr(code.size() + 1)));
      }
    } else if (line.empty()) {
      // The end of a header block: final unless interim or a redirect curl follows.
      const int s = self->status_;
      const bool interim = s < 200;
      const bool redirect = s >= 300 && s < 400 && self->location_;
      if (!interim && !redirect) self->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = text::trim_header_space(line.substr(colon + 1));
      if (text::ascii_iequals(name, "Content-Length")) {
        self->content_length_ = text::parse_u64(value);
      } else if (text::ascii_iequals(name, "Content-Range")) {
        self->content_range_ = std::string(value);
      } else if (text::ascii_iequals(name, "Content-Encoding")) {
        // Several fields or a list: all of them, in order.
        self->content_encoding_ = self->content_encoding_ ? *self->content_encoding_ + ", " + std::string(value)
                                                          : std::string(value);
      } else if (text::ascii_iequals(name, "ETag")) {
        self->etag_ = std::string(value);
      } else if (text::ascii_iequals(name, "Last-Modified")) {
        self->last_modified_ = std::string(value);
      } else if (text::ascii_iequals(name, "Content-Type")) {
        self->content_type_ = std::string(value);
      } else if (text::ascii_iequals(name, "Age") || text::ascii_iequals(name, "Via")) {
        self->cache_headers_ = true;
      } else if (text::ascii_iequals(name, "Location")) {
        self->location_ = true;
        self->redirect_to_ = std::string(value);
      }
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (self->end_ - self->begin_ >= pause_threshold) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again
    }
    size_t direct = 0;
    // Straight into the reader's buffer while nothing older waits in ours.
    if (self->begin_ == self->end_ && self->direct_used_ < self->direct_.size()) {
      direct = std::min(n, self->direct_.size() - self->direct_used_);
      std::memcpy(self->direct_.data() + self->direct_used_, data, direct);
      self->direct_used_ += direct;
    }
    if (direct < n) self->append(data + direct, n - direct);
    return n;
  }

  void append(const char* data, size_t n) {
    if (end_ + n > capacity_ && begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ + n > capacity_) {
      // Doubling up to what a paused transfer can hold: the threshold and one more chunk.
      constexpr size_t usual_limit = pause_threshold + static_cast<size_t>(receive_buffer_size);
      size_t capacity = std::max(end_ + n, std::clamp(capacity_ * 2, size_t{64 * 1024}, usual_limit));
      auto grown = std::make_unique_for_overwrite<std::byte[]>(capacity);
      if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    }
    std::memcpy(buffer_.get() + end_, data, n);
    end_ += n;
  }

  std::shared_ptr<Share> share_;
  std::weak_ptr<HandlePool> pool_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;  // easy_ is in multi_
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  // Received body bytes not yet read: [begin_, end_) of buffer_.
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool paused_ = false;
  // The caller's buffer during a read: curl's bytes land there first.
  std::span<std::byte> direct_;
  size_t direct_used_ = 0;

  CancelFlag cancel_;
  bool https_only_ = false;
  bool proxied_ = false;  // the request goes through a proxy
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
  std::string redirect_to_;  // the last Location seen, kept across responses
  bool headers_done_ = false;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds read_timeout)
      : transfer_(std::move(transfer)), read_timeout_(read_timeout) {}
  Result<size_t> read(std::span<std::byte> buffer) override { return transfer_->read(buffer, read_timeout_); }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::chrono::milliseconds read_timeout_;
};

class CurlClient final : public Client {
 public:
  CurlClient(ClientSettings settings, CertificateSettings certificates)
      : settings_(std::move(settings)),
        share_(std::make_shared<Share>()),
        pool_(std::make_shared<HandlePool>(static_cast<size_t>(std::max(settings_.max_connections_per_host, 1)))),
        cainfo_(std::move(certificates.file)),
        capath_(std::move(certificates.folder)) {}

  Result<Response> send(const Request& request) override {
    auto transfer = std::make_unique<Transfer>(share_, pool_);
    if (auto st = transfer->start(settings_, cainfo_, capath_, request); !st) return fail(st.error());
    if (auto st = transfer->await_headers(settings_.response_timeout); !st) return fail(st.error());

    Response response;
    response.status = transfer->status();
    response.reason = transfer->reason();
    response.content_length = transfer->content_length();
    response.content_range = transfer->content_range();
    response.content_encoding = transfer->content_encoding();
    response.etag = transfer->etag();
    response.last_modified = transfer->last_modified();
    response.content_type = transfer->content_type();
    response.cache_headers = transfer->cache_headers();
    response.reader = std::make_unique<CurlBodyReader>(std::move(transfer), settings_.read_timeout);
    return response;
  }

  const ClientSettings& settings() const override { return settings_; }

 private:
  ClientSettings settings_;
  std::shared_ptr<Share> share_;
  std::shared_ptr<HandlePool> pool_;
  std::string cainfo_;
  std::string capath_;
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
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(settings, std::move(*certificates)));
}

}  // namespace tervane::http
