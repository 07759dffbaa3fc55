#pragma once
// What the benchmark programs share: their command line (Google Benchmark's
// flags and --dir=PATH, the folder of the inputs), the module object as a
// host holds it, and the warm and fresh passes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/kxmemory.h"
#include "host/rx_module.h"
#include "module/module_entry.h"

namespace kxbench {

// Takes --dir=PATH out of the arguments (dir stays as it is without one) and
// hands the rest to Google Benchmark. False when a flag is not known.
inline bool initialize(int argc, char** argv, std::filesystem::path& dir) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--dir="))
      dir = std::string(arg.substr(6));
    else
      args.push_back(argv[i]);
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// The module object, created and initialised as a host does, for as long as
// this lives.
class ModuleSession {
 public:
  ModuleSession() : module_(kxrxCreateModuleObject(&instance_)) {
    module_->initModule();
    services_ = KxRxRasterServices::cast(module_);
    if (!services_) std::fprintf(stderr, "the module object is not a raster services object\n");
  }
  ~ModuleSession() {
    module_->uninitModule();
    module_->destroyModule();
  }
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Null (said on standard error) when the module object is not a raster
  // services object.
  KxRxRasterServices* services() const { return services_; }

 private:
  void* instance_ = nullptr;
  KxRxModule* module_;
  KxRxRasterServices* services_ = nullptr;
};

enum class Memory { Warm, Fresh };

// Outside the clock: a fresh pass must not find the block the last one freed.
inline void beforePass(benchmark::State& state, Memory memory) {
  if (memory == Memory::Warm) return;
  state.PauseTiming();
  kxrxReleaseKeptBlocks();
  state.ResumeTiming();
}

}  // namespace kxbench
