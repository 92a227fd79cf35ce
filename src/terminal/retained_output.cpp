#include "terminal/retained_output.h"

#include <algorithm>

#include "terminal/utf8.h"

namespace vorna::terminal {
namespace {

bool isContinuation(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

}  // namespace

RetainedOutput::RetainedOutput(size_t limit, size_t keep) : limit_(std::max<size_t>(limit, 1)), keep_(std::min(keep, limit_)) {}

size_t RetainedOutput::append(std::string_view data) {
  buf_.append(data);
  if (buf_.size() <= limit_) return 0;
  size_t drop = buf_.size() - keep_;
  buf_.erase(0, drop);
  start_ += int64_t(drop);
  return drop;
}

int64_t RetainedOutput::startAfterAppend(size_t n) const {
  size_t size = buf_.size() + n;
  return size <= limit_ ? start_ : start_ + int64_t(size - keep_);
}

std::string_view RetainedOutput::from(int64_t offset) const {
  int64_t at = std::clamp(offset, start_, end());
  return std::string_view(buf_).substr(size_t(at - start_));
}

RetainedOutput::Slice RetainedOutput::read(int64_t offset, size_t maxBytes, bool final) const {
  Slice out;
  if (offset >= end()) {
    out.from = out.next = end();
    return out;
  }
  out.gap = offset < start_;
  int64_t at = std::max(offset, start_);
  std::string_view rest = std::string_view(buf_).substr(size_t(at - start_));
  if (out.gap) {
    // The trim may have cut a character: its tail is no text on its own.
    size_t skip = 0;
    while (skip < 3 && skip < rest.size() && isContinuation(rest[skip])) skip++;
    rest.remove_prefix(skip);
    at += int64_t(skip);
  }
  // Room for one whole character at least, so a reader always progresses.
  std::string_view take = rest.substr(0, std::max<size_t>(maxBytes, 4));
  bool capped = take.size() < rest.size();
  if (capped || !final) {
    size_t whole = utf8WholePrefix(take);
    // Bytes that are no text at all are passed on rather than held forever.
    if (whole == 0 && capped) whole = take.size();
    take = take.substr(0, whole);
  }
  out.data.assign(take);
  out.from = at;
  out.next = at + int64_t(take.size());
  return out;
}

}  // namespace vorna::terminal
