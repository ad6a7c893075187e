#pragma once
// A test fixture that drives the built iPlimoX.dll for interface number 7:
// the host stand-in answers the configuration, each test loads the DLL anew,
// and its end gives back the test's object, calls DONEDLL, unloads the DLL
// and waits for every worker thread to end.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "hostcallback.h"
#include "platform/seh.h"
#include "support/e2e.h"
#include "support/handlecount.h"
#include "support/testfiles.h"
#include "support/threadbaseline.h"

namespace prove {

class PluginFixture : public ::testing::Test {
 protected:
  static constexpr DWORD kPatience = 60000;

  void SetUp() override {
    DeleteFileA(configFile().c_str());
    answerConfiguration(host, db.path());
    threadsBefore = testing_support::threadBaseline();
    dll = std::make_unique<PluginDll>();
  }

  void TearDown() override {
    if (var) asServer(var)->Release();
    dll->done();
    dll.reset();
    afterUnload();
    EXPECT_TRUE(workerEnded()) << testing_support::processThreadCount() << " threads, " << threadsBefore
                               << " before";
    DeleteFileA(configFile().c_str());
  }

  // What a fixture checks once the DLL is given back, before the workers'
  // end is awaited.
  virtual void afterUnload() {}

  // An exception raised to the host fails the test instead of ending it.
  mv8::tInterfaceError request(hoststub::HostCallback* h) {
    return platform::guardHost([&] { return dll->serverRequest(h, 7, &var); });
  }
  mv8::tInterfaceError request() { return request(&host); }

  bool workerEnded() {
    return waitUntil([&] { return testing_support::processThreadCount() <= threadsBefore; }, kPatience);
  }

  testing_support::ScratchFolder db;
  hoststub::HostCallback host;
  std::unique_ptr<PluginDll> dll;
  void* var = nullptr;
  std::size_t threadsBefore = 0;
};

}  // namespace prove
