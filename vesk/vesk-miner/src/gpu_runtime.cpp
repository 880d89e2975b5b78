#include "gpu_runtime.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "vesk_miner/gpu.hpp"

namespace vesk_miner::gpu {
namespace cl {
namespace {

// Stand-ins for entry points the library lacks: status-returning calls answer
// kDlopenNoFunction, object-creating calls set their error out-parameter (always last).
template <class F>
struct Missing;
template <class... A>
struct Missing<cl_int (*)(A...)> {
  static cl_int call(A...) { return kDlopenNoFunction; }
};
template <class H, class... A>
struct Missing<H (*)(A...)> {
  static H call(A... a) {
    cl_int* error = std::get<sizeof...(A) - 1>(std::forward_as_tuple(a...));
    if (error != nullptr) *error = kDlopenNoFunction;
    return nullptr;
  }
};

template <class F>
void bind(void* lib, const char* name, F& slot) {
  void* p = dlsym(lib, name);
  slot = p != nullptr ? reinterpret_cast<F>(p) : &Missing<F>::call;
}

struct Loader {
  std::mutex mu;
  std::string file = "libOpenCL.so.1";
  bool tried = false;
  std::unique_ptr<Api> loaded;
  std::vector<std::unique_ptr<Api>> retired;  // kept, so pointers handed out stay valid
};

Loader& loader() {
  static Loader* l = new Loader;  // outlives every caller; never destroyed
  return *l;
}

std::unique_ptr<Api> load(const std::string& file) {
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  auto a = std::make_unique<Api>();
  bind(lib, "clGetPlatformIDs", a->GetPlatformIDs);
  bind(lib, "clGetPlatformInfo", a->GetPlatformInfo);
  bind(lib, "clGetDeviceIDs", a->GetDeviceIDs);
  bind(lib, "clGetDeviceInfo", a->GetDeviceInfo);
  bind(lib, "clCreateContext", a->CreateContext);
  bind(lib, "clCreateCommandQueue", a->CreateCommandQueue);
  bind(lib, "clCreateProgramWithSource", a->CreateProgramWithSource);
  bind(lib, "clBuildProgram", a->BuildProgram);
  bind(lib, "clGetProgramBuildInfo", a->GetProgramBuildInfo);
  bind(lib, "clCreateKernel", a->CreateKernel);
  bind(lib, "clGetKernelWorkGroupInfo", a->GetKernelWorkGroupInfo);
  bind(lib, "clReleaseProgram", a->ReleaseProgram);
  bind(lib, "clReleaseKernel", a->ReleaseKernel);
  bind(lib, "clReleaseCommandQueue", a->ReleaseCommandQueue);
  bind(lib, "clReleaseContext", a->ReleaseContext);
  bind(lib, "clCreateBuffer", a->CreateBuffer);
  bind(lib, "clEnqueueWriteBuffer", a->EnqueueWriteBuffer);
  bind(lib, "clSetKernelArg", a->SetKernelArg);
  bind(lib, "clEnqueueNDRangeKernel", a->EnqueueNDRangeKernel);
  bind(lib, "clWaitForEvents", a->WaitForEvents);
  bind(lib, "clEnqueueReadBuffer", a->EnqueueReadBuffer);
  bind(lib, "clEnqueueMapBuffer", a->EnqueueMapBuffer);
  bind(lib, "clEnqueueUnmapMemObject", a->EnqueueUnmapMemObject);
  bind(lib, "clReleaseMemObject", a->ReleaseMemObject);
  bind(lib, "clReleaseEvent", a->ReleaseEvent);
  return a;  // the library handle is never closed: the runtime stays for the process
}

}  // namespace

const Api* api(cl_int* error) {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  if (!l.tried) {
    l.tried = true;
    l.loaded = load(l.file);
  }
  if (l.loaded == nullptr) {
    *error = kDlopenLoadFailed;
    return nullptr;
  }
  return l.loaded.get();
}

}  // namespace cl

namespace testing {
void set_opencl_library(std::string file) {
  cl::Loader& l = cl::loader();
  std::lock_guard lock(l.mu);
  l.file = std::move(file);
  l.tried = false;
  // An earlier table stays alive: objects opened through it may still call into it.
  if (l.loaded != nullptr) l.retired.push_back(std::move(l.loaded));
}
}  // namespace testing

}  // namespace vesk_miner::gpu
