#include "ConsoleLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "FileSave.h"

namespace {

// Never destroyed: threads the host left running may still log while exit()
// runs the static destructors.
std::mutex& SinkMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

ConsoleLogCapture& SinkCapture() {
  static auto* capture = new ConsoleLogCapture();
  return *capture;
}

char PriorityLetter(int priority) {
  static const char kLetters[] = "??VDIWEF";
  if (priority < CONSOLE_LOG_VERBOSE || priority > CONSOLE_LOG_FATAL) return '?';
  return kLetters[priority];
}


// The message text without one trailing line end.
std::string BodyOf(const char* text) {
  std::string body = text ? text : "";
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace

void ConsoleLogWrite(int priority, const char* tag, const char* text) {
  const std::string body = BodyOf(text);
  const std::string tagText = tag ? tag : "";

  std::lock_guard<std::mutex> guard(SinkMutex());
  if (SinkCapture()) {
    SinkCapture()(priority, tagText, body);
    return;
  }
  // Every line of the message carries the message's own prefix, so no text
  // inside it can pose as a line of another priority or tag.
  std::string prefix;
  prefix += PriorityLetter(priority);
  prefix += '/';
  prefix += tagText;
  prefix += ": ";
  std::string lines;
  lines.reserve(body.size() + prefix.size() + 1);
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('\n', start);
    lines += prefix;
    lines.append(body, start, end == std::string::npos ? std::string::npos : end - start);
    lines += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  WriteAllToFd(STDERR_FILENO, lines.data(), lines.size());  // a refusal has nowhere left to go
}

void ConsolePrintWrite(int priority, const char* tag, const char* text) {
  std::string line = text != nullptr ? text : "";
  std::lock_guard<std::mutex> guard(SinkMutex());
  if (SinkCapture()) {
    SinkCapture()(priority, tag ? tag : "", line);
    return;
  }
  line += '\n';
  WriteAllToFd(STDOUT_FILENO, line.data(), line.size());
}

void ConsoleLogPrint(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int wanted = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (wanted > 0) {
    text.resize(static_cast<size_t>(wanted) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(wanted));
  }
  va_end(args);
  ConsoleLogWrite(priority, tag, text.c_str());
}

void ConsoleLogSetCapture(ConsoleLogCapture capture) {
  std::lock_guard<std::mutex> guard(SinkMutex());
  SinkCapture() = std::move(capture);
}
