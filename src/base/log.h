// The process-wide logger. Every line starts with the local date and time as
// "YYYY/MM/DD hh:mm:ss " and ends with one newline. Thread-safe.
// Secrets must never be passed here.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorna::log {

// A sink receives whole lines (prefix and trailing newline included).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Replace the output (default: stderr). nullptr restores stderr.
void setSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// The local "YYYY/MM/DD hh:mm:ss " prefix for now.
std::string prefixNow();

// Captures log lines in memory (tests).
class MemorySink : public Sink {
 public:
  void write(std::string_view line) override;
  std::string text() const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Installs a MemorySink for the life of the object, restoring the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  const MemorySink& sink() const { return *mem_; }
  std::string text() const { return mem_->text(); }
  bool contains(std::string_view s) const { return mem_->contains(s); }

 private:
  std::shared_ptr<MemorySink> mem_;
  std::shared_ptr<Sink> prev_;
};

}  // namespace vorna::log
