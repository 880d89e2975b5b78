#include "vesk_miner/gpu.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <utility>

#include "gpu_runtime.hpp"

namespace vesk_miner::gpu {

using vesk_core::Err;

namespace {

constexpr const char* kNoLoaderHint =
    "hint: no OpenCL loader found. On Debian/Ubuntu: apt install ocl-icd-libopencl1, then ln -s libOpenCL.so.1 "
    "/usr/lib/x86_64-linux-gnu/libOpenCL.so ; on NVIDIA also echo libnvidia-opencl.so.1 > "
    "/etc/OpenCL/vendors/nvidia.icd";

// A failure to write is ignored: the log only explains, it decides nothing.
void write_file(const char* name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (out) out << text;
}

std::string strip_nul(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string platform_name(const cl::Api& a, cl_platform_id p) {
  size_t size = 0;
  if (a.GetPlatformInfo(p, CL_PLATFORM_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "?";
  std::string s(size, '\0');
  if (a.GetPlatformInfo(p, CL_PLATFORM_NAME, size, s.data(), nullptr) != CL_SUCCESS) return "?";
  return strip_nul(std::move(s));
}

std::optional<std::string> device_name_of(const cl::Api& a, cl_device_id d) {
  size_t size = 0;
  if (a.GetDeviceInfo(d, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return std::nullopt;
  std::string s(size, '\0');
  if (a.GetDeviceInfo(d, CL_DEVICE_NAME, size, s.data(), nullptr) != CL_SUCCESS) return std::nullopt;
  return strip_nul(std::move(s));
}

struct Candidate {
  cl_device_id device;
  std::string name;
};

void add_devices(const cl::Api& a, cl_platform_id p, cl_device_type type, std::vector<Candidate>& out) {
  cl_uint n = 0;
  if (a.GetDeviceIDs(p, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) return;
  std::vector<cl_device_id> ids(n);
  if (a.GetDeviceIDs(p, type, n, ids.data(), nullptr) != CL_SUCCESS) return;
  for (cl_device_id d : ids) out.push_back({d, device_name_of(a, d).value_or("?")});
}

// The 64-byte block with the first min(len, 56) header bytes in place, as 16 LE words.
std::array<uint32_t, 16> base_words(vesk_core::ByteSpan header) {
  std::array<uint8_t, 64> block{};
  std::copy_n(header.data(), std::min<size_t>(header.size(), 56), block.data());
  std::array<uint32_t, 16> m{};
  for (size_t i = 0; i < 16; ++i) m[i] = vesk_core::load_le32(block.data() + 4 * i);
  return m;
}

// Buffers and events of one batch, released on every path.
struct Batch {
  const cl::Api& a;
  std::vector<cl_mem> mems;
  cl_event event = nullptr;
  explicit Batch(const cl::Api& api) : a(api) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() {
    if (event != nullptr) a.ReleaseEvent(event);
    for (cl_mem m : mems) a.ReleaseMemObject(m);
  }
  cl_mem create(cl_context ctx, cl_mem_flags flags, size_t size, cl_int* err) {
    cl_mem m = a.CreateBuffer(ctx, flags, size, nullptr, err);
    if (*err == CL_SUCCESS && m != nullptr) mems.push_back(m);
    return m;
  }
};

std::string failed(const char* step, cl_int err) { return step + cl_error_name(err); }

std::atomic<uint32_t> forced_lanes{0};  // testing::set_lanes

// A work-group size limit of a kernel on the device; 1 when it cannot be read.
uint64_t kernel_group_limit(const cl::Api& a, cl_kernel k, cl_device_id d) {
  size_t v = 0;
  if (a.GetKernelWorkGroupInfo(k, d, CL_KERNEL_WORK_GROUP_SIZE, sizeof v, &v, nullptr) != CL_SUCCESS || v == 0)
    return 1;
  return v;
}

template <class T>
std::optional<T> device_value(const cl::Api& a, cl_device_id d, cl_device_info what) {
  T v{};
  if (a.GetDeviceInfo(d, what, sizeof v, &v, nullptr) != CL_SUCCESS) return std::nullopt;
  return v;
}

// One host mapping of a buffer, unmapped on every path (the unmap is queued before the
// next kernel on the in-order queue).
struct Mapped {
  const cl::Api& a;
  cl_command_queue queue;
  cl_mem mem;
  void* ptr = nullptr;
  Mapped(const cl::Api& api, cl_command_queue q, cl_mem m, cl_map_flags flags, size_t size, cl_int* err)
      : a(api), queue(q), mem(m) {
    ptr = a.EnqueueMapBuffer(queue, mem, CL_TRUE, flags, 0, size, 0, nullptr, nullptr, err);
    if (*err == CL_SUCCESS && ptr == nullptr) *err = CL_MAP_FAILURE;
    if (*err != CL_SUCCESS) ptr = nullptr;
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  cl_int unmap() {
    if (ptr == nullptr) return CL_SUCCESS;
    void* p = std::exchange(ptr, nullptr);
    return a.EnqueueUnmapMemObject(queue, mem, p, 0, nullptr, nullptr);
  }
  ~Mapped() { (void)unmap(); }
};

}  // namespace

uint32_t lanes_for_device(bool cpu_device, uint32_t native_int_width) noexcept {
  if (!cpu_device) return 1;
  for (uint32_t w : {16u, 8u, 4u, 2u})
    if (native_int_width == w) return w;
  return 1;
}

std::string program_options(uint32_t lanes) { return "-D LANES=" + std::to_string(lanes); }

uint64_t group_items(uint64_t items, uint64_t device_max) noexcept {
  uint64_t cap = std::min(device_max, kMaxGroupItems);
  uint64_t g = 1;
  while (g * 2 <= cap && items % (g * 2) == 0) g *= 2;
  return g;
}

std::string cl_error_name(int32_t code) {
  switch (code) {
#define N(x) \
  case x:    \
    return #x;
    N(CL_SUCCESS) N(CL_DEVICE_NOT_FOUND) N(CL_DEVICE_NOT_AVAILABLE) N(CL_COMPILER_NOT_AVAILABLE)
    N(CL_MEM_OBJECT_ALLOCATION_FAILURE) N(CL_OUT_OF_RESOURCES) N(CL_OUT_OF_HOST_MEMORY)
    N(CL_PROFILING_INFO_NOT_AVAILABLE) N(CL_MEM_COPY_OVERLAP) N(CL_IMAGE_FORMAT_MISMATCH)
    N(CL_IMAGE_FORMAT_NOT_SUPPORTED) N(CL_BUILD_PROGRAM_FAILURE) N(CL_MAP_FAILURE)
    N(CL_MISALIGNED_SUB_BUFFER_OFFSET) N(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST) N(CL_COMPILE_PROGRAM_FAILURE)
    N(CL_LINKER_NOT_AVAILABLE) N(CL_LINK_PROGRAM_FAILURE) N(CL_DEVICE_PARTITION_FAILED)
    N(CL_KERNEL_ARG_INFO_NOT_AVAILABLE) N(CL_INVALID_VALUE) N(CL_INVALID_DEVICE_TYPE) N(CL_INVALID_PLATFORM)
    N(CL_INVALID_DEVICE) N(CL_INVALID_CONTEXT) N(CL_INVALID_QUEUE_PROPERTIES) N(CL_INVALID_COMMAND_QUEUE)
    N(CL_INVALID_HOST_PTR) N(CL_INVALID_MEM_OBJECT) N(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR) N(CL_INVALID_IMAGE_SIZE)
    N(CL_INVALID_SAMPLER) N(CL_INVALID_BINARY) N(CL_INVALID_BUILD_OPTIONS) N(CL_INVALID_PROGRAM)
    N(CL_INVALID_PROGRAM_EXECUTABLE) N(CL_INVALID_KERNEL_NAME) N(CL_INVALID_KERNEL_DEFINITION) N(CL_INVALID_KERNEL)
    N(CL_INVALID_ARG_INDEX) N(CL_INVALID_ARG_VALUE) N(CL_INVALID_ARG_SIZE) N(CL_INVALID_KERNEL_ARGS)
    N(CL_INVALID_WORK_DIMENSION) N(CL_INVALID_WORK_GROUP_SIZE) N(CL_INVALID_WORK_ITEM_SIZE)
    N(CL_INVALID_GLOBAL_OFFSET) N(CL_INVALID_EVENT_WAIT_LIST) N(CL_INVALID_EVENT) N(CL_INVALID_OPERATION)
    N(CL_INVALID_GL_OBJECT) N(CL_INVALID_BUFFER_SIZE) N(CL_INVALID_MIP_LEVEL) N(CL_INVALID_GLOBAL_WORK_SIZE)
    N(CL_INVALID_PROPERTY) N(CL_INVALID_IMAGE_DESCRIPTOR) N(CL_INVALID_COMPILER_OPTIONS)
    N(CL_INVALID_LINKER_OPTIONS) N(CL_INVALID_DEVICE_PARTITION_COUNT)
#undef N
    case -1001:
      return "CL_PLATFORM_NOT_FOUND_KHR";
    case cl::kDlopenLoadFailed:
      return "DLOPEN_RUNTIME_LOAD_FAILED";
    case cl::kDlopenNoFunction:
      return "DLOPEN_FUNCTION_NOT_AVAILABLE";
    default:
      return "CL_ERROR(" + std::to_string(code) + ")";
  }
}

std::vector<size_t> rank_device_names(const std::vector<std::string>& names) {
  auto key = [&](size_t i) {
    std::string lower = names[i];
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* vendor : {"nvidia", "geforce", "rtx", "radeon", "amd"})
      if (lower.find(vendor) != std::string::npos) return 0;
    return 1;
  };
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return key(x) < key(y); });
  return order;
}

struct Opener {
  // Creates context, queue, program and both kernels on one device; what was created
  // before a failing step is released by the GpuBlake4's destructor.
  static vesk_core::Result<GpuBlake4, std::string> try_init(const cl::Api& a, cl_device_id device) {
    GpuBlake4 g;
    g.api_ = &a;
    g.device_name_ = device_name_of(a, device).value_or("unknown");
    cl_int err = CL_SUCCESS;
    cl_context ctx = a.CreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || ctx == nullptr) return Err(failed("clCreateContext: ", err));
    g.context_ = ctx;
    cl_command_queue queue = a.CreateCommandQueue(ctx, device, 0, &err);
    if (err != CL_SUCCESS || queue == nullptr) return Err(failed("create_command_queue: ", err));
    g.queue_ = queue;
    const auto type = device_value<cl_device_type>(a, device, CL_DEVICE_TYPE);
    const auto width = device_value<cl_uint>(a, device, CL_DEVICE_NATIVE_VECTOR_WIDTH_INT);
    g.lanes_ = lanes_for_device(type && (*type & CL_DEVICE_TYPE_CPU) != 0, width.value_or(1));
    if (const uint32_t forced = forced_lanes.load(); forced != 0) g.lanes_ = forced;
    const char* src = kBlake4Program.data();
    const size_t len = kBlake4Program.size();
    cl_program program = a.CreateProgramWithSource(ctx, 1, &src, &len, &err);
    if (err != CL_SUCCESS || program == nullptr) return Err(failed("clBuildProgram: ", err));
    const std::string options = program_options(g.lanes_);
    err = a.BuildProgram(program, 1, &device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
      std::string log;
      size_t size = 0;
      if (a.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) == CL_SUCCESS && size > 0) {
        log.assign(size, '\0');
        if (a.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
          log.clear();
        log = strip_nul(std::move(log));
      }
      a.ReleaseProgram(program);
      return Err("clBuildProgram: " + (log.empty() ? cl_error_name(err) : log));
    }
    for (auto [name, slot] : {std::pair{"blake4_search", &g.search_kernel_}, std::pair{"blake4_words", &g.words_kernel_}}) {
      cl_kernel k = a.CreateKernel(program, name, &err);
      if (err != CL_SUCCESS || k == nullptr) {
        a.ReleaseProgram(program);
        return Err("clCreateKernel(" + std::string(name) + "): " + cl_error_name(err));
      }
      *slot = k;
    }
    a.ReleaseProgram(program);  // the kernels hold their own reference
    g.search_max_items_ = kernel_group_limit(a, static_cast<cl_kernel>(g.search_kernel_), device);
    g.words_max_items_ = kernel_group_limit(a, static_cast<cl_kernel>(g.words_kernel_), device);
    const struct {
      const char* name;
      void** slot;
      cl_mem_flags flags;
      size_t size;
    } buffers[] = {
        {"create base_buf: ", &g.base_buf_, CL_MEM_READ_ONLY, 16 * sizeof(cl_uint)},
        {"create found_nonce: ", &g.nonce_buf_, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, sizeof(cl_ulong)},
        {"create found_flag: ", &g.flag_buf_, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, sizeof(cl_int)},
    };
    for (const auto& b : buffers) {
      cl_mem m = a.CreateBuffer(ctx, b.flags, b.size, nullptr, &err);
      if (err != CL_SUCCESS || m == nullptr) return Err(failed(b.name, err == CL_SUCCESS ? CL_OUT_OF_RESOURCES : err));
      *b.slot = m;
    }
    // The flag and the found nonce start at 0; a search sets the flag back after a hit.
    const cl_int zero_flag = 0;
    const cl_ulong zero_nonce = 0;
    err = a.EnqueueWriteBuffer(queue, static_cast<cl_mem>(g.flag_buf_), CL_TRUE, 0, sizeof zero_flag, &zero_flag, 0,
                               nullptr, nullptr);
    if (err != CL_SUCCESS) return Err(failed("write found_flag: ", err));
    err = a.EnqueueWriteBuffer(queue, static_cast<cl_mem>(g.nonce_buf_), CL_TRUE, 0, sizeof zero_nonce, &zero_nonce,
                               0, nullptr, nullptr);
    if (err != CL_SUCCESS) return Err(failed("write found_nonce: ", err));
    return g;
  }
};

vesk_core::Result<GpuBlake4, std::string> GpuBlake4::open() {
  std::string log = "[ormek-gpu init]\n";
  std::vector<Candidate> gpus, all;
  cl_int err = CL_SUCCESS;
  const cl::Api* a = cl::api(&err);
  cl_uint n = 0;
  if (a != nullptr) err = a->GetPlatformIDs(0, nullptr, &n);
  std::vector<cl_platform_id> platforms(n);
  if (err == CL_SUCCESS && n > 0) err = a->GetPlatformIDs(n, platforms.data(), nullptr);
  if (err != CL_SUCCESS) {
    const std::string e = cl_error_name(err);
    log += "get_platforms FAILED: " + e + "\n";
    if (e.find("DLOPEN") != std::string::npos) log += std::string(kNoLoaderHint) + "\n";
  } else {
    log += "platforms: " + std::to_string(platforms.size()) + "\n";
    for (cl_platform_id p : platforms) {
      log += "  - " + platform_name(*a, p) + "\n";
      add_devices(*a, p, CL_DEVICE_TYPE_GPU, gpus);
      add_devices(*a, p, CL_DEVICE_TYPE_ALL, all);
    }
  }
  std::vector<Candidate>& pool = gpus.empty() ? all : gpus;
  std::vector<std::string> names;
  for (const Candidate& c : pool) names.push_back(c.name);
  std::vector<Candidate> ranked;
  for (size_t i : rank_device_names(names)) ranked.push_back(pool[i]);

  log += "candidate devices (" + std::to_string(ranked.size()) + "): ";
  for (size_t i = 0; i < ranked.size(); ++i) log += (i ? " | " : "") + ranked[i].name;
  log += "\n";
  if (ranked.empty()) {
    write_file(kInitLogFile, log);
    return Err(log + "no OpenCL device found");
  }
  for (const Candidate& c : ranked) {
    log += "trying: " + c.name + "\n";
    auto g = Opener::try_init(*a, c.device);
    if (g) {
      log += "  \u2713 INIT OK on " + c.name + "\n";
      write_file(kInitLogFile, log);
      return std::move(g).value();
    }
    log += "  \u2717 " + g.error() + "\n";
  }
  write_file(kInitLogFile, log);
  return Err(log + "all " + std::to_string(ranked.size()) + " GPU device(s) failed init");
}

GpuBlake4::GpuBlake4(GpuBlake4&& o) noexcept
    : api_(o.api_),
      context_(std::exchange(o.context_, nullptr)),
      queue_(std::exchange(o.queue_, nullptr)),
      search_kernel_(std::exchange(o.search_kernel_, nullptr)),
      words_kernel_(std::exchange(o.words_kernel_, nullptr)),
      base_buf_(std::exchange(o.base_buf_, nullptr)),
      nonce_buf_(std::exchange(o.nonce_buf_, nullptr)),
      flag_buf_(std::exchange(o.flag_buf_, nullptr)),
      loaded_words_(std::exchange(o.loaded_words_, std::nullopt)),
      flag_clear_(o.flag_clear_),
      lanes_(o.lanes_),
      search_max_items_(o.search_max_items_),
      words_max_items_(o.words_max_items_),
      device_name_(std::move(o.device_name_)) {}

GpuBlake4& GpuBlake4::operator=(GpuBlake4&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    context_ = std::exchange(o.context_, nullptr);
    queue_ = std::exchange(o.queue_, nullptr);
    search_kernel_ = std::exchange(o.search_kernel_, nullptr);
    words_kernel_ = std::exchange(o.words_kernel_, nullptr);
    base_buf_ = std::exchange(o.base_buf_, nullptr);
    nonce_buf_ = std::exchange(o.nonce_buf_, nullptr);
    flag_buf_ = std::exchange(o.flag_buf_, nullptr);
    loaded_words_ = std::exchange(o.loaded_words_, std::nullopt);
    flag_clear_ = o.flag_clear_;
    lanes_ = o.lanes_;
    search_max_items_ = o.search_max_items_;
    words_max_items_ = o.words_max_items_;
    device_name_ = std::move(o.device_name_);
  }
  return *this;
}

GpuBlake4::~GpuBlake4() { release(); }

// Release errors are ignored: nothing useful can be done with an object that will not go.
void GpuBlake4::release() noexcept {
  if (context_ == nullptr && queue_ == nullptr && search_kernel_ == nullptr && words_kernel_ == nullptr &&
      base_buf_ == nullptr && nonce_buf_ == nullptr && flag_buf_ == nullptr)
    return;
  const auto* a = static_cast<const cl::Api*>(api_);
  for (void* m : {flag_buf_, nonce_buf_, base_buf_})
    if (m != nullptr) a->ReleaseMemObject(static_cast<cl_mem>(m));
  if (words_kernel_ != nullptr) a->ReleaseKernel(static_cast<cl_kernel>(words_kernel_));
  if (search_kernel_ != nullptr) a->ReleaseKernel(static_cast<cl_kernel>(search_kernel_));
  if (queue_ != nullptr) a->ReleaseCommandQueue(static_cast<cl_command_queue>(queue_));
  if (context_ != nullptr) a->ReleaseContext(static_cast<cl_context>(context_));
  context_ = queue_ = search_kernel_ = words_kernel_ = nullptr;
  base_buf_ = nonce_buf_ = flag_buf_ = nullptr;
  loaded_words_.reset();
}

vesk_core::Result<void, std::string> GpuBlake4::load_words(const std::array<uint32_t, 16>& words) {
  if (loaded_words_ == words) return {};
  const auto* a = static_cast<const cl::Api*>(api_);
  loaded_words_.reset();  // unknown until the write has succeeded
  const cl_int err = a->EnqueueWriteBuffer(static_cast<cl_command_queue>(queue_), static_cast<cl_mem>(base_buf_),
                                           CL_TRUE, 0, sizeof words, words.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return Err(failed("write base_buf: ", err));
  loaded_words_ = words;
  return {};
}

vesk_core::Result<std::optional<uint64_t>, std::string> GpuBlake4::search(vesk_core::ByteSpan header, uint64_t target,
                                                                          uint32_t rounds, uint64_t nonce_base,
                                                                          uint64_t count) {
  auto fail = [](std::string e) -> vesk_core::Result<std::optional<uint64_t>, std::string> {
    write_file(kSearchLogFile, "GPU search failed at: " + e + "\n");
    return Err(std::move(e));
  };
  if (count == 0 || count > UINT64_MAX - kItemNonces + 1) return fail("count out of range: " + std::to_string(count));
  cl_int err = CL_SUCCESS;
  const auto* a = static_cast<const cl::Api*>(api_);
  auto queue = static_cast<cl_command_queue>(queue_);
  auto kernel = static_cast<cl_kernel>(search_kernel_);
  auto base_buf = static_cast<cl_mem>(base_buf_);
  auto nonce_buf = static_cast<cl_mem>(nonce_buf_);
  auto flag_buf = static_cast<cl_mem>(flag_buf_);

  if (auto loaded = load_words(base_words(header)); !loaded) return fail(loaded.error());
  if (!flag_clear_) {
    // A batch that failed after its kernel ran may have left a claim behind.
    const cl_int zero_flag = 0;
    err = a->EnqueueWriteBuffer(queue, flag_buf, CL_TRUE, 0, sizeof zero_flag, &zero_flag, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) return fail(failed("write found_flag: ", err));
    flag_clear_ = true;
  }
  const cl_uint hlen = cl_uint(std::min<size_t>(header.size(), 56));
  const cl_uint block_len = hlen + 8;
  const cl_ulong base = nonce_base, tgt = target;
  const cl_uint r = rounds;
  cl_int arg_err = CL_SUCCESS;
  auto set = [&](cl_uint i, size_t size, const void* v) {
    if (arg_err == CL_SUCCESS) arg_err = a->SetKernelArg(kernel, i, size, v);
  };
  set(0, sizeof(cl_mem), &base_buf);
  set(1, sizeof hlen, &hlen);
  set(2, sizeof base, &base);
  set(3, sizeof tgt, &tgt);
  set(4, sizeof r, &r);
  set(5, sizeof block_len, &block_len);
  set(6, sizeof(cl_mem), &nonce_buf);
  set(7, sizeof(cl_mem), &flag_buf);

  const uint64_t items = global_size(count) / kItemNonces;
  const size_t global = size_t(items), local = size_t(group_items(items, search_max_items_));
  const std::string enqueue_step =
      "enqueue_nd_range(global=" + std::to_string(global) + ",local=" + std::to_string(local) + "): ";
  if (arg_err != CL_SUCCESS) return fail(enqueue_step + cl_error_name(arg_err));
  Batch b(*a);
  err = a->EnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, &b.event);
  if (err != CL_SUCCESS) return fail(enqueue_step + cl_error_name(err));
  flag_clear_ = false;
  err = a->WaitForEvents(1, &b.event);
  if (err != CL_SUCCESS) return fail(failed("kernel wait: ", err));

  Mapped flag(*a, queue, flag_buf, CL_MAP_READ | CL_MAP_WRITE, sizeof(cl_int), &err);
  if (err != CL_SUCCESS) return fail(failed("map found_flag: ", err));
  if (*static_cast<const cl_int*>(flag.ptr) == 0) {
    err = flag.unmap();
    if (err != CL_SUCCESS) return fail(failed("unmap found_flag: ", err));
    flag_clear_ = true;
    return std::optional<uint64_t>();
  }
  cl_ulong found = 0;
  {
    Mapped nonce(*a, queue, nonce_buf, CL_MAP_READ, sizeof(cl_ulong), &err);
    if (err != CL_SUCCESS) return fail(failed("map found_nonce: ", err));
    found = *static_cast<const cl_ulong*>(nonce.ptr);
    err = nonce.unmap();
    if (err != CL_SUCCESS) return fail(failed("unmap found_nonce: ", err));
  }
  // Ready for the next batch: the claim is open again once this unmap has run.
  *static_cast<cl_int*>(flag.ptr) = 0;
  err = flag.unmap();
  if (err != CL_SUCCESS) return fail(failed("unmap found_flag: ", err));
  flag_clear_ = true;
  return std::optional<uint64_t>(found);
}

vesk_core::Result<std::vector<uint64_t>, std::string> GpuBlake4::words(vesk_core::ByteSpan header, uint32_t rounds,
                                                                       uint64_t nonce_base, uint64_t count) {
  if (count == 0 || count > kMaxWordsCount) return Err("count out of range: " + std::to_string(count));
  cl_int err = CL_SUCCESS;
  const auto* a = static_cast<const cl::Api*>(api_);
  auto ctx = static_cast<cl_context>(context_);
  auto queue = static_cast<cl_command_queue>(queue_);
  auto kernel = static_cast<cl_kernel>(words_kernel_);
  if (auto loaded = load_words(base_words(header)); !loaded) return Err(loaded.error());
  cl_mem base_buf = static_cast<cl_mem>(base_buf_);
  const cl_uint hlen = cl_uint(std::min<size_t>(header.size(), 56));
  const cl_uint block_len = hlen + 8;
  const size_t nonces = size_t(global_size(count));
  const uint64_t items = nonces / kItemNonces;
  const size_t global = size_t(items), local = size_t(group_items(items, words_max_items_));
  std::vector<uint64_t> out(nonces);

  Batch b(*a);
  cl_mem out_buf = b.create(ctx, CL_MEM_READ_WRITE, nonces * sizeof(cl_ulong), &err);
  if (err != CL_SUCCESS) return Err(failed("create out: ", err));
  const cl_ulong base = nonce_base;
  const cl_uint r = rounds;
  struct Arg {
    cl_uint index;
    size_t size;
    const void* value;
  };
  const Arg args[] = {{0, sizeof(cl_mem), &base_buf}, {1, sizeof hlen, &hlen}, {2, sizeof base, &base},
                      {3, sizeof r, &r},           {4, sizeof block_len, &block_len}, {5, sizeof(cl_mem), &out_buf}};
  for (const Arg& arg : args) {
    err = a->SetKernelArg(kernel, arg.index, arg.size, arg.value);
    if (err != CL_SUCCESS) return Err(failed("set arg: ", err));
  }
  err = a->EnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, &b.event);
  if (err != CL_SUCCESS) return Err(failed("enqueue_nd_range: ", err));
  err = a->WaitForEvents(1, &b.event);
  if (err != CL_SUCCESS) return Err(failed("kernel wait: ", err));
  err = a->EnqueueReadBuffer(queue, out_buf, CL_TRUE, 0, nonces * sizeof(cl_ulong), out.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return Err(failed("read out: ", err));
  return out;
}

namespace testing {
void set_lanes(uint32_t lanes) { forced_lanes.store(lanes); }
}  // namespace testing

}  // namespace vesk_miner::gpu
