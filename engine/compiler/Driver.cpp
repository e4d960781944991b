// The compiler driver: from a path to compiled records in the caches.
//
// Finding a file. A script path is tried in turn as
//   1. the importing file's directory + path (imports only),
//   2. the script root + path,
//   3. the program's home directory + path, or, when the host installed a
//      script source, the source's "./" + path,
// where a candidate that begins with "./" is first opened in the script
// source when there is one. Each candidate is first made absolute (the key of
// the compiled-files map: a real path for a file, the textually folded "./"
// name for a source script); a key already in the map ends the search, so a
// file is compiled once per engine however it is reached, and an import
// cycle stops at the file being compiled. Only regular files are read, of
// less than 2 GiB; a candidate of kMaxPathLength bytes or more, one that
// cannot be made absolute, opened or read whole is not found.
//
// A file that fails stays in the map marked failed: a later load or import
// of it answers the failure again (COMPILE_FAILED), never "compiled".
//
// Initialisers. A file's top-level variables are locals of its "_g_init"
// while the file is compiled; at the end the nodes that address those slots
// are rewritten to global forms (ChangeGlobeFunc) and the slots become the
// file's global indexes, which linking rebases. Module blocks and class
// member initialisers are converted the same way (ClassModule.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CodeNodes.h"
#include "Platform.h"
#include "QMCompile3.h"
#include "StringUtil.h"

namespace {

// The longest script text read: its buffer, with the two bytes added behind
// it, stays below 2^31 bytes, so every length fits the lexer's 32-bit counts.
constexpr int64_t kMaxScriptSize = (int64_t{1} << 31) - 3;

Platform& ThePlatform() {
  if (Platform::m_pThis == nullptr) PlatformLiunx::GetPlatform();
  return *Platform::m_pThis;
}

// The absolute form of a file candidate with '/' separators; empty when it
// cannot be made (the file does not exist) or does not fit kMaxPathLength.
std::string AbsoluteFile(const std::string& candidate) {
  char buffer[QMCompile3::kMaxPathLength];
  if (ThePlatform().AbsPath(candidate.c_str(), buffer, static_cast<int>(sizeof buffer)) == nullptr) {
    return {};
  }
  std::string absolute = buffer;
  ReplaceChar(absolute.data(), static_cast<int>(absolute.size()), '\\', '/');
  return absolute;
}

// The key of a "./" candidate in the script source: "." and empty components
// are dropped ("./a/./b//c.qm" is "./a/b/c.qm"); ".." stays, and the source
// refuses it.
std::string FoldSourceName(const std::string& candidate) {
  std::string folded = ".";
  size_t start = 2;
  while (start <= candidate.size()) {
    size_t slash = candidate.find('/', start);
    if (slash == std::string::npos) slash = candidate.size();
    const std::string part = candidate.substr(start, slash - start);
    if (!part.empty() && part != ".") folded += "/" + part;
    start = slash + 1;
  }
  return folded.size() == 1 ? "./" : folded;
}

// Sizes text for length bytes and the carriage return and line feed the
// lexer expects behind them. False when the memory is not there.
bool AllocateText(int64_t length, std::vector<char>& text) {
  try {
    text.assign(static_cast<size_t>(length) + 2, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  text[static_cast<size_t>(length)] = '\r';
  text[static_cast<size_t>(length) + 1] = '\n';
  return true;
}

// Reads a regular file whole. False for anything else (a directory, a
// device, a pipe: opened without waiting, never read), a file too large, or
// a read that ends early.
bool ReadWholeFile(const std::string& path, std::vector<char>& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size < 0 || info.st_size > kMaxScriptSize) return false;
  const size_t length = static_cast<size_t>(info.st_size);
  if (!AllocateText(info.st_size, text)) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, text.data() + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done == length;
}

// Reads a source script whole; false when its length is unknown or too
// large or a read ends early.
bool ReadWholeAsset(ScriptAsset& asset, std::vector<char>& text) {
  const int64_t length = asset.Length();
  if (length < 0 || length > kMaxScriptSize) return false;
  if (!AllocateText(length, text)) return false;
  int64_t done = 0;
  while (done < length) {
    const int64_t got = asset.Read(text.data() + done, length - done);
    if (got <= 0) break;
    done += got;
  }
  return done == length;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The rest of text after prefix when it starts with it, else text.
std::string WithoutPrefix(const std::string& text, const std::string& prefix) {
  return StartsWith(text, prefix) ? text.substr(prefix.size()) : text;
}

// Node forms that address a local slot, and the global and member forms that
// address the same index.
struct Conversion {
  int32_t local;
  int32_t global;
  int32_t member;
};
constexpr Conversion kConversions[] = {
    {CODE_PUSH_L, CODE_PUSH_GI, CODE_PUSH_TI},
    {CODE_PUSH_L_P, CODE_PUSH_GI_P, CODE_PUSH_TI_P},
    {CODE_PUSH_L_P_SUPER, CODE_PUSH_GI_P_SUPER, CODE_PUSH_TI_P_SUPER},
    {CODE_CALL_L_P, CODE_CALL_GI_P, CODE_CALL_TI_P},
    {CODE_CALL_L_P_SUPER, CODE_CALL_GI_P_SUPER, CODE_CALL_TI_P_SUPER},
    {CODE_BRACKET_L, CODE_BRACKET_GI, CODE_BRACKET_TI},
    {CODE_BRACKET_L_P, CODE_BRACKET_GI_P, CODE_BRACKET_TI_P},
    {CODE_BRACKET_L_P_SUPER, CODE_BRACKET_GI_P_SUPER, CODE_BRACKET_TI_P_SUPER},
    {CODE_INVOKE_L, CODE_INVOKE_GI, CODE_INVOKE_TI},
    {CODE_INVOKE_L_P, CODE_INVOKE_GI_P, CODE_INVOKE_TI_P},
};

// The operand block of a node of one of the local forms above.
PropertyBase& LocalOperand(CodeBase& node, int32_t type) {
  switch (type) {
    case CODE_PUSH_L:
    case CODE_PUSH_L_P:
    case CODE_PUSH_L_P_SUPER:
      return static_cast<CodePush3&>(node).operand;
    case CODE_BRACKET_L:
    case CODE_BRACKET_L_P:
    case CODE_BRACKET_L_P_SUPER:
      return static_cast<CodeCallBracket3&>(node).operand;
    default:  // calls and invokes
      return static_cast<CodeCall3&>(node).operand;
  }
}

}  // namespace

FunctionCode* QMCompile3::ChangeGlobeFunc(FunctionCode* fn, bool global) {
  const int32_t kind = global ? OPERAND_GLOBAL : OPERAND_MEMBER;
  for (const auto& node : fn->codes) {
    const int32_t type = node->LoadType();
    if (type == CODE_CATCH) {
      PropertyBase& operand = static_cast<CodeCatch3&>(*node).operand;
      if (operand.LoadKind() == OPERAND_LOCAL) operand.StoreKind(kind);
      continue;
    }
    for (const Conversion& conversion : kConversions) {
      if (conversion.local != type) continue;
      LocalOperand(*node, type).StoreKind(kind);
      node->type.store(global ? conversion.global : conversion.member, std::memory_order_relaxed);
      break;
    }
  }
  fn->localNames.clear();
  return fn;
}

// ---------------------------------------------------------------------------
// Entry points

bool QMCompile3::Compile(const char* path) {
  std::lock_guard<std::mutex> guard(m_host.GetCompileCatch().loadLock);
  const int32_t result = Compile(path, nullptr);
  if (result == COMPILE_FAILED && m_importFailedBefore) {
    SetLastErr("%s compile err!", path != nullptr ? path : "");
  }
  return result == COMPILE_OK;
}

int32_t QMCompile3::Compile(const char* path, const char* dir) {
  m_importFailedBefore = false;
  if (path == nullptr) return COMPILE_NOT_FOUND;
  const std::string text = path;
  const size_t dot = text.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : text.substr(dot);
  if (extension == ".code") {
    const std::string name = text.substr(0, dot);
    if (name.empty() || name.find('.') != std::string::npos || name.size() > kMaxModuleNameLength) {
      return COMPILE_NOT_FOUND;
    }
    auto& imports = m_host.GetCompileCatch().imports;
    for (const auto& info : imports) {
      if (info->moduleName == name) return COMPILE_OK;
    }
    imports.push_back(std::make_unique<DllInfo>(DllInfo{name, std::string(), 0}));
    return COMPILE_NATIVE;
  }
  const std::string file = extension == ".qm" ? text : text + ".qm";
  // A compiler object of its own per file, on the heap: the chain of nested
  // imports is as long as the longest import chain.
  auto nested = std::make_unique<QMCompile3>(m_host);
  nested->m_importDepth = m_importDepth + 1;
  const int32_t result = nested->CompileQM(file.c_str(), dir);
  m_importFailedBefore = nested->FailedBefore();
  // The linker runs an imported file's initialiser before the importer's.
  if (result == COMPILE_OK && CurrentFile() != nullptr) CurrentFile()->imports.push_back(nested->m_fileKey);
  return result;
}

int32_t QMCompile3::CompileQM(const char* path, const char* dir) {
  m_failedBefore = false;
  if (path == nullptr) return COMPILE_NOT_FOUND;
  const std::string name = path;
  ScriptSource* source = m_host.GetAassetManager();
  const std::string root = m_host.GetRoot() != nullptr ? m_host.GetRoot() : "";
  const std::string home = m_host.GetHomePath() != nullptr ? m_host.GetHomePath() : "";
  QMCompileCatch& caches = m_host.GetCompileCatch();

  enum class Found { kNone, kKnown, kRead };
  std::string key;
  std::string display;
  std::vector<char> text;
  auto known = [&](const std::string& candidateKey) {
    if (caches.files.count(candidateKey) == 0) return false;
    key = candidateKey;
    return true;
  };
  auto tryAsset = [&](const std::string& candidate) {
    if (source == nullptr || candidate.size() >= kMaxPathLength || candidate.compare(0, 2, "./") != 0) {
      return Found::kNone;
    }
    const std::string folded = FoldSourceName(candidate);
    if (known(folded)) return Found::kKnown;
    std::unique_ptr<ScriptAsset> asset = source->Open(folded.substr(2));
    if (asset == nullptr || !ReadWholeAsset(*asset, text)) return Found::kNone;
    key = folded;
    display = folded;
    return Found::kRead;
  };
  auto tryFile = [&](const std::string& candidate, const std::string& shown) {
    if (candidate.empty() || candidate.size() >= kMaxPathLength) return Found::kNone;
    const std::string absolute = AbsoluteFile(candidate);
    if (absolute.empty()) return Found::kNone;
    if (known(absolute)) return Found::kKnown;
    if (!ReadWholeFile(candidate, text)) return Found::kNone;
    key = absolute;
    display = shown;
    return Found::kRead;
  };

  Found found = Found::kNone;
  if (dir != nullptr && *dir != '\0') {
    const std::string candidate = std::string(dir) + name;
    found = tryAsset(candidate);
    if (found == Found::kNone) {
      // Shown relative to the root when it lies under it, else to the home.
      const std::string shown =
          StartsWith(candidate, root) ? candidate.substr(root.size()) : WithoutPrefix(candidate, home);
      found = tryFile(candidate, shown);
    }
  }
  if (found == Found::kNone) found = tryFile(root + name, name);
  if (found == Found::kNone) found = source != nullptr ? tryAsset("./" + name) : tryFile(home + name, name);
  if (found == Found::kNone) {
    SetLastErr("%s not find file!", path);
    return COMPILE_NOT_FOUND;
  }
  m_fileKey = key;
  if (found == Found::kKnown) {
    if (!caches.files.at(key)->failed) return COMPILE_OK;
    m_failedBefore = true;
    return COMPILE_FAILED;
  }
  return CompileFile(key, display, std::move(text));
}

int32_t QMCompile3::CompileFile(const std::string& key, const std::string& display, std::vector<char>&& text) {
  QMCompileCatch& caches = m_host.GetCompileCatch();
  SetDisplayName(display);
  SetDebugPath(m_host.HasDebugger() ? key : std::string());

  auto record = std::make_unique<CompileFileCode>();
  record->initialiser = std::make_unique<FunctionCode>(display.c_str(), m_debugPath.c_str(), nullptr, "_g_init");
  CompileFileCode* file = record.get();
  caches.files.emplace(key, std::move(record));  // before parsing: an import cycle finds it
  PushFile(file);
  auto init = std::make_unique<CompileFuncCode>(display.c_str(), m_debugPath.c_str(), nullptr, "_g_init");
  init->initialiser = true;
  PushFunc(std::move(init));

  // Imports of this file are looked up in its directory first.
  const size_t separator = key.find_last_of("/\\");
  const std::string directory = separator == std::string::npos ? std::string() : key.substr(0, separator + 1);

  size_t length = text.size() - 2;
  if (length >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    text.erase(text.begin(), text.begin() + 3);  // the byte-order mark
    length -= 3;
  }
  AdoptSource(std::move(text), length);
  if (!RunTopLevel(directory.c_str()) || m_lexFailed) {
    file->failed = true;
    return COMPILE_FAILED;
  }

  std::unique_ptr<CompileFuncCode> done = PopFunc();
  FunctionCode* fn = done->function.get();
  fn->parmCount = 0;
  fn->localCount = 0;
  file->globalCount = done->localCount;
  file->globalNames.assign(static_cast<size_t>(done->localCount), std::string());
  for (const auto& [variable, slot] : done->localNames) file->globalNames[static_cast<size_t>(slot)] = variable;
  ChangeGlobeFunc(fn, true);
  file->initialiser = std::move(done->function);
  PopFile();
  return COMPILE_OK;
}

// ---------------------------------------------------------------------------
// The top-level grammar

bool QMCompile3::RunTopLevel(const char* dir) {
  const char* file = m_displayName.c_str();
  while (!AtEnd()) {
    const COMPILE_STATE code = ReadCommandNoNotes();
    COMPILE_STATE result;
    switch (code) {
      case CS_END:
        return true;
      case CS_IMPORT:
        result = ReadImport(dir);
        break;
      case CS_FUNCTION:
        result = ReadFunc(false, CS_NONE);
        break;
      case CS_VAR:
        result = ReadGlobeVar();
        break;
      case CS_CONST:
        result = ReadConst();
        break;
      case CS_CLASS:
        result = ReadClass();
        break;
      case CS_MODULE:
        result = ReadModule();
        break;
      case CS_JIT:
      case CS_LOGGER:
        if (ReadCommandNoNotes() != CS_FUNCTION) {
          SetLastErr(code == CS_JIT ? "[%s:%d] \"%s\": can't be behind '@jit' "
                                    : "[%s:%d] \"%s\": can't be behind '@logger' ",
                     file, TokenLine(), TokenText());
          return false;
        }
        result = ReadFunc(false, code);
        break;
      default:
        SetLastErr("[%s:%d] \"%s\": unknow! are you missing '{' or '}'", file, TokenLine(), TokenText());
        return false;
    }
    if (result == CS_ERROR) return false;
  }
  return true;
}

COMPILE_STATE QMCompile3::ReadImport(const char* dir) {
  const char* file = m_displayName.c_str();
  SetTokenLength(0);
  if (ReadCommand(true) != CS_WORD) {
    SetLastErr("[%s:%d] \"%s\": import err code!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  const std::string path = TokenText();
  const int32_t line = m_line;
  // Each file of an import chain is compiled inside the one importing it, so
  // the chain's length is bounded like any other nesting.
  if (m_importDepth >= kMaxImportDepth) {
    SetLastErr("[%s:%d] \"%s\": imports nested too deep, the limit is %d files!", file, line, path.c_str(),
               kMaxImportDepth);
    return CS_ERROR;
  }
  switch (Compile(path.c_str(), dir)) {
    case COMPILE_NOT_FOUND:
      SetLastErr("[%s:%d] \"%s\": import file not find!", file, line, path.c_str());
      return CS_ERROR;
    case COMPILE_FAILED:
      // A fresh failure was reported by the imported file; one remembered
      // from an earlier compilation is reported here.
      if (m_importFailedBefore) {
        SetLastErr("[%s:%d] \"%s\": import file compile err!", file, line, path.c_str());
      }
      return CS_ERROR;
    case COMPILE_NATIVE: {
      DllInfo& info = *m_host.GetCompileCatch().imports.back();
      info.file = m_displayName;
      info.line = line;
      break;
    }
    default:
      break;
  }
  const COMPILE_STATE next = ReadCommandNoNotes();  // the ";" after an import is optional
  if (next != CS_SEMICOLON && next != CS_END) PushBackToken();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadGlobeVar() {
  CopyExpres(CS_SEMICOLON, 0);
  if (m_tokens.empty()) {
    SetLastErr("[%s:%d] \";\" : syntax error!", m_displayName.c_str(), m_line);
    return CS_ERROR;
  }
  m_tokenIndex = 0;
  return ReadVar(READ_VAR_GLOBAL);
}
