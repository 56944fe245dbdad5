// A small HTTP/1.1 server on raw sockets: full control over every byte and
// every stall is what the fault modes need (a library server would rewrite
// ranged answers and send headers on its own schedule).
#include "support/fault_server.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace tervane::test {
namespace {

// Answers HTTP/1.1 requests on loopback from files held in memory, damaging the answer in a chosen
// way when a fault is set for the path. One thread accepts connections and gives each one it keeps
// a thread of its own, which reads one request head, records it, writes one answer and closes. The
// files, faults, records and counters are shared under mutex_, but an answer is built from copies
// and sent without the lock, so a stalled client does not block the others. Polls also watch the
// wake pipe and timed waits use stop_cv_, which is how destruction cuts both short.
constexpr size_t max_request_head = 64 * 1024;
constexpr int request_idle_ms = 10'000;       // a client that sends nothing is dropped
constexpr int send_idle_ms = 30'000;          // a client that reads nothing is dropped
constexpr uint64_t endless_cap = 4ull << 30;  // an endless body still ends somewhere

// An unlisted code gets the placeholder "Status", so a status fault with an unusual number still
// yields a complete status line.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The validators of a file: both follow from its content, so serving new
// content changes them as a web server's would.
struct Validators {
  std::string etag;
  std::string last_modified;
};
// The hash feeds both values, so equal content gives equal validators within one run. std::hash
// need not agree between program runs, so tests should read these values from an answer rather
// than hard-code them.
Validators validators_of(std::string_view content) {
  const uint64_t hash = std::hash<std::string_view>{}(content);
  // A date some time after 2020-01-01 00:00:00 UTC (a Wednesday).
  const uint64_t seconds = hash % (5ull * 365 * 86400);
  // Starts at Wednesday because day 0 of the count is one; day_of_week indexes it directly.
  static constexpr const char* days[] = {"Wed", "Thu", "Fri", "Sat", "Sun", "Mon", "Tue"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since 2020-01-01 (a leap year).
  uint64_t day = seconds / 86400;
  const uint64_t day_of_week = day % 7;
  int year = 2020;
  // Takes off whole years until the rest fits in the current one. The input stays below 1825 days,
  // so the year ends between 2020 and 2024 and the plain test for division by 4 is enough.
  for (;;) {
    const uint64_t length = (year % 4 == 0) ? 366 : 365;
    if (day < length) break;
    day -= length;
    ++year;
  }
  const int month_days[] = {31, (year % 4 == 0) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Both month and the remaining day count from zero, hence the day + 1 when printing. Day 60
  // loses 31 and 29, leaving month 2 and day 0: Sun, 01 Mar 2020.
  int month = 0;
  while (day >= static_cast<uint64_t>(month_days[month])) day -= month_days[month++];
  const uint64_t in_day = seconds % 86400;
  // The quotes are part of the tag, since If-None-Match is compared with them included. The size
  // follows the hash in hex, so 1024 bytes end in "-400".
  return {fmt::format("\"{:016x}-{:x}\"", hash, content.size()),
          fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[day_of_week], day + 1, months[month], year,
                      in_day / 3600, in_day / 60 % 60, in_day % 60)};
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for digits that no input
// byte reaches. "M" gives "TQ==", and empty input gives an empty string.
std::string base64(std::string_view data) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the rest of
    // the group.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < data.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < data.size() ? digits[group & 63] : '=';
  }
  return out;
}

// "bytes=N-" or "bytes=N-M"; nullopt for anything else (which is then ignored).
struct RangeSpec {
  uint64_t first;
  // Inclusive, as in HTTP; nullopt means up to the end of the file.
  std::optional<uint64_t> last;
};
std::optional<RangeSpec> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = text::parse_u64(value.substr(0, dash));
  if (!first) return std::nullopt;
  auto rest = value.substr(dash + 1);
  if (rest.empty()) return RangeSpec{*first, std::nullopt};
  auto last = text::parse_u64(rest);
  // A reversed range such as "bytes=9-5" is rejected here, so callers may compute last - first
  // without wrapping.
  if (!last || *last < *first) return std::nullopt;
  return RangeSpec{*first, last};
}

// "bytes=A-B,C-D,..." with every range closed; empty for anything else.
std::vector<std::pair<uint64_t, uint64_t>> parse_range_list(std::string_view value) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  while (!value.empty()) {
    // With no comma left, find gives npos and min turns it into the rest of the string.
    const size_t comma = std::min(value.find(','), value.size());
    auto one = parse_range(fmt::format("bytes={}", value.substr(0, comma)));
    // One bad or open range discards the whole list: "bytes=0-9,20-" gives an empty result. A
    // single closed range gives a list of one, which is why callers test for more than one.
    if (!one || !one->last) return {};
    out.emplace_back(one->first, *one->last);
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return out;
}

// The path of a request target: an absolute URL (a request to a proxy) loses
// its scheme and authority, and any target its query.
std::string path_only(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < target.find('/')) {
    target.remove_prefix(scheme + 3);
    const size_t slash = target.find('/');
    // An absolute URL with nothing after the authority means the root path.
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// One shared block, built on first use; the language makes that initialisation safe between
// connection threads.
const std::string& filler() {
  static const std::string block(64 * 1024, 'x');
  return block;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequals(n, name)) return v;
  }
  return {};
}

// port_ is read from listener_, so listener_ must stay declared before it. The thread starts in
// the body, when all members it uses already exist.
FaultServer::FaultServer() : listener_(LoopbackSocket::listening(64)), port_(listener_.port()) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  {
    // The flag is set under the mutex so that a pause_for between its check and its wait cannot
    // miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  wake_.signal();
  // The acceptor goes first because it alone changes connections_. The joins that follow run
  // without mutex_, since each connection thread takes it once more before ending and would
  // otherwise deadlock.
  acceptor_.join();
  // The acceptor is gone: nobody adds connections any more.
  for (auto& c : connections_) c.thread.join();
}

std::string FaultServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void FaultServer::serve(std::string path, std::string content) {
  auto shared = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lock(mutex_);
  // Replaces the pointer, not the string: an answer in progress holds its own shared_ptr and
  // finishes with the old content.
  files_[std::move(path)] = std::move(shared);
}

void FaultServer::set_fault(std::string path, Fault fault, int times) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier fault of the path together with what was left of its count.
  faults_[std::move(path)] = FaultEntry{std::move(fault), times};
}

void FaultServer::clear_fault(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = faults_.find(path); it != faults_.end()) faults_.erase(it);
}

void FaultServer::limit_connections(size_t n) {
  std::lock_guard lock(mutex_);
  // Read at the next accept; connections already open are not closed when the limit drops below
  // their number.
  connection_limit_ = n;
}

size_t FaultServer::most_connections() const {
  std::lock_guard lock(mutex_);
  return most_connections_;
}

size_t FaultServer::refused_connections() const {
  std::lock_guard lock(mutex_);
  return refused_connections_;
}

std::vector<RecordedRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can walk it while connection threads go on recording.
  return requests_;
}

std::vector<RecordedRequest> FaultServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (path_only(r.path) == path) out.push_back(r);
  }
  return out;
}

void FaultServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FaultServer::pause_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so the negation is true only when the time ran out
  // with the server still running. If it is already stopping, this returns at once.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FaultServer::accept_loop() {
  for (;;) {
    // The wait has no timeout, so the wake pipe is what gets this thread out when the server is
    // destroyed.
    net::PollEntry fds[2] = {{listener_.fd(), net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
    int r = net::poll(fds, 2, -1);
    if (r < 0 || (fds[1].revents & net::poll_in) != 0) return;
    auto fd = std::make_shared<UniqueFd>(net::accept_connection(listener_.fd()));
    if (!*fd) continue;

    // Held to the end of this pass, so counting, refusing and adding the connection form one step
    // for the other threads.
    std::lock_guard lock(mutex_);
    // Join the connections that have finished, so a long test does not pile them up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Only threads that have set done are joined, so the join is brief and cannot wait for a
      // thread that needs the mutex held here.
      if (it->done->load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // With a limit of 1, a second client arriving during the first answer is counted as refused,
    // and no thread is started for it.
    if (connection_limit_ > 0 && open_connections_ >= connection_limit_) {
      ++refused_connections_;
      fd->reset();  // closed unanswered
      continue;
    }
    ++open_connections_;
    // A high-water mark that never falls; refused connections are not part of it.
    most_connections_ = std::max(most_connections_, open_connections_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{std::thread([this, fd, done] {
                                        handle(std::move(*fd));
                                        {
                                          std::lock_guard closing(mutex_);
                                          --open_connections_;
                                        }
                                        // Must come last, after the lock above is released:
                                        // accept_loop joins a done thread while holding mutex_,
                                        // and would deadlock if that thread still had to take it.
                                        done->store(true);
                                      }),
                                      done});
  }
}

// Returns true only when all of the data was handed to the socket. False means an error, a
// timeout, a client that left or a stopping server, and callers then give up on the answer.
bool FaultServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    net::PollEntry fds[2] = {{fd, net::poll_out, 0}, {wake_.read_fd(), net::poll_in, 0}};
    // The limit applies to each wait, not the whole send, so a slow client that keeps reading is
    // not dropped.
    int r = net::poll(fds, 2, send_idle_ms);
    if (r <= 0 || (fds[1].revents & net::poll_in) != 0) return false;
    if ((fds[0].revents & (net::poll_err | net::poll_hup)) != 0) return false;
    long n = net::send_some(fd, data);
    if (n < 0) {
      // A socket reported as writable may still refuse the data; polling again avoids treating
      // that as a failure.
      if (net::would_block()) continue;
      return false;
    }
    // A send may take only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FaultServer::handle(UniqueFd socket) {
  // The guard closes the connection on every path.
  const int fd = socket.get();
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  // The head may arrive in pieces, so the search runs again over all that was collected. Bytes
  // after the blank line, such as a request body, are not interpreted.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Checked before reading more, so the head may pass the limit by at most one buffer before the
    // connection is dropped, unrecorded.
    if (head.size() > max_request_head) {
      return;
    }
    net::PollEntry fds[2] = {{fd, net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
    int r = net::poll(fds, 2, request_idle_ms);
    if (r <= 0 || (fds[1].revents & net::poll_in) != 0) {
      return;
    }
    long n = net::receive_some(fd, buf, sizeof buf);
    if (n < 0 && net::would_block()) continue;
    // Zero means the client closed before completing its head; such a connection leaves no record.
    if (n <= 0) {
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }

  RecordedRequest request;
  // Keeps the line break of the last header line but not the blank line. Each line in the view
  // therefore ends in "\r\n", and the searches below always find one.
  std::string_view rest(head.data(), end + 2);
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  auto sp1 = request_line.find(' ');
  // Passing npos on unchanged matters, because npos + 1 wraps to 0 and would restart the search at
  // the beginning. For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the path "/a".
  auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    return;
  }
  request.method = std::string(request_line.substr(0, sp1));
  request.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    auto value = text::trim_header_space(line.substr(colon + 1));
    // A repeated Range overwrites the earlier value here, whereas header() returns the first one.
    if (text::ascii_iequals(name, "Range")) request.range = std::string(value);
    if (text::ascii_iequals(name, "User-Agent")) request.user_agent = std::string(value);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before answering, so a test can see a request whose answer is still stalled.
    requests_.push_back(request);
  }

  if (respond(fd, request)) {
    // A reset: linger zero makes the close send RST instead of FIN.
    net::reset_on_close(fd);
    return;
  }
  // A graceful close: send FIN, then let the client read everything and leave
  // before the socket goes (closing with unread input would send RST).
  net::shutdown_send(fd);
  // Bounds the wait, so a client that keeps its side open holds this thread for about a second at
  // most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    net::PollEntry fds[2] = {{fd, net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
    // The short timeout lets the loop look at the deadline again when nothing arrives.
    if (net::poll(fds, 2, 100) < 0) break;
    if ((fds[1].revents & net::poll_in) != 0) break;
    if ((fds[0].revents & (net::poll_in | net::poll_hup | net::poll_err)) != 0) {
      const long n = net::receive_some(fd, buf, sizeof buf);
      // Zero means the client has closed too. Data that still arrives is read and dropped.
      if (n == 0 || (n < 0 && !net::would_block())) break;
    }
  }
}

bool FaultServer::respond(int fd, const RecordedRequest& request) {
  const std::string path = path_only(request.path);
  // Shares ownership, so the content outlives a serve() that replaces it while this answer is
  // being sent.
  std::shared_ptr<const std::string> file;
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end()) file = it->second;
    if (auto it = faults_.find(path); it != faults_.end()) {
      fault = it->second.fault;
      // The fault was copied first, so the request that uses up the count still gets it. A count
      // of -1 is never decremented. Each request for the path counts, whatever it gets: with
      // proxy_auth set once, the 407 uses it up and the retry meets no fault.
      if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    }
  }
  using Kind = Fault::Kind;

  // extra_headers must be empty or end in "\r\n", because it is pasted directly before the next
  // header.
  auto simple = [&](int code, std::string_view extra_headers, std::string_view body) {
    send_all(fd, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: text/plain\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             code, reason_phrase(code), extra_headers, body.size(), body));
  };

  // These kinds are settled before the file is looked at, so they also work on paths that serve
  // nothing.
  switch (fault.kind) {
    case Kind::not_modified:
      send_all(fd, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
      return false;
    case Kind::no_response:
      pause_for(fault.delay);
      return false;
    case Kind::status:
      simple(fault.code, "", fmt::format("{} {}\n", fault.code, reason_phrase(fault.code)));
      return false;
    case Kind::redirect: {
      std::string location = fault.location.starts_with('/') ? url(fault.location) : fault.location;
      simple(fault.code, fmt::format("Location: {}\r\n", location), "redirecting\n");
      return false;
    }
    case Kind::stale_cache:
      // The value must be exactly "no-cache"; a longer directive list still gets the stale copy.
      if (request.header("Cache-Control") != "no-cache") {
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nAge: 3600\r\nVia: 1.1 cache.test\r\nContent-Type: "
                                 "application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 fault.stale.size(), fault.stale));
        return false;
      }
      // Clearing the fault lets the rest of the function answer as if none had been set.
      fault = Fault{};
      break;
    case Kind::proxy_auth:
      if (request.header("Proxy-Authorization") != "Basic " + base64(fault.credentials)) {
        simple(407, "Proxy-Authenticate: Basic realm=\"tervane-test\"\r\n", "407 Proxy Authentication Required\n");
        return false;
      }
      fault = Fault{};
      break;
    default:
      break;
  }
  if (!file) {
    simple(404, "", "404 Not Found\n");
    return false;
  }

  const std::string& content = *file;
  const uint64_t size = content.size();
  // Conditional requests: If-None-Match wins over If-Modified-Since, as in
  // HTTP; a date matches only as sent.
  const Validators validators = validators_of(content);
  const std::string if_none_match = request.header("If-None-Match");
  const std::string if_modified_since = request.header("If-Modified-Since");
  // When If-None-Match is present the date is not consulted, even if the tag differs. The whole
  // header value is compared, so a list of tags does not match.
  const bool unchanged = !if_none_match.empty()
                             ? (if_none_match == validators.etag || if_none_match == "*")
                             : (!if_modified_since.empty() && if_modified_since == validators.last_modified);
  // Comes before the body faults: a matching conditional request gets a clean 304 even with
  // truncate or reset set.
  if (unchanged) {
    send_all(fd, fmt::format("HTTP/1.1 304 Not Modified\r\nETag: {}\r\nLast-Modified: {}\r\nConnection: close\r\n\r\n",
                             validators.etag, validators.last_modified));
    return false;
  }

  // Several ranges: one multipart/byteranges answer, parts in the order asked.
  if (const auto list = parse_range_list(request.range);
      list.size() > 1 && fault.kind != Kind::ignore_range && fault.kind != Kind::first_range_only) {
    constexpr std::string_view boundary = "TERVANE_TEST_BOUNDARY";
    // Built in full before sending, because Content-Length must count the delimiters and part
    // headers as well as the data.
    std::string body;
    for (size_t k = 0; k < list.size(); ++k) {
      uint64_t first = std::min(list[k].first, size - 1);
      uint64_t last = std::min(list[k].second, size - 1);
      // For this kind fault.bytes is a part index, not a byte count.
      if (fault.kind == Kind::wrong_part_range && k == fault.bytes) {
        // Signed arithmetic allows a negative shift, and the clamp keeps the start inside the
        // file. With 100 bytes, part 10-19 and shift 5, the part becomes 15-24, keeping its
        // length; 90-99 becomes 95-99, cut at the end.
        first = static_cast<uint64_t>(
            std::clamp<int64_t>(static_cast<int64_t>(first) + fault.shift, 0, static_cast<int64_t>(size - 1)));
        last = std::min(first + (list[k].second - list[k].first), size - 1);
      }
      body += fmt::format("\r\n--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                          boundary, first, last, size);
      body += content.substr(first, last - first + 1);
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    std::string head = fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary={}\r\n"
        "Connection: close\r\nContent-Length: {}\r\n\r\n",
        boundary, body.size());
    if (!send_all(fd, head)) return false;
    if (fault.kind == Kind::truncate || fault.kind == Kind::reset) {
      // The count runs over the multipart body, delimiters and part headers included, while the
      // head has already announced the full length.
      send_all(fd, std::string_view(body).substr(0, std::min<uint64_t>(fault.bytes, body.size())));
      return fault.kind == Kind::reset;
    }
    if (fault.kind == Kind::trickle) {
      // At least one byte per step; a step of 0 would never advance pos.
      const uint64_t step = std::max<uint64_t>(fault.bytes, 1);
      for (uint64_t pos = 0; pos < body.size(); pos += step) {
        if (pos > 0 && !pause_for(fault.delay)) return false;
        if (!send_all(fd, std::string_view(body).substr(pos, step))) return false;
      }
      return false;
    }
    // Kinds not handled in this block, such as stall_body or oversized, have no effect on a
    // multipart answer.
    send_all(fd, body);
    return false;
  }

  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  bool ranged = false;
  if (!request.range.empty() && fault.kind != Kind::ignore_range) {
    auto asked = parse_range(request.range);
    // Only first_range_only gets here with several ranges: ignore_range skips this block and the
    // other kinds were answered above.
    if (const auto list = parse_range_list(request.range); list.size() > 1) {
      asked = RangeSpec{list.front().first, list.front().second};
    }
    if (asked) {
      // For an empty file any start is past the end, so size - 1 below cannot wrap.
      if (asked->first >= size) {
        simple(416, fmt::format("Content-Range: bytes */{}\r\n", size), "");
        return false;
      }
      ranged = true;
      first = asked->first;
      last = std::min(asked->last.value_or(size - 1), size - 1);
      // The header and the body both use the shifted start, so the answer agrees with itself but
      // not with the request. The end moves to the end of the file: with 100 bytes, "bytes=10-19"
      // and shift 5 give "bytes 15-99/100".
      if (fault.kind == Kind::wrong_content_range) {
        auto shifted = static_cast<int64_t>(first) + fault.shift;
        first = static_cast<uint64_t>(std::clamp<int64_t>(shifted, 0, static_cast<int64_t>(size - 1)));
        last = size - 1;
      }
    }
  }
  // A view into the content, valid while file is held. Both ends are inclusive, so 10-19 is 10
  // bytes.
  std::string_view body = size == 0 ? std::string_view() : std::string_view(content).substr(first, last - first + 1);

  std::string headers = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n",
                                    ranged ? 206 : 200, reason_phrase(ranged ? 206 : 200));
  if (ranged) headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, size);
  headers += fmt::format("ETag: {}\r\nLast-Modified: {}\r\n", validators.etag, validators.last_modified);
  if (fault.kind == Kind::content_encoding) headers += fmt::format("Content-Encoding: {}\r\n", fault.encoding);
  // These kinds use chunked framing because an announced length would itself reveal the short or
  // unending body.
  const bool chunked = fault.kind == Kind::short_chunked || fault.kind == Kind::cut_chunked ||
                       fault.kind == Kind::endless;
  if (chunked) {
    headers += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    // Oversized counts its filler in: 1000 bytes with 24 extra announce 1024. Truncate and reset
    // announce the full body, so the client can tell that bytes are missing.
    uint64_t length = body.size() + (fault.kind == Kind::oversized ? fault.bytes : 0);
    headers += fmt::format("Content-Length: {}\r\n\r\n", length);
  }
  if (!send_all(fd, headers)) return false;

  // Empty data sends nothing and counts as success, since a chunk of size 0 would end the body.
  // Sizes are in hex: 255 bytes are preceded by "ff".
  auto send_chunk = [&](std::string_view data) {
    return data.empty() ||
           (send_all(fd, fmt::format("{:x}\r\n", data.size())) && send_all(fd, data) && send_all(fd, "\r\n"));
  };

  switch (fault.kind) {
    case Kind::truncate:
    case Kind::reset:
      send_all(fd, body.substr(0, std::min<uint64_t>(fault.bytes, body.size())));
      return fault.kind == Kind::reset;
    case Kind::short_chunked:
      // The closing zero chunk makes the short body look complete to the client.
      if (send_chunk(body.substr(0, std::min<uint64_t>(fault.bytes, body.size())))) send_all(fd, "0\r\n\r\n");
      return false;
    case Kind::cut_chunked:
      // Without the zero chunk, the close leaves the chunked body visibly unfinished.
      send_chunk(body.substr(0, std::min<uint64_t>(fault.bytes, body.size())));
      return false;
    case Kind::stall_body: {
      // Capped at the body size, so the second substr stays in range. With 0 bytes the client gets
      // the headers alone before the stall.
      auto head = std::min<uint64_t>(fault.bytes, body.size());
      if (send_all(fd, body.substr(0, head)) && pause_for(fault.delay)) send_all(fd, body.substr(head));
      return false;
    }
    case Kind::oversized: {
      if (!send_all(fd, body)) return false;
      // Sent in blocks of at most 64 KiB: 70000 extra bytes go as 65536 and then 4464.
      for (uint64_t left = fault.bytes; left > 0;) {
        auto n = std::min<uint64_t>(left, filler().size());
        if (!send_all(fd, std::string_view(filler()).substr(0, n))) return false;
        left -= n;
      }
      return false;
    }
    case Kind::endless: {
      if (!send_chunk(body)) return false;
      // Normally ends when a send fails because the client left or the server is stopping.
      // Otherwise the cap stops it after 65536 blocks, without a closing zero chunk.
      for (uint64_t sent = 0; sent < endless_cap; sent += filler().size()) {
        if (!send_chunk(filler())) return false;
      }
      return false;
    }
    case Kind::trickle: {
      const uint64_t step = std::max<uint64_t>(fault.bytes, 1);
      for (uint64_t pos = 0; pos < body.size(); pos += step) {
        // No wait before the first piece, so the delay falls only between pieces.
        if (pos > 0 && !pause_for(fault.delay)) return false;
        if (!send_all(fd, body.substr(pos, step))) return false;
      }
      return false;
    }
    default:
      // Reached without a fault and for kinds whose effect is already in the headers or the chosen
      // range.
      send_all(fd, body);
      return false;
  }
}

}  // namespace tervane::test
