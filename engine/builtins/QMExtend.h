// The built-in script library, registered by every engine at construction.
//
// InitQMExtend registers the whole library through the same registration
// operations extension modules use, in one fixed order: the order decides the
// class indexes and, for two registrations of one name, which one wins (the
// first stays). Each step below is one registration function.
//
// After the last step the engine records its indexes of "ByteArray", "Array",
// "Map" and "Pipe" (BuiltinClasses); the script class "os::StartupInfo" gets
// its index when linking has merged the scripts. They belong to the engine, not the process:
// engines may be made on several threads at once, and each answers for its
// own registrations. Built-ins that accept such an argument compare its
// class index with them exactly, so an object of a script class derived from
// "Array" is no Array. Extension modules ask their engine with FindClass.
#ifndef QM_ENGINE_BUILTINS_QMEXTEND_H
#define QM_ENGINE_BUILTINS_QMEXTEND_H

#include <cstdint>

class IQuillmar;
class BuiltinEngine;
struct BuiltinClassIndexes;

// Registers every built-in function and class with engine, in the fixed
// order. Called once, by the engine constructor, while the engine's extension
// name is "Quillmar_Extend". Refused registrations are ignored.
// Built with QM_BUILTINS_CONFINED (only the run fuzzer's build), it leaves
// out the steps that reach files, processes, the network or other threads.
void InitQMExtend(BuiltinEngine* engine);

// The class indexes of "ByteArray", "Array", "Map", "Pipe" and
// "os::StartupInfo" of the engine a built-in was called with (-1 for a class that is not registered). Fixed
// before any script runs, so they are read without a lock.
const BuiltinClassIndexes& BuiltinClasses(IQuillmar* engine);

// The registration steps, in the order InitQMExtend calls them.
void RegisterCoreFunctions(BuiltinEngine* engine);  // conversions, throw, engine facts, calls by name
void RegisterMath(BuiltinEngine* engine);           // module "math"
void RegisterTime(BuiltinEngine* engine);           // "time", "mtime", "GetMillSecond", class "Time"
void RegiestQMJson(BuiltinEngine* engine);          // class "Json", module "json"
void RegisterByteArray(BuiltinEngine* engine);      // class "ByteArray"
void RegisterSTL(BuiltinEngine* engine);            // classes "Array", "List", "Map"
void RegisterFile(BuiltinEngine* engine);           // class "File"
void RegisterXml(BuiltinEngine* engine);            // classes "Xml", "XmlNode", "XmlAttribute"
void RegisterThread(BuiltinEngine* engine);         // threads, locks and events
void RegisterSystem(BuiltinEngine* engine);         // process and file-system functions, module "os"
void RegisterPipe(BuiltinEngine* engine);           // class "Pipe", child processes
void RegisterIni(BuiltinEngine* engine);            // class "IniFile"
void RegisterString(BuiltinEngine* engine);         // string, encoding, formatting, class "RegEx"
void RegisterSocket(BuiltinEngine* engine);         // module "net"
void RegisterLogger(BuiltinEngine* engine);         // class "Logger", module "logger"
void RegisterZipFile(BuiltinEngine* engine);        // class "zip::ZipFile"

#endif  // QM_ENGINE_BUILTINS_QMEXTEND_H
