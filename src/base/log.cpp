/*
 * Prefixes each message with the time and hands the line, under one process-wide mutex, to the
 * current sink. The sink is stderr unless setSink or ScopedCapture replaced it. Holding the mutex
 * during the write keeps lines from different threads whole.
 */
#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/time_format.h"

namespace vorna::log {
namespace {

class StderrSink : public Sink {
 public:
  void write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // Loops because write may take only part of the line. An error or a zero-byte write drops
      // the rest.
      ssize_t n = ::write(2, p, left);
      if (n <= 0) return;
      p += n;
      left -= size_t(n);
    }
  }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Sink>& current() {
  static std::shared_ptr<Sink> s = std::make_shared<StderrSink>();
  return s;
}

}  // namespace

void setSink(std::shared_ptr<Sink> s) {
  std::lock_guard lk(mu());
  // A null argument restores stderr, so current() never holds null.
  current() = s ? std::move(s) : std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lk(mu());
  return current();
}

std::string prefixNow() { return formatLogTime(std::chrono::system_clock::now()) + " "; }

void line(std::string_view message) {
  std::string out = prefixNow();
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lk(mu());
  // The sink runs with mu() held, so a sink must not call line() itself or it would wait on the
  // same mutex forever.
  current()->write(out);
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lk(mu_);
  buf_.append(line);
}
std::string MemorySink::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}
bool MemorySink::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
void MemorySink::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

// prev_ is taken before setSink installs the memory sink, so nested captures must end in reverse
// order for each one to restore the right sink.
ScopedCapture::ScopedCapture() : mem_(std::make_shared<MemorySink>()), prev_(log::sink()) { setSink(mem_); }
ScopedCapture::~ScopedCapture() { setSink(prev_); }

}  // namespace vorna::log
