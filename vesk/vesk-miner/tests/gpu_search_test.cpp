// The GPU search without a device: the ranking of candidate names, batch rounding, error
// names, and the init log when the OpenCL runtime has no platform or cannot be loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "gpu_support.hpp"
#include "vesk_miner/gpu.hpp"

namespace {

using vesk_miner::gpu::GpuBlake4;
using vesk_miner_gpu_test::read_text;
using vesk_miner_gpu_test::TempCwd;

TEST(GpuRanking, NameListsInTryOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {{"Intel UHD Graphics", "AMD Radeon RX 6600", "NVIDIA GeForce RTX 3060"}, {1, 2, 0}},
      {{"pthread-skylake-avx512-AMD EPYC"}, {0}},  // a CPU device named after its maker
      {{"pthread-haswell-Intel Xeon", "Intel Arc A770"}, {0, 1}},
      {{"Quadro rtx 4000", "Intel UHD", "gfx1030 (RADEON)", "Mali-G78", "geforce gtx"}, {0, 2, 4, 1, 3}},
      {{"?", "NVIDIA A100", "?", "amd"}, {1, 3, 0, 2}},
      {{}, {}},
      {{"Apple M2", "llvmpipe", "Intel Iris"}, {0, 1, 2}},  // no key 0: platform order kept
  };
  for (const Case& c : cases) EXPECT_EQ(vesk_miner::gpu::rank_device_names(c.names), c.order) << c.names.size();
}

TEST(GpuBatch, CountRoundsUpToWorkGroups) {
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 64},     {63, 64},     {64, 64},          {65, 128},
                                                 {1000, 1024}, {1024, 1024}, {16777216, 16777216}};
  for (auto [count, global] : cases) EXPECT_EQ(vesk_miner::gpu::global_size(count), global) << count;
}

// How many nonces a work-item hashes at once: a CPU device's native width when it is a
// width the program has, else one; a GPU always one.
TEST(GpuBatch, LanesFromTheDevice) {
  struct Case {
    bool cpu;
    uint32_t native;
    uint32_t lanes;
  };
  const Case cases[] = {{true, 8, 8}, {true, 16, 16}, {true, 4, 4}, {true, 2, 2}, {true, 1, 1},
                        {true, 0, 1}, {true, 3, 1}, {true, 32, 1}, {false, 8, 1}, {false, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(vesk_miner::gpu::lanes_for_device(c.cpu, c.native), c.lanes) << c.cpu << " " << c.native;
  EXPECT_EQ(vesk_miner::gpu::program_options(8), "-D LANES=8");
}

// A batch's work-groups: the largest power of two dividing the work-items, within the
// device's limit for the kernel and the program's own cap.
TEST(GpuBatch, GroupSizeDividesTheBatch) {
  struct Case {
    uint64_t items, device_max, group;
  };
  const Case cases[] = {
      {uint64_t(1) << 18, 4096, 256},  // the loop's default batch on pocl: the cap
      {uint64_t(1) << 18, 64, 64},     // a device allowing fewer
      {uint64_t(1) << 18, 100, 64},    // a limit that is not a power of two
      {16, 4096, 16},                  // 1000 nonces: 16 work-items, one group
      {300, 4096, 4},                  // 300 = 4 x 75
      {1, 4096, 1},     {7, 4096, 1},  {512, 1, 1}, {768, 4096, 256}, {uint64_t(1) << 58, 1024, 256},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk_miner::gpu::group_items(c.items, c.device_max), c.group) << c.items << " " << c.device_max;
}

TEST(GpuErrors, StandardNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "CL_SUCCESS"},
      {-5, "CL_OUT_OF_RESOURCES"},
      {-11, "CL_BUILD_PROGRAM_FAILURE"},
      {-30, "CL_INVALID_VALUE"},
      {-54, "CL_INVALID_WORK_GROUP_SIZE"},
      {-1001, "CL_PLATFORM_NOT_FOUND_KHR"},
      {-12345, "CL_ERROR(-12345)"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(vesk_miner::gpu::cl_error_name(code), name);
}

void expect_no_device_lines(const std::string& log) {
  EXPECT_NE(log.find("candidate devices (0): \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("trying: "), std::string::npos) << log;
  EXPECT_EQ(log.find("platforms: "), std::string::npos) << log;
  EXPECT_EQ(log.find("  - "), std::string::npos) << log;
}

// The loader reads its vendor list once per process, so the empty list is set in a child.
int no_vendor_check() {
  TempCwd cwd("gpu-novendor");
  std::filesystem::create_directory("vendors");
  ::setenv("OCL_ICD_VENDORS", (cwd.path() / "vendors").c_str(), 1);
  auto g = GpuBlake4::open();
  if (g) return 10;
  const std::string& e = g.error();
  const std::string log = read_text(vesk_miner::gpu::kInitLogFile);
  const std::string suffix = "no OpenCL device found";
  if (e.size() < suffix.size() || e.compare(e.size() - suffix.size(), suffix.size(), suffix) != 0) return 11;
  if (e != log + suffix) return 12;  // the error starts with the whole log
  if (log.rfind("[ormek-gpu init]\nget_platforms FAILED: ", 0) != 0) return 13;
  if (log.find("candidate devices (0): \n") == std::string::npos) return 14;
  if (log.find("trying: ") != std::string::npos || log.find("  - ") != std::string::npos) return 15;
  return 0;
}
[[noreturn]] void no_vendor_child() { std::_Exit(no_vendor_check()); }  // the directory is gone by then

TEST(GpuInit, WithoutRuntimeLogsTheFailureAndNoDevices) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(no_vendor_child(), testing::ExitedWithCode(0), "");
}

TEST(GpuInit, MissingLibraryLogsDlopenAndTheHint) {
  TempCwd cwd("gpu-dlopen");
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL-missing-for-test.so.0");
  auto g = GpuBlake4::open();
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL.so.1");
  ASSERT_FALSE(g);
  const std::string log = read_text(vesk_miner::gpu::kInitLogFile);
  EXPECT_EQ(log,
            "[ormek-gpu init]\n"
            "get_platforms FAILED: DLOPEN_RUNTIME_LOAD_FAILED\n"
            "hint: no OpenCL loader found. On Debian/Ubuntu: apt install ocl-icd-libopencl1, then ln -s "
            "libOpenCL.so.1 /usr/lib/x86_64-linux-gnu/libOpenCL.so ; on NVIDIA also echo libnvidia-opencl.so.1 > "
            "/etc/OpenCL/vendors/nvidia.icd\n"
            "candidate devices (0): \n");
  EXPECT_EQ(g.error(), log + "no OpenCL device found");
  expect_no_device_lines(log);
}

// A library that loads but lacks the OpenCL entry points answers the other DLOPEN code.
TEST(GpuInit, LibraryWithoutEntryPointsIsFunctionNotAvailable) {
  TempCwd cwd("gpu-nofn");
  vesk_miner::gpu::testing::set_opencl_library("libm.so.6");
  auto g = GpuBlake4::open();
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL.so.1");
  ASSERT_FALSE(g);
  const std::string log = read_text(vesk_miner::gpu::kInitLogFile);
  EXPECT_NE(log.find("get_platforms FAILED: DLOPEN_FUNCTION_NOT_AVAILABLE\nhint: "), std::string::npos) << log;
  expect_no_device_lines(log);
}

}  // namespace

namespace {

// The init log over a stand-in runtime whose devices never open: every line of the
// listing, the ranking in the order devices are tried, and the all-failed line.
struct FakeRuntimeCase {
  const char* name;
  const char* platforms;  // VESK_FAKE_OPENCL
  std::string log;        // the whole init log
  std::string error_end;
};

TEST(GpuInit, ListingRankingAndFailuresOverAStandInRuntime) {
  const std::string fail = "  \u2717 clCreateContext: CL_DEVICE_NOT_AVAILABLE\n";
  const FakeRuntimeCase cases[] = {
      {"vendors first, platform order kept",
       "Intel(R) OpenCL|gpu:Intel UHD Graphics|gpu:AMD Radeon RX 6600;NVIDIA CUDA|gpu:NVIDIA GeForce RTX 3060",
       "[ormek-gpu init]\nplatforms: 2\n  - Intel(R) OpenCL\n  - NVIDIA CUDA\n"
       "candidate devices (3): AMD Radeon RX 6600 | NVIDIA GeForce RTX 3060 | Intel UHD Graphics\n"
       "trying: AMD Radeon RX 6600\n" + fail + "trying: NVIDIA GeForce RTX 3060\n" + fail +
           "trying: Intel UHD Graphics\n" + fail,
       "all 3 GPU device(s) failed init"},
      {"only a CPU device: it is the candidate", "Portable Computing Language|cpu:pthread-cpu",
       "[ormek-gpu init]\nplatforms: 1\n  - Portable Computing Language\ncandidate devices (1): pthread-cpu\n"
       "trying: pthread-cpu\n" + fail,
       "all 1 GPU device(s) failed init"},
      {"GPUs hide CPU devices", "A|cpu:cpu0|gpu:Mali-G78;B|cpu:cpu1",
       "[ormek-gpu init]\nplatforms: 2\n  - A\n  - B\ncandidate devices (1): Mali-G78\ntrying: Mali-G78\n" + fail,
       "all 1 GPU device(s) failed init"},
      {"one platform, no devices", "Empty", "[ormek-gpu init]\nplatforms: 1\n  - Empty\ncandidate devices (0): \n",
       "no OpenCL device found"},
      {"two failing candidates", "P|gpu:first|gpu:second",
       "[ormek-gpu init]\nplatforms: 1\n  - P\ncandidate devices (2): first | second\ntrying: first\n" + fail +
           "trying: second\n" + fail,
       "all 2 GPU device(s) failed init"},
  };
  TempCwd cwd("gpu-fake");
  vesk_miner::gpu::testing::set_opencl_library(VESK_FAKE_OPENCL_PATH);
  for (const FakeRuntimeCase& c : cases) {
    ::setenv("VESK_FAKE_OPENCL", c.platforms, 1);
    auto g = GpuBlake4::open();
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(read_text(vesk_miner::gpu::kInitLogFile), c.log) << c.name;
    EXPECT_EQ(g.error(), c.log + c.error_end) << c.name;
  }
  ::unsetenv("VESK_FAKE_OPENCL");
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL.so.1");
}

}  // namespace
