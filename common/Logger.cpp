#include "Logger.h"

void Logger::Debug(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(LOGGER_DEBUG, fmt, args);
  va_end(args);
}

void Logger::Info(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(LOGGER_INFO, fmt, args);
  va_end(args);
}

void Logger::Warn(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(LOGGER_WARN, fmt, args);
  va_end(args);
}

void Logger::Error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(LOGGER_ERROR, fmt, args);
  va_end(args);
}

void Logger::Fatal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLog(LOGGER_FATAL, fmt, args);
  va_end(args);
}

void Logger::WriteLog(LOGGER_LEVEL level, const char* fmt, va_list args) {
  if (Level() < level || m_outputs.empty()) return;
  char line[kLogLineSize];
  for (const OutputPair& pair : m_outputs) {
    // A va_list is spent once read: every output starts from its own copy.
    va_list copy;
    va_copy(copy, args);
    // Room for 4095 characters; without a layout the message is printed
    // with printf's terminator inside that room, so it keeps 4094.
    const int length = pair.second != nullptr
                           ? pair.second->FormatLog(line, kLogLineSize - 1, m_name.c_str(), level, fmt, copy)
                           : PrintToRoom(line, kLogLineSize - 1, fmt, copy);
    va_end(copy);
    line[length] = '\0';
    pair.first->OutputLog(level, line);
  }
}

LoggerManager::LoggerManager() : m_root(std::string(), kLoggerLevelNotSet) {}

Logger* LoggerManager::GetRootLogger() {
  // Under the lock, like every other logger: AddRootLoggerOutput tests the
  // flag under it, and MergeLogger copies the root's outputs under it.
  PlatformLockGuard guard(m_lock);
  m_root.m_used = true;
  return &m_root;
}

Logger* LoggerManager::GetLogger(const char* name, bool merge) {
  if (name == nullptr || *name == '\0') return GetRootLogger();
  PlatformLockGuard guard(m_lock);
  Logger* logger = merge ? MergeLogger(name, false) : &m_loggers.try_emplace(name, name, 0).first->second;
  // Raised before the lock is released, so no output can be attached once
  // the caller may write.
  logger->m_used = true;
  return logger;
}

bool LoggerManager::SetLoggerLevel(const char* name, LOGGER_LEVEL level) {
  if (name == nullptr || *name == '\0') return SetRootLoggerLevel(level);
  PlatformLockGuard guard(m_lock);
  auto [it, created] = m_loggers.try_emplace(name, name, level);
  if (!created) it->second.SetLevel(level);
  return true;
}

bool LoggerManager::AddLoggerOutput(const char* name, ILoggerOutput* output, const char* pattern) {
  if (output == nullptr) return false;
  if (name == nullptr || *name == '\0') return AddRootLoggerOutput(output, pattern);
  PlatformLockGuard guard(m_lock);
  auto it = m_loggers.find(name);
  Logger& logger = it != m_loggers.end() ? it->second : *MergeLogger(name, true);
  return AttachOutput(logger, output, pattern);
}

bool LoggerManager::SetRootLoggerLevel(LOGGER_LEVEL level) {
  m_root.SetLevel(level);
  return true;
}

bool LoggerManager::AddRootLoggerOutput(ILoggerOutput* output, const char* pattern) {
  if (output == nullptr) return false;
  PlatformLockGuard guard(m_lock);
  return AttachOutput(m_root, output, pattern);
}

bool LoggerManager::AttachOutput(Logger& logger, ILoggerOutput* output, const char* pattern) {
  if (logger.m_used) return false;
  for (const Logger::OutputPair& pair : logger.m_outputs) {
    if (pair.first == output) return false;
  }
  LoggerFormat* format = nullptr;
  if (pattern != nullptr) {
    m_formats.push_back(std::make_unique<LoggerFormat>(pattern));
    format = m_formats.back().get();
  }
  logger.m_outputs.emplace_back(output, format);
  return true;
}

Logger* LoggerManager::MergeLogger(const char* name, bool noOutputs) {
  if (name == nullptr || *name == '\0') return &m_root;  // the root is never in the map
  PlatformLockGuard guard(m_lock);
  std::vector<std::string> names;
  SplicLoggerName(name, names);
  auto [self, created] = m_loggers.try_emplace(names[0], names[0], kLoggerLevelNotSet);
  Logger& target = self->second;
  // A logger already handed out is written through without a lock: it is
  // answered as it is, never filled in under its writers.
  if (target.m_used) return &target;

  auto complete = [&] {
    return target.Level() != kLoggerLevelNotSet && (noOutputs || !target.m_outputs.empty());
  };
  // Fills in what the target lacks from a configured ancestor; the output
  // pairs are copied (outputs and layouts stay shared).
  auto fillFrom = [&](const Logger& ancestor) {
    if (!noOutputs && target.m_outputs.empty() && &ancestor != &target) target.m_outputs = ancestor.m_outputs;
    if (target.Level() == kLoggerLevelNotSet) target.SetLevel(ancestor.Level());
  };

  bool done = !created && complete();
  for (size_t i = 1; i < names.size() && !done; ++i) {
    auto it = m_loggers.find(names[i]);
    if (it == m_loggers.end()) continue;
    fillFrom(it->second);
    done = complete();
  }
  fillFrom(m_root);
  return &target;
}

void SplicLoggerName(const char* name, std::vector<std::string>& out) {
  if (name == nullptr) return;
  std::string current = name;
  out.push_back(current);
  for (size_t dot = current.rfind('.'); dot != std::string::npos; dot = current.rfind('.')) {
    current.resize(dot);
    out.push_back(current);
  }
}
