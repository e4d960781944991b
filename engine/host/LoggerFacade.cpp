// Logger configuration through the engine interface.
#include "Quillmar.h"

ILogger* Quillmar::GetLogger(const char* name, bool merge) { return m_loggerManager.GetLogger(name, merge); }

void* Quillmar::CreateLoggerOutputFile(const char*, const char*, const char*) { return nullptr; }
void* Quillmar::CreateLoggerOutputConsole() { return nullptr; }
void* Quillmar::CreateLoggerOutputCustom(CustomLogCallback, void*) { return nullptr; }
bool Quillmar::AddLoggerOutput(const char*, void*, const char*) { return false; }
bool Quillmar::SetLoggerLevel(const char*, QMLOGGER_LEVEL) { return false; }
