// QMCompile3: the compiler object, one per compiled file.
//
// It holds the lexer state of its file, the statement token list, and the
// work stacks of the functions, classes, files and modules being compiled,
// and it emits instruction nodes straight into the FunctionCode records of
// the function on top of its function stack. Compile results and constants
// go to the engine's compile caches (CompileHost).
//
// Its parts, one file each:
//  - the driver (Driver.cpp): finds and reads a script file, runs the
//    top-level grammar over it, follows imports with nested compiler objects
//    and records native-module imports; a file's top-level variables become
//    the globals of its initialiser "_g_init";
//  - declarations (Declarations.cpp): functions, constants and variables at
//    the four levels, and the check of the "@logger" function;
//  - classes and modules (ClassModule.cpp);
//  - statements (Statements.cpp): the statement dispatcher, blocks and
//    bodies, print, return, break, continue, foreach_del; branches
//    (Branches.cpp: if, switch), loops (Loops.cpp), try/catch/finally
//    (TryCatch.cpp), assignments and statement calls, new and super
//    (Assignments.cpp);
//  - the lexer (Lexer.cpp): tokens are pulled one at a time; the text of the
//    last token sits in a fixed 2048-byte buffer;
//  - expression parsing (ExpresParse.cpp): CopyExpres gathers the tokens of
//    one expression, AnalysisRight builds the ExpresInfo tree over them, the
//    list parsers read argument lists and map and array literals;
//  - emission and folding (ExpresEmit.cpp): constant subexpressions are
//    folded with the interpreter's own operators (Operators.h), so a folded
//    value always equals the value the run time would compute; every other
//    operand is emitted in source order, operators by precedence;
//  - property paths (PropertyPath.cpp): names, calls, subscripts, creations
//    and chains become the operand blocks of their nodes.
//
// Failure: a step that fails reports exactly one message through the host
// (SetLastErr) and answers CS_ERROR or false; the file is then abandoned.
// Messages are printf formats beginning "[%s:%d] " (display name, line);
// outside text is always passed as a "%s" argument.
//
// Not thread-safe: a compiler object is used by the thread that made it.
#ifndef QM_ENGINE_COMPILER_QMCOMPILE3_H
#define QM_ENGINE_COMPILER_QMCOMPILE3_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodeBase.h"
#include "CompileHost.h"
#include "CompileRecords.h"
#include "CompileState.h"
#include "ExpresInfo.h"
#include "QMObject.h"
#include "QMString.h"

// The level of a var declaration: where its slot lives.
enum ReadVarType : int32_t {
  READ_VAR_LOCAL = 0,   // a local of the function being compiled
  READ_VAR_GLOBAL = 1,  // a global of the file (a local of its "_g_init" until converted)
  READ_VAR_MODULE = 2,  // a variable of the module block
  READ_VAR_MEMBER = 3,  // a member of the class
};

class QMCompile3 {
 public:
  // The token buffer holds this many bytes: at most 2047 of text and a NUL.
  static constexpr int32_t kTokenBufferSize = 2048;
  // A compile message holds at most this many bytes with its NUL, as the
  // engine's last-error buffer does.
  static constexpr size_t kMessageSize = 2048;
  // How deeply expressions may nest (groups, unary operators, argument lists
  // and literals inside one another) before the parser refuses the text.
  static constexpr int32_t kMaxNesting = 256;
  // How deeply statements may nest (blocks, bodies of branches and loops).
  static constexpr int32_t kMaxStatementNesting = 256;
  // Declared names (functions, parameters, constants, variables, classes,
  // modules) are at most this many bytes.
  static constexpr size_t kMaxNameLength = 64;
  // Candidate paths of this many bytes or more are not looked at.
  static constexpr size_t kMaxPathLength = 4096;
  // How long a chain of files importing one another may be: every file of
  // the chain is compiled inside the one that imports it.
  static constexpr int32_t kMaxImportDepth = 128;
  // Texts a message quotes are cut to this many bytes (and "..."), so the
  // reason after them always fits the message.
  static constexpr size_t kMaxQuotedLength = 256;
  // Native-module names are at most this many bytes.
  static constexpr size_t kMaxModuleNameLength = 255;
  // A call or creation takes at most this many arguments: they all wait on
  // the interpreter's operand stack together, which holds this many values
  // (QuillmarVM3::kOperandStackSize).
  static constexpr int32_t kMaxArguments = 2048;
  // A map or array literal passes at most this many elements to its
  // constructor; the rest are added one by one (a pair for a map), so a
  // literal of any length fits the operand stack.
  static constexpr int32_t kLiteralChunk = 256;

  explicit QMCompile3(CompileHost& host);
  // Frees what is left on the function and class stacks (after an error).
  ~QMCompile3();

  QMCompile3(const QMCompile3&) = delete;
  QMCompile3& operator=(const QMCompile3&) = delete;

  // ---- driver (Driver.cpp) ------------------------------------------------------

  // Results of Compile (path, dir) and CompileQM.
  static constexpr int32_t COMPILE_NOT_FOUND = 0;  // also: a refused native-module name
  static constexpr int32_t COMPILE_OK = 1;         // compiled now or before, or a known native module
  static constexpr int32_t COMPILE_FAILED = 2;     // a compile error (reported)
  static constexpr int32_t COMPILE_NATIVE = 3;     // a native module newly recorded (last DllInfo)

  // Compiles a top-level script file and everything it imports into the
  // host's caches: true only when the file is compiled now or was compiled
  // before without error. Holds the caches' load lock for the whole run, so
  // loads on several threads take turns.
  bool Compile(const char* path);
  // Dispatches on the extension: ".qm" compiles the file, ".code" records a
  // native module, anything else compiles path + ".qm". dir is the importing
  // file's directory (null or "" at the top level). One of the results above.
  int32_t Compile(const char* path, const char* dir);
  // Finds, reads and compiles one script file (this object compiles it):
  // COMPILE_NOT_FOUND (reported "%s not find file!"), COMPILE_OK (compiled
  // now, or the file was compiled before) or COMPILE_FAILED (reported; also
  // for a file that failed before).
  int32_t CompileQM(const char* path, const char* dir);
  // Rewrites the local-slot forms of fn's nodes to the global forms (global
  // true: file and module initialisers) or the member forms (false: class
  // member initialisers), empties fn's local-name map and returns fn.
  static FunctionCode* ChangeGlobeFunc(FunctionCode* fn, bool global);
  // The top-level "var" statement.
  COMPILE_STATE ReadGlobeVar();
  // True when the last CompileQM answered COMPILE_FAILED for a file that had
  // failed in an earlier compilation (nothing was reported this time).
  bool FailedBefore() const { return m_failedBefore; }

  // ---- declarations (Declarations.cpp) ----------------------------------------------

  // After "function" (or "virtual function"); marker is CS_NONE, CS_JIT or
  // CS_LOGGER. CS_DONE or CS_ERROR.
  COMPILE_STATE ReadFunc(bool isVirtual, COMPILE_STATE marker);
  // After "const" at the top level or in a module block.
  COMPILE_STATE ReadConst();
  // The declarations of a var statement gathered in the token list, from the
  // token index (on the first name).
  COMPILE_STATE ReadVar(ReadVarType level);
  // The check of a "@logger" function: only the nodes a logging setup needs,
  // and only one such function per engine; records its name. False after a
  // message.
  bool CheckLoggerFunc(FunctionCode* fn, int32_t line);

  // ---- classes and modules (ClassModule.cpp) -----------------------------------------

  COMPILE_STATE ReadClass();   // after "class"
  COMPILE_STATE ReadModule();  // after "module"

  // ---- statements (Statements.cpp) -------------------------------------------------

  // Compiles the statement in the token list by its first token. braces: a
  // lone "{" opens a nested block. CS_ERROR after a message; CS_RBRACE when
  // the token list is a "}"; CS_BREAK after break, CS_FOREACH_DEL after
  // foreach_del; otherwise a success code.
  COMPILE_STATE AnalysisExpres(bool braces);
  // A nested block whose "{" was read: CS_SEMICOLON or CS_ERROR.
  COMPILE_STATE ReadFreeBrace();
  // The statements of a block up to its "}" (the "{" was read). strict: any
  // token pending before the "}" is an error (case and default blocks).
  // CS_RBRACE at the "}", or CS_ERROR.
  COMPILE_STATE ReadBlock(bool strict);
  // The body of a branch, loop, try part or case: a block when it starts
  // with "{", else exactly one statement. CS_ERROR, or the statement's result
  // (CS_BREAK for a lone break; CS_DONE for a block or an empty body).
  COMPILE_STATE ReadBody(bool strictBlock);
  COMPILE_STATE ReadPrint();
  COMPILE_STATE ReadReturn();
  COMPILE_STATE ReadBreak();
  COMPILE_STATE ReadContinue();
  COMPILE_STATE ReadForEachDel();

  // Assignments.cpp
  COMPILE_STATE ReadLeftUnKnow();
  COMPILE_STATE ReadLeftAssign(ExpresInfo& left);
  COMPILE_STATE ReadLeftAddAssign(ExpresInfo& left, int32_t op);
  COMPILE_STATE ReadLeft(ExpresInfo& left);
  COMPILE_STATE ReadLeftNew();
  COMPILE_STATE ReadSuperFunc();

  // Branches.cpp
  COMPILE_STATE ReadIF();
  COMPILE_STATE ReadSwitch();
  COMPILE_STATE ReadCase(CodeSwitch3& node);
  COMPILE_STATE ReadDefault(CodeSwitch3& node);

  // Loops.cpp
  COMPILE_STATE ReadWhile();
  COMPILE_STATE ReadDoWhile();
  COMPILE_STATE ReadFor();
  COMPILE_STATE ReadForEach(bool reverse);

  // TryCatch.cpp
  COMPILE_STATE ReadTry();

  // ---- source text -------------------------------------------------------------

  // Makes a copy of the text followed by a carriage return and a line feed,
  // points the cursor at its start, sets the line to 1 and the token length
  // to 0. The lexer reads up to the end of the text; the two bytes behind it
  // are only looked at.
  void SetSource(const char* text, size_t length);
  // The same with a buffer whose last two bytes (beyond length) are the
  // carriage return and line feed: taken over without a copy.
  void AdoptSource(std::vector<char>&& text, size_t length);
  // The file name messages show, also the file of every compiled function.
  void SetDisplayName(std::string name) { m_displayName = std::move(name); }
  const std::string& DisplayName() const { return m_displayName; }
  // The absolute path recorded as debug path when a debugger is configured.
  void SetDebugPath(std::string path) { m_debugPath = std::move(path); }
  const std::string& DebugPath() const { return m_debugPath; }

  // ---- lexer -------------------------------------------------------------------

  // Reads one token and appends its text at the current token length. With
  // pathMode a '/' belongs to a word (the file name after "import").
  COMPILE_STATE ReadCommand(bool pathMode);
  // Reads the next token that is not a comment, its text starting afresh.
  COMPILE_STATE ReadCommandNoNotes();
  // The rest of a string literal (opening quote consumed): CS_STRING with the
  // decoded text, or CS_ERROR.
  COMPILE_STATE ReadString();
  // The rest of a character literal (opening quote consumed): CS_CHAR with
  // the one byte or escape pair as text, or CS_ERROR.
  COMPILE_STATE ReadChar();
  // Skips the rest of a line comment, and of a block comment: false when
  // the text ended before its "*/".
  void ReadNotes();
  bool ReadNotesMulLine();
  // The keyword code of a word, or CS_WORD.
  static COMPILE_STATE CheckCommand(const char* word);
  // The literal class (NUM_KIND) of a word; without an argument, of the
  // token text.
  static int32_t CheckNum(std::string_view text);
  int32_t CheckNum() const {
    return CheckNum(std::string_view(m_token, static_cast<size_t>(m_tokenLength)));
  }
  // The value of an integer literal of class numKind (NUM_DECIMAL, NUM_BINARY,
  // NUM_OCTAL, NUM_HEX; the "0b", "0o", "0x" prefix included, no sign).
  // False when it passes 2^64-1 (value is then 2^64-1).
  static bool ReadIntegerLiteral(std::string_view text, int32_t numKind, uint64_t& value);

  const char* TokenText() const { return m_token; }
  int32_t TokenLength() const { return m_tokenLength; }
  void SetTokenLength(int32_t length) { m_tokenLength = length; }
  // Pushes the last token back: the next read starts at it again.
  void PushBackToken() { m_cursor = m_tokenStart; }
  int32_t Line() const { return m_line; }
  // The line on which the last token began.
  int32_t TokenLine() const { return m_tokenLine; }
  void SetLine(int32_t line) { m_line = line; }
  bool AtEnd() const { return m_cursor >= m_end; }

  // ---- messages ----------------------------------------------------------------

  // Formats a compile message (cut to 2047 bytes) and hands it to the host.
  // In a message that begins "[%s:%d]" every later "%s" text is cut to
  // kMaxQuotedLength bytes. After a lexical error has been reported the
  // message of that error stands and later ones are dropped.
  void SetLastErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The message of expression or statement nesting past its limit, naming
  // the token where it happened.
  void ReportTooDeep(int32_t line, const char* text, int32_t limit);

  // ---- constants ---------------------------------------------------------------

  // Enters a named constant; false, storing nothing, when the key is present.
  bool AddConst(const std::string& key, const QMObject& value);
  // The constant a name means here: inside a module block "name" is first the
  // module's own constant and then the global one; "::name" is the global
  // one; "m::name" module m's. Null when there is none.
  const QMObject* GetConst(const std::string& name) const;
  // The constant string of a text, made on first use (count 0, never freed
  // before the engine).
  QMString* GetConstString(std::string_view text);

  // ---- work stacks ---------------------------------------------------------------

  void PushFunc(std::unique_ptr<CompileFuncCode> func) { m_funcStack.push_back(std::move(func)); }
  std::unique_ptr<CompileFuncCode> PopFunc();
  CompileFuncCode* CurrentFunc() const {
    return m_funcStack.empty() ? nullptr : m_funcStack.back().get();
  }
  void PushClass(std::unique_ptr<CompileClassCode> cls) { m_classStack.push_back(std::move(cls)); }
  std::unique_ptr<CompileClassCode> PopClass();
  CompileClassCode* CurrentClass() const {
    return m_classStack.empty() ? nullptr : m_classStack.back().get();
  }
  // Files and modules belong to the caches; the stacks only point at them.
  void PushFile(CompileFileCode* file) { m_fileStack.push_back(file); }
  void PopFile() { m_fileStack.pop_back(); }
  CompileFileCode* CurrentFile() const { return m_fileStack.empty() ? nullptr : m_fileStack.back(); }
  void PushModule(CompileModuleCode* module) { m_moduleStack.push_back(module); }
  void PopModule() { m_moduleStack.pop_back(); }
  CompileModuleCode* CurrentModule() const {
    return m_moduleStack.empty() ? nullptr : m_moduleStack.back();
  }

  // Appends a node to the function being compiled (emission rule of
  // CompileFuncCode) and answers it; the function owns it.
  CodeBase* AddCode(std::unique_ptr<CodeBase> node);

  // ---- statement token list ----------------------------------------------------------

  std::vector<CompileInfo>& Tokens() { return m_tokens; }
  int32_t TokenIndex() const { return m_tokenIndex; }
  void SetTokenIndex(int32_t index) { m_tokenIndex = index; }

  // ---- expression parsing (ExpresParse.cpp) -----------------------------------------

  // Gathers the tokens of one statement or expression into the token list,
  // up to end1 or a non-zero end2 (not stored), the end of the text
  // (CS_END), or a statement keyword (stored last and returned). A ")" or ","
  // stop is only taken outside parentheses opened meanwhile, a "}" only
  // outside braces, and a "{" only as the first token (so a body's "{" starts
  // a block while a later one opens a map literal); with end2 "}" a "{" that
  // is the first token is stored and returned as CS_LBRACE.
  COMPILE_STATE CopyExpres(int32_t end1, int32_t end2);
  // Parses from the token index and appends to out. Answers CS_ERROR after a
  // message, CS_DONE at the end of the list, the closer that ended the parse
  // (CS_RPAREN, CS_RBRACE, CS_RBRACKET, CS_COMMA, CS_COLON), or, when the
  // list ended right after a unary operand, CS_SUB (negated literal) or
  // CS_CONST ("~" on a named constant). The context (0 statement, 6 var
  // initialiser, 3 argument, 27 map entry, 25 group, 20/42/48/62/63 the
  // operand of a unary "-", "!", "~", "++", "--") says which closers end it.
  // Called under AnalysisTarget it reads a statement's left side instead.
  COMPILE_STATE AnalysisRight(int32_t context, ExpresInfo& out);
  // The left side of a statement, from token index 0: one operand (a name,
  // calls, subscripts, member words, creation, steps, groups) up to an
  // assignment operator. Refuses what is no place (operators, literals,
  // constants) with the left side's messages. Answers the assignment
  // operator (the index left on it), CS_DONE at the end of the tokens, or
  // CS_ERROR after a message.
  COMPILE_STATE AnalysisTarget(ExpresInfo& out);
  // Folds away records that only wrap one child.
  void OptimizeExpres(ExpresInfo& record);
  // Reads comma-separated expressions into args up to the closer: context
  // CS_LPAREN (call arguments, ")"), CS_LBRACKET (one subscript index, "]")
  // or CS_NEW (array elements, "]"). Starts after the opening bracket, ends
  // after the closer; answers the closer or CS_ERROR.
  COMPILE_STATE AnalysisFuncParm(std::vector<ExpresInfo>& args, int32_t closer);
  // The map literal {k: v, ...} and the array literal [a, ...] whose opening
  // bracket is the token before the index: appends a creation of "Map" (key,
  // value, ... as arguments) or "Array" to operand. CS_DONE or CS_ERROR; the
  // index ends after the closer.
  COMPILE_STATE AnalysisNewMap(ExpresInfo& operand);
  COMPILE_STATE AnalysisNewArray(ExpresInfo& operand);

  // ---- property paths (PropertyPath.cpp) --------------------------------------------

  // Splits a name text into an operand block: root, module, path, super
  // counts, super depth, this-only flag and operand kind. root: the text is
  // the first element of a chain; use: CS_FUNCTION for a call, else the
  // element's token code. Answers 0 after a message, 1, or 2 when a call's
  // path ended in ".invoke" (not added to the path).
  int32_t SplitPropertyPath(const std::string& text, PropertyBase& out, bool root, int32_t use);
  // Emits an element or chain that is not a constant. The report tells where
  // the value is: OPERAND_STACK (consume 1), or, for a postfix increment whose
  // value is not pushed, OPERAND_CATCH or OPERAND_BRACKET (consume 0). With
  // push (or a "!"/"~" on the record) the value always ends on the operand
  // stack. False after a message.
  bool PushOneProperty(ExpresInfo& record, BePushValue& report, bool root, bool push);
  // Fills the operand block of an assignment target; a chain's elements but
  // the last are emitted. False after a message.
  bool OnePropertyToPropertyPath(ExpresInfo& record, PropertyBase& out);

  // ---- emission and folding (ExpresEmit.cpp) -------------------------------------------

  // Emits code that leaves the value of any expression record on the operand
  // stack: a constant is pushed, operators are emitted by precedence with
  // constant pairs folded, "&&" and "||" as short circuits. False after a
  // message.
  bool ReadExpres(ExpresInfo& record);
  // The value of a constant record (no EXPRES_NOT_CONST); nothing when the
  // record is not constant or fails. String values are constant strings.
  std::optional<QMObject> ReadQMObject(ExpresInfo& record);
  // The value of one literal or named-constant element, its "!"/"~" applied.
  QMObject ExperInfoToQMObject(const ExpresInfo& element);
  // Folds right into left by the operator token (CS_ADD .. CS_SHIFT_RIGHT,
  // but not the short circuits CS_AND and CS_OR); any other token leaves
  // left unchanged.
  void RunCaclObject(QMObject& left, const QMObject& right, int32_t op);
  static bool IsTrue(const QMObject& value);

 private:
  // Driver.cpp
  bool RunTopLevel(const char* dir);
  COMPILE_STATE ReadImport(const char* dir);
  // Compiles the text read for a file newly found under key: enters the
  // file record, runs the grammar, converts the initialiser.
  int32_t CompileFile(const std::string& key, const std::string& display, std::vector<char>&& text);

  // Declarations.cpp: refuses a declared name (a word, no literal, no '.' or
  // ':', at most kMaxNameLength bytes) with the messages of its kind.
  struct NameMessages {
    const char* notWord;    // also for '.' or ':' in the name
    const char* number;
    const char* tooLong;
  };
  bool CheckDeclaredName(const CompileInfo& token, const NameMessages& messages);
  bool ReadParameters(CompileFuncCode& func);

  // Statements.cpp
  // The text ended where missing (a closing "}" or ")") was still due: the
  // message names the last token and its line, or (a declaration's body)
  // the given text and line where the body opened.
  COMPILE_STATE ReportEndOfText(const char* missing);
  COMPILE_STATE ReportEndOfText(const char* missing, int32_t line, const std::string& text);
  int32_t CurrentIndex() const { return CurrentFunc()->EmitPosition(); }
  COMPILE_STATE ReadJump(bool isBreak);
  // Assignments.cpp: a creation as a statement (its object dropped).
  COMPILE_STATE EmitNewStatement(ExpresInfo& creation);
  // Changes a bracket target in place: reads it keeping object and key,
  // applies change (a node on the kept value), writes it back. False after a
  // message.
  // The kept read of left's element, what beforeChange emits (the right side
  // of a compound assignment), change, then the write-back.
  bool EmitBracketUpdate(ExpresInfo& left, int32_t line, std::unique_ptr<CodeBase> change,
                         const std::function<bool()>& beforeChange = {});
  // Compiles a value operand: a constant stays in the operand, anything else
  // is emitted (a compound expression onto the operand stack, a single
  // operand by PushOneProperty with push). False after a message.
  bool ReadValueOperand(ExpresInfo& record, BePushValue& operand, bool push);
  // Gathers the parenthesised condition after "if", "while", "switch"
  // (whose "(" was read) and analyses it. False after a message.
  bool ReadCondition(ExpresInfo& condition, int32_t& line);
  // Emits a condition: its constant value when it folds (nothing emitted),
  // else nothing after its value was left on the operand stack. False after
  // a message.
  bool EmitCondition(ExpresInfo& condition, std::optional<QMObject>& constant);
  // ReadCondition then EmitCondition, for a condition that is not needed as
  // a record afterwards. False after a message.
  bool ReadAndEmitCondition(int32_t& line, std::optional<QMObject>& constant);
  // Reads the next token and reports "the front must be '('!" unless it is
  // "(". False after the message.
  bool ExpectOpenParen();
  // Appends a jump (CODE_JUMP_FALSE / CODE_JUMP_TRUE) on the popped
  // condition and answers its target operand.
  int32_t* AppendConditionJump(int32_t type, int32_t line);
  int32_t* AppendGoto(int32_t line);
  // The last element of a left side: its target.
  static ExpresInfo& LeftTarget(ExpresInfo& left);

  // An operand of the precedence emitter: its folded value, or (none) its
  // value is on the run-time operand stack.
  struct CaclExpersInfo {
    std::optional<QMObject> constant;
    int32_t line = 0;
    // A string that a chain of folded "+" is building: its text grows here
    // and becomes a constant string only once the value is complete
    // (FinishJoin), so a long chain takes linear time and enters one string
    // among the engine's constant strings, not one per step.
    std::optional<std::string> joined;
  };

  // ExpresEmit.cpp
  bool EvaluateOperand(ExpresInfo& record, CaclExpersInfo& result);
  bool EvaluateChain(ExpresInfo& record, CaclExpersInfo& result);
  bool CaclExpers(std::vector<ExpresInfo>& items, size_t begin, size_t end,
                  CaclExpersInfo& result);
  void RunMulDivModExpers(std::vector<CaclExpersInfo>& values, std::vector<int32_t>& ops);
  // Folds left + right when a string is involved, keeping the sum's text in
  // left.joined; false when neither side is a string.
  bool JoinFolded(CaclExpersInfo& left, const QMObject& right);
  void FinishJoin(CaclExpersInfo& value);
  void PushConstant(const QMObject& value, int32_t line);
  void AppendUnaryNodes(uint32_t flags, int32_t line);
  void ApplyUnaryFlags(QMObject& value, uint32_t flags);
  QMObject InternString(QMObject value);
  int32_t RecordLine(const ExpresInfo& record) const;

  // PropertyPath.cpp
  bool PushElement(ExpresInfo& element, BePushValue& report, bool root, bool push);
  // Pushes the arguments of a call or creation in order; refuses more than
  // kMaxArguments (token names the call in the message). False after a
  // message.
  bool PushArguments(std::vector<ExpresInfo>& args, const CompileInfo& token);
  // A map or array literal: made with its first elements, then extended.
  bool PushLiteral(ExpresInfo& element, const std::string& className);
  int32_t StatementLine() const;

  // Lexer.cpp: appends one byte to the token text; false (text terminated,
  // the error reported) when the buffer is full.
  bool AppendToken(int byte);
  // Reports a lexical error at the line where its token began (from a
  // format with the display name, that line and the token text) and marks
  // the file failed; answers CS_ERROR.
  COMPILE_STATE ReportLexError(const char* format);

  // ExpresParse.cpp
  void ReportSyntax(const CompileInfo& token);

  CompileHost& m_host;
  std::string m_displayName;
  std::string m_debugPath;

  // Lexer state: the text (followed by CR LF), the positions in it, the line,
  // and the text of the last token.
  std::vector<char> m_source;
  const char* m_tokenStart = nullptr;
  const char* m_cursor = nullptr;
  const char* m_end = nullptr;
  int32_t m_line = 1;
  int32_t m_tokenLine = 1;
  char m_token[kTokenBufferSize] = {};
  int32_t m_tokenLength = 0;

  std::string m_lastToken;  // text of the last token read that was not the end

  int32_t m_tokenIndex = 0;
  std::vector<CompileInfo> m_tokens;
  int32_t m_nesting = 0;  // depth of the parser's recursion
  bool m_target = false;  // the parser reads a statement's left side (not its arguments or indexes)
  int32_t m_statementNesting = 0;  // depth of nested statements

  bool m_lexFailed = false;  // a lexical error was reported: the file fails
  int32_t m_importDepth = 0;  // files importing this one, up to the top-level file
  bool m_failedBefore = false;        // see FailedBefore
  bool m_importFailedBefore = false;  // the last imported file had failed before
  std::string m_fileKey;              // key of the file CompileQM found, once found

  std::vector<std::unique_ptr<CompileFuncCode>> m_funcStack;
  std::vector<std::unique_ptr<CompileClassCode>> m_classStack;
  std::vector<CompileFileCode*> m_fileStack;
  std::vector<CompileModuleCode*> m_moduleStack;

  // Scratch pool of the folding operators: a folded string is made here and
  // then entered among the engine's constant strings.
  StringGC m_foldStrings;
};

#endif  // QM_ENGINE_COMPILER_QMCOMPILE3_H
