/*
 * Asks a server for byte ranges of a resource and hands the answer back as a sequence of parts.
 * http_get_ranges sends the request, then picks a reader by the shape of the answer: one that
 * walks a multipart body, one that treats the whole body as the first range, or none when the
 * answer is not partial. A caller alternates next_part, which yields the part's position among the
 * asked ranges or nothing at the end, with read, which returns 0 when that part is used up. Byte
 * counts come from the asked ranges, after the server's Content-Range has been compared with them.
 */
#include "http/ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace tervane::http {
namespace {

// Bounds on what is read outside the parts' bytes.
constexpr size_t max_line = 4096;            // one line of a part's head
constexpr size_t max_part_head = 16 * 1024;  // all header lines of one part
constexpr size_t max_preamble = 4096;
constexpr size_t buffer_size = 64 * 1024;

std::string describe(const ByteRange& r) { return fmt::format("{}-{}", r.first, r.last); }

// A Content-Range against the asked range; the error names both.
Status check_range(const std::optional<ContentRange>& got, const ByteRange& asked,
                   std::optional<uint64_t> complete_length) {
  if (!got) return fail(fmt::format("the server answered bytes {} without a valid Content-Range", describe(asked)));
  if (got->first != asked.first || got->last != asked.last ||
      (got->complete_length && complete_length && *got->complete_length != *complete_length)) {
    return fail(fmt::format("the server answered bytes {}-{}/{} for bytes {}/{}", got->first, got->last,
                            got->complete_length ? std::to_string(*got->complete_length) : std::string("*"),
                            describe(asked), complete_length ? std::to_string(*complete_length) : std::string("*")));
  }
  return {};
}

// A 206 with one range: the body is the part.
class SingleRange final : public RangeReader {
 public:
  SingleRange(std::unique_ptr<BodyReader> body, uint64_t size) : body_(std::move(body)), left_(size) {}

  Result<std::optional<size_t>> next_part() override {
    mismatch_ = false;
    // There is one part, so the first call yields position 0 and later calls yield nothing.
    if (started_) return std::optional<size_t>();
    started_ = true;
    return std::optional<size_t>(0);
  }

  // left_ counts down from the size of the range and caps each read, so bytes the server sends
  // beyond the range are not delivered. For 100 bytes arriving as 60 and 40, the third call
  // returns 0; if the body ends after the 60, the call fails and names the 40 still due.
  Result<size_t> read(std::span<std::byte> buffer) override {
    mismatch_ = false;
    if (left_ == 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left_));
    Result<size_t> n = body_->read(buffer.first(want));
    if (!n) return n;
    if (*n == 0) return fail(fmt::format("the answer ended {} bytes before the end of its range", left_));
    left_ -= *n;
    return n;
  }

  bool mismatch() const override { return mismatch_; }

 private:
  std::unique_ptr<BodyReader> body_;
  uint64_t left_;
  bool started_ = false;
  bool mismatch_ = false;
};

// A multipart/byteranges body: delimiter lines, each part's head with its
// Content-Range, then exactly as many bytes as that range holds.
class Multipart final : public RangeReader {
 public:
  Multipart(std::unique_ptr<BodyReader> body, std::string boundary, std::vector<ByteRange> asked,
            std::optional<uint64_t> complete_length)
      : body_(std::move(body)),
        delimiter_("--" + std::move(boundary)),
        asked_(std::move(asked)),
        complete_length_(complete_length),
        buffer_(buffer_size) {}

  // Moves to the next part in a fixed order: drain the current part, find the delimiter, read the
  // head, check its range. The stream is read forwards only, so each step relies on the one before
  // having stopped exactly where it should.
  Result<std::optional<size_t>> next_part() override {
    mismatch_ = false;
    if (done_) return std::optional<size_t>();
    // What is left of the current part is skipped.
    if (in_part_) {
      std::byte sink[4096];
      // Delimiters are looked for only after the part's full byte count, so data that happens to
      // look like one does no harm. If the caller took 30 of 100 bytes, the other 70 are read
      // here. The final read, which returns 0, also clears in_part_.
      for (;;) {
        Result<size_t> n = read(sink);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
      }
    }
    if (next_ == 0) {
      // The preamble: anything up to the first delimiter line.
      size_t seen = 0;
      for (;;) {
        Result<std::optional<std::string>> line = read_line();
        if (!line) return fail(std::move(line.error()));
        if (!*line) return mismatched("the multipart answer ended before its first part");
        if (is_delimiter(**line)) break;
        // The 2 stands for the line end that read_line removed, so empty lines count towards the
        // limit too.
        seen += (*line)->size() + 2;
        if (seen > max_preamble) return mismatched("the multipart answer has no part delimiter");
      }
    } else {
      // After a part's bytes: a line end, then a delimiter.
      Result<std::optional<std::string>> end = read_line();
      if (!end) return fail(std::move(end.error()));
      // A body that stops right after the last asked part has delivered every range, so this is a
      // normal end.
      if (!*end && next_ == asked_.size()) {
        done_ = true;
        return std::optional<size_t>();
      }
      if (!*end || !(*end)->empty()) return mismatched("a part of the multipart answer ran past its range");
      Result<std::optional<std::string>> line = read_line();
      if (!line) return fail(std::move(line.error()));
      if (!*line) {
        // Every range came; only the closing delimiter is missing.
        if (next_ == asked_.size()) {
          done_ = true;
          return std::optional<size_t>();
        }
        return fail("the multipart answer ended without its closing delimiter");
      }
      // The closing delimiter ends the sequence whatever next_ is, so fewer parts than asked
      // ranges can come back without an error here.
      if (is_closing(**line)) {
        done_ = true;
        return std::optional<size_t>();
      }
      if (!is_delimiter(**line)) return mismatched("a part of the multipart answer ran past its range");
    }
    // The part's head.
    std::optional<ContentRange> range;
    // Kept apart from range, which stays empty when the field's value does not parse; a second
    // field must be noticed even then.
    bool have_range = false;
    size_t head = 0;
    for (;;) {
      Result<std::optional<std::string>> line = read_line();
      if (!line) return fail(std::move(line.error()));
      if (!*line) return fail("the multipart answer ended inside a part's head");
      if ((*line)->empty()) break;
      head += (*line)->size() + 2;
      if (head > max_part_head) return mismatched("a part's head is too long");
      const std::string_view text = **line;
      const size_t colon = text.find(':');
      // Lines without a colon and fields other than Content-Range are passed over; they count only
      // towards the size of the head.
      if (colon == std::string_view::npos) continue;
      if (text::ascii_iequals(text::trim_header_space(text.substr(0, colon)), "Content-Range")) {
        if (have_range) return mismatched("a part has two Content-Range fields");
        have_range = true;
        range = parse_content_range(text.substr(colon + 1));
      }
    }
    // This has to come before asked_[next_] is used below, since next_ equals asked_.size() once
    // every range has been matched.
    if (next_ >= asked_.size()) return mismatched("the multipart answer has more parts than ranges were asked");
    // Parts must arrive in the order asked. With 0-99 and 200-299 asked, a first part holding
    // 200-299 is a mismatch.
    if (Status s = check_range(range, asked_[next_], complete_length_); !s) return mismatched(s.error().message());
    left_ = asked_[next_].size();
    in_part_ = true;
    return std::optional<size_t>(next_++);
  }

  Result<size_t> read(std::span<std::byte> out) override {
    mismatch_ = false;
    // Clearing in_part_ at the end of the part lets next_part go straight to the delimiter without
    // draining.
    if (!in_part_ || left_ == 0) {
      in_part_ = false;
      return size_t{0};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    size_t n = 0;
    // read_line usually buffers past the head, so the start of the part's data may already be here
    // and must go out first. With 10 bytes buffered and 100 wanted, this call returns 10 and the
    // next one reads from the body.
    if (begin_ < end_) {
      n = std::min(want, end_ - begin_);
      std::memcpy(out.data(), buffer_.data() + begin_, n);
      begin_ += n;
    } else {
      // Nothing buffered: straight into the caller's buffer.
      Result<size_t> got = body_->read(out.first(want));
      if (!got) return got;
      if (*got == 0) return fail(fmt::format("the answer ended {} bytes before the end of a part", left_));
      n = *got;
    }
    left_ -= n;
    return n;
  }

  bool mismatch() const override { return mismatch_; }

 private:
  // Marks the failure as an answer that does not fit the request. Errors from the body, or an end
  // inside a part or its head, leave the flag false. next_part and read both reset it, so it
  // describes the latest call only.
  std::unexpected<Error> mismatched(std::string why) {
    mismatch_ = true;
    return fail(std::move(why));
  }

  bool is_delimiter(std::string_view line) const { return text::trim_header_space(line) == delimiter_; }
  bool is_closing(std::string_view line) const {
    line = text::trim_header_space(line);
    // The exact length tells the two kinds of line apart even if the boundary itself ends in
    // dashes: for boundary "a--", the line "--a--" is an ordinary delimiter and "--a----" the
    // closing one.
    return line.size() == delimiter_.size() + 2 && line.starts_with(delimiter_) && line.ends_with("--");
  }

  // One line without its CRLF (or LF); nullopt at the end of the body.
  Result<std::optional<std::string>> read_line() {
    std::string line;
    for (;;) {
      // Refilling only when everything buffered is consumed means no unread byte is overwritten. A
      // line split across two reads is joined in line.
      if (begin_ == end_) {
        Result<size_t> n = body_->read(buffer_);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) {
          if (line.empty()) return std::optional<std::string>();
          return fail("the multipart answer ended inside a line");
        }
        begin_ = 0;
        end_ = *n;
      }
      const auto* start = reinterpret_cast<const char*>(buffer_.data()) + begin_;
      const auto* found = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      // The newline is taken along, so begin_ ends up at the start of the next line: "abc\r\n"
      // advances it by 5 and returns "abc".
      const size_t take = found ? static_cast<size_t>(found - start) + 1 : end_ - begin_;
      line.append(start, take);
      begin_ += take;
      // Tested after each piece, so a line that never ends stops here instead of growing with the
      // body. The count includes the line end.
      if (line.size() > max_line) {
        mismatch_ = true;
        return fail("a line of the multipart answer is too long");
      }
      if (found) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
    }
  }

  std::unique_ptr<BodyReader> body_;
  std::string delimiter_;
  std::vector<ByteRange> asked_;
  std::optional<uint64_t> complete_length_;
  std::vector<std::byte> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t next_ = 0;  // the position of the next part's range in asked_
  bool in_part_ = false;
  uint64_t left_ = 0;  // bytes of the current part not yet read
  bool done_ = false;
  bool mismatch_ = false;
};

}  // namespace

// Ranges keep the caller's order, which the multipart reader later expects of the parts: 0-99 and
// 200-299 give "bytes=0-99,200-299".
std::string range_header_value(std::span<const ByteRange> ranges) {
  std::string value = "bytes=";
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (k > 0) value += ',';
    value += describe(ranges[k]);
  }
  return value;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  if (!text::ascii_iequals(text::trim_header_space(content_type.substr(0, semicolon)), "multipart/byteranges")) {
    return std::nullopt;
  }
  std::string_view params = semicolon == std::string_view::npos ? std::string_view()
                                                                : content_type.substr(semicolon + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    const std::string_view param = text::trim_header_space(params.substr(0, next));
    // Advancing before the checks below lets their continue move on to the next parameter.
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const size_t equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    if (!text::ascii_iequals(text::trim_header_space(param.substr(0, equals)), "boundary")) continue;
    std::string_view value = text::trim_header_space(param.substr(equals + 1));
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 70 || text::has_control_character(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::unique_ptr<RangeReader> byteranges_reader(std::unique_ptr<BodyReader> body, std::string boundary,
                                               std::vector<ByteRange> asked, std::optional<uint64_t> complete_length) {
  return std::make_unique<Multipart>(std::move(body), std::move(boundary), std::move(asked), complete_length);
}

std::expected<RangeAnswer, RangeRequestError> http_get_ranges(Client& client, std::string_view url,
                                                              std::span<const ByteRange> ranges,
                                                              std::optional<uint64_t> complete_length,
                                                              const CancelFlag& cancel) {
  // The flag is true for an answer that does not fit the request, and for an empty request; a
  // failure of http_get itself is passed on with false.
  const auto mismatch = [](std::string why) {
    return std::unexpected<RangeRequestError>(RangeRequestError{Error(std::move(why)), true});
  };
  if (ranges.empty()) return mismatch("no range was asked");
  RequestOptions options;
  options.range = range_header_value(ranges);
  // Counts the ranges' own bytes, without the delimiters and heads that a multipart answer adds.
  for (const ByteRange& range : ranges) options.expected_length += range.size();
  Result<HttpBody> body = http_get(client, url, 0, cancel, options);
  if (!body) return std::unexpected<RangeRequestError>(RangeRequestError{std::move(body.error()), false});
  RangeAnswer answer;
  // Not an error: the caller learns from honoured that no ranges came, and gets no reader.
  if (!body->partial) {
    answer.honoured = false;
    return answer;
  }
  answer.honoured = true;
  const std::optional<std::string> boundary = body->content_type ? byteranges_boundary(*body->content_type)
                                                                 : std::nullopt;
  if (boundary) {
    answer.parts = byteranges_reader(std::move(body->reader), *boundary,
                                     std::vector<ByteRange>(ranges.begin(), ranges.end()), complete_length);
    return answer;
  }
  // One range, as a plain 206: it must be the first range asked.
  if (Status s = check_range(body->content_range, ranges.front(), complete_length); !s) {
    return mismatch(s.error().message());
  }
  // Catches a wrong length before any byte is read. Without an announced length, a short body is
  // noticed only while reading.
  if (body->content_length && *body->content_length != ranges.front().size()) {
    return mismatch(
        fmt::format("the server announced {} bytes for bytes {}", *body->content_length, describe(ranges.front())));
  }
  answer.parts = std::make_unique<SingleRange>(std::move(body->reader), ranges.front().size());
  return answer;
}

}  // namespace tervane::http
