/* A stand-in OpenCL runtime for the device listing and ranking of GpuBlake4::open: its
 * platforms and devices come from the variable VESK_FAKE_OPENCL, read at every
 * clGetPlatformIDs call, as platforms separated by ';', each "name|type:device|...", type
 * gpu or cpu. Contexts are never created (CL_DEVICE_NOT_AVAILABLE), so every candidate
 * fails its initialisation and the log shows the order in which they were tried. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Parses a text layout into a static table and answers the OpenCL listing calls from it. The
   handles given out are plain pointers into that table, which the info and device calls cast back.
   A caller therefore has to start with clGetPlatformIDs, since that call fills the table, and a
   later call to it rewrites the entries behind handles already held. */
typedef int32_t cl_int;
typedef uint32_t cl_uint;
typedef uint64_t cl_ulong;

#define MAX_P 8
#define MAX_D 8
#define CL_SUCCESS 0
#define CL_DEVICE_NOT_FOUND (-1)
#define CL_DEVICE_NOT_AVAILABLE (-2)
#define CL_INVALID_VALUE (-30)
#define CL_PLATFORM_NOT_FOUND_KHR (-1001)
#define CL_DEVICE_TYPE_CPU (1 << 1)
#define CL_DEVICE_TYPE_GPU (1 << 2)
#define CL_PLATFORM_NAME 0x0902
#define CL_DEVICE_NAME 0x102B

struct device {
  char name[128];
  cl_ulong type;
};
struct platform {
  char name[128];
  struct device devices[MAX_D];
  cl_uint n;
};
static struct platform platforms[MAX_P];
static cl_uint n_platforms;

/* For example, "P1|gpu:A|cpu:B;P2" gives P1 with a GPU named A and a CPU named B, and P2 with no
   devices. An unset or empty variable leaves no platforms. */
static void load(void) {
  const char* layout = getenv("VESK_FAKE_OPENCL");
  n_platforms = 0;
  /* The zeroing also ends the names: each strncpy below fills at most 127 of 128 bytes, so the
     last byte stays 0 even for a name that is cut. */
  memset(platforms, 0, sizeof platforms);
  if (layout == NULL || *layout == 0) return;
  char buf[2048];
  strncpy(buf, layout, sizeof buf - 1);
  buf[sizeof buf - 1] = 0;
  char* save_p = NULL;
  for (char* p = strtok_r(buf, ";", &save_p); p && n_platforms < MAX_P; p = strtok_r(NULL, ";", &save_p)) {
    struct platform* pl = &platforms[n_platforms++];
    /* The device split runs inside the platform split, so each needs its own save pointer.
       strtok_r skips empty fields, so "P1;;P2" is two platforms. */
    char* save_d = NULL;
    char* part = strtok_r(p, "|", &save_d);
    strncpy(pl->name, part ? part : "", sizeof pl->name - 1);
    for (part = strtok_r(NULL, "|", &save_d); part && pl->n < MAX_D; part = strtok_r(NULL, "|", &save_d)) {
      struct device* d = &pl->devices[pl->n++];
      /* Any prefix other than "gpu:" counts as a CPU. Both prefixes are four characters long,
         which is why the name starts at part + 4. */
      d->type = strncmp(part, "gpu:", 4) == 0 ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_CPU;
      strncpy(d->name, part + 4, sizeof d->name - 1);
    }
  }
}

/* Serves the usual two-step query: first the size with a null value, then the text. The size
   includes the closing zero, so "abc" reports 4, and it is reported even when the buffer turns out
   too small. */
static cl_int info(const char* s, size_t size, void* value, size_t* size_ret) {
  size_t n = strlen(s) + 1;
  if (size_ret) *size_ret = n;
  if (value) {
    if (size < n) return CL_INVALID_VALUE;
    memcpy(value, s, n);
  }
  return CL_SUCCESS;
}

cl_int clGetPlatformIDs(cl_uint num, void** out, cl_uint* num_ret) {
  load();
  if (n_platforms == 0) return CL_PLATFORM_NOT_FOUND_KHR;
  for (cl_uint i = 0; out && i < num && i < n_platforms; i++) out[i] = &platforms[i];
  /* The full count, even when num was smaller and fewer handles were written. */
  if (num_ret) *num_ret = n_platforms;
  return CL_SUCCESS;
}

cl_int clGetPlatformInfo(void* p, cl_uint param, size_t size, void* value, size_t* size_ret) {
  if (param != CL_PLATFORM_NAME) return CL_INVALID_VALUE;
  return info(((struct platform*)p)->name, size, value, size_ret);
}

cl_int clGetDeviceIDs(void* p, cl_ulong type, cl_uint num, void** out, cl_uint* num_ret) {
  struct platform* pl = p;
  cl_uint n = 0;
  for (cl_uint i = 0; i < pl->n; i++) {
    /* type is a bit mask: 4 selects GPUs, 2 CPUs and 6 both. */
    if (!(pl->devices[i].type & type)) continue;
    if (out && n < num) out[n] = &pl->devices[i];
    /* Counts matches beyond num too, so a call with a null out learns how many handles to make
       room for. */
    n++;
  }
  if (n == 0) return CL_DEVICE_NOT_FOUND;
  if (num_ret) *num_ret = n;
  return CL_SUCCESS;
}

cl_int clGetDeviceInfo(void* d, cl_uint param, size_t size, void* value, size_t* size_ret) {
  if (param != CL_DEVICE_NAME) return CL_INVALID_VALUE;
  return info(((struct device*)d)->name, size, value, size_ret);
}

void* clCreateContext(const void* props, cl_uint n, const void* devices, void* notify, void* user, cl_int* err) {
  (void)props, (void)n, (void)devices, (void)notify, (void)user;
  if (err) *err = CL_DEVICE_NOT_AVAILABLE;
  return NULL;
}
