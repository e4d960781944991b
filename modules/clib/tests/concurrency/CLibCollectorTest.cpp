// libQMCLib against the engine's collector: full passes run back to back
// (torture) while a function outlives its library object, and while another
// thread is inside a C function.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FullPasses.h"
#include "ModuleHost.h"
#include "PeerScript.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kPeer = "libqmclibscriptpeer.so";

// PEER stands for the partner library's path.
const std::string kScriptText = R"qm(import QMCLib.code;

var g_func = null;

function keep() {
    var lib = new CLib(PEER);
    lib.load();
    g_func = lib.findFunc("peer_add3", "int", "int", "int", "int");
    return "" + g_func.callFunc(1, 2, 3);
}

function freeThenKeep() {
    var lib = new CLib(PEER);
    lib.load();
    g_func = lib.findFunc("peer_add3", "int", "int", "int", "int");
    return "" + lib.free();
}

var g_lib = new CLib(PEER);

// Loads, looks up, frees and calls through one shared library object:
// answers how many functions found gave a wrong sum (another thread may free
// the object between load and lookup, and then nothing is found).
function churn(n) {
    var wrong = 0;
    var i = 0;
    while (i < INT(n)) {
        g_lib.load();
        var f = g_lib.findFunc("peer_add3", "int", "int", "int", "int");
        g_lib.free();
        if (f != null && f.callFunc(1, 2, 3) != 123) { wrong++; }
        i++;
    }
    return "" + wrong;
}

function tick() { return "tick"; }
function call() { return "" + g_func.callFunc(4, 5, 6); }

function sleepy(ms) {
    var lib = new CLib(PEER);
    lib.load();
    var f = lib.findFunc("peer_sleep", "int", "int");
    return "" + f.callFunc(ms);
}
)qm";

std::string Script() { return PeerScript(kScriptText); }

bool PeerMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(kPeer) != std::string::npos) return true;
  }
  return false;
}

// Runs back-to-back full passes until at least two more have completed.
// One-second young passes, so that objects nothing refers to any more are
// released while the test runs script.
void QuickYoungPasses(IQuillmar* engine) { engine->SetYoungGcTime(1); }

// Runs script for a few young periods, so that unreferenced objects go.
void RunYoungPasses(ModuleHost& host) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) {
    host.Call("tick", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The library object goes (collected by a young pass, or freed by the
// script) while a function found in it lives: the function still calls into
// mapped code, and the mapping goes when the function goes.
TEST(CLibCollectorTest, AFunctionKeepsItsLibraryMappedUntilItIsCollected) {
  for (const char* setup : {"keep", "freeThenKeep"}) {
    {
      ModuleHost host(&QuickYoungPasses);
      ASSERT_TRUE(host.LoadAndLink(Script()));
      host.Call(setup, {});
      FullPasses passes(host.engine);
      RunYoungPasses(host);
      ASSERT_TRUE(passes.TwoMore());
      EXPECT_TRUE(PeerMapped()) << setup;
      EXPECT_EQ(host.Call("call", {}), "456") << setup;
    }
    // The engine is gone, and with it the last holder of the library.
    EXPECT_FALSE(PeerMapped()) << setup;
  }
}

TEST(CLibCollectorTest, AThreadInsideCCodeDoesNotHoldUpAFullPass) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(Script()));
  std::atomic<bool> done{false};
  std::string result;
  std::thread caller([&] {
    if (host.engine->ThreadBegin() > 0) {
      result = host.Call("sleepy", {"5000"});
      host.engine->ThreadEnd(0);
    }
    done.store(true);
  });
  void* peer = nullptr;
  ASSERT_TRUE(Eventually([&] { return (peer = dlopen(kPeerPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) != nullptr; }));
  auto sleeping = reinterpret_cast<int32_t (*)()>(dlsym(peer, "peer_sleeping"));
  ASSERT_NE(sleeping, nullptr);
  EXPECT_TRUE(Eventually([&] { return sleeping() != 0; }));
  {
    FullPasses passes(host.engine);
    EXPECT_TRUE(passes.TwoMore());
    EXPECT_NE(sleeping(), 0);  // the passes completed while C code ran
    EXPECT_FALSE(done.load());
  }
  caller.join();
  EXPECT_EQ(result, "5000");
  dlclose(peer);
}

// Threads load, free and look up through one library object at once; every
// function found is callable whatever the other threads do to the object.
TEST(CLibCollectorTest, ThreadsShareOneLibraryObject) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(Script()));
  constexpr int32_t kThreads = 4;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (host.engine->ThreadBegin() <= 0) return;
      results[static_cast<size_t>(t)] = host.Call("churn", {"200"});
      host.engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "0");
}

}  // namespace QM_FILE_ID
}  // namespace
