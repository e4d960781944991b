// Logger configuration through the engine interface.
//
// Configuration belongs to the time before the first ThreadBegin: that call
// fetches "quillmar.kernel" and "quillmar.gc" without merging, so they write
// only to what was attached to their own names before; from then on every
// configuring operation here is refused (a non-null kernel logger is the
// sign). GetLogger is never refused. Scripts configure later through the
// logger built-ins, which work on the manager directly.
//
// Ownership: every output made here is kept in m_loggerOutputs and deleted
// by the engine's destructor; the manager only points at outputs.
#include <memory>

#include "LoggerOutput.h"
#include "Quillmar.h"

// An output that hands every finished line to the host's callback, on the
// thread that writes the line; the callback must accept concurrent calls.
class QuillmarCustomLoggerOutput final : public ILoggerOutput {
 public:
  QuillmarCustomLoggerOutput(CustomLogCallback fn, void* userData) : m_fn(fn), m_userData(userData) {}
  void OutputLog(LOGGER_LEVEL level, const char* line) override {
    m_fn(static_cast<QMLOGGER_LEVEL>(level), line, m_userData);
  }

 private:
  CustomLogCallback m_fn;
  void* m_userData;
};

bool Quillmar::LoggerConfigOpen() const { return m_kernelLog == nullptr; }

void* Quillmar::KeepLoggerOutput(std::unique_ptr<ILoggerOutput> output) {
  ILoggerOutput* kept = output.get();
  m_loggerOutputs.push_back(std::move(output));
  return kept;
}

ILogger* Quillmar::GetLogger(const char* name, bool merge) { return m_loggerManager.GetLogger(name, merge); }

void* Quillmar::CreateLoggerOutputFile(const char* path, const char* name, const char* datePattern) {
  if (path == nullptr || name == nullptr || !LoggerConfigOpen()) return nullptr;
  return KeepLoggerOutput(ILoggerOutputFile::CreateOutputFile(path, name, datePattern));
}

void* Quillmar::CreateLoggerOutputConsole() {
  if (!LoggerConfigOpen()) return nullptr;
  return KeepLoggerOutput(ILoggerOutputConsole::CreateOutputConsole());
}

void* Quillmar::CreateLoggerOutputCustom(CustomLogCallback fn, void* userData) {
  // An output without a callback would crash the first thread that logs.
  if (fn == nullptr || !LoggerConfigOpen()) return nullptr;
  return KeepLoggerOutput(std::make_unique<QuillmarCustomLoggerOutput>(fn, userData));
}

bool Quillmar::AddLoggerOutput(const char* logger, void* output, const char* pattern) {
  if (!LoggerConfigOpen()) return false;
  return m_loggerManager.AddLoggerOutput(logger, static_cast<ILoggerOutput*>(output), pattern);
}

bool Quillmar::SetLoggerLevel(const char* logger, QMLOGGER_LEVEL level) {
  if (!LoggerConfigOpen()) return false;
  return m_loggerManager.SetLoggerLevel(logger, static_cast<LOGGER_LEVEL>(level));
}
