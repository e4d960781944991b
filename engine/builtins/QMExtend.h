// The built-in script library, registered by every engine at construction.
//
// InitQMExtend registers the whole library through the same registration
// operations extension modules use, in one fixed order: the order decides the
// class indexes and, for two registrations of one name, which one wins (the
// first stays). Each step below is one registration function; steps whose
// classes and functions are not built yet are empty (ExtendStubs.cpp).
//
// After the last step the class-index globals hold the indexes of
// "ByteArray", "Array" and "Map". They are the same in every engine of the
// process, since every engine registers the same classes in the same order;
// built-ins that accept such an argument compare its class index with them
// exactly, so an object of a script class derived from "Array" is no Array.
#ifndef QM_ENGINE_BUILTINS_QMEXTEND_H
#define QM_ENGINE_BUILTINS_QMEXTEND_H

#include <cstdint>

class Quillmar;

// Registers every built-in function and class with engine, in the fixed
// order. Called once, by the engine constructor, while the engine's extension
// name is "Quillmar_Extend". Refused registrations are ignored.
// Built with QM_BUILTINS_CONFINED (only the run fuzzer's build), it leaves
// out the steps that reach files, processes, the network or other threads.
void InitQMExtend(Quillmar* engine);

// Class indexes of "ByteArray", "Array" and "Map"; -1 until the first engine
// has registered the library (or while the class is not built).
extern int32_t g_ByteArrayClassIndex;
extern int32_t g_ArrayClassIndex;
extern int32_t g_MapClassIndex;

// The registration steps, in the order InitQMExtend calls them.
void RegisterCoreFunctions(Quillmar* engine);  // conversions, throw, engine facts, calls by name
void RegisterMath(Quillmar* engine);           // module "math"
void RegisterTime(Quillmar* engine);           // "time", "mtime", "GetMillSecond", class "Time"
void RegiestQMJson(Quillmar* engine);          // class "Json", module "json"
void RegisterByteArray(Quillmar* engine);      // class "ByteArray"
void RegisterSTL(Quillmar* engine);            // classes "Array", "List", "Map"
void RegisterFile(Quillmar* engine);           // class "File"
void RegisterXml(Quillmar* engine);            // classes "Xml", "XmlNode", "XmlAttribute"
void RegisterThread(Quillmar* engine);         // threads, locks and events
void RegisterSystem(Quillmar* engine);         // process and file-system functions, module "os"
void RegisterPipe(Quillmar* engine);           // class "Pipe", child processes
void RegisterIni(Quillmar* engine);            // class "IniFile"
void RegisterString(Quillmar* engine);         // string, encoding, formatting, class "RegEx"
void RegisterSocket(Quillmar* engine);         // module "net"
void RegisterLogger(Quillmar* engine);         // class "Logger", module "logger"
void RegisterZipFile(Quillmar* engine);        // class "zip::ZipFile"

#endif  // QM_ENGINE_BUILTINS_QMEXTEND_H
